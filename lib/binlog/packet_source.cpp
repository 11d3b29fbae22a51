/*
 * Chooses the reading method for one dump: the library's own fetch on the calling thread, or a
 * ring that a reader thread begins to fill as soon as the source is built.
 */
#include "lib/binlog/packet_source.h"

#include "lib/binlog/connector_internals.h"
#include "lib/binlog/fetch_source.h"
#include "lib/binlog/library_reader.h"
#include "lib/binlog/read_ahead_source.h"
#include "lib/binlog/replica_connection.h"
#include "lib/binlog/socket_reader.h"

namespace binlog {

std::unique_ptr<PacketSource> OpenPacketSource(ReplicaConnection& conn, bool semi_sync, bool library_fetch) {
  if (semi_sync || library_fetch || !ConnectorInternalsBuiltIn()) return std::make_unique<FetchSource>(conn);
  std::unique_ptr<PacketReader> reader;
  if (SocketReadable(conn.get())) {
    reader = std::make_unique<SocketReader>(conn);
  } else {
    reader = std::make_unique<LibraryReader>(conn);
  }
  // The socket goes along so that Close can shut it down and end a read the reader thread is
  // blocked in.
  return std::make_unique<ReadAheadSource>(std::move(reader), conn.socket());
}

}  // namespace binlog
