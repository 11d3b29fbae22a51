/*
 * Pairs curl_global_init with one curl_global_cleanup: active_ is set only after success, and a
 * move clears it in the source.
 */
#include "lib/site/curl_global.h"

#include <curl/curl.h>

#include <string>

namespace site {

util::Result<CurlGlobal> CurlGlobal::Init() {
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return util::Fail(std::string("curl_global_init: ") + curl_easy_strerror(rc));
  CurlGlobal g;
  g.active_ = true;
  return g;
}

CurlGlobal::~CurlGlobal() {
  if (active_) curl_global_cleanup();
}

}  // namespace site
