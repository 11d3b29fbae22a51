#include "lib/site/http_client.h"

namespace site {
namespace {

struct Sink {
  std::string* out;
  size_t max_bytes;
  bool discard;
  bool too_large = false;
  bool discarded = false;
};

size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->discard) {
    // Returning short aborts the transfer: the reply is not wanted.
    sink->discarded = true;
    return 0;
  }
  if (sink->out->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->out->append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// The address without its query, for error texts: the query holds the
// signature, which is noise in a log line.
std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

}  // namespace

util::Result<HeaderList> HeaderList::Make(std::initializer_list<std::string_view> lines) {
  HeaderList h;
  for (std::string_view line : lines) {
    curl_slist* next = curl_slist_append(h.list_.get(), std::string(line).c_str());
    if (next == nullptr) return util::Fail("curl_slist_append: out of memory");
    h.list_.release();
    h.list_.reset(next);
  }
  return h;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(options_.max_idle, options_.idle_timeout) {}

util::Result<HttpClient::EasyPtr> HttpClient::NewEasy() const {
  EasyPtr h(curl_easy_init());
  if (!h) return util::Fail("curl_easy_init failed");
  CURL* e = h.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time-outs
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) {
    set(CURLOPT_CAINFO, options_.ca_file.c_str());
    // Without this the built-in CA folder would still be searched.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  // One kept-alive connection per handle; the pool bounds the count.
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_WRITEFUNCTION, &OnData);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_POST, 1L);
  if (rc != CURLE_OK) return util::Fail(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
  return h;
}

util::Result<HttpReply> HttpClient::Post(const std::string& url, const HeaderList& headers,
                                         std::string_view body, Reply mode, std::stop_token stop) {
  EasyPtr easy;
  if (auto idle = pool_.Take()) {
    easy = std::move(*idle);
  } else {
    auto fresh = NewEasy();
    if (!fresh) return util::Fail(fresh.error());
    easy = std::move(*fresh);
  }
  CURL* e = easy.get();

  HttpReply reply;
  Sink sink{&reply.body, options_.max_reply_bytes, mode == Reply::kDiscard};
  char errbuf[CURL_ERROR_SIZE] = "";
  const bool watch_stop = stop.stop_possible();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  // curl reads the body in place; it must stay valid until perform returns.
  set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOPROGRESS, watch_stop ? 0L : 1L);
  set(CURLOPT_XFERINFODATA, watch_stop ? &stop : nullptr);
  if (rc == CURLE_OK) rc = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  // Nothing of this call may be reachable from the handle once it is shared.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  pool_.Put(std::move(easy));

  if (rc == CURLE_OK || (sink.discarded && rc == CURLE_WRITE_ERROR)) return reply;
  std::string what = "post ";
  what.append(WithoutQuery(url)).append(": ");
  if (sink.too_large) {
    return util::Fail(what + "reply body larger than " + std::to_string(options_.max_reply_bytes) + " bytes");
  }
  // The error buffer has the details; the code's text is the fallback.
  what += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return util::Fail(std::move(what));
}

}  // namespace site
