// Real Redis servers for tests: a redis-server (and redis-sentinel) on a free
// loopback port, in its own temporary directory, without persistence,
// stopped by its pid.
#ifndef ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/util/test_util.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace testing {

// How the fixture reaches a server for its own commands, and logs in.
struct RedisAccess {
  int port = 0;
  std::string unix_socket;  // used instead of the port when set
  std::string user;         // AUTH user password; empty: AUTH password
  std::string password;     // empty: no AUTH
};

class RedisServer {
 public:
  struct Options {
    int port = 0;                   // 0: a free one
    std::vector<std::string> args;  // added to the command line
    // What the fixture's own commands log in with, as any client must.
    std::string user;
    std::string password;
    // With certificates, the server speaks TLS only: port() is its TLS
    // port (no plain TCP port), it shows tls->server_cert() and trusts
    // tls->ca(); the fixture reaches it through a Unix socket in its
    // directory. "yes" in tls_auth_clients makes clients show a
    // certificate.
    const TestCertificates* tls = nullptr;
    std::string tls_auth_clients = "optional";
  };

  // Starts at once on a free port (or on `port` when not 0), with `args`
  // added to the command line (for example {"--replicaof", "127.0.0.1",
  // "6379"}).
  explicit RedisServer(int port = 0, const std::vector<std::string>& args = {});
  explicit RedisServer(const Options& options);
  ~RedisServer();

  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  bool running() const { return proc_ != nullptr; }

  // Stops the server (SIGTERM, by pid) and waits for it to exit.
  void Stop();
  // Kills it with SIGKILL (no shutdown of any kind) and waits for it.
  void Kill();
  // Starts it again on the same port, with the same arguments.
  void Start();
  // Starts it again as a replica of 127.0.0.1:master_port.
  void StartAsReplicaOf(int master_port);

  // Runs one command (arguments as given, each one argument) and returns the
  // reply as text: strings and status as is, integers in decimal, nil as
  // "(nil)", errors as "ERR: ...", arrays as their elements joined by '\n'.
  std::string Command(const std::vector<std::string>& args) const;
  // Keys matching a pattern, sorted.
  std::vector<std::string> Keys(const std::string& pattern) const;

 private:
  RedisAccess access() const;

  TempDir dir_;
  int port_;
  Options options_;
  std::unique_ptr<Process> proc_;
};

// A Sentinel monitoring one master under a master name.
class RedisSentinel {
 public:
  struct Options {
    int quorum = 1;
    // Quick enough for tests: a master silent for a second is down, and a
    // failover that stalls is tried again after 10 seconds.
    int down_after_ms = 1000;
    int failover_timeout_ms = 10000;
    // The master's password (sentinel auth-pass), and the Sentinel's own
    // (requirepass), which the fixture's commands log in with.
    std::string master_password;
    std::string password;
    // With certificates, TLS only as RedisServer::Options::tls, and to the
    // master too (tls-replication).
    const TestCertificates* tls = nullptr;
  };

  // Starts and waits until the Sentinel knows the master.
  RedisSentinel(const std::string& master_name, int master_port)
      : RedisSentinel(master_name, master_port, Options()) {}
  RedisSentinel(const std::string& master_name, int master_port, const Options& options);
  ~RedisSentinel();

  int port() const { return port_; }
  void Stop();
  // Runs one command on the Sentinel; the reply as RedisServer::Command.
  std::string Command(const std::vector<std::string>& args) const;
  // The port of the master the Sentinel names for `master_name`; 0 if none.
  int MasterPort(const std::string& master_name) const;
  // What the Sentinel has logged so far.
  std::string Log() const;

 private:
  TempDir dir_;
  int port_;
  RedisAccess access_;
  std::unique_ptr<Process> proc_;
};

// One master with one replica in step with it, watched by three Sentinels
// with quorum 2: what a Sentinel failover needs. The constructor waits until
// the replica has its first full copy and every Sentinel knows the replica
// and the two other Sentinels.
class SentinelGroup {
 public:
  explicit SentinelGroup(const std::string& name = "zelk");

  const std::string& name() const { return name_; }
  // The Sentinels' addresses as (host, port).
  std::vector<std::pair<std::string, int>> Sentinels() const;
  // The same as "127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3".
  std::string SentinelList() const;
  // True once every Sentinel names `port` as the master.
  bool AllName(int port) const;
  // Asks the first Sentinel to fail over; its answer ("OK").
  std::string Failover();
  // kill -9 of the master while its replica is cut off (stopped, its link
  // closed by the master), so that the replica misses the master's last
  // writes; then the replica runs again. "" or the step that failed.
  std::string KillMasterWhileReplicaIsCutOff();

  // The failover steps every Sentinel logged (elections, promotions, master
  // switches), for the message of a test that fails after a failover.
  std::string FailoverLog() const;

  // Before a failover, master() is the master and replica() its replica.
  RedisServer& master() { return master_; }
  RedisServer& replica() { return replica_; }
  const RedisServer& master() const { return master_; }

 private:
  const std::string name_;
  RedisServer master_;
  RedisServer replica_;
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_
