#include "lib/site/http_client.h"

#include <curl/curl.h>

#include "lib/site/idle_pool.h"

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

// The address without its query, for error texts: the query holds the
// signature, which is noise in a log line.
std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// An easy handle driven through a multi handle of its own. The multi handle
// holds the kept-alive connection between requests, and its wait can be
// woken at once by a stop (curl_multi_wakeup), where curl_easy_perform would
// notice one only at its next progress call, about once a second while idle.
// Between requests the easy handle is not attached to the multi handle.
struct Transfer {
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURL, EasyCleanup> easy;  // destroyed first
};
using TransferPtr = std::unique_ptr<Transfer>;

// The longest single wait for socket activity; curl shortens it to its own
// next time-out, and a stop wakes it.
constexpr int kPollMs = 1000;

}  // namespace

void HeaderList::Free::operator()(curl_slist* l) const { curl_slist_free_all(l); }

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

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o) : options(std::move(o)), pool(options.max_idle, options.idle_timeout) {}

  util::Result<TransferPtr> NewTransfer() const;
  // Runs the transfer set up on `t` until it ends or `stop` is requested
  // (then *stopped is set). The transfer's result (CURLE_OK when stopped);
  // fails when the multi interface does (misuse, out of memory).
  static util::Result<CURLcode> Run(Transfer& t, const std::stop_token& stop, bool* stopped);

  const HttpClientOptions options;
  IdlePool<TransferPtr> pool;
};

util::Result<TransferPtr> HttpClient::Impl::NewTransfer() const {
  auto t = std::make_unique<Transfer>();
  t->multi.reset(curl_multi_init());
  if (!t->multi) return util::Fail("curl_multi_init failed");
  // One kept-alive connection per handle; the pool bounds the count.
  if (const CURLMcode mc = curl_multi_setopt(t->multi.get(), CURLMOPT_MAXCONNECTS, 1L); mc != CURLM_OK) {
    return util::Fail(std::string("curl_multi_setopt: ") + curl_multi_strerror(mc));
  }
  t->easy.reset(curl_easy_init());
  if (!t->easy) return util::Fail("curl_easy_init failed");
  CURL* e = t->easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time-outs
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    // Without this the built-in CA folder would still be searched.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_WRITEFUNCTION, &OnData);
  set(CURLOPT_NOPROGRESS, 1L);
  set(CURLOPT_POST, 1L);
  if (rc != CURLE_OK) return util::Fail(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
  return t;
}

util::Result<CURLcode> HttpClient::Impl::Run(Transfer& t, const std::stop_token& stop, bool* stopped) {
  CURLM* m = t.multi.get();
  auto failed = [](const char* call, CURLMcode mc) {
    return util::Fail(std::string(call) + ": " + curl_multi_strerror(mc));
  };
  if (const CURLMcode mc = curl_multi_add_handle(m, t.easy.get()); mc != CURLM_OK) {
    return failed("curl_multi_add_handle", mc);
  }
  CURLMcode mc = CURLM_OK;
  const char* call = "";
  {
    // Runs at once when the stop came first; the loop then sees it.
    std::stop_callback wake(stop, [m] { (void)curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      call = "curl_multi_perform";
      mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK || running == 0) break;
      if (stop.stop_requested()) {
        *stopped = true;
        break;
      }
      call = "curl_multi_poll";
      mc = curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy.get()) rc = msg->data.result;
  }
  // Removing a transfer that is still running closes its connection.
  (void)curl_multi_remove_handle(m, t.easy.get());
  if (mc != CURLM_OK) return failed(call, mc);
  return rc;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

size_t HttpClient::idle() const { return impl_->pool.idle(); }

util::Result<HttpReply> HttpClient::Post(const std::string& url, const HeaderList& headers,
                                         std::string_view body, Reply mode, std::stop_token stop) {
  std::string what = "post ";
  what.append(WithoutQuery(url)).append(": ");
  if (stop.stop_requested()) return util::Fail(util::ErrorKind::kCancelled, what + "stopped");

  TransferPtr t;
  if (auto idle = impl_->pool.Take()) {
    t = std::move(*idle);
  } else {
    auto fresh = impl_->NewTransfer();
    if (!fresh) return util::Fail(fresh.error());
    t = std::move(*fresh);
  }
  CURL* e = t->easy.get();

  HttpReply reply;
  Sink sink{&reply.body, impl_->options.max_reply_bytes, mode == Reply::kDiscard};
  char errbuf[CURL_ERROR_SIZE] = "";
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  // curl reads the body in place; it must stay valid until the transfer ends.
  set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_ERRORBUFFER, errbuf);
  bool stopped = false;
  util::Status ran;
  if (rc == CURLE_OK) {
    auto done = Impl::Run(*t, stop, &stopped);
    if (done) rc = *done; else ran = util::Fail(done.error());
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  if (curl_header* h = nullptr; rc == CURLE_OK && reply.status != 200 &&
                                curl_easy_header(e, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) {
    reply.retry_after = h->value;
  }
  // Nothing of this call may be reachable from the handle once it is shared.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  impl_->pool.Put(std::move(t));

  if (stopped) return util::Fail(util::ErrorKind::kCancelled, what + "stopped");
  if (!ran) return util::Fail(what + ran.error().message());
  if (rc == CURLE_OK || (sink.discarded && rc == CURLE_WRITE_ERROR)) return reply;
  if (sink.too_large) {
    return util::Fail(what + "reply body larger than " + std::to_string(impl_->options.max_reply_bytes) + " bytes");
  }
  // The error buffer has the details; the code's text is the fallback.
  what += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return util::Fail(std::move(what));
}

}  // namespace site
