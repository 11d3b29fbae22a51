/*
 * Checks util::FlagSet with one text and one boolean option: a table of command lines with the
 * values, leftovers or error each must give, then the exact usage text. Parse writes through the
 * pointers registered beforehand, so each case declares its own variables and flag set.
 */
#include "lib/util/flags.h"

#include <gtest/gtest.h>

namespace {

TEST(FlagsTest, Parsing) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: parses
    std::string config;
    bool d;
    std::vector<std::string> rest;
  };
  // A boolean takes a value only after '=', so "-d false" sets d and leaves "false" over. Parsing
  // stops at the first plain argument, which keeps a later "-d=false" from taking effect; "--"
  // also stops it but is dropped, while "-" is kept. Text values split at the first '=', giving
  // "a=b".
  const Case cases[] = {
      {{}, nullptr, "", true, {}},
      {{"-config-file", "a.conf"}, nullptr, "a.conf", true, {}},
      {{"--config-file", "a.conf"}, nullptr, "a.conf", true, {}},
      {{"-config-file=a.conf"}, nullptr, "a.conf", true, {}},
      {{"--config-file=a=b"}, nullptr, "a=b", true, {}},
      {{"-config-file="}, nullptr, "", true, {}},
      {{"-d=false", "-config-file", "x"}, nullptr, "x", false, {}},
      {{"--d=0"}, nullptr, "", false, {}},
      {{"-d=false", "-d"}, nullptr, "", true, {}},
      {{"-d", "false"}, nullptr, "", true, {"false"}},
      {{"-config-file", "x", "rest", "-d=false"}, nullptr, "x", true, {"rest", "-d=false"}},
      {{"--", "-d=false"}, nullptr, "", true, {"-d=false"}},
      {{"-", "-d=false"}, nullptr, "", true, {"-", "-d=false"}},
      {{"-x"}, "flag provided but not defined: -x", "", true, {}},
      {{"-d=maybe"}, "invalid boolean value \"maybe\" for -d", "", true, {}},
      {{"-config-file"}, "flag needs an argument: -config-file", "", true, {}},
      {{"---d"}, "bad flag syntax: ---d", "", true, {}},
      {{"-h"}, "help requested", "", true, {}},
      {{"--help"}, "help requested", "", true, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string config;
    // Starts true as the default, so rows that never mention -d expect true.
    bool d = true;
    util::FlagSet fs("replicate");
    fs.Text("config-file", &config, "path of the configuration file");
    fs.Bool("d", &d, "the configuration file is encrypted");
    auto rest = fs.Parse(c.args);
    if (c.error) {
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error().message(), c.error);
      // Rows with an error stop here; their config, d and rest columns are not compared.
      continue;
    }
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(*rest, c.rest);
  }
}

TEST(FlagsTest, UsageListsOptionsWithDefaults) {
  std::string config;
  bool d = true;
  util::FlagSet fs("replicate");
  fs.Text("config-file", &config, "path of the configuration file");
  fs.Bool("d", &d, "the configuration file is encrypted");
  // The true default is printed, while the empty text default is left out.
  EXPECT_EQ(fs.Usage(),
            "Usage of replicate:\n"
            "  -config-file string\n"
            "    \tpath of the configuration file\n"
            "  -d\n"
            "    \tthe configuration file is encrypted (default true)\n");
}

}  // namespace
