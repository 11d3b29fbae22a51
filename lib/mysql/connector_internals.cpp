#include "lib/mysql/connector_internals.h"

#include <mysql.h>

#include <cstdlib>

#if FORUMSYNC_RPL_INTERNALS
// after mysql.h, which it needs
#include <ma_pvio.h>
#endif

namespace mysql {

#if FORUMSYNC_RPL_INTERNALS

bool ConnectorInternalsBuiltIn() { return true; }

bool SocketReadable(st_mysql* m) {
  const MARIADB_PVIO* pvio = m->net.pvio;
  return pvio != nullptr && pvio->type == PVIO_TYPE_SOCKET && pvio->ctls == nullptr && !m->net.compress &&
         mysql_get_socket(m) != MARIADB_INVALID_SOCKET;
}

std::span<const uint8_t> TakeReadAhead(st_mysql* m) {
  MARIADB_PVIO* pvio = m->net.pvio;
  if (pvio->cache == nullptr || pvio->cache + pvio->cache_size <= pvio->cache_pos) return {};
  const std::span<const uint8_t> rest(pvio->cache_pos,
                                      static_cast<size_t>(pvio->cache + pvio->cache_size - pvio->cache_pos));
  pvio->cache_pos = pvio->cache + pvio->cache_size;
  return rest;
}

std::optional<std::span<const uint8_t>> ReadPacket(st_mysql* m) {
  // The library leaves the payload at net.read_pos; an error packet comes
  // back as packet_error with the server's error set on `m`.
  const unsigned long len = mysql_net_read_packet(m);
  if (len == packet_error) return std::nullopt;
  return std::span<const uint8_t>(m->net.read_pos, len);
}

PacketBuffer TakePacketBuffer(st_mysql* m) {
  // The buffer the library starts a connection with (net_buffer_length).
  constexpr size_t kSmall = 8192;
  NET& net = m->net;
  if (net.buff == nullptr || net.max_packet <= kPacketBufferKeep) return nullptr;
  // Compressed reads may hold the next packet's bytes in the buffer; a
  // request being written has its bytes there.
  if (net.compress || net.write_pos != net.buff || net.where_b != 0) return nullptr;
  // As the library's own net_realloc lays it out: room for the packet
  // header (and the compression header) past max_packet. A new block, not
  // realloc: the old bytes go with the old block, and shrinking in place
  // would leave a heap block's tail in the heap rather than give it back.
  auto* small = static_cast<unsigned char*>(std::malloc(kSmall + NET_HEADER_SIZE + COMP_HEADER_SIZE));
  if (small == nullptr) return nullptr;
  PacketBuffer taken(net.buff);
  net.buff = net.write_pos = net.read_pos = small;
  net.buff_end = small + kSmall;
  net.max_packet = kSmall;
  return taken;
}

bool ReleasePacketBuffer(st_mysql* m) { return TakePacketBuffer(m) != nullptr; }

#else  // a Connector/C these functions were not tested with: hands off

bool ConnectorInternalsBuiltIn() { return false; }

bool SocketReadable(st_mysql*) { return false; }

std::span<const uint8_t> TakeReadAhead(st_mysql*) { return {}; }

std::optional<std::span<const uint8_t>> ReadPacket(st_mysql*) { return std::nullopt; }

PacketBuffer TakePacketBuffer(st_mysql*) { return nullptr; }

bool ReleasePacketBuffer(st_mysql*) { return false; }

#endif

}  // namespace mysql
