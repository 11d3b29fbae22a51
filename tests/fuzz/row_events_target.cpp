#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/forumkit/json.h"
#include "lib/binlog/event.h"
#include "lib/binlog/rows.h"
#include "lib/binlog/table_map.h"
#include "lib/util/value.h"
#include "tests/fuzz/targets.h"

namespace fuzz {

int RowEvents(std::span<const uint8_t> data) {
  if (data.size() < 5) return 0;
  const uint8_t options = data[0];
  const uint8_t unsigned_bits = data[1];
  const size_t map_len = data[2] | static_cast<size_t>(data[3]) << 8;
  data = data.subspan(4);
  if (data.size() < map_len + 1) return 0;
  const binlog::ByteSpan map_body = data.first(map_len);
  const uint8_t type = data[map_len];
  const binlog::ByteSpan rows_body = data.subspan(map_len + 1);

  // Post-header lengths as a FORMAT_DESCRIPTION would give them.
  const bool short_ids = options & 1;
  auto map = binlog::ParseTableMap(map_body, short_ids ? 6 : 8);
  if (!map) return 0;
  std::vector<bool> unsigned_flags(map->types.size());
  for (size_t i = 0; i < unsigned_flags.size(); ++i) unsigned_flags[i] = (unsigned_bits >> (i % 8)) & 1;
  auto codecs = binlog::MakeColumnCodecs(*map, unsigned_flags);
  if (!codecs || !binlog::IsRowsEvent(type)) return 0;

  const bool v2 = (type >= binlog::kWriteRowsV2 && type <= binlog::kDeleteRowsV2) ||
                  (type >= binlog::kWriteRowsCompressedV2 && type <= binlog::kDeleteRowsCompressedV2);
  const uint8_t phl = short_ids ? 6 : v2 ? 10 : 8;
  if (auto id = binlog::RowsTableId(type, rows_body, phl); !id) return 0;
  binlog::RowsDecoder decoder;
  std::vector<util::Row> rows;
  if (auto st = decoder.Decode(type, rows_body, phl, *codecs, rows); !st) return 0;
  // Every decoded value goes into log lines and notification bodies: its
  // JSON form must be JSON, whatever bytes the row held.
  std::string json = "[", text;
  for (const util::Row& row : rows) {
    for (const util::Value& v : row) {
      util::AppendText(text, v);
      text += '\n';
      if (json.size() > 1) json += ',';
      if (!forumkit::AppendJsonValue(json, v)) json += "null";  // NaN, infinities
    }
  }
  json += ']';
  if (!nlohmann::json::accept(json)) std::abort();
  // The same event again through the same decoder, which reuses its rows and
  // scratch buffer, must decode the same way (compared as text: NaN != NaN).
  if (auto st = decoder.Decode(type, rows_body, phl, *codecs, rows); !st) std::abort();
  std::string again;
  for (const util::Row& row : rows) {
    for (const util::Value& v : row) {
      util::AppendText(again, v);
      again += '\n';
    }
  }
  if (again != text) std::abort();
  return 0;
}

}  // namespace fuzz
