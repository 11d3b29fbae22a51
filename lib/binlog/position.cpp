#include "lib/binlog/position.h"

#include "lib/binlog/rows.h"

namespace binlog {

std::string ToString(const BinlogPosition& pos) {
  return pos.file + ":" + std::to_string(pos.offset);
}

namespace {

// The digits after the last dot of a binlog file name; empty when there
// are none.
std::string_view FileNumber(std::string_view file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file.size()) return {};
  std::string_view n = file.substr(dot + 1);
  for (char c : n) {
    if (c < '0' || c > '9') return {};
  }
  return n;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

int ComparePositions(const BinlogPosition& a, const BinlogPosition& b) {
  if (a.file != b.file) {
    std::string_view na = FileNumber(a.file), nb = FileNumber(b.file);
    const std::string_view base_a = std::string_view(a.file).substr(0, a.file.size() - na.size());
    const std::string_view base_b = std::string_view(b.file).substr(0, b.file.size() - nb.size());
    if (na.empty() || nb.empty() || base_a != base_b) return Sign(a.file.compare(b.file));
    // The server widens the number past 999999: compare it as a number.
    while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
    while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
    if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
    if (na != nb) return Sign(na.compare(nb));
    return Sign(a.file.compare(b.file));
  }
  if (a.offset == b.offset) return 0;
  return a.offset < b.offset ? -1 : 1;
}

bool PositionTracker::Advance(const EventHeader& h) {
  last_start_ = pos_.offset;
  if ((h.flags & kArtificialEventFlag) != 0) return false;
  uint64_t end;
  if (h.log_pos != 0) {
    end = h.log_pos;
    if (end >= h.event_size) last_start_ = end - h.event_size;
  } else {
    // Outside a group a zero position marks an event the primary sends for
    // the stream's sake (the FORMAT_DESCRIPTION at a resumed start).
    bool opens_group = h.type == kMariaGtidEvent || h.type == kMysqlGtidEvent ||
                       h.type == kMysqlAnonymousGtidEvent;
    if (!in_group_ && !opens_group) return false;
    end = pos_.offset + h.event_size;
  }
  bool suppress = false;
  if (in_group_ && IsRowsEvent(h.type)) {
    ++group_rows_;
    suppress = skipping_ && group_rows_ <= skip_rows_;
  }
  if (!replay_until_.file.empty()) {
    if (pos_.file == replay_until_.file && end <= replay_until_.offset) {
      suppress = true;  // (also counted above: the count starts over with the group)
    } else {
      replay_until_.file.clear();
    }
  }
  pos_.offset = end;
  return suppress;
}

void PositionTracker::Rotate(std::string_view file, uint64_t offset) {
  pos_.file.assign(file);
  pos_.offset = offset;
  last_start_ = offset;
  in_group_ = false;
}

void PositionTracker::BeginGroup(bool closes_with_commit) {
  in_group_ = true;
  closes_with_commit_ = closes_with_commit;
  group_start_.file = pos_.file;
  group_start_.offset = last_start_;
  group_rows_ = 0;
  skipping_ = !skip_at_.file.empty() && group_start_ == skip_at_;
}

BinlogPosition PositionTracker::PrepareResume() {
  if (!in_group_) return pos_;
  bool keep_older = !replay_until_.file.empty() && replay_until_.file == pos_.file &&
                    replay_until_.offset > pos_.offset;
  if (!keep_older && pos_.offset > group_start_.offset) replay_until_ = pos_;
  in_group_ = false;
  skipping_ = false;  // again once the group begins anew
  pos_ = group_start_;
  return pos_;
}

}  // namespace binlog
