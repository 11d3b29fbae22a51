// A strict reader of the Prometheus text exposition format (0.0.4), for
// checking what /metrics serves: every line must be a HELP or TYPE comment or
// a well-formed sample of a family whose TYPE came first.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace promtext {

using Labels = std::map<std::string, std::string>;

// One parsed line. The name keeps a suffix such as _bucket or _sum, and label values are held with
// their escapes already resolved.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// What Parse returns: samples stay in the order of their lines, and types also lists families that
// were declared but have no sample.
struct Exposition {
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
  std::vector<Sample> samples;

  // The samples of `name` whose labels include every pair of `match`.
  std::vector<const Sample*> Find(std::string_view name, const Labels& match = {}) const {
    // The pointers lead into samples, so they hold only while this Exposition lives and samples is
    // left unchanged.
    std::vector<const Sample*> out;
    for (const Sample& s : samples) {
      if (s.name != name) continue;
      // Stays true when match is empty, so a lookup by name alone returns each label set of that
      // name.
      bool all = true;
      for (const auto& [k, v] : match) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (all) out.push_back(&s);
    }
    return out;
  }
  // The sum of Find's values (0 when none).
  double Sum(std::string_view name, const Labels& match = {}) const {
    double sum = 0;
    for (const Sample* s : Find(name, match)) sum += s->value;
    return sum;
  }
};

namespace detail {

// A digit is refused only in first place. The colon flag separates metric names, which may hold
// ':', from label names, which may not.
inline bool NameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a name at `p` (advanced past it); empty when there is none.
inline std::string Name(std::string_view line, size_t& p, bool colon) {
  size_t start = p;
  while (p < line.size() && NameChar(line[p], p == start, colon)) ++p;
  return std::string(line.substr(start, p - start));
}

// Takes the whole of text or fails; the three special spellings are matched first, exactly as
// written.
inline bool Value(std::string_view text, double& out) {
  if (text == "+Inf") return out = INFINITY, true;
  if (text == "-Inf") return out = -INFINITY, true;
  if (text == "NaN") return out = NAN, true;
  std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // strtod also accepts spellings such as "inf" and "nan", so any i, I, n or N left at this point
  // is refused. The *end test rejects trailing characters, as in "12x".
  return !s.empty() && *end == '\0' && s.find_first_of("iInN") == std::string::npos;
}

// The family a sample name belongs to, given the declared types.
inline std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The exact name goes first, so a counter declared as jobs_count is its own family. Otherwise
  // rpc_seconds_bucket belongs to rpc_seconds, provided that is a histogram or summary.
  if (types.count(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return {};
}

}  // namespace detail

// Works in one pass and stops at the first bad line, returning an error instead of a partial
// result. Empty text gives an empty Exposition.
inline util::Result<Exposition> Parse(std::string_view text) {
  Exposition e;
  std::set<std::string> helped, sampled;
  size_t line_no = 0;
  // This also guarantees that each find('\n') in the loop succeeds, which the nl + 1 arithmetic
  // relies on.
  if (!text.empty() && text.back() != '\n') return util::Fail("the text does not end with a line feed");
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    auto bad = [&](std::string_view why) {
      return util::Fail("line " + std::to_string(line_no) + ": " + std::string(why) + ": " + std::string(line));
    };
    if (line.empty()) return bad("empty line");
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, so the name starts at 7 and line[2], 'H' or 'T',
      // tells them apart.
      size_t p = 7;
      std::string name = detail::Name(line, p, true);
      if (name.empty() || p >= line.size() || line[p] != ' ') return bad("bad metric name");
      std::string rest(line.substr(p + 1));
      if (line[2] == 'H') {
        // The help text itself is not kept; only a repeat for the same name is checked.
        if (!helped.insert(name).second) return bad("second HELP");
      } else {
        static const std::set<std::string> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.count(rest)) return bad("unknown type");
        if (e.types.count(name)) return bad("second TYPE");
        if (sampled.count(name)) return bad("TYPE after samples");
        e.types[name] = rest;
      }
      continue;
    }
    if (line.front() == '#') continue;  // other comments are allowed
    Sample s;
    size_t p = 0;
    s.name = detail::Name(line, p, true);
    if (s.name.empty()) return bad("bad metric name");
    if (p < line.size() && line[p] == '{') {
      ++p;
      while (p < line.size() && line[p] != '}') {
        std::string key = detail::Name(line, p, false);
        if (key.empty() || p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"') return bad("bad label");
        // Steps over the '=' and the opening quote.
        p += 2;
        std::string value;
        while (p < line.size() && line[p] != '"') {
          // Handling the backslash first keeps an escaped quote from ending the value: a\"b reads
          // as a"b.
          if (line[p] == '\\') {
            if (++p >= line.size()) return bad("bad escape");
            const char c = line[p];
            if (c == 'n') {
              value += '\n';
            } else if (c == '\\' || c == '"') {
              value += c;
            } else {
              return bad("bad escape");
            }
          } else {
            value += line[p];
          }
          ++p;
        }
        if (p >= line.size()) return bad("unterminated label value");
        ++p;
        if (!s.labels.emplace(key, value).second) return bad("repeated label");
        // A comma may also come right before the closing brace, as in {a="b",}.
        if (p < line.size() && line[p] == ',') ++p;
      }
      if (p >= line.size()) return bad("unterminated labels");
      ++p;
    }
    if (p >= line.size() || line[p] != ' ') return bad("no value");
    std::string_view rest = line.substr(p + 1);
    // Without a second space this is npos and the value runs to the end of the line. A doubled
    // space before the value leaves it empty, which Value refuses.
    const size_t space = rest.find(' ');
    if (!detail::Value(rest.substr(0, space), s.value)) return bad("bad value");
    if (space != std::string_view::npos) {
      double ts = 0;
      // A timestamp must be a whole number, so 1.5 fails, and so does NaN because it never equals
      // itself.
      if (!detail::Value(rest.substr(space + 1), ts) || ts != std::floor(ts)) return bad("bad timestamp");
    }
    const std::string family = detail::FamilyOf(s.name, e.types);
    if (family.empty()) return bad("sample without a TYPE");
    // family came out of e.types, so this lookup cannot add an entry.
    if (e.types[family] == "histogram" && s.name.ends_with("_bucket") && !s.labels.count("le")) {
      return bad("bucket without le");
    }
    sampled.insert(family);
    e.samples.push_back(std::move(s));
  }
  return e;
}

}  // namespace promtext
