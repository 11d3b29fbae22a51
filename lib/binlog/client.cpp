#include "lib/binlog/client.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <mariadb_rpl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/binlog/dump_reader.h"
#include "lib/binlog/event.h"
#include "lib/binlog/read_ahead.h"
#include "lib/binlog/stream.h"
#include "lib/mysql/link.h"

namespace binlog {
namespace {

struct RplCloser {
  void operator()(MARIADB_RPL* r) const { mariadb_rpl_close(r); }
};
struct RplEventFree {
  void operator()(MARIADB_RPL_EVENT* e) const { mariadb_free_rpl_event(e); }
};
using RplHandle = std::unique_ptr<MARIADB_RPL, RplCloser>;
using RplEvent = std::unique_ptr<MARIADB_RPL_EVENT, RplEventFree>;

enum class StreamOutcome { kClosed, kLost, kFatal };

// How long Close waits for the server to end the dump connection's thread.
constexpr std::chrono::seconds kServerKillWait{1};

// The value of a "SELECT @@global.binlog_format" result.
std::string FormatOf(const std::vector<TextRow>& rows) {
  return (!rows.empty() && !rows[0].empty() && rows[0][0]) ? *rows[0][0] : "";
}

struct StreamEnd {
  StreamOutcome outcome;
  util::Error error;
};

}  // namespace

util::Result<std::vector<ReplicaHost>> RegisteredReplicas(st_mysql* conn) {
  auto rows = Query(conn, "SHOW REPLICA HOSTS");
  if (!rows && mysql_errno(conn) == ER_PARSE_ERROR) rows = Query(conn, "SHOW SLAVE HOSTS");
  if (!rows) return util::Fail(rows.error().Context("registered replicas"));
  std::vector<ReplicaHost> out;
  for (const TextRow& row : *rows) {
    // Server_id, Host, Port first on every server.
    if (row.size() < 3 || !row[0]) continue;
    ReplicaHost r;
    uint32_t id = 0;
    unsigned port = 0;
    std::from_chars(row[0]->data(), row[0]->data() + row[0]->size(), id);
    if (row[2]) std::from_chars(row[2]->data(), row[2]->data() + row[2]->size(), port);
    r.server_id = id;
    r.host = row[1].value_or("");
    r.port = static_cast<uint16_t>(port);
    out.push_back(std::move(r));
  }
  return out;
}

std::string DescribeReplicas(const std::vector<ReplicaHost>& replicas, uint32_t server_id) {
  std::string out;
  for (const ReplicaHost& r : replicas) {
    if (r.server_id != server_id) continue;
    if (!out.empty()) out += "; ";
    out += "host " + (r.host.empty() ? std::string("unknown") : r.host) + ", port " + std::to_string(r.port);
  }
  return out;
}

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

struct BinlogClient::Impl : ColumnSource {
  BinlogSettings s;
  mysql::LinkOptions conn_opts;
  TableFilter filter;
  BinlogEventHandler* handler = nullptr;

  std::mutex meta_mu;  // guards meta
  mysql::Link meta;    // SQL look-ups: master position, column lists

  std::atomic<bool> closing{false};
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  std::mutex fd_mu;  // guards the sockets Close() shuts down
  int stream_fd = -1;
  int meta_fd = -1;
  unsigned long stream_thread = 0;  // the dump connection's id at the server; 0: none
  unsigned long last_stream_thread = 0;  // the last one's, kept after it ended (RunFrom's thread only)

  std::unique_ptr<EventStream> stream;  // used by the thread in RunFrom only
  MYSQL* stream_conn = nullptr;          // the replication connection while streaming; that thread only
  ReadAhead* ahead = nullptr;            // the events read ahead while streaming without semi-sync
  bool down = false;                    // a loss was logged and recovery not yet

  void SetFd(int& slot, int fd) {
    std::lock_guard lock(fd_mu);
    slot = fd;
  }

  void Log(util::LogLevel level, std::string_view msg, std::initializer_list<util::LogField> f) {
    if (s.log) s.log->Log(level, msg, f);
  }

  // Ensures the look-up connection. REQUIRES: meta_mu held.
  util::Status EnsureMeta() {
    if (meta) return {};
    auto c = mysql::Link::Open(conn_opts);
    if (!c) return util::Fail(c.error());
    meta = std::move(*c);
    SetFd(meta_fd, static_cast<int>(mysql_get_socket(meta.get())));
    return {};
  }
  // Drops the look-up connection after a lost link. REQUIRES: meta_mu held.
  void DropMeta() {
    SetFd(meta_fd, -1);
    meta.reset();
  }

  util::Result<BinlogPosition> MasterPosition() {
    std::lock_guard lock(meta_mu);
    if (auto st = EnsureMeta(); !st) return util::Fail(st.error().Context("master position"));
    auto rows = Query(meta.get(), "SHOW MASTER STATUS");
    bool denied = !rows && mysql_errno(meta.get()) == ER_SPECIFIC_ACCESS_DENIED_ERROR;
    if (!rows && !rows.error().Is(util::ErrorKind::kLinkLost)) {
      rows = Query(meta.get(), "SHOW BINARY LOG STATUS");  // MySQL 8.4 dropped the old spelling
      denied |= !rows && mysql_errno(meta.get()) == ER_SPECIFIC_ACCESS_DENIED_ERROR;
    }
    // Where the first spelling was refused for want of the privilege, the
    // second one's syntax error would only hide that.
    if (!rows && denied) {
      return util::Fail(util::ErrorKind::kRefused,
                        "master position: the account " + s.user +
                            " lacks the REPLICATION CLIENT privilege (BINLOG MONITOR on MariaDB 10.5+): "
                            "GRANT REPLICATION CLIENT ON *.* TO '" + s.user + "'");
    }
    if (!rows) {
      if (rows.error().Is(util::ErrorKind::kLinkLost)) DropMeta();
      return util::Fail(rows.error().Context("master position"));
    }
    if (rows->empty() || (*rows)[0].size() < 2 || !(*rows)[0][0] || !(*rows)[0][1]) {
      return util::Fail("master position: binary logging is off on the server");
    }
    BinlogPosition pos;
    pos.file = *(*rows)[0][0];
    pos.offset = std::stoull(*(*rows)[0][1]);
    return pos;
  }

  util::Result<std::optional<TableInfo>> Columns(const std::string& schema,
                                                 const std::string& table) override {
    std::lock_guard lock(meta_mu);
    // Like the replication connection, a look-up connection that cannot be
    // opened is retried by the reconnect loop, however the attempt failed.
    if (auto st = EnsureMeta(); !st) return util::Fail(st.error().WithKind(util::ErrorKind::kLinkLost));
    auto info = LoadTableInfo(meta.get(), schema, table);
    if (!info && info.error().Is(util::ErrorKind::kLinkLost)) DropMeta();
    return info;
  }

  util::Status Collations(CollationMap& out) override {
    std::lock_guard lock(meta_mu);
    if (auto st = EnsureMeta(); !st) return util::Fail(st.error().WithKind(util::ErrorKind::kLinkLost));
    auto st = LoadCollations(meta.get(), out);
    if (!st && st.error().Is(util::ErrorKind::kLinkLost)) DropMeta();
    return st;
  }

  // How a stream ends with `error`: a lost link is worth a reconnect, any
  // other kind stops the client; nothing counts once Close was called.
  StreamEnd Ended(util::Error error) {
    if (closing) return {StreamOutcome::kClosed, {}};
    const bool lost = error.Is(util::ErrorKind::kLinkLost);
    return {lost ? StreamOutcome::kLost : StreamOutcome::kFatal, std::move(error)};
  }

  // Ends the stream after a failed request on `conn`. A failure the library
  // gives no number for (the stream just ended) counts as a lost link.
  StreamEnd Failed(MYSQL* conn, std::string_view what) {
    if (mysql_errno(conn) == ER_SLAVE_SAME_ID) return Ended(TakenOver(mysql_error(conn)));
    util::Error e = mysql::LinkError(conn, what);
    if (mysql_errno(conn) == 0) e = e.WithKind(util::ErrorKind::kLinkLost);
    return Ended(std::move(e));
  }

  // The end of our dump because another replica connected with our
  // server_id. Never a lost link: reconnecting would end the other's dump
  // in turn, and the two would take turns at half the changes each.
  util::Error TakenOver(std::string_view server_text) {
    std::string text = "server_id " + std::to_string(s.server_id) + " was taken over by another replica";
    std::string others;
    {
      std::lock_guard lock(meta_mu);
      if (EnsureMeta()) {
        if (auto replicas = RegisteredReplicas(meta.get())) others = DescribeReplicas(*replicas, s.server_id);
      }
    }
    if (!others.empty()) text += " (" + others + ")";
    text.append(" that connected with the same server_id: ").append(server_text);
    text.append("; give each replica a server_id of its own");
    return util::Error(util::ErrorKind::kRefused, std::move(text));
  }

  StreamEnd Stream(const BinlogPosition& from) {
    auto c = mysql::Link::Open(conn_opts);
    // A failed connect is retried however it failed (a restarting server
    // may refuse logins for a moment).
    if (!c) return Ended(c.error().WithKind(util::ErrorKind::kLinkLost));
    mysql::Link conn = std::move(*c);
    MYSQL* m = conn.get();
    {
      std::lock_guard lock(fd_mu);
      stream_fd = static_cast<int>(mysql_get_socket(m));
      stream_thread = mysql_thread_id(m);
    }
    last_stream_thread = mysql_thread_id(m);
    stream_conn = m;
    struct FdReset {
      Impl* self;
      ~FdReset() {
        self->stream_conn = nullptr;
        std::lock_guard lock(self->fd_mu);
        self->stream_fd = -1;
        self->stream_thread = 0;
      }
    } fd_reset{this};
    if (closing) return {StreamOutcome::kClosed, {}};

    // Checksums: ask for the server's own algorithm and verify it ourselves.
    // Heartbeats keep an idle link within the read time-out.
    std::string setup =
        "SET @master_binlog_checksum = @@global.binlog_checksum, "
        "@source_binlog_checksum = @@global.binlog_checksum, "
        "@mariadb_slave_capability = 4, "
        "@master_heartbeat_period = " +
        std::to_string(std::chrono::nanoseconds(s.heartbeat_period).count()) +
        ", @source_heartbeat_period = " +
        std::to_string(std::chrono::nanoseconds(s.heartbeat_period).count());
    if (auto r = Query(m, setup); !r) return Failed(m, "replication setup");
    auto alg = Query(m, "SELECT @@global.binlog_checksum");
    if (!alg) return Failed(m, "replication setup");
    ChecksumAlg checksum =
        (!alg->empty() && (*alg)[0][0] == "CRC32") ? ChecksumAlg::kCrc32 : ChecksumAlg::kOff;
    // The format may have left ROW since the start (SET GLOBAL, a restart):
    // statements then reach the binlog without rows. Go on, but say so.
    auto fmt = Query(m, "SELECT @@global.binlog_format");
    if (!fmt) return Failed(m, "replication setup");
    if (std::string value = FormatOf(*fmt); value != "ROW") {
      Log(util::LogLevel::kError, "binlog_format is not ROW: changes written as statements are not sent",
          {{"binlog_format", value}, {"position", ToString(from)}});
    }

    // Semi-sync is announced only when the primary has it on, because from
    // then on every packet carries the two-byte semi-sync header.
    bool semi_sync = false;
    if (s.semi_sync) {
      auto vars = Query(m,
                        "SHOW GLOBAL VARIABLES WHERE Variable_name IN "
                        "('rpl_semi_sync_master_enabled', 'rpl_semi_sync_source_enabled')");
      if (!vars) return Failed(m, "replication setup");
      for (const TextRow& row : *vars) semi_sync |= row.size() > 1 && row[1] == "ON";
      if (semi_sync) {
        if (auto r = Query(m, "SET @rpl_semi_sync_slave = 1, @rpl_semi_sync_replica = 1"); !r) {
          return Failed(m, "replication setup");
        }
      }
    }

    RplHandle rpl(mariadb_rpl_init(m));
    if (!rpl) return Failed(m, "replication init");
    char host[256] = "forumsync";
    gethostname(host, sizeof host - 1);
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, from.file.c_str(), from.file.size());
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, static_cast<unsigned long>(from.offset));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, static_cast<unsigned>(s.server_id));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FLAGS, 0u);
    // With a host set, mariadb_rpl_open registers us (COM_REGISTER_SLAVE).
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_HOST, host);
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_PORT, 0u);
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SEMI_SYNC, semi_sync ? 1u : 0u);
    if (mariadb_rpl_open(rpl.get()) != 0) return Failed(m, "binlog dump from " + ToString(from));
    if (s.observer) s.observer->OnAttached(from);

    stream->NewConnection(checksum);
    restored = !down;
    return semi_sync ? FetchLoop(m, rpl.get()) : ReadAheadLoop(m);
  }

  // After the first event handled on a connection after a loss: say so.
  bool restored = true;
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

  static StreamEnd HandleFailed(util::Error error) {
    const bool lost = error.Is(util::ErrorKind::kLinkLost);
    return {lost ? StreamOutcome::kLost : StreamOutcome::kFatal, std::move(error)};
  }

  // Semi-sync: the library's fetch, which writes the acknowledgements we
  // cannot write ourselves. It copies each event into the event's own
  // memory and a row event's data once more; a large event's memory is
  // freed rather than kept for the next.
  StreamEnd FetchLoop(MYSQL* m, MARIADB_RPL* rpl) {
    RplEvent ev;
    while (!closing) {
      if (ev && ev->raw_data_size > mysql::kPacketBufferKeep) ev.reset();
      MARIADB_RPL_EVENT* got = mariadb_rpl_fetch(rpl, ev.release());
      ev.reset(got);
      if (!got) return Failed(m, "binlog stream");
      if (got->raw_data == nullptr || got->raw_data_ofs > got->raw_data_size) {
        return {StreamOutcome::kFatal, util::Error(util::ErrorKind::kBadData, "binlog stream: event without raw data")};
      }
      if (auto st = HandleEvent(ByteSpan(got->raw_data + got->raw_data_ofs, got->raw_data_size - got->raw_data_ofs));
          !st) {
        return HandleFailed(st.error());
      }
      (void)mysql::ReleasePacketBuffer(m);  // nothing points into it any more
    }
    return {StreamOutcome::kClosed, {}};
  }

  // The reader thread's loop over plain TCP: packets read off the socket
  // many at a time (DumpReader). Ends kClosed when `ahead` was stopped.
  StreamEnd ReadOffSocket(MYSQL* m, ReadAhead& ahead) {
    DumpReader in(m, s.read_timeout, ahead.inline_max() + 2);  // OK byte and one byte past inline
    while (ahead.WaitToRead()) {
      auto packet = in.Next();
      if (!packet) return Ended(packet.error());
      const ByteSpan p = packet->payload;
      // Each packet: an OK byte, then one whole event; or an error packet,
      // or at the end of the log (a dump that does not wait) a short EOF.
      if (p.empty() || (p[0] == 0xFE && p.size() < 9)) {
        return Ended(util::Error(util::ErrorKind::kLinkLost, "binlog stream: the server ended the dump"));
      }
      if (p[0] == 0xFF) {
        const auto err = static_cast<unsigned>(p.size() >= 3 ? LoadLE(p.data() + 1, 2) : 0);
        // After the number: '#' and a five-character SQL state, then the text.
        const size_t text_at = p.size() > 9 && p[3] == '#' ? 9 : std::min<size_t>(3, p.size());
        const std::string text(reinterpret_cast<const char*>(p.data()) + text_at, p.size() - text_at);
        if (err == ER_SLAVE_SAME_ID) return Ended(TakenOver(text));
        return Ended(util::Error(mysql::ErrorKindOf(err), "binlog stream: " + text));
      }
      const ByteSpan event = p.subspan(1);
      const bool queued = packet->owned ? ahead.PushOwned(std::move(packet->owned), event) : ahead.Push(event);
      if (!queued) break;  // stopped
    }
    return {StreamOutcome::kClosed, {}};
  }

  // The reader thread's loop where the socket is not ours to read (TLS,
  // compression): the library reads each packet, in place.
  StreamEnd ReadWithLibrary(MYSQL* m, ReadAhead& ahead) {
    while (ahead.WaitToRead()) {
      // An error packet comes back as packet_error with the server's error
      // set, the end of the log as a short EOF packet.
      const unsigned long len = mysql_net_read_packet(m);
      const unsigned char* p = m->net.read_pos;
      if (len == packet_error || len == 0 || (len < 9 && p[0] == 0xFE)) return Failed(m, "binlog stream");
      const ByteSpan event(p + 1, len - 1);
      bool queued = false;
      if (ahead.FitsInline(event.size())) {
        queued = ahead.Push(event);
      } else if (mysql::PacketBuffer own = mysql::TakePacketBuffer(m)) {
        queued = ahead.PushOwned(std::move(own), event);
      } else {
        // The buffer cannot be taken now: a copy of its own.
        ReadAhead::Buffer copy(static_cast<unsigned char*>(std::malloc(event.size())));
        if (!copy) {
          return {StreamOutcome::kFatal,
                  util::Error("binlog stream: out of memory for an event of " + std::to_string(event.size()) +
                              " bytes")};
        }
        std::memcpy(copy.get(), event.data(), event.size());
        const ByteSpan copied(copy.get(), event.size());
        queued = ahead.PushOwned(std::move(copy), copied);
      }
      if (!queued) break;  // stopped
    }
    return {StreamOutcome::kClosed, {}};
  }

  // Without semi-sync: a thread of its own reads the packets, and the events
  // are decoded here while it reads the next ones (a catch-up then runs at
  // nearly the pace of the link instead of the sum of reading and
  // decoding). Small events are copied into the read-ahead ring; a large one
  // is handed over in memory of its own.
  StreamEnd ReadAheadLoop(MYSQL* m) {
    ReadAhead ahead;
    StreamEnd read_end{StreamOutcome::kClosed, {}};  // the reader's; read after Finish
    std::jthread reader([&] {
      read_end = DumpReader::Usable(m) ? ReadOffSocket(m, ahead) : ReadWithLibrary(m, ahead);
      ahead.Finish();
    });
    // Ends the reader on every way out: a read in progress ends with the
    // socket's shutdown, a wait with Stop.
    struct StopReader {
      Impl* self;
      ReadAhead& ahead;
      std::jthread& reader;
      ~StopReader() {
        ahead.Stop();
        {
          std::lock_guard lock(self->fd_mu);
          if (self->stream_fd >= 0) shutdown(self->stream_fd, SHUT_RDWR);
        }
        if (reader.joinable()) reader.join();
        self->ahead = nullptr;
      }
    } stop_reader{this, ahead, reader};
    this->ahead = &ahead;
    while (!closing) {
      std::optional<ByteSpan> raw = ahead.Next();
      if (!raw) {
        reader.join();  // it has finished: read_end is final
        return read_end.outcome == StreamOutcome::kClosed || closing ? StreamEnd{StreamOutcome::kClosed, {}}
                                                                     : read_end;
      }
      if (auto st = HandleEvent(*raw); !st) return HandleFailed(st.error());
      ahead.Done();
    }
    return {StreamOutcome::kClosed, {}};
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

  util::Status Run(BinlogPosition pos) {
    if (closing) return {};
    if (!handler) return util::Fail("binlog client: no event handler installed");
    if (pos.file.empty()) {
      auto mp = MasterPosition();
      if (!mp) return util::Fail(mp.error());
      pos = std::move(*mp);
    }
    if (pos.offset < 4) pos.offset = 4;
    StreamOptions options;
    options.handles = s.handles;
    options.log = s.log;
    options.input_disposable = true;  // the packet buffer, or a fetched event's own memory
    options.release_input = [this] {
      if (ahead != nullptr) ahead->ReleaseCurrent();
      else if (stream_conn != nullptr) (void)mysql::ReleasePacketBuffer(stream_conn);  // false: nothing to give back
    };
    stream = std::make_unique<EventStream>(filter, *this, *handler, std::move(options));
    stream->Start(std::move(pos));
    down = false;
    while (!closing) {
      StreamEnd end = Stream(stream->position());
      if (s.observer) s.observer->OnDetached(end.outcome == StreamOutcome::kClosed ? "stopped" : end.error.message());
      if (end.outcome == StreamOutcome::kClosed || closing) return {};
      if (end.outcome == StreamOutcome::kFatal) {
        // The server would keep our dump thread, registered under our
        // server_id, until it next fails to write to it (up to two
        // heartbeats): a restart would find the id in use.
        if (last_stream_thread != 0 && !end.error.Is(util::ErrorKind::kRefused)) {
          KillServerThread(last_stream_thread);
        }
        return util::Fail(end.error);
      }
      stream->PrepareResume();
      {
        std::lock_guard lock(meta_mu);
        DropMeta();
      }
      if (!down) {
        down = true;
        Log(util::LogLevel::kWarning, "binlog connection lost; reconnecting",
            {{"error", end.error.message()}, {"position", ToString(stream->position())}});
      }
      std::unique_lock lock(sleep_mu);
      sleep_cv.wait_for(lock, s.reconnect_delay, [this] { return closing.load(); });
    }
    return {};
  }

  // Ends the server's thread of connection `id` over the look-up connection.
  void KillServerThread(unsigned long id) {
    {
      std::lock_guard lock(meta_mu);
      if (EnsureMeta()) (void)Query(meta.get(), "KILL CONNECTION " + std::to_string(id));
    }
    std::lock_guard lock(kill_mu);
    kill_done = true;
    kill_cv.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(sleep_mu);
      closing = true;
    }
    sleep_cv.notify_all();
    unsigned long victim = 0;
    {
      std::lock_guard lock(fd_mu);
      if (stream_fd >= 0) shutdown(stream_fd, SHUT_RDWR);
      victim = stream_thread;
    }
    // A server notices a vanished replica only when it next writes to it (an
    // event or a heartbeat), so its dump thread would outlive us by up to two
    // heartbeat periods: end it now, waiting a moment at most (the link may
    // be dead too).
    {
      std::unique_lock lock(kill_mu);
      if (victim != 0 && !killer.joinable() && !kill_done) {
        killer = std::jthread([this, victim] { KillServerThread(victim); });
      }
      if (killer.joinable() && kill_cv.wait_for(lock, kServerKillWait, [this] { return kill_done; })) {
        // It only has to return now. The client lives until the process
        // ends, so an unjoined thread would outlive main (a thread leak).
        killer.join();
      }
    }
    std::lock_guard lock(fd_mu);
    if (meta_fd >= 0) shutdown(meta_fd, SHUT_RDWR);
  }

  std::mutex kill_mu;  // guards killer and kill_done
  std::condition_variable kill_cv;
  bool kill_done = false;
  std::jthread killer;  // last member: joined before the connections go
};

BinlogClient::BinlogClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinlogClient::~BinlogClient() = default;

util::Result<std::unique_ptr<BinlogClient>> BinlogClient::Create(BinlogSettings settings) {
  auto impl = std::make_unique<Impl>();
  mysql::LinkOptions& o = impl->conn_opts;
  if (auto st = ParseHostPort(settings.addr, o.host, o.port); !st) return util::Fail(st.error());
  if (settings.flavor != "mysql" && settings.flavor != "mariadb") {
    return util::Fail("unknown binlog flavor \"" + settings.flavor + "\"");
  }
  if (settings.server_id == 0) return util::Fail("binlog client: server id must not be 0");
  auto filter = TableFilter::Create(settings.include_table_regex);
  if (!filter) return util::Fail(filter.error());
  impl->filter = std::move(*filter);
  o.user = settings.user;
  o.password = settings.password;
  o.charset = settings.charset;
  o.connect_timeout = settings.connect_timeout;
  o.read_timeout = settings.read_timeout;
  impl->s = std::move(settings);
  {
    std::lock_guard lock(impl->meta_mu);
    if (auto st = impl->EnsureMeta(); !st) return util::Fail(st.error());
    auto fmt = Query(impl->meta.get(), "SELECT @@global.binlog_format");
    if (!fmt) return util::Fail(fmt.error().Context("read binlog_format"));
    std::string value = FormatOf(*fmt);
    if (value != "ROW") return util::Fail("binlog_format must be ROW, server has " + value);
  }
  return std::unique_ptr<BinlogClient>(new BinlogClient(std::move(impl)));
}

void BinlogClient::SetEventHandler(BinlogEventHandler* h) { impl_->handler = h; }

util::Result<BinlogPosition> BinlogClient::MasterPosition() { return impl_->MasterPosition(); }

util::Status BinlogClient::RunFrom(BinlogPosition pos) { return impl_->Run(std::move(pos)); }

void BinlogClient::Close() { impl_->Close(); }

}  // namespace binlog
