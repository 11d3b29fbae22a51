// What we take from Connector/C beyond its public API: the state of a
// connection's reading (its socket's read-ahead cache, the last packet read,
// its packet buffer), which the library keeps in structures it does not
// promise to keep. Only connector_internals.cpp reaches into them, and only
// in builds for the library versions it was tested with (the build defines
// FORUMSYNC_RPL_INTERNALS for those, see lib/mysql/CMakeLists.txt).
// Elsewhere every function here does nothing or reports itself unavailable:
// the binlog dump is read with the library's mariadb_rpl_fetch alone, and a
// connection keeps its grown packet buffer until it closes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/mysql/link.h"

struct st_mysql;

namespace mysql {

// Whether this build reaches into the library's connection structures.
bool ConnectorInternalsBuiltIn();

// Whether the packets of `m` can be read off its socket by us: a TCP
// connection without TLS or compression, in a build with the internals.
bool SocketReadable(st_mysql* m);

// Takes the bytes the library read from the socket of `m` past the last
// packet it returned (its read-ahead cache): the library will not hand them
// out any more, so whoever reads the socket next must start with them. They
// stay valid until the library reads from `m` again.
// REQUIRES: SocketReadable(m).
std::span<const uint8_t> TakeReadAhead(st_mysql* m);

// Reads the next packet of `m` through the library: its payload, which stays
// valid until the next read on `m` or TakePacketBuffer. Nullopt when the
// read failed (the connection's error says why), or where this build has no
// internals.
std::optional<std::span<const uint8_t>> ReadPacket(st_mysql* m);

}  // namespace mysql
