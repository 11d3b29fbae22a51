/*
 * Builds the argument bytes of two replication commands and one MariaDB session statement, without
 * touching a connection. Both commands are assembled by appending integers and raw text in wire
 * order, so the order of the appends is the format itself.
 */
#include "lib/binlog/dump_request.h"

#include <algorithm>

namespace binlog {
namespace {

// Appends the low `n` bytes of `v`, lowest first: v = 0x0102 with n = 4 gives 02 01 00 00.
void Le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> BinlogDumpGtidArgs(uint32_t server_id, const MysqlGtidSet& executed, uint16_t flags,
                                        std::string_view file, uint64_t pos) {
  const std::vector<uint8_t> set = executed.Encode();
  std::vector<uint8_t> out;
  out.reserve(2 + 4 + 4 + file.size() + 8 + 4 + set.size());
  Le(out, flags | kBinlogThroughGtid, 2);
  Le(out, server_id, 4);
  Le(out, file.size(), 4);
  out.insert(out.end(), file.begin(), file.end());
  Le(out, pos, 8);
  Le(out, set.size(), 4);
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::vector<uint8_t> RegisterReplicaArgs(uint32_t server_id, std::string_view host, uint16_t port) {
  // The length goes out as a single byte; with a longer host it would disagree with the text after
  // it.
  host = host.substr(0, std::min<size_t>(host.size(), 255));
  std::vector<uint8_t> out;
  Le(out, server_id, 4);
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(0);  // user
  out.push_back(0);  // password
  Le(out, port, 2);
  Le(out, 0, 4);  // replication rank
  Le(out, 0, 4);  // primary id: filled in by the server
  return out;
}

std::string MariaGtidConnectSql(const MariaPosition& from) {
  // Digits, dashes and commas only: nothing to quote.
  return "SET @slave_connect_state = '" + from.ToString() +
         "', @slave_gtid_strict_mode = 1, @slave_gtid_ignore_duplicates = 0";
}

}  // namespace binlog
