// Events of the dump read by Connector/C's own mariadb_rpl_fetch, on the
// decoding thread. Needed with semi-sync, as only the library writes the
// acknowledgements; and the one way to read where this build has no
// Connector/C internals (connector_internals.h). The library copies each
// event into the event's own memory (and a row event's data once more).
#pragma once

#include <memory>

#include "lib/binlog/packet_source.h"

struct st_mariadb_rpl_event;

namespace binlog {

class FetchSource : public PacketSource {
 public:
  // Reads the dump of `conn`, which must outlive this. REQUIRES: the dump
  // has started (conn.rpl() is set).
  explicit FetchSource(ReplicaConnection& conn);
  ~FetchSource() override;

  // Fails as the fetch did (see ReplicaConnection::Failure), or with
  // kBadData for an event the library gives without its bytes.
  util::Result<ByteSpan> Next() override;
  // Gives the connection's packet buffer back where a large event grew it.
  void Release() override;
  // Nothing is read outside Next: only marks the source closed.
  void Close() override;

 private:
  struct EventFree {
    void operator()(st_mariadb_rpl_event* e) const;
  };

  ReplicaConnection& conn_;
  std::unique_ptr<st_mariadb_rpl_event, EventFree> event_;  // the last one fetched, reused for the next
  bool handed_out_ = false;  // Next gave the event in event_
  bool closed_ = false;
};

}  // namespace binlog
