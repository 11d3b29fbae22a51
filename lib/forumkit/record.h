// The change record: one document sent to the site service, and its JSON form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/forumkit/change_check.h"
#include "lib/util/error.h"
#include "lib/util/value.h"

namespace forumkit {

// The fields of one document, keys kept in ascending byte order so that the
// JSON writer walks them as they are. Bodies hold a handful of fields, so a
// sorted flat vector beats a tree; appending keys in ascending order (what the
// adapters mostly do) costs no shifting.
class Body {
 public:
  using Entry = std::pair<std::string, util::Value>;

  Body() = default;
  Body(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const Entry& e : entries) Set(e.first, e.second);
  }

  // Sets `key` to `value`, replacing the value of an existing key.
  void Set(std::string_view key, util::Value value);
  // The value of `key`, or nullptr. Valid until the next Set.
  const util::Value* Find(std::string_view key) const;

  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in ascending byte order of their keys.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  bool operator==(const Body&) const = default;

 private:
  std::vector<Entry> entries_;
};

// A change record. Built by an adapter or exporter, completed in place by
// LoadRowData and the pipeline, then handed to the sender; one owner at a time.
struct HandledResp {
  // Enrich and send this record; false records are dropped. Never written.
  bool Replicate = false;
  // Document id, written as "id": uint64, text, or absent (null).
  util::Value PrimaryId;
  // Index at the site service: "user", "content" or "thread". Never written.
  std::string DataSource;
  // "index", "create", "update", "delete" or "insert"; written as "action".
  std::string Action;
  // External version in milliseconds; "version" is left out when 0.
  int64_t Version = 0;
  // "external" or empty; "version_type" is left out when empty.
  std::string VersionType;
  // The document fields, written as "body"; absent is written as null.
  std::optional<Body> Data;
  // The adapter's own note from Analysis to LoadRowData (records of several
  // events may be completed at once, so it cannot live in the adapter).
  // Never written.
  int Note = 0;
  // What the change left in the row the completion reads back, for the
  // columns it altered (set by Analysis for updates): the completion reads
  // again while the row does not show it. Never written.
  ChangeCheck Check;
  // Made from a row read as committed (a resync's, ResyncRecords): the
  // completion waits for no row, which is there or was deleted since.
  // Never written (kept in the spool: a record spooled to be completed
  // later is completed the same way there).
  bool Committed = false;

  // The body, created empty when absent.
  Body& MutableData() { return Data ? *Data : Data.emplace(); }

  bool operator==(const HandledResp&) const = default;
};

// Appends `records` to `out` as one JSON array, one object per record in list
// order: {"id":..,"action":..,"version":..,"version_type":..,"body":{..}}
// without whitespace. Fails only on a float body value without JSON form
// (NaN, infinities); `out` is then left as it was.
util::Status AppendRecordsJson(std::string& out, std::span<const HandledResp> records);

// The JSON array of `records` in a new string (see AppendRecordsJson).
util::Result<std::string> EncodeRecords(std::span<const HandledResp> records);

}  // namespace forumkit
