/*
 * Builds the status page by appending to one string: styles, the health line, a table of stream
 * and spool values, a progress table while a resync runs, then three charts. The helpers each
 * format or append one piece and keep no state; RenderPage fixes their order. The caller supplies
 * the data and `now`, so ages, page time and chart positions within one page all rest on the same
 * moment.
 */
#include "node/status/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace status {
namespace {

// In SVG units: 60 minutes across 360 gives each bar a slot 6 wide.
constexpr int kChartWidth = 360;
constexpr int kChartHeight = 80;

// Works character by character, so the ampersands it writes are not escaped again. A single quote
// passes unchanged, which means attributes holding this text need double quotes.
void Escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

// Whole values print without decimals, others with one: 12 gives "12" and 2.34 gives "2.3".
// Infinity fails the size test and NaN the equality test, so both take the second branch and print
// as text.
std::string Number(double v) {
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  }
  return buf;
}

std::string UtcTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r fills the local tm rather than a static one shared between threads.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "45 s", "12 min", "3 h 5 min", "2 d 4 h".
std::string Age(int64_t seconds) {
  // A time slightly in the future, as when clocks disagree, shows as "0 s".
  seconds = std::max<int64_t>(0, seconds);
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  // Each unit is cut, not rounded: 11100 s is 3 h, and 185 min % 60 leaves 5, giving "3 h 5 min".
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds / 3600 % 24) + " h";
}

// One chart of the last hour: a bar per minute of `value(sample)`, in
// `colour`, the newest minute on the right.
template <class Value>
void Chart(std::string& out, std::string_view title, std::string_view unit, std::span<const MinuteSample> samples,
           int64_t now, std::string_view colour, Value value) {
  double top = 0;
  for (const MinuteSample& s : samples) top = std::max(top, value(s));
  // The highest bar is 68 units, leaving 12 free above it and for the base line. With no samples
  // or only zeros the scale is 0, which avoids a division by zero and draws flat bars.
  const double scale = top > 0 ? (kChartHeight - 12) / top : 0;
  const int64_t this_minute = now - now % 60;
  const double slot = static_cast<double>(kChartWidth) / 60;
  out += "<figure><figcaption>";
  Escaped(out, title);
  out += " <span class=\"max\">(max " + Number(top) + " " + std::string(unit) + ")</span></figcaption>";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartWidth) + "\" height=\"" +
         std::to_string(kChartHeight) + "\" viewBox=\"0 0 " + std::to_string(kChartWidth) + " " +
         std::to_string(kChartHeight) + "\" role=\"img\" aria-label=\"";
  Escaped(out, title);
  out += "\"><rect width=\"100%\" height=\"100%\" fill=\"#f6f8fa\"/>";
  out += "<line x1=\"0\" y1=\"" + std::to_string(kChartHeight - 1) + "\" x2=\"" + std::to_string(kChartWidth) +
         "\" y2=\"" + std::to_string(kChartHeight - 1) + "\" stroke=\"#999\"/>";
  for (const MinuteSample& s : samples) {
    // With now at 7265, this_minute is 7260. A sample of minute 7200 has age 1 and starts at x =
    // 59 * 6 = 354, the right edge; age 60 starts at 0. The minute still running has age 0 and is
    // skipped. Since x comes from the age and not from the sample's index, missing minutes leave
    // gaps.
    const int64_t age = (this_minute - s.minute) / 60;  // 1: the last closed minute
    if (age < 1 || age > 60) continue;
    const double h = value(s) * scale;
    const double x = (60 - age) * slot;
    char bar[200];
    // The bar is one unit narrower than its slot to keep neighbours apart. The colour is printed
    // with an explicit length because a string_view need not end in a NUL.
    std::snprintf(bar, sizeof bar, "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%.*s\"/>",
                  x, kChartHeight - 1 - h, slot - 1, h, static_cast<int>(colour.size()), colour.data());
    out += bar;
  }
  out += "</svg><div class=\"axis\"><span>60 min ago</span><span>now</span></div></figure>";
}

// Only `value` is escaped. `name` and `id` are written as they are, so pass literals that are
// already valid HTML, as RenderPage does.
void Row(std::string& out, std::string_view name, std::string_view value, std::string_view id) {
  out += "<tr><th>";
  out += name;
  out += "</th><td id=\"";
  out += id;
  out += "\">";
  Escaped(out, value);
  out += "</td></tr>";
}

// The running resync: a bar per table.
void Resync(std::string& out, const resync::View& r) {
  if (!r.running) return;
  out += "<h2>Resync</h2><p id=\"resync\">";
  Escaped(out, "Resync of " + r.what);
  if (r.queued > 0) out += " (" + std::to_string(r.queued) + " more queued)";
  out += "</p><table class=\"resync\">";
  for (const resync::TableView& t : r.tables) {
    // A finished table counts as full even with a total of 0, and an unfinished one with a total
    // of 0 as empty, so nothing divides by zero. The cap covers more rows done than the total
    // foresaw; 50 of 200 gives 25 percent.
    const double share = t.finished ? 1.0 : t.total > 0 ? std::min(1.0, static_cast<double>(t.done) / t.total) : 0.0;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f", share * 100);
    out += "<tr><th>";
    Escaped(out, t.name);
    out += "</th><td><progress id=\"resync-" + t.name + "\" max=\"100\" value=\"" + percent + "\">" + percent +
           "%</progress></td><td>";
    Escaped(out, std::to_string(t.done) + "/" + std::to_string(t.total) + " rows");
    // Rounding first makes the rate whole, so Number prints it without a decimal.
    if (!t.finished && t.done > 0) out += ", " + Number(std::round(t.rows_per_second)) + " rows/s";
    if (t.finished) out += ", done";
    out += "</td></tr>";
  }
  out += "</table>";
}

}  // namespace

std::string RenderPage(std::string_view site, const Health& health, const StreamView& view,
                       std::span<const MinuteSample> samples, int64_t now, const resync::View& resync) {
  std::string out;
  // Only saves regrowing the string; a longer page still fits.
  out.reserve(16 * 1024);
  out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>forumsync replicate: ";
  Escaped(out, site);
  out += "</title><style>"
         "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}"
         "h1{font-size:1.3em}table{border-collapse:collapse;margin-bottom:1em}"
         "th,td{text-align:left;padding:.2em .8em;border-bottom:1px solid #ddd}"
         ".state{display:inline-block;padding:.2em .6em;border-radius:.3em;color:#fff;font-weight:bold}"
         ".ok{background:#2e7d32}.bad{background:#c62828}"
         "progress{width:16em}figure{display:inline-block;margin:0 1.5em 1em 0}figcaption{font-weight:bold}.max{font-weight:normal;color:#666}"
         ".axis{display:flex;justify-content:space-between;font-size:.8em;color:#666}"
         "</style></head><body><h1>forumsync replicate: ";
  Escaped(out, site);
  out += "</h1><p>Health: <span id=\"health\" class=\"state ";
  out += health.ok ? "ok" : "bad";
  out += "\">";
  Escaped(out, health.ok ? "healthy" : "unhealthy");
  out += "</span> <span id=\"reason\">";
  Escaped(out, health.reason);
  out += "</span></p><table>";
  Row(out, "Binlog stream", view.attached ? "attached" : "detached", "stream");
  Row(out, "Primary", view.primary.empty() ? "-" : view.primary, "primary");
  Row(out, "Primary changes followed", Number(view.primary_changes), "primary-changes");
  Row(out, "Binlog position", view.file.empty() ? "-" : view.file + ":" + std::to_string(view.offset), "position");
  Row(out, "Seconds behind source", Number(view.seconds_behind), "lag");
  Row(out, "Records sent", Number(view.sent), "sent");
  Row(out, "Records failed", Number(view.failed), "failed");
  Row(out, "Last send error", view.last_error.empty() ? "none" : view.last_error, "last-error");
  Row(out, "Spooled records", Number(view.spooled), "spooled");
  // Milliseconds are cut to seconds to match `now`: with now at 1000, an oldest record at 940500
  // ms is 60 s old and shows "1 min old". 0 means no record and shows "-".
  Row(out, "Oldest spooled record",
      view.spool_oldest_ms > 0 ? Age(now - view.spool_oldest_ms / 1000) + " old (first failed " +
                                     UtcTime(view.spool_oldest_ms / 1000) + ")"
                               : "-",
      "spool-oldest");
  Row(out, "Dead-lettered records", Number(view.dead), "dead");
  Row(out, "Page time", UtcTime(now), "now");
  out += "</table>";
  Resync(out, resync);
  out += "<h2>Last hour, per minute</h2>";
  // Each chart scales to its own maximum, so bar heights cannot be compared between charts.
  Chart(out, "Records sent", "per minute", samples, now, "#1565c0", [](const MinuteSample& s) { return s.sent; });
  Chart(out, "Records failed", "per minute", samples, now, "#c62828", [](const MinuteSample& s) { return s.failed; });
  Chart(out, "Seconds behind source", "s", samples, now, "#6a1b9a", [](const MinuteSample& s) { return s.lag; });
  out += "</body></html>\n";
  return out;
}

}  // namespace status
