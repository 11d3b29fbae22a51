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

}  // namespace adapters::pwsite
