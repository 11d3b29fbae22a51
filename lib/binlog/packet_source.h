// Where the binlog client's events come from on one dump connection. The
// sources differ in who reads the packets and on which thread: a reader
// thread of ours, off the socket or through the library, ahead of decoding;
// or the library's mariadb_rpl_fetch on the decoding thread (semi-sync, where
// only the library writes the acknowledgements, and builds without the
// Connector/C internals). The run loop pulls events through this interface
// alone.
#pragma once

#include <memory>

#include "lib/binlog/packet.h"
#include "lib/util/error.h"

namespace binlog {

class ReplicaConnection;

class PacketSource {
 public:
  virtual ~PacketSource() = default;

  // The next event of the dump (one whole event, header to checksum, without
  // the packet's OK byte), waiting for it; the event Next gave before is done
  // with. Its bytes stay valid until the next call of Next or Close (or
  // Release). Fails when reading ended: kLinkLost for a broken, closed or
  // silent link and for the server ending the dump; the server's error as
  // ReplicaConnection reads it otherwise; kCancelled once closed.
  virtual util::Result<ByteSpan> Next() = 0;

  // Gives back the memory holding the current event early, where it has
  // memory of its own (a large event); its bytes are not read again.
  virtual void Release() = 0;

  // Stops reading: a read in progress ends and a reader thread is joined.
  // Called on the decoding thread; again (or by the destructor) it does
  // nothing.
  virtual void Close() = 0;
};

// How the dump of `conn` is read. The library's fetch on the calling thread
// where the dump is semi-synchronous, where this build has no Connector/C
// internals, or where `library_fetch` asks for it; otherwise a reader thread
// ahead of decoding, reading off the socket (plain TCP) or through the
// library (TLS, compression). `conn` must outlive the source, and its dump
// must have started.
std::unique_ptr<PacketSource> OpenPacketSource(ReplicaConnection& conn, bool semi_sync, bool library_fetch);

}  // namespace binlog
