// Linked into a test binary, holds libcurl's global set-up for all its tests.
#include <gtest/gtest.h>

#include <optional>

#include "lib/site/curl_global.h"

namespace {

class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    auto g = site::CurlGlobal::Init();
    ASSERT_TRUE(g.has_value()) << g.error().message();
    global_.emplace(std::move(*g));
  }
  void TearDown() override { global_.reset(); }

 private:
  std::optional<site::CurlGlobal> global_;
};
[[maybe_unused]] testing::Environment* const kCurl = testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace
