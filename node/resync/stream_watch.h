// The binlog client's observer while a re-sync may run: passes everything on
// to the service's own observer, and tells the pipeline where the stream
// stands after each event, which is where handed-over chunks may enter, and
// when it follows another server, whose positions those of a chunk's window
// read before cannot be compared with.
#pragma once

#include <atomic>

#include "lib/binlog/handler.h"
#include "node/binlog/binlog.h"

namespace resync {

class StreamWatch final : public binlog::StreamObserver {
 public:
  // `inner` must outlive the watch.
  explicit StreamWatch(binlog::StreamObserver& inner) : inner_(inner) {}

  // The pipeline to tell (binlogEventHandler::Passed); set before the
  // stream runs, and it must outlive the stream.
  void SetRows(pipeline::binlogEventHandler* rows) { rows_.store(rows, std::memory_order_release); }

  void OnAttached(const binlog::BinlogPosition& from) override { inner_.OnAttached(from); }
  void OnDetached(std::string_view reason) override { inner_.OnDetached(reason); }
  void OnEvent(uint32_t timestamp, const binlog::BinlogPosition& pos) override {
    inner_.OnEvent(timestamp, pos);
    if (auto* rows = rows_.load(std::memory_order_acquire)) rows->Passed(pos);
  }
  void OnHeartbeat() override { inner_.OnHeartbeat(); }
  void OnServer(const binlog::ServerIdentity& server, bool changed, const binlog::GtidPosition& gtid) override {
    inner_.OnServer(server, changed, gtid);
    if (!changed) return;
    if (auto* rows = rows_.load(std::memory_order_acquire)) rows->ServerChanged();
  }

 private:
  binlog::StreamObserver& inner_;
  std::atomic<pipeline::binlogEventHandler*> rows_{nullptr};
};

}  // namespace resync
