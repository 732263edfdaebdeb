// Real Redis servers for tests: a redis-server (and redis-sentinel) on a free
// loopback port, in its own temporary directory, without persistence,
// stopped by its pid.
#ifndef ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace zelkfs {
namespace testing {

class RedisServer {
 public:
  // Starts at once on a free port (or on `port` when not 0), with `args`
  // added to the command line (for example {"--replicaof", "127.0.0.1",
  // "6379"}).
  explicit RedisServer(int port = 0, const std::vector<std::string>& args = {});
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
  TempDir dir_;
  int port_;
  std::vector<std::string> args_;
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

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_
