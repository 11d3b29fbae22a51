#include "lib/binlog/connector_internals.h"

#include <mysql.h>

#if FORUMSYNC_RPL_INTERNALS
// after mysql.h, which it needs
#include <ma_pvio.h>
#endif

namespace binlog {

#if FORUMSYNC_RPL_INTERNALS

bool ConnectorInternalsBuiltIn() { return true; }

bool SocketReadable(st_mysql* m) {
  const MARIADB_PVIO* pvio = m->net.pvio;
  return pvio != nullptr && pvio->type == PVIO_TYPE_SOCKET && pvio->ctls == nullptr && !m->net.compress &&
         mysql_get_socket(m) != MARIADB_INVALID_SOCKET;
}

ByteSpan TakeReadAhead(st_mysql* m) {
  MARIADB_PVIO* pvio = m->net.pvio;
  if (pvio->cache == nullptr || pvio->cache + pvio->cache_size <= pvio->cache_pos) return {};
  const ByteSpan rest(pvio->cache_pos, static_cast<size_t>(pvio->cache + pvio->cache_size - pvio->cache_pos));
  pvio->cache_pos = pvio->cache + pvio->cache_size;
  return rest;
}

std::optional<ByteSpan> ReadPacket(st_mysql* m) {
  // The library leaves the payload at net.read_pos; an error packet comes
  // back as packet_error with the server's error set on `m`.
  const unsigned long len = mysql_net_read_packet(m);
  if (len == packet_error) return std::nullopt;
  return ByteSpan(m->net.read_pos, len);
}

mysql::PacketBuffer TakeBuffer(st_mysql* m) { return mysql::TakePacketBuffer(m); }

bool GiveBackBuffer(st_mysql* m) { return mysql::ReleasePacketBuffer(m); }

#else  // a Connector/C these functions were not tested with: hands off

bool ConnectorInternalsBuiltIn() { return false; }

bool SocketReadable(st_mysql*) { return false; }

ByteSpan TakeReadAhead(st_mysql*) { return {}; }

std::optional<ByteSpan> ReadPacket(st_mysql*) { return std::nullopt; }

mysql::PacketBuffer TakeBuffer(st_mysql*) { return nullptr; }

bool GiveBackBuffer(st_mysql*) { return false; }

#endif

}  // namespace binlog
