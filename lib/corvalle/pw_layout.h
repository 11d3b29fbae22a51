// Records and enrichment shared by the adapters of the two customer sites
// whose databases use the PHPWind table layout (Corvalle, and Tarnwick, which
// differs only in its board rules, its "status" values and one more table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/forumkit/inserted_row.h"
#include "lib/forumkit/record.h"
#include "lib/mysql/session.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace corvalle {

// Fails unless `rows` holds what an event of `action` reads: a first row, or
// for "update" a before/after pair.
util::Status CheckRows(std::string_view action, std::span<const util::Row> rows);

// A list holding the one record of `r`, or its error.
util::Result<std::vector<forumkit::HandledResp>> OneRecord(util::Result<forumkit::HandledResp> r);

// Member records of a members row image: uid at 0, username (text) at 1,
// gender at 9. Data source "user", id the uid (uint64).
// Insert: "create", marked, body uid, username and gender (read unsigned).
util::Result<forumkit::HandledResp> MemberInsertRecord(const util::Row& row);
// Delete: "delete", marked, body uid.
util::Result<forumkit::HandledResp> MemberDeleteRecord(const util::Row& row);
// Update: "update", body uid and the after image's username and gender (read
// signed); marked when the username or the gender changed.
util::Result<forumkit::HandledResp> MemberUpdateRecord(const util::Row& before, const util::Row& after);

// The columns of a threads row image that the thread rules read.
struct ThreadRow {
  uint64_t tid = 0;           // position 0
  uint64_t fid = 0;           // position 1, the board
  int64_t ifcheck = 0;        // position 9; 1 when the thread is shown
  std::string_view subject;   // position 6; only read with `with_subject`
};

// Reads a threads row image; `with_subject` also reads the subject, which
// must be text. Valid while `row` lives.
util::Result<ThreadRow> ReadThreadRow(const util::Row& row, bool with_subject);

// A thread record: data source "content", id `tid`, empty body.
forumkit::HandledResp ThreadRecord(uint64_t tid, const char* action, bool replicate);

// Delete: "delete", marked, whatever the board.
util::Result<forumkit::HandledResp> ThreadDeleteRecord(const util::Row& row);

// The update rule once any board filter has passed: an ifcheck change is
// marked ("delete" unless the new ifcheck is 1), else a board move or a
// subject change is marked "update"; anything else stays unmarked.
forumkit::HandledResp ThreadUpdateRecord(const ThreadRow& before, const ThreadRow& after);

// Rebuilds a "user" record's body from pw_members (whatever the configured
// prefix): uid, username and gender as read (null when the row is gone) and
// "regdate" as the local date of the registration time (any integer; 0 when
// absent). A "create" record's row is read through `inserted`, which waits a
// moment for a row not yet visible. A failed query clears Replicate.
void LoadMember(const mysql::Session& db, forumkit::InsertedRowReader& inserted, forumkit::HandledResp& record);

// "status" of a thread document from its "ifcheck" result value.
using ThreadStatus = int64_t (*)(const util::Value& ifcheck);

// Completes a "content" record from `sql` (the site's thread query on
// pw_threads joined with pw_tmsgs, the thread id its one parameter): the id
// becomes "thread-<tid>", the body the thread document (nulls when the thread
// is gone). A "create" record's row is read through `inserted`, as above. A
// failed query clears Replicate.
void LoadThread(const mysql::Session& db, std::string_view sql, ThreadStatus status,
                forumkit::InsertedRowReader& inserted, forumkit::HandledResp& record);

}  // namespace corvalle
