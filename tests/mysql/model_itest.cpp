// The record-mapping layer against a real server, with models of its own:
// one record by condition, preloading, joins and reading in batches.
#include "lib/mysql/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/mysql/scratch_db.h"
#include "tests/support/test_env.h"

namespace {

// Runs the record-mapping layer against a live server with two small record types, Person and
// CardRow, whose ModelTraits tell it how members and columns correspond. Queries start from
// Criteria(), which sets the table prefix, and go through mysql::First, Find or FindInBatches into
// records the caller owns. Those records are often reused from one read to the next, so many
// checks are about old contents being cleared. A person's card is a second table's row, filled in
// by Preload or Join when the query asks for it.
struct CardRow {
  uint32_t OwnerUid = 0;
  int8_t Gender = 0;
  std::string Bio;
};

struct Person {
  uint32_t Uid = 0;
  std::string UserName;
  int64_t RegDate = 0;
  // Empty means that no card row was found, which a card full of zeros could not tell apart.
  std::optional<CardRow> Card;
};

}  // namespace

// A specialization has to be declared before anything uses the template for this type, and in a
// namespace that encloses mysql, so it stands between the two unnamed namespaces.
template <>
struct mysql::ModelTraits<CardRow> {
  static const ModelDesc& Describe() {
    // Built once, on the first call, and alive until the program ends, so the returned reference
    // stays valid. The model name and the prefix give the table, "Card" with "t_" being t_card,
    // and OwnerUid is read from the column owner_uid.
    static const ModelDesc d("Card", {Field<&CardRow::OwnerUid>("OwnerUid", kPrimaryKey),
                                      Field<&CardRow::Gender>("Gender"), Field<&CardRow::Bio>("Bio")});
    return d;
  }
};

template <>
struct mysql::ModelTraits<Person> {
  static const ModelDesc& Describe() {
    // HasOne ties the optional member to the name "Card", which is what Preload and Join take, and
    // matches Uid here with OwnerUid of the card. The column t_person.other has no field, so reads
    // must cope with columns the model does not know.
    static const ModelDesc d("Person",
                             {Field<&Person::Uid>("Uid", kPrimaryKey),
                              Field<&Person::UserName>("UserName"),
                              Field<&Person::RegDate>("RegDate")},
                             {HasOne<&Person::Card>("Card", "Uid", "OwnerUid")});
    return d;
  }
};

namespace {

// The criteria of every query here: the tables are t_person and t_card.
mysql::Criteria Criteria() { return mysql::Criteria().Prefix("t_"); }

// Tables t_person and t_card: person 1 and 3 have a card, 2 has none.
class DbModel : public scratch::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it is asked for here before a
    // database is used.
    if (IsSkipped()) return;
    Open(
        "CREATE TABLE t_person (uid INT UNSIGNED NOT NULL PRIMARY KEY,"
        " user_name VARCHAR(20) NOT NULL, reg_date BIGINT NOT NULL, other INT NOT NULL DEFAULT 0);"
        "CREATE TABLE t_card (owner_uid INT UNSIGNED NOT NULL PRIMARY KEY,"
        " gender TINYINT NOT NULL, bio TEXT NOT NULL);"
        "INSERT INTO t_person (uid, user_name, reg_date) VALUES"
        " (1, 'alice', 100), (2, 'bob', 200), (3, 'carol', 300);"
        "INSERT INTO t_card VALUES (1, 2, 'likes tea'), (3, -1, 'plays chess');");
  }
};

TEST_F(DbModel, FirstByConditionAndNoRowGivesZeroRecord) {
  Person p;
  ASSERT_TRUE(mysql::First(session(), Criteria().Where("uid=?", {2}), p));
  EXPECT_EQ(p.Uid, 2u);
  EXPECT_EQ(p.UserName, "bob");
  EXPECT_EQ(p.RegDate, 200);
  EXPECT_FALSE(p.Card);

  // A miss resets the record that held bob.
  ASSERT_TRUE(mysql::First(session(), Criteria().Where("uid=?", {99}), p));
  // No match is not an error: First returned success, so the zero key is what tells the caller of
  // the miss.
  EXPECT_EQ(p.Uid, 0u);
  EXPECT_EQ(p.UserName, "");
  EXPECT_EQ(p.RegDate, 0);

  // An operator's condition text and a bound value together.
  ASSERT_TRUE(mysql::First(session(), Criteria().Where("reg_date >= 250").Where("user_name <> ?", {"x"}), p));
  // Of 100, 200 and 300 only carol's date passes 250, and the name condition drops nobody.
  EXPECT_EQ(p.Uid, 3u);

  // Unlike a miss, a statement the server rejects gives a failed status.
  auto bad = mysql::First(session(), Criteria().Where("no_such_column = 1"), p);
  EXPECT_FALSE(bad);
}

TEST_F(DbModel, ExplicitTableAndRestrictedColumns) {
  ASSERT_TRUE(db().Exec(
      "CREATE TABLE t_person_2 LIKE t_person;"
      "INSERT INTO t_person_2 (uid, user_name, reg_date) VALUES (7, 'gus', 700), (8, 'hal', 800);"));
  std::vector<Person> people(3);  // stale entries must go
  people[2].RegDate = 5;
  // Key 9 has no row, so three keys must give two records, without a blank one for the missing
  // key.
  const std::vector<uint32_t> uids = {7, 8, 9};
  // The table is named whole, with its prefix, although Criteria() has set one already: the prefix
  // is not added a second time.
  ASSERT_TRUE(mysql::Find(session(),
                          Criteria()
                              .Table("t_person_2")
                              .Select("uid, user_name")
                              .Where("uid in ?", {mysql::Param::List(std::span<const uint32_t>(uids))}),
                          people));
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].Uid, 7u);
  EXPECT_EQ(people[1].UserName, "hal");
  EXPECT_EQ(people[0].RegDate, 0);  // not selected
  EXPECT_EQ(people[1].RegDate, 0);
}

TEST_F(DbModel, PreloadFillsPresentAndLeavesAbsent) {
  Person p;
  ASSERT_TRUE(mysql::First(session(), Criteria().Where("uid=?", {1}).Preload("Card"), p));
  ASSERT_TRUE(p.Card);
  EXPECT_EQ(p.Card->OwnerUid, 1u);
  EXPECT_EQ(p.Card->Gender, 2);
  EXPECT_EQ(p.Card->Bio, "likes tea");

  // p still holds alice's card from the read before, so Preload must clear it for bob.
  ASSERT_TRUE(mysql::First(session(), Criteria().Where("uid=?", {2}).Preload("Card"), p));
  EXPECT_EQ(p.UserName, "bob");
  EXPECT_FALSE(p.Card);

  std::vector<Person> all;
  ASSERT_TRUE(mysql::Find(session(), Criteria().Preload("Card"), all));
  ASSERT_EQ(all.size(), 3u);
  for (const Person& x : all) {
    SCOPED_TRACE(x.UserName);
    EXPECT_EQ(x.Card.has_value(), x.Uid != 2);
    if (x.Card) {
      // Two cards come back for three persons, so they must be matched by key: by position, bob
      // would get carol's card.
      EXPECT_EQ(x.Card->OwnerUid, x.Uid);
    }
  }

  // The relation is called "Card"; an unknown name is an error and is not passed over.
  EXPECT_FALSE(mysql::First(session(), Criteria().Preload("Cards"), p));
}

TEST_F(DbModel, JoinFillsPresentAndLeavesAbsent) {
  std::vector<Person> all;
  ASSERT_TRUE(mysql::Find(session(), Criteria().Join("Card").Where("reg_date > ?", {0}), all));
  ASSERT_EQ(all.size(), 3u);
  // The query asks for no order, so the records are sorted before they are checked by position.
  std::sort(all.begin(), all.end(), [](const Person& a, const Person& b) { return a.Uid < b.Uid; });
  ASSERT_TRUE(all[0].Card);
  EXPECT_EQ(all[0].Card->Bio, "likes tea");
  EXPECT_FALSE(all[1].Card);
  ASSERT_TRUE(all[2].Card);
  EXPECT_EQ(all[2].Card->Gender, -1);
  EXPECT_EQ(all[2].UserName, "carol");

  // Batches refill the same records: a card must not linger on a record
  // that now holds a person without one.
  std::vector<std::pair<uint32_t, bool>> seen;
  ASSERT_TRUE(mysql::FindInBatches(session(), Criteria().Join("Card"), all, 1,
                                   [&](std::vector<Person>& batch, int) -> util::Status {
                                     // at() would throw on an empty batch, so this also relies on
                                     // the callback not being called for the last, empty read.
                                     seen.emplace_back(batch.at(0).Uid, batch.at(0).Card.has_value());
                                     return {};
                                   }));
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, false}, {3, true}}));
}

// Statements the server has executed so far (all connections).
int64_t Executions(MYSQL* admin) {
  // The counter covers the whole server, so only the difference between two readings means
  // anything, and statements other clients execute in between would count too.
  return std::stoll(scratch::Scalar(
      admin, "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
             "'COM_STMT_EXECUTE'"));
}

TEST_F(DbModel, BatchesFollowPrimaryKeyAndStopAfterShortBatch) {
  struct Case {
    const char* label;
    int rows;
    size_t batch;
    std::vector<size_t> sizes;  // of each callback
    int reads;                  // queries run
  };
  // A batch shorter than asked for ends the reading, while a full one needs one more read to learn
  // that nothing follows. So 250 rows by 100 take three reads, and 200 rows also take three, the
  // last one empty and without a callback.
  const Case cases[] = {
      {"250 by 100", 250, 100, {100, 100, 50}, 3},
      {"exact multiple 200 by 100", 200, 100, {100, 100}, 3},
      {"empty table", 0, 100, {}, 1},
      {"five by two", 5, 2, {2, 2, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Keys with gaps (3, 6, 9, ...), inserted out of order.
    ASSERT_TRUE(db().Exec("DELETE FROM t_person;"));
    // A sequence table from 1 to 0 counts down and would give rows, so the empty case leaves the
    // insert out.
    if (c.rows > 0) {
      ASSERT_TRUE(db().Exec("INSERT INTO t_person (uid, user_name, reg_date) SELECT seq * 3, "
                            "CONCAT('u', seq), seq FROM seq_1_to_" +
                            std::to_string(c.rows) + " ORDER BY RAND();"));
    }
    std::vector<Person> dest;
    std::vector<size_t> sizes;
    std::vector<uint32_t> keys;
    int expected_number = 1;
    // Taken after the rows are in place, so that the difference covers the batch reads alone.
    const int64_t before = Executions(db().admin());
    auto st = mysql::FindInBatches(session(), Criteria(), dest, c.batch,
                                   [&](std::vector<Person>& batch, int number) -> util::Status {
                                     EXPECT_EQ(number, expected_number++);
                                     sizes.push_back(batch.size());
                                     for (const Person& p : batch) keys.push_back(p.Uid);
                                     return {};
                                   });
    const int64_t reads = Executions(db().admin()) - before;
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(reads, c.reads);
    ASSERT_EQ(keys.size(), static_cast<size_t>(c.rows));
    // The n-th key must be 3n, so a row skipped, repeated or out of order shows at once; for 250
    // rows the last key is 750.
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], 3 * (i + 1));
  }
}

TEST_F(DbModel, BatchesStopOnCallbackErrorQueryErrorAndNoProgress) {
  // With the three persons of the fixture this makes 13 rows, seven batches of two if nothing
  // stops them.
  ASSERT_TRUE(db().Exec("INSERT INTO t_person (uid, user_name, reg_date) SELECT seq + 10, 'x', 0 "
                        "FROM seq_1_to_10;"));
  std::vector<Person> dest;
  int calls = 0;
  auto st = mysql::FindInBatches(session(), Criteria(), dest, 2,
                                 [&](std::vector<Person>&, int number) -> util::Status {
                                   ++calls;
                                   if (number == 2) return util::Fail("stop here");
                                   return {};
                                 });
  ASSERT_FALSE(st);
  // The callback's own error comes back with its text unchanged, and the third batch is not
  // delivered.
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(calls, 2);

  calls = 0;
  st = mysql::FindInBatches(session(), Criteria().Where("no_such_column > 0"), dest, 2,
                            [&](std::vector<Person>&, int) -> util::Status {
                              ++calls;
                              return {};
                            });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 0);

  // Without the key column the batches cannot advance: an error, not a loop.
  calls = 0;
  st = mysql::FindInBatches(session(), Criteria().Select("user_name"), dest, 2,
                            [&](std::vector<Person>&, int) -> util::Status {
                              ++calls;
                              return {};
                            });
  EXPECT_FALSE(st);
  // The first batch is handed over before the missing key is noticed, so a callback may have done
  // work by the time the error is returned.
  EXPECT_EQ(calls, 1);
}

TEST_F(DbModel, MemberTooNarrowForValueIsAnError) {
  struct Case {
    const char* label;
    std::string sql;
  };
  // uid 70000 does not fit int8 Gender; text does not read into an integer.
  ASSERT_TRUE(db().Exec("CREATE TABLE t_card_2 (owner_uid INT UNSIGNED NOT NULL PRIMARY KEY,"
                        " gender INT NOT NULL, bio TEXT NOT NULL);"
                        "INSERT INTO t_card_2 VALUES (1, 70000, '');"
                        "CREATE TABLE t_card_3 (owner_uid VARCHAR(5) NOT NULL PRIMARY KEY,"
                        " gender INT NOT NULL, bio TEXT NOT NULL);"
                        "INSERT INTO t_card_3 VALUES ('a', 1, '');"));
  for (const char* table : {"t_card_2", "t_card_3"}) {
    SCOPED_TRACE(table);
    CardRow c;
    auto st = mysql::First(session(), Criteria().Table(table), c);
    ASSERT_FALSE(st);
    // The message must carry the model's name and a dot, which points to the record type that
    // could not take the value.
    EXPECT_NE(st.error().message().find("Card."), std::string::npos) << st.error().message();
  }
}

}  // namespace
