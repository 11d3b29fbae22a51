// What the binlog client's Close needs to end its connections from another
// thread: the sockets of the replication and the look-up connection, to end
// a read or write blocked on them, and the dump's thread at the server, to
// have the server end it at once rather than when it next fails to write to
// us (up to two heartbeats later).
#pragma once

#include <functional>
#include <thread>

#include "lib/util/thread_annotations.h"

namespace binlog {

class LinkBreaker {
 public:
  // `kill` has the server end the thread of a connection by its id; Break
  // runs it on a thread of its own, which the destructor joins, so that it
  // must stay callable until then.
  explicit LinkBreaker(std::function<void(unsigned long server_thread)> kill);
  ~LinkBreaker();
  LinkBreaker(const LinkBreaker&) = delete;
  LinkBreaker& operator=(const LinkBreaker&) = delete;

  // The replication connection now open: its socket and its thread at the
  // server; (-1, 0) once it is closed. Call before its socket closes.
  void SetReplica(int fd, unsigned long server_thread);

  // The look-up connection's socket; -1 once it is closed. Call before the
  // socket closes.
  void SetLookup(int fd);

  // Shuts the replication socket down, has the server end the dump's thread
  // (once for the breaker's life; waiting for that a second at most, the
  // link to the server may be dead too), then shuts the look-up socket down.
  // Callable from any thread.
  void Break();

 private:
  const std::function<void(unsigned long)> kill_;

  // Guards the slots and the kill below. A socket leaves its slot before it
  // is closed, so a shutdown never reaches a descriptor reused meanwhile.
  util::Mutex mu_;
  util::CondVar kill_cv_;  // kill_done_ became true
  int replica_fd_ GUARDED_BY(mu_) = -1;
  unsigned long replica_thread_ GUARDED_BY(mu_) = 0;  // 0: no dump at the server
  int lookup_fd_ GUARDED_BY(mu_) = -1;
  bool kill_done_ GUARDED_BY(mu_) = false;
  // Started and joined under mu_ (the destructor: alone). Last member:
  // joined before the rest goes.
  std::jthread killer_;
};

}  // namespace binlog
