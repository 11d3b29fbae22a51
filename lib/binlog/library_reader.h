// Reads the dump through the library, one packet per call, where the socket
// is not ours to read (TLS, compression). Needs the Connector/C internals
// (connector_internals.h): the packet is read in place, in the connection's
// buffer.
#pragma once

#include "lib/binlog/read_ahead_source.h"

namespace binlog {

class LibraryReader : public PacketReader {
 public:
  // Reads the dump of `conn`, which must outlive this.
  // REQUIRES: ConnectorInternalsBuiltIn(), the dump started.
  explicit LibraryReader(ReplicaConnection& conn) : conn_(conn) {}

  // Queues each event: a small one copied into the ring, a large one in the
  // connection's packet buffer taken over (or a copy of its own). Fails as
  // ReplicaConnection::Failure says, or for want of memory.
  util::Status ReadInto(ReadAhead& ahead) override;

 private:
  ReplicaConnection& conn_;
};

}  // namespace binlog
