#include "node/dump/batch_ids.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/forumkit/fields.h"

namespace dump {
namespace {

void AppendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Appends the run first..last: one id, two ids, or "first-last".
void AppendRun(std::string& out, uint64_t first, uint64_t last) {
  if (!out.empty()) out += ',';
  AppendNumber(out, first);
  if (last == first) return;
  out += last == first + 1 ? ',' : '-';
  AppendNumber(out, last);
}

}  // namespace

std::string BatchIds(std::span<const forumkit::HandledResp> records) {
  // Only a batch that failed for good gets here, so the copy is no cost per
  // record sent.
  std::vector<uint64_t> ids;
  ids.reserve(records.size());
  for (const forumkit::HandledResp& r : records) {
    if (std::optional<uint64_t> n = forumkit::DocumentNumber(r.PrimaryId)) ids.push_back(*n);
  }
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::string out;
  uint64_t first = ids.front(), last = ids.front();
  for (size_t i = 1; i <= ids.size() && out.size() <= kMaxBatchIdsText; ++i) {
    if (i < ids.size() && ids[i] == last + 1) {
      last = ids[i];
      continue;
    }
    AppendRun(out, first, last);
    if (i < ids.size()) first = last = ids[i];
  }
  if (out.size() <= kMaxBatchIdsText) return out;
  out.clear();
  AppendNumber(out, ids.front());
  out += "..";
  AppendNumber(out, ids.back());
  return out;
}

}  // namespace dump
