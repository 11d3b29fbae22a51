// libcurl's process-wide set-up, done once in main() before any thread starts.
#pragma once

#include "lib/util/error.h"

namespace site {

// Holds curl_global_init for its lifetime. Move-only.
class CurlGlobal {
 public:
  // Runs curl_global_init(CURL_GLOBAL_DEFAULT). Not thread-safe: call it
  // from main() (or a test's set-up) while no other thread uses libcurl.
  static util::Result<CurlGlobal> Init();

  CurlGlobal(CurlGlobal&& other) noexcept : active_(other.active_) { other.active_ = false; }
  CurlGlobal& operator=(CurlGlobal&&) = delete;
  CurlGlobal(const CurlGlobal&) = delete;
  ~CurlGlobal();

 private:
  CurlGlobal() = default;
  bool active_ = false;
};

}  // namespace site
