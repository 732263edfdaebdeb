// Test support: temporary directories, free loopback ports and child
// processes that the test starts and stops by their own pid.
#ifndef ZELKFS_TESTS_UTIL_TEST_UTIL_H_
#define ZELKFS_TESTS_UTIL_TEST_UTIL_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelkfs {
namespace testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zelkfs-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const;

 private:
  std::string path_;
};

// Removes a file tree; errors are ignored.
void RemoveTree(const std::string& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// True once something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// The metrics page of a program started with its metrics option on
// 127.0.0.1:port (GET /metrics), parsed: each sample line's series
// ("name{labels}" as written) to its value. A line that is not a comment, a
// sample in the text format or empty, or an answer that is not 200 with the
// format's Content-Type, puts why into *error (and the page is not parsed
// further). A program that does not answer within 10 s gives an error too.
std::map<std::string, double> ScrapeMetrics(int port, std::string* error);

// Polls `cond` every 20 ms until it is true or `timeout` passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Path of a program built by this project, e.g. BuiltBinary("server/zelkfs-server").
// Uses $ZELKFS_BUILD_DIR, which CTest sets for every test.
std::string BuiltBinary(const std::string& relative);

// A child process. Its standard output and error go to files that the test
// can read at any time. The destructor stops it (SIGTERM, then SIGKILL after
// a grace period) if it still runs.
class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string stdin_data;                  // written to the child's stdin, then closed
    std::string workdir;                     // directory for the output files (a TempDir if empty)
  };

  Process(const std::vector<std::string>& argv, const Options& options);
  explicit Process(const std::vector<std::string>& argv) : Process(argv, Options()) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal to the child.
  void Signal(int sig);
  // Waits for the child to exit; returns false on timeout. The wait status is
  // then available through exited()/exit_code()/term_signal().
  bool Wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to `grace`, then SIGKILL. Returns the exit code (or
  // 128 + signal).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  bool exited() const { return exited_; }
  int exit_code() const;  // -1 if killed by a signal
  int term_signal() const;

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a program to completion and returns its exit code (or 128 + signal),
// with its output.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};
RunResult Run(const std::vector<std::string>& argv, const Process::Options& options = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(120));
// Run with the default options, under a name that gtest's own Test::Run does
// not hide inside test bodies.
inline RunResult RunTool(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  return Run(argv, {}, timeout);
}

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_TEST_UTIL_H_
