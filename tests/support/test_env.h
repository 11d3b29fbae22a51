// What integration tests need from their surroundings: the throwaway MariaDB
// server that scripts/test starts, and scratch folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testenv {

struct MysqlServer {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// The server named by FORUMSYNC_TEST_MYSQL_{HOST,PORT,USER,PASSWORD}, or
// nullopt when the tests run without one.
std::optional<MysqlServer> Mysql();

// A replica server_id for this test process and `slot` (0 to 15, for a
// process's own replicas). Made from the process id, so no two test
// processes running at the same time share one: the server ends the dump of
// a replica when another connects with its server_id.
uint32_t ReplicaServerId(uint32_t slot = 0);

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// `text` with every `from` replaced by `to`.
std::string Replace(std::string text, std::string_view from, std::string_view to);

// A fresh empty folder under TMPDIR, removed by the returned guard.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testenv

// Skips the current test when no server is configured.
#define FORUMSYNC_REQUIRE_MYSQL(var)                                              \
  auto var##_opt = ::testenv::Mysql();                                           \
  if (!var##_opt) GTEST_SKIP() << "FORUMSYNC_TEST_MYSQL_PORT not set; run scripts/test"; \
  const ::testenv::MysqlServer& var = *var##_opt
