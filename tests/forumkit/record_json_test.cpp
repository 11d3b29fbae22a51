/*
 * Pins the JSON text that records are sent as, byte for byte. Cases() builds a table of records
 * and expected texts, mostly through ValueCase, which wraps one value in a minimal record; the
 * Form test encodes them and also has nlohmann::json accept the result. The other tests cover what
 * a table of texts can't show: appending to a filled buffer, leaving it untouched on failure,
 * measuring a text's size before writing it, and looking up a body's fields.
 */
#include "lib/forumkit/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/forumkit/json.h"

namespace {

using forumkit::Body;
using forumkit::HandledResp;

// A record whose body holds the single field "v".
HandledResp WithValue(util::Value v) {
  // PrimaryId, Version and VersionType stay at their defaults, so the id is written as null and
  // both version members are left out, as WantValue() expects.
  HandledResp r;
  r.Action = "index";
  r.Data = Body{{"v", std::move(v)}};
  return r;
}

// The JSON of WithValue(): `json` is the expected text of the value.
std::string WantValue(std::string_view json) {
  // json is pasted in as it stands, so the caller passes finished JSON, with quotes and escapes
  // already in place.
  return R"([{"id":null,"action":"index","body":{"v":)" + std::string(json) + "}}]";
}

struct Case {
  std::string name;
  std::vector<HandledResp> records;
  std::string want;
};

// Builds the record and its expected text together, so a value case states only the value and its
// JSON.
Case ValueCase(std::string name, util::Value v, std::string_view want_json) {
  return {std::move(name), {WithValue(std::move(v))}, WantValue(want_json)};
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // Escapes.
      ValueCase("quote and backslash", std::string("a\"b\\c"), R"("a\"b\\c")"),
      ValueCase("short escapes", std::string("\b\f\n\r\t"), R"("\b\f\n\r\t")"),
      ValueCase("other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"),
      ValueCase("nul byte", std::string("a\0b", 3), R"("a\u0000b")"),
      ValueCase("html characters", std::string("<a href=x>&amp;</a>"),
                R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"),
      ValueCase("line and paragraph separators", std::string("a\u2028b\u2029c"),
                R"("a\u2028b\u2029c")"),
      ValueCase("neighbour of the separators kept", std::string("\u2027\u202a"),
                "\"\u2027\u202a\""),
      ValueCase("DEL and slash kept", std::string("\x7f/"), "\"\x7f/\""),
      ValueCase("two, three and four byte UTF-8 kept", std::string("é中文😀"), "\"é中文😀\""),
      // Invalid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
      ValueCase("stray continuation", std::string("a\x80z"), R"("a\ufffdz")"),
      ValueCase("invalid lead", std::string("\xff\xfe"), R"("\ufffd\ufffd")"),
      ValueCase("truncated at end", std::string("a\xe2\x82"), R"("a\ufffd\ufffd")"),
      ValueCase("overlong", std::string("\xc0\xaf"), R"("\ufffd\ufffd")"),
      ValueCase("surrogate", std::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"),
      ValueCase("above U+10FFFF", std::string("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"),
      ValueCase("valid after invalid", std::string("\xc3(\xc3\xa9"), R"("\ufffd(é")"),
      // Byte strings (TEXT/BLOB columns) are written as the string of their text.
      ValueCase("bytes as text", util::Bytes{"<p>hi</p>"}, R"("\u003cp\u003ehi\u003c/p\u003e")"),
      ValueCase("bytes invalid UTF-8", util::Bytes{std::string("x\x80", 2)}, R"("x\ufffd")"),
      ValueCase("empty text", std::string(), R"("")"),
      ValueCase("absent", util::Absent{}, "null"),
      // Integers of every width and sign.
      ValueCase("int8 min", int8_t{-128}, "-128"),
      ValueCase("int8 max", int8_t{127}, "127"),
      ValueCase("uint8 max", uint8_t{255}, "255"),
      ValueCase("int16 min", int16_t{-32768}, "-32768"),
      ValueCase("uint16 max", uint16_t{65535}, "65535"),
      ValueCase("int32 min", std::numeric_limits<int32_t>::min(), "-2147483648"),
      ValueCase("uint32 max", std::numeric_limits<uint32_t>::max(), "4294967295"),
      ValueCase("int64 min", std::numeric_limits<int64_t>::min(), "-9223372036854775808"),
      ValueCase("int64 max", std::numeric_limits<int64_t>::max(), "9223372036854775807"),
      ValueCase("uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615"),
      ValueCase("zero", int32_t{0}, "0"),
      // Floats: shortest round trip, exponent form outside [1e-6, 1e21).
      ValueCase("double", 1.5, "1.5"),
      ValueCase("double tenth", 0.1, "0.1"),
      ValueCase("float tenth is shortest for float", 0.1f, "0.1"),
      ValueCase("double integral", 123456789.0, "123456789"),
      ValueCase("double 1e20 fixed", 1e20, "100000000000000000000"),
      ValueCase("double 1e21 exponent", 1e21, "1e+21"),
      ValueCase("double 1e-6 fixed", 1e-6, "0.000001"),
      ValueCase("double small exponent", 1.5e-7, "1.5e-7"),
      ValueCase("double tiny", 5e-324, "5e-324"),
      ValueCase("negative zero", -0.0, "-0"),
      ValueCase("float large", 3.4e38f, "3.4e+38"),
  };

  // Record-level form.
  HandledResp full;
  // Replicate and DataSource are set here just to show that they do not reach the JSON.
  full.Replicate = true;
  full.PrimaryId = uint64_t{42};
  full.DataSource = "user";
  full.Action = "index";
  full.Version = 1700000000123;
  full.VersionType = "external";
  // Given out of order on purpose: the output must run gender, regdate, uid, username.
  full.Data = Body{{"username", std::string("bob")}, {"uid", uint32_t{42}}, {"gender", uint8_t{1}},
                   {"regdate", std::string("2023-11-14")}};
  cases.push_back({"full record: members in order, body keys sorted, no Replicate/DataSource",
                   {full},
                   R"([{"id":42,"action":"index","version":1700000000123,"version_type":"external",)"
                   R"("body":{"gender":1,"regdate":"2023-11-14","uid":42,"username":"bob"}}])"});

  HandledResp text_id;
  text_id.PrimaryId = std::string("thread-7");
  text_id.Action = "delete";
  // An empty body is written as {}, whereas a record without a body, like no_body below, gets
  // null.
  text_id.Data = Body{};
  cases.push_back({"text id, version 0 and empty type left out, empty body",
                   {text_id},
                   R"([{"id":"thread-7","action":"delete","body":{}}])"});

  HandledResp no_body;
  no_body.Action = "create";
  // Only a version of 0 is left out, so a test for positive versions would lose this one.
  no_body.Version = -5;
  cases.push_back({"absent id and body are null, negative version kept",
                   {no_body},
                   R"([{"id":null,"action":"create","version":-5,"body":null}])"});

  HandledResp type_only;
  type_only.Action = "update";
  // The two version members are left out independently: a type is written even when the version is
  // 0.
  type_only.VersionType = "external";
  cases.push_back({"version_type without version",
                   {type_only},
                   R"([{"id":null,"action":"update","version_type":"external","body":null}])"});

  HandledResp keys;
  keys.Action = "a<b";
  // Data was never set on this record, so MutableData() has to supply the body that the following
  // calls fill.
  Body& b = keys.MutableData();
  // Sorting is by byte value: Z (5a), _ (5f), a (61), b (62), then é, whose first byte is c3. The
  // key a comes before a< because a prefix sorts first. The second b in the list must not make a
  // second key.
  for (const char* k : {"é", "b", "Z", "a<", "a", "_", "b"}) b.Set(k, int8_t{1});
  b.Set("b", int8_t{2});  // replaces, keeps one "b"
  cases.push_back({"keys in byte order, replaced key once, escaped key and action",
                   {keys},
                   R"([{"id":null,"action":"a\u003cb","body":{"Z":1,"_":1,"a":1,"a\u003c":1,"b":2,"é":1}}])"});

  // Both records were copied into their earlier cases, so they are still whole here.
  cases.push_back({"several records in list order",
                   {text_id, no_body},
                   R"([{"id":"thread-7","action":"delete","body":{}},)"
                   R"({"id":null,"action":"create","version":-5,"body":null}])"});
  // No records still make a valid document, an empty array and not null.
  cases.push_back({"empty list", {}, "[]"});
  return cases;
}

TEST(RecordJsonTest, Form) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto got = forumkit::EncodeRecords(c.records);
    // The assertion has to come before the dereference below. It ends the whole test, so a case
    // that fails to encode hides the ones after it.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Whatever we write must read back as JSON.
    EXPECT_TRUE(nlohmann::json::accept(*got)) << *got;
  }
}

TEST(RecordJsonTest, AppendsToExistingBuffer) {
  std::string out = "prefix";
  const HandledResp r = WithValue(int8_t{1});
  // The writer adds to the end of the buffer and must keep what is already there.
  ASSERT_TRUE(forumkit::AppendRecordsJson(out, std::span(&r, 1)).has_value());
  EXPECT_EQ(out, "prefix" + WantValue("1"));
}

TEST(RecordJsonTest, FloatsWithoutJsonFormFail) {
  struct ErrCase {
    util::Value v;
    std::string want;
  };
  // NaN and the infinities have no JSON form. The last entry is a float, so that both widths are
  // shown to fail.
  const ErrCase cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.want);
    // The bad value sits in the second record, after one that can be written. A writer that
    // appended as it went and simply stopped would leave the first record's text in out.
    std::vector<HandledResp> records = {WithValue(int8_t{1}), WithValue(c.v)};
    std::string out = "keep";
    auto st = forumkit::AppendRecordsJson(out, records);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(out, "keep");
    // The id goes through the same writer.
    HandledResp id_rec;
    // Puts the same value in the id, which must fail as well instead of turning into null.
    id_rec.PrimaryId = c.v;
    EXPECT_FALSE(forumkit::EncodeRecords(std::span(&id_rec, 1)).has_value());
  }
}

// The measured size of a text is the size written, for every kind of
// escape; a long text with many escapes is encoded into a buffer of that
// size, without growing it.
TEST(RecordJsonTest, MeasuredTextSizeIsTheWrittenSize) {
  // The texts mix bytes that grow by different amounts: a quote becomes two characters, while <,
  // \x07 or an invalid byte becomes six. Multi-byte characters are copied as they are, except the
  // line and paragraph separators.
  const std::string texts[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ tab \t newline \n bell \x07",
      "<b>html</b> & more",
      "\xe4\xb8\xad\xe6\x96\x87 \xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88",
      "line\xe2\x80\xa8para\xe2\x80\xa9",
      "bad \xff\xfe utf-8 \xe4\xb8",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::string out;
    forumkit::AppendJsonString(out, t);
    EXPECT_EQ(forumkit::JsonStringSize(t), out.size());
  }
  // One piece has 29 bytes and is written as 57: its five angle brackets and ampersands grow from
  // one byte to six, its two quotes and newline from one to two. Pieces are added until the text
  // reaches 3 MiB.
  std::string long_text;
  while (long_text.size() < (3u << 20)) long_text += "<p>\"quoted\" &amp; \xe4\xb8\xad\xe6\x96\x87</p>\n";
  const std::vector<HandledResp> records = {WithValue(long_text)};
  auto got = forumkit::EncodeRecords(records);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->size(), long_text.size() * 3 / 2);  // the escapes nearly double it
  // The size hint's own margin, and no more: a buffer grown to fit would be
  // about twice the text's size.
  EXPECT_LE(got->capacity(), got->size() + got->size() / 16 + 4096);
  EXPECT_TRUE(nlohmann::json::accept(*got));
}

// The missing names are chosen to catch a sorted lookup that returns the nearest entry: ui would
// land on uid, and zzz lies past the last key. Both must give null.
TEST(RecordJsonTest, BodyFind) {
  Body b{{"uid", uint32_t{3}}, {"content", util::Bytes{"x"}}};
  ASSERT_NE(b.Find("uid"), nullptr);
  // The value must keep its kind too, so it is compared with a uint32_t.
  EXPECT_EQ(*b.Find("uid"), util::Value(uint32_t{3}));
  EXPECT_EQ(b.Find("ui"), nullptr);
  EXPECT_EQ(b.Find("zzz"), nullptr);
  EXPECT_EQ(b.size(), 2u);
}

}  // namespace
