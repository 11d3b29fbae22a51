/*
 * Turns an argument vector into values stored through pointers the caller registered. Text and
 * Bool record each option with its target's value at that moment, Parse finds names with Find and
 * writes straight into the targets, and Usage prints the recorded defaults. Options must therefore
 * be registered before Parse runs.
 */
#include "lib/util/flags.h"

#include <algorithm>
#include <optional>

namespace util {
namespace {

// The spellings of true and false a boolean option accepts.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Text(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target, *target ? "true" : "false"});
}

// For a name registered twice the first entry wins. The pointer leads into flags_, so registering
// another option may invalidate it.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Targets are written as options are met: those ahead of a failing argument keep their new values,
// and a repeated option ends with its last one.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + std::string(a));
    std::optional<std::string_view> value;
    // Splits at the first '=': "-a=b=c" gives name a and value "b=c", while "-a=" gives an empty
    // value, which is not a missing one.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return Fail("help requested");
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean does not take the next argument: in "-v false", v becomes true and "false" ends
    // the options.
    if (f->boolean) {
      if (!value) {
        *f->boolean = true;
      } else if (auto b = ParseBool(*value)) {
        *f->boolean = *b;
      } else {
        return Fail("invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it stands, even when it starts with a dash.
      value = args[++i];
    }
    *f->text = std::string(*value);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text) out += " string";
    out += "\n    \t" + f->help;
    if (f->boolean && f->default_text == "true") out += " (default true)";
    if (f->text && !f->default_text.empty()) out += " (default \"" + f->default_text + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace util
