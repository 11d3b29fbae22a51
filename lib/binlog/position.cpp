#include "lib/binlog/position.h"

#include "lib/binlog/rows.h"

namespace binlog {

std::string ToString(const BinlogPosition& pos) {
  return pos.file + ":" + std::to_string(pos.offset);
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
