/*
 * Checks the text a log entry is made of, from the quoting of one value through the whole line to
 * its timestamp, and then a live Logger writing to a file. The formatting functions are called
 * without a Logger object. Timestamps depend on TZ, which the whole process shares, so those
 * checks run inside WithTz. The last test lets several threads share one Logger and reads the file
 * back once they have been joined.
 */
#include "lib/util/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using util::LogField;
using util::LogLevel;
using util::Logger;

// Runs `fn` with TZ set to `tz`, restoring the previous zone after.
template <class F>
void WithTz(const char* tz, F fn) {
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer is only compared with null, which tells an unset TZ from an empty one.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // The C library keeps its own zone state, so it must reread TZ after each change.
  tzset();
  fn();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, ValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Letters, digits and -_./@^+ stay bare, while a space, =, a quote or a non-ASCII character
  // brings quotes. An empty value stays empty, without quotes. Inside quotes Chinese text is kept,
  // but U+3000 and U+2028 are escaped, and invalid UTF-8 is written byte by byte as \x.
  const Case cases[] = {
      {"insert", "insert"},
      {"forum.pre_common_member", "forum.pre_common_member"},
      {"a-b_c/d@e^f+g.9", "a-b_c/d@e^f+g.9"},
      {"", ""},
      {"two words", "\"two words\""},
      {"<nil>", "\"<nil>\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {"bell\x07", "\"bell\\a\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"解密配置文件失败", "\"解密配置文件失败\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"a\u3000b", "\"a\\u3000b\""},
      {"sep\u2028", "\"sep\\u2028\""},
      {"key=value", "\"key=value\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    Logger::AppendValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LoggerTest, EntryFormat) {
  WithTz("UTC0", [] {
    struct Case {
      const char* name;
      LogLevel level;
      std::string msg;
      std::vector<LogField> fields;
      std::string want;
    };
    const std::time_t t = 1781620200;  // 2026-06-16T14:30:00Z
    // Fields are passed unsorted to show that they come out by key after time, level and msg:
    // retries, a, b is written as a, b, retries. An empty message leaves out msg altogether.
    const std::vector<Case> cases = {
        {"info without message",
         LogLevel::kInfo,
         "",
         {{"table", std::string("forum.pre_common_member")},
          {"action", std::string("insert")},
          {"task_id", std::string("abc")},
          {"pk", uint32_t{12}}},
         "time=\"2026-06-16T14:30:00Z\" level=info action=insert pk=12 table=forum.pre_common_member "
         "task_id=abc\n"},
        {"error with message and nil",
         LogLevel::kError,
         "none 200 status code: 503",
         {{"task_id", util::Absent{}}, {"pk", util::Absent{}}},
         "time=\"2026-06-16T14:30:00Z\" level=error msg=\"none 200 status code: 503\" pk=\"<nil>\" "
         "task_id=\"<nil>\"\n"},
        {"bare message, signed and wide integers",
         LogLevel::kWarning,
         "skipped",
         {{"retries", int64_t{2}}, {"a", int8_t{-1}}, {"b", uint64_t{18446744073709551615u}}},
         "time=\"2026-06-16T14:30:00Z\" level=warning msg=skipped a=-1 b=18446744073709551615 retries=2\n"},
        {"chinese message",
         LogLevel::kError,
         "解密配置文件失败",
         {},
         "time=\"2026-06-16T14:30:00Z\" level=error msg=\"解密配置文件失败\"\n"},
        {"double task id",
         LogLevel::kInfo,
         "",
         {{"task_id", 42.0}, {"half", 0.5}},
         "time=\"2026-06-16T14:30:00Z\" level=info half=0.5 task_id=42\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string out;
      Logger::FormatEntry(out, t, c.level, c.msg, c.fields);
      EXPECT_EQ(out, c.want);
    }
  });
}

TEST(LoggerTest, LocalTimeOffset) {
  // POSIX zone strings count hours west of UTC, so CST-8 lies east and 14:30 becomes 22:30+08:00.
  WithTz("CST-8", [] { EXPECT_EQ(Logger::Rfc3339(1781620200), "2026-06-16T22:30:00+08:00"); });
  WithTz("<-0330>3:30", [] { EXPECT_EQ(Logger::Rfc3339(1781620200), "2026-06-16T11:00:00-03:30"); });
}

TEST(LoggerTest, ThresholdAndWholeLinesFromManyThreads) {
  testenv::TempDir dir;
  const std::string path = dir.path() + "/x.log";
  {
    // The threads are declared after the logger, so leaving this scope joins them before the
    // logger is destroyed and before the file is read.
    Logger log;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_GE(fd, 0);
    log.SetOutputFd(fd);
    // No level is set here, so a new Logger's own threshold must drop these two entries.
    log.Log(LogLevel::kDebug, "dropped", {});
    log.Log(LogLevel::kTrace, "dropped", {});
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) log.Info("", {{"thread", int64_t{t}}, {"i", int64_t{i}}});
      });
    }
  }
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // With no message, i follows the level directly because it sorts before thread.
    EXPECT_NE(line.find(" level=info i="), std::string::npos) << line;
    EXPECT_EQ(line.find("dropped"), std::string::npos);
  }
  // Four threads write 500 entries each; a lost, split or merged line would change the count.
  EXPECT_EQ(lines, 2000);
}

}  // namespace
