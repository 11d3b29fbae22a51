// The one way this program opens a connection to MySQL or MariaDB, and the one
// reading of the error numbers a connection reports. The database session,
// the binlog client's replication connection and its look-up connection all
// open through Link::Open, so they agree on transport, time-outs and on when
// a link counts as gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/util/error.h"

struct st_mysql;

namespace mysql {

// Where and how to connect.
struct LinkOptions {
  std::string host;      // empty means localhost (still over TCP)
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;  // default database; may be empty
  std::string charset;   // connection character set; empty keeps the client default
  std::chrono::seconds connect_timeout{10};
  // A read or write waiting longer than this fails as a lost link; 0: no limit.
  std::chrono::seconds read_timeout{0};
};

// One open Connector/C connection, closed on destruction. Move-only; used by
// one thread at a time.
class Link {
 public:
  // Connects over TCP (also for "localhost": never a local socket), with
  // LOCAL INFILE off and no silent reconnect. The error text says whether the
  // server was unreachable, the credentials were refused or the database is
  // unknown, and its kind is that of the error number (see ErrorKindOf).
  static util::Result<Link> Open(const LinkOptions& options);

  Link() = default;
  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;
  ~Link() = default;

  // The handle; null once closed or moved from. Owned by this Link.
  st_mysql* get() const { return mysql_.get(); }
  explicit operator bool() const { return mysql_ != nullptr; }
  // Closes the connection now.
  void reset() { mysql_.reset(); }

 private:
  struct Closer {
    void operator()(st_mysql* m) const;
  };
  explicit Link(std::unique_ptr<st_mysql, Closer> mysql) : mysql_(std::move(mysql)) {}

  std::unique_ptr<st_mysql, Closer> mysql_;
};

// Gives back the packet buffer of `m` after one large packet grew it: the
// client library enlarges a connection's buffer to the largest packet read
// or written (a whole row event, a long text value) and keeps it at that
// size for the connection's life. Past kPacketBufferKeep bytes the buffer is
// replaced by a small one, which the library grows again when a packet needs
// it. Returns whether it did. Does nothing with compression on or a request
// partly written, nor in builds for a Connector/C it was not tested with
// (connector_internals.h).
// REQUIRES: nothing read from `m` is still in use (no unbuffered result or
// row being fetched; the last packet's bytes are not read again).
bool ReleasePacketBuffer(st_mysql* m);

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};
using PacketBuffer = std::unique_ptr<unsigned char, FreeBytes>;

// As ReleasePacketBuffer, but hands the large buffer over instead of freeing
// it, with the last packet read still in it (where `m->net.read_pos` pointed
// before the call): a large event can then be kept without a copy while the
// connection reads on. Null where ReleasePacketBuffer would do nothing.
PacketBuffer TakePacketBuffer(st_mysql* m);

// Packet buffers up to this size stay as they are.
inline constexpr size_t kPacketBufferKeep = size_t{1} << 20;

// What a client or server error number means for the link it came from:
//   kLinkLost - the link is gone or unusable (server gone or lost, connection
//               refused or killed, server shutting down, read time-out):
//               reconnecting may help;
//   kRefused  - the server answered and said no (access denied, unknown
//               database, SQL errors); the link itself is fine;
//   kOther    - any other client-side failure (the link must not be reused),
//               and 0 (no error number).
util::ErrorKind ErrorKindOf(unsigned err);

// The last failure on `m` as "<what>: <server or client text>", with the
// kind of its error number.
util::Error LinkError(st_mysql* m, std::string_view what);

}  // namespace mysql
