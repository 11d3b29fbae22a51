#include "lib/binlog/client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stop_token>

#include "lib/binlog/event.h"
#include "lib/binlog/failover.h"
#include "lib/binlog/link_breaker.h"
#include "lib/binlog/lookup_link.h"
#include "lib/binlog/packet_source.h"
#include "lib/binlog/replica_connection.h"
#include "lib/binlog/stream.h"
#include "lib/mysql/link.h"
#include "lib/util/pause.h"

namespace binlog {
namespace {

enum class StreamOutcome { kClosed, kLost, kFatal };

// How often PrepareLayoutsAtHead reads the layouts again when the binlog
// grew while it read them.
constexpr int kLayoutRounds = 4;

struct StreamEnd {
  StreamOutcome outcome;
  util::Error error;
};

}  // namespace

util::Status ParseHostPort(std::string_view addr, std::string& host, uint16_t& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return util::Fail("address \"" + std::string(addr) + "\" is not host:port");
  }
  std::string_view p = addr.substr(colon + 1);
  unsigned value = 0;
  auto res = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || res.ec != std::errc() || res.ptr != p.data() + p.size() || value == 0 ||
      value > 65535) {
    return util::Fail("address \"" + std::string(addr) + "\" is not host:port");
  }
  host.assign(addr.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = static_cast<uint16_t>(value);
  return {};
}

// The run loop: one replication connection after another, from the position
// after the last event handled, each read through a packet source, until
// Close or a failure that is not a lost link. Everything but Close and
// MasterPosition runs on RunFrom's thread.
struct BinlogClient::Impl {
  Impl(BinlogSettings settings, const mysql::LinkOptions& options, TableFilter table_filter)
      : s(std::move(settings)),
        conn_opts(options),
        filter(std::move(table_filter)),
        lookups(options, [this](int fd) { breaker.SetLookup(fd); }) {}

  const BinlogSettings s;
  const mysql::LinkOptions conn_opts;
  const TableFilter filter;
  BinlogEventHandler* handler = nullptr;
  std::stop_source closing;  // requested by Close

  LookupLink lookups;  // master position, column lists; the dump's thread killed over it
  // Declared after lookups: it ends a kill still running over that first.
  LinkBreaker breaker{[this](unsigned long id) { lookups.Kill(id); }};

  // The layouts a PrepareLayouts call read, for the RunFrom that starts
  // where they hold.
  struct Prepared {
    BinlogPosition from;
    bool lower_case_names = false;  // the server's lower_case_table_names is 1
    std::vector<LayoutRecord> layouts;  // every table's, for the stream
    // Not at the head: those read from the server, for the history (at the
    // head the history starts over with all of them).
    std::vector<LayoutRecord> fresh;
    bool at_head = false;
  };
  std::optional<Prepared> prepared;

  std::unique_ptr<EventStream> stream;
  PacketSource* source = nullptr;        // the open connection's while streaming
  unsigned long last_stream_thread = 0;  // the last dump connection's id at the server, kept after it ended
  bool down = false;                     // a loss was logged and recovery not yet
  bool restored = true;                  // the first event after a loss was handled
  // The server the stream left at its last change of primary, for the texts
  // of a refusal while it still resumes by GTID there.
  std::optional<ServerIdentity> switched_from;

  bool Closing() const { return closing.stop_requested(); }

  void Log(util::LogLevel level, std::string_view msg, std::initializer_list<util::LogField> f) {
    if (s.log) s.log->Log(level, msg, f);
  }

  // How a stream ends with `error`: a lost link is worth a reconnect, any
  // other kind stops the client; nothing counts once Close was called.
  StreamEnd Ended(util::Error error) {
    if (Closing()) return {StreamOutcome::kClosed, {}};
    const bool lost = error.Is(util::ErrorKind::kLinkLost);
    return {lost ? StreamOutcome::kLost : StreamOutcome::kFatal, std::move(error)};
  }

  static StreamEnd HandleFailed(util::Error error) {
    const bool lost = error.Is(util::ErrorKind::kLinkLost);
    return {lost ? StreamOutcome::kLost : StreamOutcome::kFatal, std::move(error)};
  }

  // The end of our dump because another replica connected with our
  // server_id. Never a lost link: reconnecting would end the other's dump
  // in turn, and the two would take turns at half the changes each.
  util::Error TakenOver(std::string_view server_text) {
    std::string text = "server_id " + std::to_string(s.server_id) + " was taken over by another replica";
    std::string others = lookups.ReplicasWith(s.server_id);
    if (!others.empty()) text += " (" + others + ")";
    text.append(" that connected with the same server_id: ").append(server_text);
    text.append("; give each replica a server_id of its own");
    return util::Error(util::ErrorKind::kRefused, std::move(text));
  }

  // How the next dump starts on the server `setup` describes: by position
  // (false) on the stream's own server, by GTID (true) on another one or
  // where no position of it is known yet; or why it cannot (kRefused: the
  // stream ends). For another server its oldest GTID position is read into
  // `setup` (the purge check).
  util::Result<bool> ByGtid(ReplicaConnection& conn, ReplicaConnection::DumpSetup& setup) {
    const ServerIdentity& now = setup.server.identity;
    const StreamPoint& at = stream->point();
    if (!at.server) {
      stream->SetServer(std::make_shared<const ServerIdentity>(now));
      if (s.observer) s.observer->OnServer(now, false, at.gtid);
      return false;
    }
    if (*at.server == now) {
      if (s.observer) s.observer->OnServer(now, false, at.gtid);
      if (!stream->resumes_by_gtid()) return false;
      stream->ResumeByGtid(at.server);
      return true;
    }
    // Another server behind the address: a failover. Its positions mean
    // nothing to ours; only a GTID position it holds can go on there.
    ServerGtids& theirs = setup.server.gtids;
    if (at.gtid.known() && theirs.enabled) {
      if (auto st = ReadOldestGtids(conn.get(), theirs); !st) {
        return util::Fail(st.error().Context("read the new primary's oldest GTID position"));
      }
    }
    const FailoverSides sides{at.gtid, *at.server, now, theirs};
    if (auto st = CheckGtidResume(sides); !st) return util::Fail(st.error());
    Log(util::LogLevel::kWarning, "the primary changed: following it by GTID",
        {{"from", Describe(*at.server)}, {"to", Describe(now)}, {"gtid", at.gtid.ToString()}, {"address", s.addr}});
    if (s.observer) s.observer->OnServer(now, true, at.gtid);
    switched_from = *at.server;
    stream->ResumeByGtid(std::make_shared<const ServerIdentity>(now));
    return true;
  }

  // A dump by GTID that the server ended: its refusal, when that is what
  // the server's text says.
  util::Error GtidEnded(util::Error e, const ReplicaConnection::DumpSetup& setup) {
    if (!e.Is(util::ErrorKind::kRefused)) return e;
    std::string_view text = e.message();
    if (text.rfind("binlog stream: ", 0) == 0) text.remove_prefix(15);
    const StreamPoint& at = stream->point();
    const FailoverSides sides{at.gtid, switched_from ? *switched_from : *at.server, setup.server.identity,
                              setup.server.gtids};
    if (auto refusal = GtidDumpRefusal(sides, text)) return *refusal;
    return e;
  }

  // One replication connection: open, set up, dump from where the stream
  // stands (by position on its server, by GTID on another), handle its
  // events until it ends.
  StreamEnd Stream() {
    auto opened = ReplicaConnection::Open(conn_opts, [this](std::string_view text) { return TakenOver(text); });
    if (!opened) return Ended(opened.error());
    ReplicaConnection& conn = *opened;
    breaker.SetReplica(conn.socket(), conn.server_thread());
    last_stream_thread = conn.server_thread();
    // Out of Close's reach before the connection closes.
    struct Detach {
      LinkBreaker& breaker;
      ~Detach() { breaker.SetReplica(-1, 0); }
    } detach{breaker};
    if (Closing()) return {StreamOutcome::kClosed, {}};

    const BinlogPosition from = stream->position();
    auto setup = conn.Prepare(s.heartbeat_period, s.semi_sync, s.log, from);
    if (!setup) return Ended(setup.error());
    auto by_gtid = ByGtid(conn, *setup);
    if (!by_gtid) return Ended(by_gtid.error());
    // A dump by GTID takes no part in semi-sync (see StartDumpByGtid).
    const bool semi_sync = setup->semi_sync && !*by_gtid;
    if (*by_gtid) {
      if (auto st = conn.StartDumpByGtid(stream->point().gtid, s.server_id); !st) {
        return Ended(GtidEnded(st.error(), *setup));
      }
    } else if (auto st = conn.StartDump(from, s.server_id, semi_sync); !st) {
      return Ended(st.error());
    }
    if (s.observer) s.observer->OnAttached(*by_gtid ? stream->point().pos : from);

    stream->NewConnection(setup->checksum);
    restored = !down;
    const std::unique_ptr<PacketSource> packets = OpenPacketSource(conn, semi_sync, s.library_fetch);
    source = packets.get();
    // Closed on every way out, before the connection closes.
    struct Unset {
      Impl& self;
      ~Unset() {
        self.source->Close();
        self.source = nullptr;
      }
    } unset{*this};
    while (!Closing()) {
      auto raw = packets->Next();
      if (!raw) return Ended(stream->resumes_by_gtid() ? GtidEnded(raw.error(), *setup) : raw.error());
      if (auto st = HandleEvent(*raw); !st) return HandleFailed(st.error());
    }
    return {StreamOutcome::kClosed, {}};
  }

  // After the first event handled on a connection after a loss: say so.
  void Handled() {
    if (restored) return;
    restored = true;
    down = false;
    Log(util::LogLevel::kInfo, "binlog connection restored", {{"position", ToString(stream->position())}});
  }

  // Hands one whole event to the stream, and tells the observer.
  util::Status HandleEvent(ByteSpan raw) {
    // Read before Handle: a large event's bytes are given back while it is
    // handled.
    std::optional<EventHeader> header;
    if (s.observer) {
      if (auto h = ParseEventHeader(raw)) header = *h;
    }
    if (auto st = stream->Handle(raw); !st) return st;
    if (header) Observe(*header);
    Handled();
    return {};
  }

  // Tells the observer about the event `raw`, just handled.
  void Observe(const EventHeader& h) {
    if (h.type == kHeartbeatEvent) {
      s.observer->OnHeartbeat();
      return;
    }
    // What the server sends on connecting carries old (or no) times.
    const bool timed = h.type != kFormatDescriptionEvent && h.type != kRotateEvent &&
                       (h.flags & kArtificialEventFlag) == 0;
    s.observer->OnEvent(timed ? h.timestamp : 0, stream->position());
  }

  // The server's layouts of `tables`, appended to `out`.
  util::Status ReadLayouts(const std::vector<std::string>& tables, std::vector<LayoutRecord>& out) {
    for (const std::string& key : tables) {
      auto [schema, table] = SplitTableKey(key);
      auto info = lookups.Columns(schema, table);
      if (!info) return util::Fail(info.error().Context("read the table layouts: read the columns of " + key));
      out.push_back({key, LayoutOf(std::move(*info))});
    }
    return {};
  }

  util::Result<StreamPoint> PrepareAtHead() {
    prepared.reset();
    auto head = lookups.HeadPoint();
    if (!head) return util::Fail(head.error().Context("read the master position"));
    Prepared p;
    auto lower = lookups.LowerCaseTableNames();
    if (!lower) return util::Fail(lower.error().Context("read the table layouts"));
    p.lower_case_names = *lower;
    for (int round = 1;; ++round) {
      p.layouts.clear();
      if (auto st = ReadLayouts(s.tables, p.layouts); !st) return util::Fail(st.error());
      auto after = lookups.MasterPosition();
      if (!after) return util::Fail(after.error().Context("read the master position"));
      // Otherwise a statement may have come between the position and the
      // layouts. When the binlog keeps growing, the stream starts at the
      // position before the last reading and meets any such statement.
      if (*after == head->pos || round == kLayoutRounds) break;
      head = lookups.HeadPoint();
      if (!head) return util::Fail(head.error().Context("read the master position"));
    }
    p.from = head->pos;
    p.at_head = true;
    prepared = std::move(p);
    return *head;
  }

  util::Status PrepareAt(const BinlogPosition& from) {
    prepared.reset();
    Prepared p;
    p.from = from;
    auto lower = lookups.LowerCaseTableNames();
    if (!lower) return util::Fail(lower.error().Context("read the table layouts"));
    p.lower_case_names = *lower;
    if (s.schema_history != nullptr) p.layouts = s.schema_history->LayoutsAt(from);
    std::vector<std::string> missing;
    for (const std::string& key : s.tables) {
      const bool kept = std::any_of(p.layouts.begin(), p.layouts.end(), [&](const LayoutRecord& r) { return r.table == key; });
      if (!kept) missing.push_back(key);
    }
    if (auto st = ReadLayouts(missing, p.fresh); !st) return st;
    p.layouts.insert(p.layouts.end(), p.fresh.begin(), p.fresh.end());
    prepared = std::move(p);
    return {};
  }

  // Hands the prepared layouts to the new stream when it starts where they
  // hold, and keeps those read from the server in the history.
  util::Status Seed(const BinlogPosition& pos) {
    std::optional<Prepared> p = std::move(prepared);
    prepared.reset();
    if (!p || p->from != pos) return {};
    stream->Seed(p->layouts);
    stream->SetLowerCaseNames(p->lower_case_names);
    SchemaHistory* h = s.schema_history;
    if (h == nullptr) return {};
    auto st = p->at_head ? h->Restart(pos, p->layouts) : p->fresh.empty() ? util::Status{} : h->Record(pos, p->fresh);
    if (!st) return util::Fail(st.error().Context("keep the table layouts").WithKind(util::ErrorKind::kOther));
    return {};
  }

  util::Status Run(StreamPoint point) {
    if (Closing()) return {};
    if (!handler) return util::Fail("binlog client: no event handler installed");
    BinlogPosition& pos = point.pos;
    if (pos.file.empty() && !point.server) {
      auto head = lookups.HeadPoint();
      if (!head) return util::Fail(head.error());
      point = std::move(*head);  // the head is no group's start: row_events 0
    }
    if (pos.offset < 4) pos.offset = 4;
    StreamOptions options;
    options.handles = s.handles;
    options.log = s.log;
    options.input_disposable = true;  // the packet buffer, or a fetched event's own memory
    options.release_input = [this] {
      if (source != nullptr) source->Release();
    };
    options.history = s.schema_history;
    stream = std::make_unique<EventStream>(filter, lookups, *handler, std::move(options));
    stream->Start(point);
    if (auto st = Seed(point.pos); !st) return st;
    down = false;
    while (!Closing()) {
      StreamEnd end = Stream();
      if (s.observer) s.observer->OnDetached(end.outcome == StreamOutcome::kClosed ? "stopped" : end.error.message());
      if (end.outcome == StreamOutcome::kClosed || Closing()) return {};
      if (end.outcome == StreamOutcome::kFatal) {
        // The server would keep our dump thread, registered under our
        // server_id, until it next fails to write to it (up to two
        // heartbeats): a restart would find the id in use.
        if (last_stream_thread != 0 && !end.error.Is(util::ErrorKind::kRefused)) lookups.Kill(last_stream_thread);
        return util::Fail(end.error);
      }
      stream->PrepareResume();
      lookups.Drop();
      if (!down) {
        down = true;
        Log(util::LogLevel::kWarning, "binlog connection lost; reconnecting",
            {{"error", end.error.message()}, {"position", ToString(stream->position())}});
      }
      (void)util::PauseFor(s.reconnect_delay, closing.get_token());
    }
    return {};
  }

  void Close() {
    closing.request_stop();
    breaker.Break();
  }
};

BinlogClient::BinlogClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinlogClient::~BinlogClient() = default;

util::Result<std::unique_ptr<BinlogClient>> BinlogClient::Create(BinlogSettings settings) {
  mysql::LinkOptions o;
  if (auto st = ParseHostPort(settings.addr, o.host, o.port); !st) return util::Fail(st.error());
  if (settings.flavor != "mysql" && settings.flavor != "mariadb") {
    return util::Fail("unknown binlog flavor \"" + settings.flavor + "\"");
  }
  if (settings.server_id == 0) return util::Fail("binlog client: server id must not be 0");
  auto filter = TableFilter::Create(settings.include_table_regex);
  if (!filter) return util::Fail(filter.error());
  o.user = settings.user;
  o.password = settings.password;
  o.charset = settings.charset;
  o.connect_timeout = settings.connect_timeout;
  o.read_timeout = settings.read_timeout;
  auto impl = std::make_unique<Impl>(std::move(settings), o, std::move(*filter));
  auto format = impl->lookups.GlobalBinlogFormat();
  if (!format) return util::Fail(format.error());
  if (*format != "ROW") return util::Fail("binlog_format must be ROW, server has " + *format);
  return std::unique_ptr<BinlogClient>(new BinlogClient(std::move(impl)));
}

void BinlogClient::SetEventHandler(BinlogEventHandler* h) { impl_->handler = h; }

util::Result<BinlogPosition> BinlogClient::MasterPosition() { return impl_->lookups.MasterPosition(); }

util::Result<StreamPoint> BinlogClient::PrepareLayoutsAtHead() { return impl_->PrepareAtHead(); }

util::Status BinlogClient::PrepareLayoutsAt(const BinlogPosition& from) { return impl_->PrepareAt(from); }

util::Status BinlogClient::RunFrom(BinlogPosition pos, uint64_t row_events_done) {
  StreamPoint point{std::move(pos)};
  point.row_events = row_events_done;
  return impl_->Run(std::move(point));
}

util::Status BinlogClient::RunFromPoint(StreamPoint point) { return impl_->Run(std::move(point)); }

util::Result<StreamPoint> BinlogClient::Head() { return impl_->lookups.HeadPoint(); }

util::Result<GtidPosition> BinlogClient::GtidPositionAt(std::string_view flavor, const BinlogPosition& pos) {
  return impl_->lookups.GtidPositionAt(flavor, pos);
}

void BinlogClient::Close() { impl_->Close(); }

}  // namespace binlog
