/*
 * Lends out binlog events one at a time, as spans into an event object that the library fills. A
 * span from Next holds only until the next call, which refills or frees that object. Close just
 * sets a flag that Next checks on entry, so it does not interrupt a fetch under way.
 */
#include "lib/binlog/fetch_source.h"

#include <mysql.h>
// after mysql.h, which it needs
#include <mariadb_rpl.h>

#include "lib/binlog/connector_internals.h"
#include "lib/binlog/replica_connection.h"

namespace binlog {

void FetchSource::EventFree::operator()(st_mariadb_rpl_event* e) const { mariadb_free_rpl_event(e); }

FetchSource::FetchSource(ReplicaConnection& conn) : conn_(conn) {}

FetchSource::~FetchSource() = default;

util::Result<ByteSpan> FetchSource::Next() {
  if (closed_) return util::Fail(util::ErrorKind::kCancelled, "binlog stream: reading stopped");
  if (handed_out_) (void)GiveBackBuffer(conn_.get());  // nothing points into it any more
  handed_out_ = false;
  // A large event's memory is freed rather than kept for the next.
  if (event_ && event_->raw_data_size > mysql::kPacketBufferKeep) event_.reset();
  // The library owns the old event during the call, so event_ must not still hold it.
  MARIADB_RPL_EVENT* got = mariadb_rpl_fetch(conn_.rpl(), event_.release());
  event_.reset(got);
  if (!got) return util::Fail(conn_.Failure("binlog stream"));
  // An offset past the size would make the unsigned subtraction below wrap.
  if (got->raw_data == nullptr || got->raw_data_ofs > got->raw_data_size) {
    return util::Fail(util::ErrorKind::kBadData, "binlog stream: event without raw data");
  }
  handed_out_ = true;
  return ByteSpan(got->raw_data + got->raw_data_ofs, got->raw_data_size - got->raw_data_ofs);
}

void FetchSource::Release() { (void)GiveBackBuffer(conn_.get()); }

void FetchSource::Close() { closed_ = true; }

}  // namespace binlog
