// Command-line options in the style both programs take: one or two leading
// dashes, "-name value" or "-name=value" for text options, a boolean only as
// "-name" (true) or "-name=value"; reading stops at the first argument that is
// not an option (or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

namespace util {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option. `target` must outlive Parse and keeps its value
  // (the default) unless the option is given.
  void Text(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Reads `args` (without the program name). Fails on an undefined option, a
  // missing or malformed value, and on -h/-help (error text "help requested").
  // Returns the arguments left after the options.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option with its default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
  };
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace util
