// The naming rule that maps record types and their members to tables and
// columns.
#pragma once

#include <string>
#include <string_view>

namespace mysql {

// `name` in lower case with an underscore before each inner capital:
// "CommonMember" -> "common_member", "RecommendAdd" -> "recommend_add",
// "Posttableid" -> "posttableid". Never made plural.
std::string SnakeCase(std::string_view name);

// The table of record type `record`: prefix + SnakeCase(record)
// ("pre_" + "CommonMember" -> "pre_common_member").
std::string TableName(std::string_view prefix, std::string_view record);

// `name` quoted as an SQL identifier (`name`, inner backquotes doubled).
std::string QuoteIdent(std::string_view name);

}  // namespace mysql
