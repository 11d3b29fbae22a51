// Text from the forum database in the character set it is stored in, turned
// into UTF-8 (what the site service, the JSON writer and the log expect).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace util {

// A converter from one MySQL character set to UTF-8. Bytes that do not form a
// character of the source set become U+FFFD, one per bad byte, like the JSON
// writer does with ill-formed UTF-8; nothing is ever dropped silently.
// Not thread-safe (it holds an iconv descriptor): one per thread, or use
// ToUtf8 below, which keeps one per thread and character set.
class CharsetConverter {
 public:
  // The converter for MySQL character set `mysql_name` ("utf8mb4", "utf8mb3",
  // "utf8", "gbk", "gb18030", "big5", "latin1", "ascii", ... compared
  // without regard to case; a collation name such as "gbk_chinese_ci" is
  // taken for its character set). MySQL's gbk is Microsoft's code page 936,
  // its big5 code page 950 and its latin1 Windows-1252 with the five bytes
  // that code page leaves undefined mapped to U+0081, U+008D, U+008F, U+0090
  // and U+009D. Fails for "binary" (bytes, not text) and for a set the
  // system's iconv does not know, naming it.
  static Result<CharsetConverter> Open(std::string_view mysql_name);

  CharsetConverter(CharsetConverter&&) noexcept;
  CharsetConverter& operator=(CharsetConverter&&) noexcept;
  ~CharsetConverter();

  // True when the source is UTF-8 already: Append then only checks it.
  bool is_utf8() const { return iconv_ == nullptr; }
  // The MySQL name it was opened with, lower-cased ("gbk").
  const std::string& name() const { return name_; }

  // Appends `in`, converted to well-formed UTF-8, to `out`.
  void Append(std::string& out, std::string_view in);
  // `in` converted; `in` itself (moved) when it is well-formed UTF-8 in a
  // UTF-8 set, so the common case costs no copy.
  std::string Convert(std::string&& in);

 private:
  CharsetConverter(std::string name, void* iconv, bool latin1);
  void* iconv_ = nullptr;  // iconv_t; nullptr for the UTF-8 sets
  bool latin1_ = false;
  std::string name_;
};

// The character set part of a MySQL collation or character set name,
// lower-cased: "gbk_chinese_ci" -> "gbk", "utf8mb4_0900_ai_ci" -> "utf8mb4",
// "UTF8" -> "utf8mb3" (MySQL's old name for it).
std::string CharsetOfCollation(std::string_view name);

// `in` in MySQL character set `mysql_name` as UTF-8, through a converter kept
// per thread and set. A set that cannot be opened is treated as UTF-8 (bad
// bytes become U+FFFD); callers that must know check Open first.
std::string ToUtf8(std::string_view mysql_name, std::string&& in);

// True when every byte of `s` belongs to well-formed UTF-8.
bool IsUtf8(std::string_view s);

}  // namespace util
