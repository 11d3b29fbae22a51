#include "tests/support/test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testenv {

std::optional<MysqlServer> Mysql() {
  const char* port = std::getenv("FORUMSYNC_TEST_MYSQL_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  auto get = [](const char* name, const char* def) {
    const char* v = std::getenv(name);
    return std::string(v ? v : def);
  };
  MysqlServer s;
  s.host = get("FORUMSYNC_TEST_MYSQL_HOST", "127.0.0.1");
  s.port = static_cast<uint16_t>(std::stoi(port));
  s.user = get("FORUMSYNC_TEST_MYSQL_USER", "root");
  s.password = get("FORUMSYNC_TEST_MYSQL_PASSWORD", "");
  return s;
}

uint32_t ReplicaServerId(uint32_t slot) {
  // Process ids stay below 2^22 (the kernel's limit), so the ids stay below
  // 2^32 and clear of the small ones servers and people pick.
  return 1'000'000 + static_cast<uint32_t>(getpid()) * 16 + slot % 16;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/forumsync-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testenv
