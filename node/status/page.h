// The status page: one self-contained HTML document (inline CSS and SVG, no
// script, nothing fetched).
#pragma once

#include <span>
#include <string>

#include "node/resync/observer.h"
#include "node/status/history.h"
#include "node/status/state.h"

namespace status {

// The page for forum site `site` at Unix time `now`: health, stream state,
// the primary and how often the stream followed another, binlog position,
// lag, records sent and failed, the spool (length, the oldest record's age,
// dead letters), while a resync runs a progress bar per table (done/total,
// rows per second), and charts of the last hour's per-minute records sent,
// failed and lag from `samples`.
std::string RenderPage(std::string_view site, const Health& health, const StreamView& view,
                       std::span<const MinuteSample> samples, int64_t now, const resync::View& resync = {});

}  // namespace status
