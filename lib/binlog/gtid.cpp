/*
 * Parses, prints and combines GTIDs and positions in MariaDB's and MySQL's forms. Text is split
 * into views, numbers are read strictly, and whatever passes goes through Update or Add, which
 * keep the containers sorted by domain or uuid. The binary searches, equality and printed order
 * rest on that sorting. MySQL intervals are also kept merged, which lets Covers answer from a
 * single interval. Decode and Encode turn the closed intervals into the wire's half-open ones and
 * back. GtidPosition picks the flavor and hands the work to the position it holds.
 */
#include "lib/binlog/gtid.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "lib/binlog/packet.h"
#include "lib/util/ascii.h"

namespace binlog {
namespace {

// Splits `text` at `sep`; "" gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  // The parts are views into `text`, so they live only as long as its bytes. Empty parts are kept:
  // "1-5:" split at ':' gives "1-5" and "", which lets the parsers refuse a trailing separator.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Reads the whole of `s` as a decimal number. from_chars skips no spaces and reports overflow, and
// the end check refuses trailing characters, so " 5", "5x" and, for a 32-bit field, "4294967296"
// all fail.
template <class T>
bool Number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A sign cannot slip through: "0-1--5" splits into four parts and is refused by the count. Domain
// and server id must fit 32 bits, the sequence 64.
util::Result<MariaGtid> OneMariaGtid(std::string_view item) {
  const std::vector<std::string_view> f = Split(item, '-');
  MariaGtid g;
  if (f.size() != 3 || !Number(f[0], g.domain) || !Number(f[1], g.server_id) || !Number(f[2], g.seq)) {
    return BadData("\"" + std::string(item) + "\" is not a MariaDB GTID (domain-server-sequence)");
  }
  return g;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sorts and merges `ivs` (closed intervals; adjacent ones join).
void Normalize(std::vector<MysqlGtidSet::Interval>& ivs) {
  // Sorting by start alone is enough, as the loop then needs to compare each interval only with
  // the last one written. For 5-7, 1-2, 3-3 the order becomes 1-2, 3-3, 5-7; 3 <= 2 + 1 joins the
  // first two, 5 <= 3 + 1 does not hold, and 1-3, 5-7 remain.
  std::sort(ivs.begin(), ivs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < ivs.size(); ++i) {
    if (out > 0 && ivs[i].first <= ivs[out - 1].last + 1) {
      // The larger end is kept because the later interval may lie inside the earlier one, as 2-3
      // does in 1-10.
      ivs[out - 1].last = std::max(ivs[out - 1].last, ivs[i].last);
    } else {
      // `out` never passes `i`, so the write in place overwrites only entries already read.
      ivs[out++] = ivs[i];
    }
  }
  ivs.resize(out);
}

// Whether [first, last] lies within one interval of `ivs` (normalized).
bool Covers(const std::vector<MysqlGtidSet::Interval>& ivs, uint64_t first, uint64_t last) {
  // Finds the first interval starting after `first`; the one before it is the only candidate. With
  // 1-5, 8-9 and the range 4-8 that is 1-5, and 8 <= 5 fails. One interval is enough to look at
  // because merged intervals always have a gap between them.
  auto it = std::upper_bound(ivs.begin(), ivs.end(), first, [](uint64_t v, const auto& iv) { return v < iv.first; });
  if (it == ivs.begin()) return false;
  --it;
  return it->first <= first && last <= it->last;
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 digits hold any 64-bit number
  out.append(buf, end);
}

void AppendMaria(std::string& out, const MariaGtid& g) {
  AppendNumber(out, g.domain);
  out += '-';
  AppendNumber(out, g.server_id);
  out += '-';
  AppendNumber(out, g.seq);
}

void AppendUuid(std::string& out, const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[u.bytes[i] >> 4]);
    out.push_back(kHex[u.bytes[i] & 15]);
  }
}

// The text of whatever appends it.
template <class T>
std::string TextOf(const T& x) {
  std::string out;
  x.AppendTo(out);
  return out;
}

// The largest GTID number MySQL accepts (rpl_gno is a signed 64-bit number).
constexpr uint64_t kMaxGno = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 1;

}  // namespace

std::string ToString(const MariaGtid& g) {
  std::string out;
  AppendMaria(out, g);
  return out;
}

util::Result<std::vector<MariaGtid>> ParseMariaGtids(std::string_view text) {
  std::vector<MariaGtid> out;
  // Blank text has to return here: Split would give one empty item, which is no GTID. An empty
  // item among others, as after a trailing comma, still fails.
  if (util::TrimSpace(text).empty()) return out;
  for (std::string_view item : Split(text, ',')) {
    auto g = OneMariaGtid(util::TrimSpace(item));
    if (!g) return util::Fail(g.error());
    out.push_back(*g);
  }
  return out;
}

util::Result<MariaPosition> MariaPosition::Parse(std::string_view text) {
  auto gtids = ParseMariaGtids(text);
  if (!gtids) return util::Fail(gtids.error());
  MariaPosition p;
  for (const MariaGtid& g : *gtids) {
    // Checked before Update, which would silently replace the first GTID of the domain:
    // "0-1-100,0-2-90" is refused rather than read as 0-2-90.
    if (p.Find(g.domain)) {
      return BadData("\"" + std::string(util::TrimSpace(text)) + "\" names domain " + std::to_string(g.domain) +
                     " twice: a GTID position has one GTID per domain");
    }
    p.Update(g);
  }
  return p;
}

void MariaPosition::Update(const MariaGtid& g) {
  // Finds the domain's entry or the place to insert it, so the list stays sorted with one GTID per
  // domain. The sequence is not compared: the newest call wins, even with a lower number or
  // another server id.
  auto it = std::lower_bound(gtids_.begin(), gtids_.end(), g.domain,
                             [](const MariaGtid& have, uint32_t d) { return have.domain < d; });
  if (it != gtids_.end() && it->domain == g.domain) {
    *it = g;
  } else {
    gtids_.insert(it, g);
  }
}

// The pointer goes into `gtids_`, so an Update that inserts a domain may invalidate it.
const MariaGtid* MariaPosition::Find(uint32_t domain) const {
  auto it = std::lower_bound(gtids_.begin(), gtids_.end(), domain,
                             [](const MariaGtid& have, uint32_t d) { return have.domain < d; });
  return it != gtids_.end() && it->domain == domain ? &*it : nullptr;
}

std::string MariaPosition::ToString() const { return TextOf(*this); }

void MariaPosition::AppendTo(std::string& out) const {
  for (size_t i = 0; i < gtids_.size(); ++i) {
    if (i > 0) out += ',';
    AppendMaria(out, gtids_[i]);
  }
}

util::Result<Uuid> ParseUuid(std::string_view text) {
  Uuid u;
  size_t n = 0;
  // The length alone decides the form: 36 characters must have dashes at the four fixed places, 32
  // must have none. Either way exactly 32 digits are read, so `n / 2` stays within the 16 bytes.
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return BadData("\"" + std::string(text) + "\" is not a uuid");
  for (size_t i = 0; i < text.size(); ++i) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return BadData("\"" + std::string(text) + "\" is not a uuid");
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return BadData("\"" + std::string(text) + "\" is not a uuid");
    // The even digit sets the high half of the byte and the odd one fills the low half: '3' gives
    // 0x30, then 'e' gives 0x3e.
    u.bytes[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? d << 4 : u.bytes[n / 2] | d);
    ++n;
  }
  return u;
}

std::string ToString(const Uuid& u) {
  std::string out;
  out.reserve(36);
  AppendUuid(out, u);
  return out;
}

std::string ToString(const MysqlGtid& g) {
  std::string out;
  AppendTo(Gtid(g), out);
  return out;
}

util::Result<MysqlGtidSet> MysqlGtidSet::Parse(std::string_view text) {
  MysqlGtidSet set;
  if (util::TrimSpace(text).empty()) return set;
  // Each item is one uuid with its intervals. A uuid repeated in a later item is merged with the
  // earlier one, not refused.
  for (std::string_view item : Split(text, ',')) {
    item = util::TrimSpace(item);
    const std::vector<std::string_view> parts = Split(item, ':');
    auto sid = ParseUuid(util::TrimSpace(parts[0]));
    if (!sid) return util::Fail(sid.error().Context("GTID set \"" + std::string(item) + "\""));
    if (parts.size() < 2) {
      return BadData("GTID set \"" + std::string(item) + "\": a uuid without transaction numbers");
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string_view iv = util::TrimSpace(parts[i]);
      const size_t dash = iv.find('-');
      Interval got;
      bool numbers;
      // A lone number becomes an interval of one: "7" is stored as 7-7.
      if (dash == std::string_view::npos) {
        numbers = Number(iv, got.first);
        got.last = got.first;
      } else {
        numbers = Number(util::TrimSpace(iv.substr(0, dash)), got.first) &&
                  Number(util::TrimSpace(iv.substr(dash + 1)), got.last);
      }
      if (!numbers) {
        // MySQL 8.4 writes tagged GTIDs as uuid:tag:numbers.
        const bool tag = !iv.empty() && (std::isalpha(static_cast<unsigned char>(iv.front())) || iv.front() == '_');
        return BadData("GTID set \"" + std::string(item) + "\": \"" + std::string(iv) + "\" is " +
                       (tag ? "a GTID tag, which replicate does not follow" : "not a transaction number or interval"));
      }
      // The upper bound also leaves room for the `last + 1` that Normalize and Encode compute
      // without overflow.
      if (got.first == 0 || got.last < got.first || got.last > kMaxGno) {
        return BadData("GTID set \"" + std::string(item) + "\": \"" + std::string(iv) +
                       "\" is not an interval of transaction numbers from 1 up");
      }
      // Intervals may come in any order or overlap, since Add normalizes: "4-8:1-5" becomes 1-8.
      set.Add(*sid, got);
    }
  }
  return set;
}

util::Result<MysqlGtidSet> MysqlGtidSet::Decode(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  const uint64_t head = r.U64();
  if (!r.ok()) return BadData("encoded GTID set: truncated (" + std::to_string(bytes.size()) + " bytes)");
  // Format 0 keeps the top byte 0; the tagged formats put their version (1,
  // 2) in the first and last byte.
  if ((head >> 56) != 0) return BadData("encoded GTID set: tagged GTIDs (format " + std::to_string(head >> 56) + ")");
  const uint64_t n_sids = head;
  MysqlGtidSet set;
  for (uint64_t i = 0; i < n_sids; ++i) {
    Uuid sid;
    ByteSpan raw = r.Bytes(16);
    const uint64_t n_ivs = r.U64();
    // Tested before the uuid is copied and before the count is used, and on each round, so a huge
    // uuid count stops at the first one the bytes do not hold.
    if (!r.ok()) return BadData("encoded GTID set: truncated in uuid " + std::to_string(i + 1));
    std::copy(raw.begin(), raw.end(), sid.bytes.begin());
    // An interval takes 16 bytes. Dividing what remains, rather than multiplying the count, cannot
    // overflow, and it bounds the loop below by the input's size.
    if (n_ivs > r.remaining() / 16) return BadData("encoded GTID set: truncated intervals of " + binlog::ToString(sid));
    for (uint64_t k = 0; k < n_ivs; ++k) {
      const uint64_t start = r.U64();
      const uint64_t end = r.U64();
      // `end <= start` is tested first, so `end - 1` cannot wrap below zero.
      if (start == 0 || end <= start || end - 1 > kMaxGno) {
        return BadData("encoded GTID set: " + binlog::ToString(sid) + " has the interval [" + std::to_string(start) + ", " +
                       std::to_string(end) + ")");
      }
      // The wire's end is exclusive: start 1 and end 6 are stored as 1-5. A uuid with no intervals
      // never gets here and so leaves no entry, which keeps the set free of empty lists.
      set.Add(sid, Interval{start, end - 1});
    }
  }
  if (!r.ok()) return BadData("encoded GTID set: truncated");
  if (r.remaining() != 0) {
    return BadData("encoded GTID set: " + std::to_string(r.remaining()) + " bytes after the last interval");
  }
  return set;
}

// Finds or creates the list for `sid`. A new list is empty, so the caller must put an interval in
// it at once, or the rule of no empty lists breaks and sets with equal content compare unequal.
// The reference holds only until another uuid is inserted.
std::vector<MysqlGtidSet::Interval>& MysqlGtidSet::IntervalsOf(const Uuid& sid) {
  auto it = std::lower_bound(sids_.begin(), sids_.end(), sid, [](const auto& e, const Uuid& u) { return e.first < u; });
  if (it == sids_.end() || it->first != sid) it = sids_.insert(it, {sid, {}});
  return it->second;
}

const std::vector<MysqlGtidSet::Interval>* MysqlGtidSet::Find(const Uuid& sid) const {
  auto it = std::lower_bound(sids_.begin(), sids_.end(), sid, [](const auto& e, const Uuid& u) { return e.first < u; });
  return it != sids_.end() && it->first == sid ? &it->second : nullptr;
}

void MysqlGtidSet::Add(const MysqlGtid& g) {
  std::vector<Interval>& ivs = IntervalsOf(g.sid);
  // The common case: the next transaction of the last interval.
  if (!ivs.empty() && ivs.back().last + 1 == g.gno) {
    // No interval follows the last one, so growing it cannot make it touch another and no merge is
    // needed: 1-5 with 6 becomes 1-6.
    ivs.back().last = g.gno;
    return;
  }
  if (Covers(ivs, g.gno, g.gno)) return;
  // An out-of-order number either stands alone or closes a gap: 4 added to 1-3, 5-9 leaves 1-9.
  ivs.push_back({g.gno, g.gno});
  Normalize(ivs);
}

void MysqlGtidSet::Add(const Uuid& sid, Interval iv) {
  std::vector<Interval>& ivs = IntervalsOf(sid);
  ivs.push_back(iv);
  Normalize(ivs);
}

void MysqlGtidSet::Add(const MysqlGtidSet& other) {
  for (const auto& [sid, ivs] : other.sids_) {
    std::vector<Interval>& mine = IntervalsOf(sid);
    mine.insert(mine.end(), ivs.begin(), ivs.end());
    Normalize(mine);
  }
}

bool MysqlGtidSet::Contains(const MysqlGtid& g) const {
  const std::vector<Interval>* ivs = Find(g.sid);
  return ivs && Covers(*ivs, g.gno, g.gno);
}

// An empty `other` is contained in every set. Each of its intervals must fit in one of ours, which
// is exact because ours are merged.
bool MysqlGtidSet::Contains(const MysqlGtidSet& other) const {
  for (const auto& [sid, ivs] : other.sids_) {
    const std::vector<Interval>* mine = Find(sid);
    if (!mine) return false;
    for (const Interval& iv : ivs) {
      if (!Covers(*mine, iv.first, iv.last)) return false;
    }
  }
  return true;
}

// For 1-10 minus 3-4, 8-12: `from` starts at 1, 3-4 leaves 1-2 and moves it to 5, 8-12 leaves 5-7
// and moves it to 13, past the end. The result is 1-2, 5-7.
MysqlGtidSet MysqlGtidSet::Minus(const MysqlGtidSet& other) const {
  MysqlGtidSet out;
  for (const auto& [sid, ivs] : sids_) {
    const std::vector<Interval>* theirs = other.Find(sid);
    std::vector<Interval> left;
    for (Interval iv : ivs) {
      uint64_t from = iv.first;
      if (theirs) {
        for (const Interval& t : *theirs) {
          if (t.last < from || t.first > iv.last) continue;
          if (t.first > from) left.push_back({from, t.first - 1});
          // `from` is the first number not yet decided. This relies on their intervals being
          // sorted.
          from = t.last + 1;
          if (t.last >= iv.last) break;
        }
      }
      // Keeps the tail no interval of theirs reached. `from` is 0 only if `t.last + 1` wrapped,
      // which means nothing is left.
      if (from != 0 && from <= iv.last) left.push_back({from, iv.last});
    }
    // Walking `sids_` in order keeps the result sorted without a search, and a uuid with nothing
    // left is dropped.
    if (!left.empty()) out.sids_.emplace_back(sid, std::move(left));
  }
  return out;
}

std::string MysqlGtidSet::ToString() const { return TextOf(*this); }

void MysqlGtidSet::AppendTo(std::string& out) const {
  for (size_t i = 0; i < sids_.size(); ++i) {
    if (i > 0) out += ',';
    AppendUuid(out, sids_[i].first);
    for (const Interval& iv : sids_[i].second) {
      out += ':';
      AppendNumber(out, iv.first);
      if (iv.last != iv.first) {
        out += '-';
        AppendNumber(out, iv.last);
      }
    }
  }
}

std::vector<uint8_t> MysqlGtidSet::Encode() const {
  std::vector<uint8_t> out;
  auto le = [&out](uint64_t v) {
    // Shifts write the lowest byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(sids_.size());
  for (const auto& [sid, ivs] : sids_) {
    out.insert(out.end(), sid.bytes.begin(), sid.bytes.end());
    le(ivs.size());
    for (const Interval& iv : ivs) {
      le(iv.first);
      le(iv.last + 1);  // the wire's end is exclusive
    }
  }
  return out;
}

std::string ToString(const Gtid& g) {
  std::string out;
  AppendTo(g, out);
  return out;
}

// The empty alternative matches neither branch, so nothing is appended.
void AppendTo(const Gtid& g, std::string& out) {
  if (const auto* m = std::get_if<MariaGtid>(&g)) {
    AppendMaria(out, *m);
  } else if (const auto* m = std::get_if<MysqlGtid>(&g)) {
    AppendUuid(out, m->sid);
    out += ':';
    AppendNumber(out, m->gno);
  }
}

util::Result<Gtid> ParseGtid(std::string_view flavor, std::string_view text) {
  text = util::TrimSpace(text);
  if (text.empty()) return Gtid{};
  if (flavor == "mariadb") {
    auto g = OneMariaGtid(text);
    if (!g) return util::Fail(g.error());
    return Gtid{*g};
  }
  // Splitting at the last colon leaves any tag on the uuid's side, where ParseUuid refuses it. An
  // interval such as "uuid:1-5" fails in Number, which stops at the dash.
  const size_t colon = text.rfind(':');
  auto sid = ParseUuid(text.substr(0, colon == std::string_view::npos ? text.size() : colon));
  MysqlGtid g;
  if (!sid || colon == std::string_view::npos || !Number(text.substr(colon + 1), g.gno) || g.gno == 0) {
    return BadData("\"" + std::string(text) + "\" is not a MySQL GTID (uuid:number)");
  }
  g.sid = *sid;
  return Gtid{g};
}

// Empty text with a valid flavor gives a known, empty position, which differs from the unknown one
// a default-constructed object holds.
util::Result<GtidPosition> GtidPosition::Parse(std::string_view flavor, std::string_view text) {
  if (flavor == "mariadb") {
    auto p = MariaPosition::Parse(text);
    if (!p) return util::Fail(p.error());
    return GtidPosition(std::move(*p));
  }
  if (flavor == "mysql") {
    auto s = MysqlGtidSet::Parse(text);
    if (!s) return util::Fail(s.error());
    return GtidPosition(std::move(*s));
  }
  return BadData("GTID position of unknown server kind \"" + std::string(flavor) + "\"");
}

std::string_view GtidPosition::flavor() const {
  if (maria()) return "mariadb";
  if (mysql()) return "mysql";
  return "";
}

void GtidPosition::Apply(const Gtid& g) {
  // A MariaDB position replaces its domain's GTID, while a MySQL one accumulates every
  // transaction.
  if (auto* p = std::get_if<MariaPosition>(&v_)) {
    if (const auto* m = std::get_if<MariaGtid>(&g)) p->Update(*m);
  } else if (auto* s = std::get_if<MysqlGtidSet>(&v_)) {
    if (const auto* m = std::get_if<MysqlGtid>(&g)) s->Add(*m);
  }
}

std::string GtidPosition::ToString() const { return TextOf(*this); }

void GtidPosition::AppendTo(std::string& out) const {
  if (const MariaPosition* p = maria()) p->AppendTo(out);
  if (const MysqlGtidSet* s = mysql()) s->AppendTo(out);
}

}  // namespace binlog
