// What the re-sync tells whoever watches it (the status service's metrics
// and page): an interface alone, so that the status service can implement
// it without depending on the re-sync.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace resync {

// How far one table of the running request is.
struct TableView {
  std::string name;   // "members" or "threads"
  std::string table;  // "schema.table"
  uint64_t done = 0;
  uint64_t total = 0;
  double rows_per_second = 0;  // over the last seconds
  bool finished = false;
};

// The re-sync as it stands.
struct View {
  bool running = false;  // a request is being worked on
  std::string what;      // what it asks for ("members and threads", "members 1, 2")
  std::vector<TableView> tables;
  size_t queued = 0;  // requests waiting behind it
};

// Hears the re-sync's progress, from its own thread.
class Observer {
 public:
  virtual ~Observer() = default;
  // `n` more rows of `table` ("schema.table") were handled.
  virtual void Rows(std::string_view table, uint64_t n) = 0;
  // The re-sync now stands as `view` (after each chunk, and when a request
  // starts, ends or is cancelled).
  virtual void Progress(const View& view) = 0;
};

}  // namespace resync
