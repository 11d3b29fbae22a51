// Records kept on disk come back equal: every value kind, the mark, the
// adapter's note and whether its rows were read as committed, and the JSON
// they are sent as.
#include "lib/forumkit/record_store.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using forumkit::Body;
using forumkit::HandledResp;

// Fills the fields the cases have in common; Note and Committed keep their defaults unless a case
// sets them. The version needs more than 32 bits, so a narrower field on the way would not bring
// it back whole.
HandledResp Record(util::Value id, std::optional<Body> body, bool replicate = true) {
  HandledResp r;
  r.Replicate = replicate;
  r.DataSource = "content";
  r.Action = "index";
  r.PrimaryId = std::move(id);
  r.Version = 1765843200123;
  r.VersionType = "external";
  r.Data = std::move(body);
  return r;
}

TEST(RecordStoreTest, EveryKindComesBackEqualAndSendsTheSameJson) {
  // The integers a to h sit at a limit of their kind or need its width: -300 does not fit int8,
  // and 4000000000 does not fit int32. The bytes value is given its length, 3, because its leading
  // zero byte would otherwise end the literal. A missing body and an empty one are separate cases.
  const std::vector<HandledResp> records = {
      Record(uint32_t{10}, std::nullopt, false),
      Record(std::string("thread-10"), Body{{"a", int8_t{-128}},
                                            {"b", int16_t{-300}},
                                            {"c", int32_t{-70000}},
                                            {"d", std::numeric_limits<int64_t>::min()},
                                            {"e", uint8_t{255}},
                                            {"f", uint16_t{65535}},
                                            {"g", uint32_t{4000000000}},
                                            {"h", std::numeric_limits<uint64_t>::max()},
                                            {"i", 1.5f},
                                            {"j", 0.1},
                                            {"k", std::string("爱丽丝 <b> & \"q\"\n")},
                                            {"l", util::Bytes{std::string("\x00\xff\x80", 3)}},
                                            {"m", util::Absent{}}}),
      Record(util::Absent{}, Body{}),
      [] {  // a resync's record, to be completed: its rows were read as committed
        HandledResp r = Record(uint32_t{11}, Body{{"tid", uint32_t{11}}});
        r.Action = "create";
        r.Note = 2;
        r.Committed = true;
        return r;
      }(),
  };
  for (const HandledResp& r : records) {
    SCOPED_TRACE(forumkit::StoredRecord(r));
    const std::string stored = forumkit::StoredRecord(r);
    EXPECT_EQ(stored.find('\n'), std::string::npos);  // one line
    auto back = forumkit::ParseStoredRecord(stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(*forumkit::EncodeRecords({&*back, 1}), *forumkit::EncodeRecords({&r, 1}));
  }
}

// Text, unlike the bytes kind, does not come back byte for byte: the single byte FF becomes EF BF
// BD (U+FFFD), so the 8-byte value returns as 10 bytes, and parsing still succeeds.
TEST(RecordStoreTest, TextThatIsNotUtf8IsKeptWithReplacementCharacters) {
  const HandledResp r = Record(uint64_t{1}, Body{{"t", std::string("ok \xff end")}});
  auto back = forumkit::ParseStoredRecord(forumkit::StoredRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<std::string>(*back->Data->Find("t")), "ok \xEF\xBF\xBD end");
}

TEST(RecordStoreTest, DamagedRecordsAreRefusedSayingWhy) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string good = forumkit::StoredRecord(Record(uint32_t{7}, Body{{"n", int8_t{1}}}));
  // Damages a copy of the good text in one place. If the stored form changes and from is no longer
  // found, s.replace gets npos and throws std::out_of_range, so a case cannot run on an undamaged
  // record.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A bad value is reported under its field, id or n; the cut text and the missing field are
  // matched by the general prefix alone. 300 is well-formed JSON but outside int8's -128 to 127.
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() / 2), "stored record: "},
      {"unknown kind", replace(R"(["uint32",7])", R"(["uint31",7])"), "stored record, id: unknown kind uint31"},
      {"value out of range", replace(R"(["n","int8",1])", R"(["n","int8",300])"),
       "stored record, n: value does not fit kind int8"},
      {"value of another type", replace(R"(["uint32",7])", R"(["uint32","7"])"),
       "stored record, id: value does not fit kind uint32"},
      {"missing value", replace(R"(["uint32",7])", R"(["uint32"])"), "stored record, id: no value"},
      {"missing field", replace(R"("action":"index",)", ""), "stored record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = forumkit::ParseStoredRecord(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(util::ErrorKind::kBadData));
    // Matching a fragment leaves the rest of the message free to change.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

}  // namespace
