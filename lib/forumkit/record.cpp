#include "lib/forumkit/record.h"

#include <algorithm>
#include <charconv>

#include "lib/forumkit/json.h"

namespace forumkit {
namespace {

bool KeyLess(const Body::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }

util::Status AppendRecord(std::string& out, const HandledResp& r) {
  out += "{\"id\":";
  if (auto st = AppendJsonValue(out, r.PrimaryId); !st) return st;
  out += ",\"action\":";
  AppendJsonString(out, r.Action);
  if (r.Version != 0) {
    out += ",\"version\":";
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, r.Version);
    out.append(buf, res.ptr);
  }
  if (!r.VersionType.empty()) {
    out += ",\"version_type\":";
    AppendJsonString(out, r.VersionType);
  }
  out += ",\"body\":";
  if (!r.Data) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *r.Data) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, key);
      out += ':';
      if (auto st = AppendJsonValue(out, value); !st) return st;
    }
    out += '}';
  }
  out += '}';
  return {};
}

// About the JSON size of `records`: their text plus room for the syntax and
// a few escapes, so that a record of megabytes is written into one buffer
// instead of being copied at each doubling.
// Texts longer than this are measured exactly for the buffer's size.
constexpr size_t kMeasuredText = size_t{1} << 20;

size_t JsonSizeHint(std::span<const HandledResp> records) {
  size_t text = 0;
  for (const HandledResp& r : records) {
    text += 128;
    if (!r.Data) continue;
    for (const auto& [key, value] : *r.Data) {
      text += key.size() + 32;
      const std::string* s = std::get_if<std::string>(&value);
      if (const auto* b = std::get_if<util::Bytes>(&value)) s = &b->data;
      if (s == nullptr) continue;
      // A long text is measured escaped: growing a buffer of its size to
      // hold the escapes would hold the old and the new buffer at once.
      text += s->size() > kMeasuredText ? JsonStringSize(*s) : s->size();
    }
  }
  return text + text / 16;
}

}  // namespace

void Body::Set(std::string_view key, util::Value value) {
  if (entries_.empty() || std::string_view(entries_.back().first) < key) {
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::string(key), std::move(value));
  }
}

const util::Value* Body::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

util::Status AppendRecordsJson(std::string& out, std::span<const HandledResp> records) {
  const size_t start = out.size();
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ',';
    if (auto st = AppendRecord(out, records[i]); !st) {
      out.resize(start);
      return st;
    }
  }
  out += ']';
  return {};
}

util::Result<std::string> EncodeRecords(std::span<const HandledResp> records) {
  std::string out;
  out.reserve(JsonSizeHint(records));
  if (auto st = AppendRecordsJson(out, records); !st) return util::Fail(st.error());
  return out;
}

}  // namespace forumkit
