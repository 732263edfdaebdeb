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
  // Starts at once on a free port (or on `port` when not 0).
  explicit RedisServer(int port = 0);
  ~RedisServer();

  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  bool running() const { return proc_ != nullptr; }

  // Stops the server (SIGTERM, by pid) and waits for it to exit.
  void Stop();
  // Starts it again on the same port.
  void Start();

  // Runs one command (arguments as given, each one argument) and returns the
  // reply as text: strings and status as is, integers in decimal, nil as
  // "(nil)", errors as "ERR: ...", arrays as their elements joined by '\n'.
  std::string Command(const std::vector<std::string>& args) const;
  // Keys matching a pattern, sorted.
  std::vector<std::string> Keys(const std::string& pattern) const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

// A Sentinel monitoring one master under a master name.
class RedisSentinel {
 public:
  RedisSentinel(const std::string& master_name, int master_port);
  ~RedisSentinel();

  int port() const { return port_; }
  void Stop();

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_REDIS_FIXTURE_H_
