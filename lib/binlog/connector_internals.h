// The binlog client's names for what lib/mysql/connector_internals.h takes
// from Connector/C beyond its public API (only with the library versions it
// was tested with; elsewhere the dump is read with mariadb_rpl_fetch alone).
#pragma once

#include <optional>

#include "lib/binlog/packet.h"
#include "lib/mysql/connector_internals.h"
#include "lib/mysql/link.h"

namespace binlog {

using mysql::ConnectorInternalsBuiltIn;
using mysql::ReadPacket;
using mysql::SocketReadable;
using mysql::TakeReadAhead;

// mysql::TakePacketBuffer: null where this build has no internals.
inline mysql::PacketBuffer TakeBuffer(st_mysql* m) { return mysql::TakePacketBuffer(m); }

// mysql::ReleasePacketBuffer (whether it gave a buffer back); false where
// this build has no internals.
inline bool GiveBackBuffer(st_mysql* m) { return mysql::ReleasePacketBuffer(m); }

}  // namespace binlog
