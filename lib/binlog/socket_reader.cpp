#include "lib/binlog/socket_reader.h"

#include <mysqld_error.h>

#include <algorithm>
#include <string>

#include "lib/binlog/connector_internals.h"
#include "lib/binlog/dump_reader.h"
#include "lib/binlog/replica_connection.h"
#include "lib/mysql/link.h"

namespace binlog {

util::Status SocketReader::ReadInto(ReadAhead& ahead) {
  // Payloads of the OK byte and one byte past the ring's inline size come
  // in memory of their own, handed over without a copy.
  DumpReader in(conn_.socket(), conn_.read_timeout(), ahead.inline_max() + 2, TakeReadAhead(conn_.get()));
  while (ahead.WaitToRead()) {
    auto packet = in.Next();
    if (!packet) return util::Fail(packet.error());
    const ByteSpan p = packet->payload;
    // Each packet: an OK byte, then one whole event; or an error packet,
    // or at the end of the log (a dump that does not wait) a short EOF.
    if (p.empty() || (p[0] == 0xFE && p.size() < 9)) {
      return util::Fail(util::ErrorKind::kLinkLost, "binlog stream: the server ended the dump");
    }
    if (p[0] == 0xFF) {
      const auto err = static_cast<unsigned>(p.size() >= 3 ? LoadLE(p.data() + 1, 2) : 0);
      // After the number: '#' and a five-character SQL state, then the text.
      const size_t text_at = p.size() > 9 && p[3] == '#' ? 9 : std::min<size_t>(3, p.size());
      const std::string text(reinterpret_cast<const char*>(p.data()) + text_at, p.size() - text_at);
      if (err == ER_SLAVE_SAME_ID) return util::Fail(conn_.TakenOver(text));
      return util::Fail(mysql::ErrorKindOf(err), "binlog stream: " + text);
    }
    const ByteSpan event = p.subspan(1);
    const bool queued = packet->owned ? ahead.PushOwned(std::move(packet->owned), event) : ahead.Push(event);
    if (!queued) break;  // stopped
  }
  return {};
}

}  // namespace binlog
