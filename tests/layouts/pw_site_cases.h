// What the cases of the PHPWind-style sites (Corvalle, Tarnwick) share: the
// documents of member 1 and thread 20 of phpwind8_rows.sql, and the legacy
// character set check over them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/adapter_cases.h"
#include "tests/fixtures/phpwind8_images.h"
#include "tests/layouts/adapters.h"

namespace adapters::pwsite {

// Member 1 and thread 20 as the fixture holds them.
inline const std::string kAlice = R"({"gender":2,"regdate":"2021-03-08","uid":1,"username":"alice"})";
inline const std::string kThread20 =
    R"({"category_id":247,"content":"Text of 20 \u0026 more","created_at":1615230200,"like_num":0,)"
    R"("primary_id":20,"reply_num":3,"status":1,"title":"Listed \u003cb\u003e","type":1,"user_id":1,"view_num":9})";

// The forums `forums` (fixtures::WriteLegacyPwRows writes member 1 and
// thread 20), read through an update of member 1 in `members` and one of
// thread 20 in `threads` (schema.table).
inline LegacyDocuments Legacy(std::vector<fixtures::LegacyCase> forums, std::string members, std::string threads) {
  using fixtures::phpwind::Member;
  using fixtures::phpwind::Thread;
  return {.forums = std::move(forums),
          .write = fixtures::WriteLegacyPwRows,
          .members = std::move(members),
          .member = {Member(1, "x", 2), Member(1, "y", 2)},
          .threads = std::move(threads),
          .thread = {Thread(20, 247, "x", 1), Thread(20, 247, "y", 1)}};
}

// The re-sync rows of the batch completion cases: members shown and gone
// since read (7), threads shown, hidden (21), in an unlisted board (24) and
// gone since read (30); ids without a row.
inline std::vector<BatchRows> Batch() {
  using S = std::string;
  return {{"members",
           {{uint32_t{1}, S("alice"), int8_t{2}}, {uint32_t{2}, S("bob"), int8_t{1}}, {uint32_t{7}, S("ghost"), int8_t{0}}},
           {9}},
          {"threads",
           {{uint32_t{20}, uint16_t{247}, S("Listed <b>"), int8_t{1}}, {uint32_t{21}, uint16_t{181}, S("Unlisted"), int8_t{0}},
            {uint32_t{22}, uint16_t{305}, S("Last board"), int8_t{1}},
            {uint32_t{24}, uint16_t{181}, S("Shown, unlisted"), int8_t{1}},
            {uint32_t{30}, uint16_t{247}, S("Gone since"), int8_t{1}}},
           {25}}};
}
inline const std::string kLongText =
    "UPDATE pw_tmsgs SET content = REPEAT('A long text <p>&amp; \xE9\x95\xB7\xE3\x81\x84 ', 40000) WHERE tid = 20";

}  // namespace adapters::pwsite
