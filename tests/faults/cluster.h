// Two MariaDB servers of a test case's own on loopback: a primary and a
// GTID replica of it (CHANGE MASTER TO ... MASTER_USE_GTID=slave_pos), both
// in strict GTID mode, started with scripts/sandbox-mariadb.sh and ended by
// their process ids. The case makes the replica fall behind, kills the
// primary, promotes the replica, or switches over in order.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/mysql/scratch_db.h"
#include "tests/support/child_process.h"
#include "tests/support/run_command.h"
#include "tests/support/test_env.h"

namespace faults {

// One sandbox server: how to reach it, its folder and its process.
struct SandboxServer {
  testenv::MysqlServer srv;
  std::string dir;
  pid_t pid = 0;
};

// What the replica is started with.
struct ReplicaOptions {
  bool log_slave_updates = true;  // its binlog has what it replicates
  // Its binlog_row_event_max_size (0: the default, as the primary's): it
  // splits a transaction's rows into row events of this size.
  int row_event_max_size = 0;
};

class Cluster {
 public:
  // Starts both servers under `dir` (side by side) and the replication
  // between them, from the primary's position after its set-up. ADD_FAILURE
  // and nullptr when something does not start.
  static std::unique_ptr<Cluster> Start(const std::string& dir, ReplicaOptions options = {}) {
    std::unique_ptr<Cluster> c(new Cluster());
    const std::string password = "cluster-" + std::to_string(std::random_device{}());
    const std::string common = "--gtid-strict-mode=1 --log-slave-updates=";
    std::optional<SandboxServer> primary, replica;
    std::thread p([&] { primary = StartServer(dir + "/primary", common + "1 --server-id=1", password); });
    std::thread r([&] {
      std::string args = common + (options.log_slave_updates ? "1" : "0") + " --server-id=2";
      if (options.row_event_max_size > 0) {
        args += " --binlog-row-event-max-size=" + std::to_string(options.row_event_max_size);
      }
      replica = StartServer(dir + "/replica", args, password);
    });
    p.join();
    r.join();
    if (!primary || !replica) return nullptr;
    c->primary_ = std::move(*primary);
    c->replica_ = std::move(*replica);
    if (!c->Replicate()) return nullptr;
    return c;
  }

  ~Cluster() {
    Kill(replica_);
    Kill(primary_);
  }

  const testenv::MysqlServer& primary() const { return primary_.srv; }
  const testenv::MysqlServer& replica() const { return replica_.srv; }

  // Waits (up to `limit`) until the replica has applied everything the
  // primary's binlog holds.
  bool WaitCaughtUp(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto p = scratch::Admin(primary_.srv);
    auto r = scratch::Admin(replica_.srv);
    if (!p || !r) return false;
    const std::string pos = scratch::Scalar(p.get(), "SELECT @@global.gtid_binlog_pos");
    const std::string waited = scratch::Scalar(
        r.get(), "SELECT MASTER_GTID_WAIT('" + pos + "', " + std::to_string(limit.count()) + ")");
    EXPECT_EQ(waited, "0") << "the replica did not reach " << pos;
    return waited == "0";
  }

  // The replica stops replicating: it falls behind from now on.
  bool StopReplication() {
    auto r = scratch::Admin(replica_.srv);
    return r && scratch::Exec(r.get(), "STOP SLAVE");
  }

  // SIGKILLs the primary and waits until it is gone.
  void KillPrimary() { Kill(primary_); }

  // The replica becomes a primary: replication off and forgotten, writable.
  bool Promote() {
    auto r = scratch::Admin(replica_.srv);
    return r && scratch::Exec(r.get(), "STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only = 0");
  }

  // A switchover in order: the primary takes no more writes, the replica
  // catches up and is promoted; the old primary stays up, read-only. The
  // writers connect as an account that read_only does not stop, so the
  // primary is held under a global read lock as well (it waits for commits
  // in progress, then blocks every later one) for as long as the cluster
  // lives: a commit there after the replica was waited for would be read by
  // replicate but never reach the new primary. A statement that waits on
  // the lock fails with its connection when the address moves.
  bool Switchover() {
    frozen_ = scratch::Admin(primary_.srv);
    return frozen_ && scratch::Exec(frozen_.get(), "SET GLOBAL read_only = 1; FLUSH TABLES WITH READ LOCK") &&
           WaitCaughtUp() && Promote();
  }

  // The replica keeps only the binlog it writes now (it may hold older ones
  // back for a moment, until its commits are durable); false when it still
  // has others after `limit`.
  bool PurgeReplicaBinlogs(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto r = scratch::Admin(replica_.srv);
    return r && scratch::PurgeOlderBinlogs(r.get(), limit);
  }

  // `sql` on the replica (the new primary once promoted).
  bool OnReplica(const std::string& sql) {
    auto r = scratch::Admin(replica_.srv);
    return r && scratch::Exec(r.get(), sql);
  }
  std::string ReplicaScalar(const std::string& sql) {
    auto r = scratch::Admin(replica_.srv);
    return r ? scratch::Scalar(r.get(), sql) : "";
  }

 private:
  Cluster() = default;

  // The replica forgets its own set-up (its binlog and GTID state) and
  // replicates the primary from where the primary's binlog stands now.
  bool Replicate() {
    auto p = scratch::Admin(primary_.srv);
    auto r = scratch::Admin(replica_.srv);
    if (!p || !r) return false;
    const std::string pos = scratch::Scalar(p.get(), "SELECT @@global.gtid_binlog_pos");
    return scratch::Exec(r.get(), "RESET MASTER; SET GLOBAL gtid_slave_pos = '" + pos +
                                      "'; CHANGE MASTER TO MASTER_HOST = '127.0.0.1', MASTER_PORT = " +
                                      std::to_string(primary_.srv.port) + ", MASTER_USER = '" + primary_.srv.user +
                                      "', MASTER_PASSWORD = '" + primary_.srv.password +
                                      "', MASTER_USE_GTID = slave_pos, MASTER_CONNECT_RETRY = 1; START SLAVE");
  }

  static std::optional<SandboxServer> StartServer(const std::string& dir, const std::string& extra,
                                                  const std::string& password) {
    const std::string script = std::string(FORUMSYNC_SOURCE_DIR) + "/scripts/sandbox-mariadb.sh";
    testenv::CommandResult r = testenv::RunCommand(
        {"/bin/bash", "-c", ". \"$0\" && sandbox_mariadb_start \"$1\" && echo \"$SANDBOX_PORT\"", script, dir},
        {"SANDBOX_EXTRA_ARGS=" + extra, "SANDBOX_PASSWORD=" + password});
    if (r.exit_status != 0) {
      ADD_FAILURE() << "sandbox server in " << dir << " did not start: " << r.err << r.out;
      return std::nullopt;
    }
    SandboxServer s;
    s.dir = dir;
    s.srv = {"127.0.0.1", static_cast<uint16_t>(std::stoi(r.out)), "forumsync", password};
    std::ifstream(dir + "/mysqld.pid") >> s.pid;
    if (s.pid <= 0) {
      ADD_FAILURE() << "no process id in " << dir << "/mysqld.pid";
      return std::nullopt;
    }
    return s;
  }

  // SIGKILL by process id; waits until it is gone (a zombie until reaped by
  // whoever adopted it).
  static void Kill(SandboxServer& s) {
    if (s.pid <= 0) return;
    testenv::KillAndWaitGone(s.pid, std::chrono::seconds(10));
    s.pid = 0;
  }

  SandboxServer primary_;
  SandboxServer replica_;
  std::unique_ptr<MYSQL, scratch::MysqlCloser> frozen_;  // holds the old primary's read lock after a switchover
};

}  // namespace faults
