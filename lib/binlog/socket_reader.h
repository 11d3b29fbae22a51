// Reads the dump off the replication connection's socket itself, a quarter
// MiB per call (DumpReader), where the library would read each packet's
// header and body with calls of its own. Only for plain TCP connections
// (SocketReadable in connector_internals.h).
#pragma once

#include "lib/binlog/read_ahead_source.h"

namespace binlog {

class SocketReader : public PacketReader {
 public:
  // Reads the dump of `conn`, which must outlive this; the library must not
  // read from it once ReadInto has begun.
  // REQUIRES: SocketReadable(conn.get()), the dump started.
  explicit SocketReader(ReplicaConnection& conn) : conn_(conn) {}

  // Takes the socket over (with the bytes the library had read ahead) and
  // queues each event. Fails with kLinkLost when the connection ends,
  // breaks or stays silent, or the server ends the dump; with the server's
  // error for an error packet.
  util::Status ReadInto(ReadAhead& ahead) override;

 private:
  ReplicaConnection& conn_;
};

}  // namespace binlog
