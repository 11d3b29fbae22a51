#include "lib/binlog/library_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/binlog/connector_internals.h"
#include "lib/binlog/replica_connection.h"

namespace binlog {

util::Status LibraryReader::ReadInto(ReadAhead& ahead) {
  st_mysql* m = conn_.get();
  while (ahead.WaitToRead()) {
    // An error packet comes back as a failed read with the server's error
    // set, the end of the log as a short EOF packet.
    const std::optional<ByteSpan> p = ReadPacket(m);
    if (!p || p->empty() || (p->size() < 9 && (*p)[0] == 0xFE)) return util::Fail(conn_.Failure("binlog stream"));
    const ByteSpan event = p->subspan(1);
    bool queued = false;
    if (ahead.FitsInline(event.size())) {
      queued = ahead.Push(event);
    } else if (mysql::PacketBuffer own = TakeBuffer(m)) {
      queued = ahead.PushOwned(std::move(own), event);
    } else {
      // The buffer cannot be taken now: a copy of its own.
      ReadAhead::Buffer copy(static_cast<unsigned char*>(std::malloc(event.size())));
      if (!copy) {
        return util::Fail("binlog stream: out of memory for an event of " + std::to_string(event.size()) + " bytes");
      }
      std::memcpy(copy.get(), event.data(), event.size());
      const ByteSpan copied(copy.get(), event.size());
      queued = ahead.PushOwned(std::move(copy), copied);
    }
    if (!queued) break;  // stopped
  }
  return {};
}

}  // namespace binlog
