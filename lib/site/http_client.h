// A small HTTP POST client on libcurl easy handles, safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/util/error.h"

struct curl_slist;

namespace site {

// An owned curl_slist of request headers. Move-only; read-only once built,
// so one list can serve concurrent requests.
class HeaderList {
 public:
  // The list of `lines` ("Name: value"; "Name:" drops a header curl would
  // add). Fails only when out of memory.
  static util::Result<HeaderList> Make(std::initializer_list<std::string_view> lines);

  const curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const;
  };
  std::unique_ptr<curl_slist, Free> list_;
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole request: connect, send, and reading the whole reply.
  std::chrono::milliseconds request_timeout{30'000};
  // Idle kept-alive connections kept for reuse, and how long each may idle.
  size_t max_idle = 2;
  std::chrono::seconds idle_timeout{30};
  // Longest reply body read; a longer one is an error.
  size_t max_reply_bytes = 1 << 20;
  // PEM file of the only CAs trusted, instead of the system store, when not
  // empty: for private CAs and tests.
  std::string ca_file{};
};

struct HttpReply {
  long status = 0;
  std::string body;         // empty when the body was not wanted
  std::string retry_after;  // the reply's Retry-After header; empty when none
};

// Direct (no proxy) HTTP/1.1 with TLS peer and host verification. Each
// request borrows a transfer handle (which keeps its one connection alive)
// from an idle pool and puts it back afterwards. Thread-safe.
// REQUIRES: curl_global_init has run (CurlGlobal).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  enum class Reply { kRead, kDiscard };

  // POSTs `body` to `url` with `headers`. With Reply::kRead the whole reply
  // body is read (up to max_reply_bytes); with kDiscard the transfer ends at
  // the first reply byte and the connection is closed rather than drained.
  // A stop requested on `stop` (before or during the call) ends the transfer
  // at once and fails with ErrorKind::kCancelled; the connection is closed.
  // Fails on transport errors (connect, TLS, time limit, a reply cut short
  // or too long) with a text naming the address without its query.
  util::Result<HttpReply> Post(const std::string& url, const HeaderList& headers, std::string_view body,
                               Reply mode, std::stop_token stop = {});

  // Idle handles now kept (for tests).
  size_t idle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace site
