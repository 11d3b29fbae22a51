// The plain client a resync is compared with: reads every member (with its
// profile) and every visible thread (with its first post) of a Discuz forum
// in key order, and posts each as one signed notification (the documents
// replicate sends) with N posts in flight. No windows, no hand-over, one
// query per table.
//
//   resync_plain_client --port P --user U --password-env VAR --db DB
//                       --site-url URL [--in-flight N]
//
// Prints the rows read, the notifications accepted and the wall time.
#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/forumkit/document.h"
#include "lib/site/curl_global.h"
#include "lib/site/site_handler.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "resync_plain_client: " << what << "\n";
  std::exit(1);
}

// A bounded queue of records for the senders.
class Queue {
 public:
  explicit Queue(size_t limit) : limit_(limit) {}
  void Push(forumkit::HandledResp r) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return q_.size() < limit_; });
    q_.push_back(std::move(r));
    ready_.notify_one();
  }
  bool Pop(forumkit::HandledResp& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<forumkit::HandledResp> q_;
  bool closed_ = false;
};

uint64_t U(const char* s) { return s ? std::strtoull(s, nullptr, 10) : 0; }
int64_t I(const char* s) { return s ? std::strtoll(s, nullptr, 10) : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string user, password, db, site_url;
  unsigned port = 3306;
  size_t in_flight = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--port") port = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--user") user = next();
    else if (a == "--password-env") password = std::getenv(next().c_str()) ?: "";
    else if (a == "--db") db = next();
    else if (a == "--site-url") site_url = next();
    else if (a == "--in-flight") in_flight = std::stoul(next());
    else Die("unknown option " + a);
  }
  if (mysql_library_init(0, nullptr, nullptr)) Die("mysql_library_init");
  auto curl = site::CurlGlobal::Init();
  if (!curl) Die(curl.error().message());
  util::Logger log;
  auto url = site::ParseSiteUrl(site_url);
  if (!url) Die(url.error().message());
  auto sh = site::NewSiteHandler("bench", "bench-token", true, log, *url, in_flight);
  if (!sh) Die(sh.error().message());

  const auto t0 = std::chrono::steady_clock::now();
  Queue queue(4 * in_flight);
  std::atomic<size_t> sent{0}, failed{0};
  std::vector<std::thread> senders;
  for (size_t i = 0; i < in_flight; ++i) {
    senders.emplace_back([&] {
      forumkit::HandledResp r;
      while (queue.Pop(r)) {
        auto id = (*sh)->RetrySend(std::span<const forumkit::HandledResp>(&r, 1), r.DataSource);
        (id ? sent : failed)++;
      }
    });
  }

  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), db.c_str(), port, nullptr, 0)) {
    Die(mysql_error(m));
  }
  size_t rows = 0;
  auto each = [&](const char* sql, auto&& build) {
    if (mysql_query(m, sql)) Die(mysql_error(m));
    MYSQL_RES* res = mysql_use_result(m);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      ++rows;
      queue.Push(build(row));
    }
    mysql_free_result(res);
  };
  each("SELECT m.uid, m.username, m.regdate, p.gender FROM pre_common_member m "
       "JOIN pre_common_member_profile p ON p.uid = m.uid ORDER BY m.uid",
       [](MYSQL_ROW row) {
         forumkit::HandledResp r = forumkit::IndexRecord(U(row[0]), "user");
         forumkit::WriteMember(r.MutableData(), {.uid = U(row[0]),
                                                 .username = std::string(row[1]),
                                                 .gender = static_cast<int8_t>(I(row[3])),
                                                 .regdate = I(row[2])});
         return r;
       });
  each("SELECT t.tid, t.fid, t.subject, t.authorid, t.views, t.replies, t.recommend_add, t.dateline, p.message "
       "FROM pre_forum_thread t JOIN pre_forum_post p ON p.tid = t.tid AND p.`first` = 1 "
       "WHERE t.displayorder >= 0 ORDER BY t.tid",
       [](MYSQL_ROW row) {
         forumkit::HandledResp r = forumkit::IndexRecord(std::string("thread-") + row[0], "content");
         forumkit::WriteThread(r.MutableData(), {.category_id = U(row[1]),
                                                 .content = std::string(row[8]),
                                                 .created_at = U(row[7]),
                                                 .like_num = util::Value(I(row[6])),
                                                 .primary_id = U(row[0]),
                                                 .reply_num = U(row[5]),
                                                 .status = 1,
                                                 .title = std::string(row[2]),
                                                 .user_id = U(row[3]),
                                                 .view_num = U(row[4])});
         return r;
       });
  mysql_close(m);
  queue.Close();
  for (std::thread& t : senders) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("rows %zu  sent %zu  failed %zu  wall %.2f s  %.0f notifications/s\n", rows, sent.load(),
              failed.load(), wall, static_cast<double>(sent.load()) / wall);
  mysql_library_end();
  return failed == 0 ? 0 : 1;
}
