#include "lib/util/charset.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <utility>

#include "lib/util/ascii.h"
#include "lib/util/utf8.h"

namespace util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The iconv name of a MySQL character set; empty for the UTF-8 sets.
// MySQL's gbk and big5 are Microsoft's variants (the euro sign at 0x80, the
// extra rows of code page 950), which glibc names by code page.
const std::map<std::string, std::string, std::less<>>& IconvNames() {
  static const std::map<std::string, std::string, std::less<>> names{
      {"utf8mb4", ""},         {"utf8mb3", ""},           {"gbk", "CP936"},        {"gb2312", "GB2312"},
      {"gb18030", "GB18030"},  {"big5", "CP950"},         {"latin1", "CP1252"},    {"ascii", "ASCII"},
      {"latin2", "ISO-8859-2"}, {"cp1250", "CP1250"},     {"cp1251", "CP1251"},    {"cp1256", "CP1256"},
      {"cp1257", "CP1257"},    {"koi8r", "KOI8-R"},       {"koi8u", "KOI8-U"},     {"greek", "ISO-8859-7"},
      {"hebrew", "ISO-8859-8"}, {"latin5", "ISO-8859-9"}, {"latin7", "ISO-8859-13"}, {"sjis", "SHIFT_JIS"},
      {"cp932", "CP932"},      {"ujis", "EUC-JP"},        {"eucjpms", "EUC-JP-MS"}, {"euckr", "EUC-KR"},
      {"utf16", "UTF-16BE"},   {"utf16le", "UTF-16LE"},   {"utf32", "UTF-32BE"},   {"ucs2", "UCS-2BE"},
      {"tis620", "TIS-620"},   {"cp850", "CP850"},        {"cp866", "CP866"},      {"macroman", "MACINTOSH"},
  };
  return names;
}

// The bytes Windows-1252 leaves undefined, which MySQL's latin1 maps to the
// C1 control characters of the same number.
bool Latin1Control(unsigned char b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

void AppendCheckedUtf8(std::string& out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  const auto* run = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    out += kReplacement;
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
}

}  // namespace

std::string CharsetOfCollation(std::string_view name) {
  std::string s = AsciiLower(name);
  if (const size_t us = s.find('_'); us != std::string::npos) s.resize(us);
  if (s == "utf8") s = "utf8mb3";
  return s;
}

bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

Result<CharsetConverter> CharsetConverter::Open(std::string_view mysql_name) {
  std::string name = CharsetOfCollation(mysql_name);
  if (name == "binary") return Fail(ErrorKind::kBadData, "character set binary holds bytes, not text");
  auto it = IconvNames().find(name);
  if (it == IconvNames().end()) {
    return Fail(ErrorKind::kNotFound, "character set \"" + std::string(mysql_name) + "\" is not supported");
  }
  if (it->second.empty()) return CharsetConverter(std::move(name), nullptr, false);
  iconv_t cd = iconv_open("UTF-8", it->second.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Fail(ErrorKind::kNotFound, "character set \"" + std::string(mysql_name) + "\" (" + it->second +
                                          "): " + ErrnoText(errno));
  }
  const bool latin1 = name == "latin1";
  return CharsetConverter(std::move(name), cd, latin1);
}

CharsetConverter::CharsetConverter(std::string name, void* iconv, bool latin1)
    : iconv_(iconv), latin1_(latin1), name_(std::move(name)) {}

CharsetConverter::CharsetConverter(CharsetConverter&& o) noexcept
    : iconv_(std::exchange(o.iconv_, nullptr)), latin1_(o.latin1_), name_(std::move(o.name_)) {}

CharsetConverter& CharsetConverter::operator=(CharsetConverter&& o) noexcept {
  if (this != &o) {
    if (iconv_ != nullptr) iconv_close(static_cast<iconv_t>(iconv_));
    iconv_ = std::exchange(o.iconv_, nullptr);
    latin1_ = o.latin1_;
    name_ = std::move(o.name_);
  }
  return *this;
}

CharsetConverter::~CharsetConverter() {
  if (iconv_ != nullptr) iconv_close(static_cast<iconv_t>(iconv_));
}

void CharsetConverter::Append(std::string& out, std::string_view in) {
  if (iconv_ == nullptr) {
    AppendCheckedUtf8(out, in);
    return;
  }
  auto cd = static_cast<iconv_t>(iconv_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = out.size();
  // Most East Asian text grows by half (two bytes to three); room for that
  // first, more only when a long run of single bytes needs it.
  out.resize(used + in.size() + in.size() / 2 + 16);
  while (src_left > 0) {
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() + src_left * 4 + 16);
      continue;
    }
    // EILSEQ (no such character) or EINVAL (cut short at the end): one
    // replacement for the byte, then go on after it.
    if (out.size() - used < 4) out.resize(out.size() + 16);
    const auto b = static_cast<unsigned char>(*src);
    if (latin1_ && Latin1Control(b)) {
      out[used++] = '\xC2';
      out[used++] = static_cast<char>(b);
    } else {
      out.replace(used, kReplacement.size(), kReplacement);
      used += kReplacement.size();
    }
    ++src;
    --src_left;
  }
  out.resize(used);
}

std::string CharsetConverter::Convert(std::string&& in) {
  if (iconv_ == nullptr && IsUtf8(in)) return std::move(in);
  std::string out;
  Append(out, in);
  return out;
}

std::string ToUtf8(std::string_view mysql_name, std::string&& in) {
  // A handful of sets per process at most; each thread keeps its own
  // descriptors because iconv's are not thread-safe.
  thread_local std::map<std::string, CharsetConverter, std::less<>> converters;
  auto it = converters.find(mysql_name);
  if (it == converters.end()) {
    auto c = CharsetConverter::Open(mysql_name);
    if (!c) c = CharsetConverter::Open("utf8mb4");
    it = converters.emplace(std::string(mysql_name), std::move(*c)).first;
  }
  return it->second.Convert(std::move(in));
}

}  // namespace util
