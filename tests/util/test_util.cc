/*
 * Supplies the helpers that tests use to run programs and look at them from outside. Run builds on
 * Process, which forks a child with its output sent to files; Process waits through WaitUntil, the
 * polling loop that WaitForPort shares. Once a child is reaped, its wait status is kept in the
 * object and its pid is no longer used. TempDir owns the directories and removes them through
 * RemoveTree, so output files must be read while their owner lives. ScrapeMetrics stands apart: it
 * fetches a page over a plain socket and checks it line by line.
 */
#include "tests/util/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zelkfs {
namespace testing {

namespace {

// Returning 0 keeps nftw walking; any other value would end the walk and leave the rest of the
// tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);  // best effort: a leftover file only wastes space
  return 0;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  }
  path_ = buf.data();
}

// ZELKFS_KEEP_TEST_DIRS keeps every test directory, logs included, for a
// look after a failure.
TempDir::~TempDir() {
  if (getenv("ZELKFS_KEEP_TEST_DIRS") == nullptr) RemoveTree(path_);
}

std::string TempDir::Sub(const std::string& name) const { return path_ + "/" + name; }

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a directory after its content, as remove() fails on one that is not empty.
  // FTW_PHYS does not follow symbolic links, so a link is removed but its target stays. At most 16
  // descriptors are held open.
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::map<std::string, double> ScrapeMetrics(int port, std::string* error) {
  std::map<std::string, double> samples;
  // An empty *error is the sign of success, both for the caller and for the check after the socket
  // is closed.
  error->clear();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct timeval limit = {10, 0};
  // Limits each recv to 10 s. The read loop below ends when the server closes the connection, or
  // when recv fails or times out; what came so far is then checked.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string page;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    *error = std::string("cannot reach the metrics port: ") + strerror(errno);
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) page.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!error->empty()) return samples;
  const size_t head_end = page.find("\r\n\r\n");
  // The status line with its line end is 17 characters. A missing Content-Type gives npos, which
  // is greater than head_end, so it is refused just like one found only in the body.
  if (page.compare(0, 17, "HTTP/1.1 200 OK\r\n") != 0 || head_end == std::string::npos ||
      page.find("\r\nContent-Type: text/plain; version=0.0.4") > head_end) {
    *error = "not a metrics page: " + page.substr(0, 300);
    return samples;
  }
  std::istringstream body(page.substr(head_end + 4));
  std::string line;
  while (std::getline(body, line)) {
    if (line.empty() || line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0) {
      continue;
    }
    // name, optional {label="value",...} with escapes, a space, a number.
    size_t i = 0;
    // After the checks below, i is the length of the series. For http_total{code="200"} 5 it stops
    // at 10 on the brace, at 15 after the label name, at 20 on the closing quote and at 22 on the
    // space; the key is the first 22 characters and strtod reads from 23.
    while (i < line.size() &&
           (isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == ':')) {
      i++;
    }
    bool ok = i > 0 && !isdigit(static_cast<unsigned char>(line[0]));
    if (ok && i < line.size() && line[i] == '{') {
      i++;
      while (ok && i < line.size() && line[i] != '}') {
        const size_t name_start = i;
        while (i < line.size() &&
               (isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) {
          i++;
        }
        // The label name must not be empty and must be followed by =". In the value, a backslash
        // skips two characters, so an escaped quote does not end it.
        ok = i > name_start && line.compare(i, 2, "=\"") == 0;
        i += 2;
        while (ok && i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        ok = ok && i < line.size();
        i++;
        if (ok && i < line.size() && line[i] == ',') i++;
      }
      // A label set that is never closed has run i to the end of the line, and fails here.
      ok = ok && i < line.size();
      i++;
    }
    char* end = nullptr;
    const double value =
        ok && i < line.size() && line[i] == ' ' ? strtod(line.c_str() + i + 1, &end) : 0;
    // end stays null if strtod was not called, and equals its start if it found no number. Text
    // after the number, such as a timestamp, also makes the line malformed.
    if (!ok || end == nullptr || end == line.c_str() + i + 1 || *end != '\0') {
      *error = "malformed line: " + line;
      // The samples read before the bad line are still returned, so check *error first.
      return samples;
    }
    // A series that appears twice keeps its last value.
    samples[line.substr(0, i)] = value;
  }
  return samples;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then tells which one.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is not reserved after this, so a caller should be ready to retry with another.
  close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [port] {
        // Each try uses a new socket, as POSIX leaves a socket's state unspecified after a failed
        // connect.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(fd);
        return ok;
      },
      timeout);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so a zero timeout still checks once. With 50 ms, the checks come
    // at about 0, 20, 40 and 60 ms, and the last one decides.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as an empty string, not as an error.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string BuiltBinary(const std::string& relative) {
  const char* dir = getenv("ZELKFS_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("ZELKFS_BUILD_DIR is not set (run the tests through ctest)");
  }
  return std::string(dir) + "/" + relative;
}

Process::Process(const std::vector<std::string>& argv, const Options& options) {
  std::string dir = options.workdir;
  if (dir.empty()) {
    own_dir_ = std::make_unique<TempDir>("zelkfs-proc");
    dir = own_dir_->path();
  }
  // Keeps the output files apart when several children share one workdir: the first two of process
  // 4711 get the stems proc-4711-0 and proc-4711-1.
  static int counter = 0;
  std::string stem = dir + "/proc-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";

  int in_pipe[2];
  // O_CLOEXEC closes the child's copy of the write end at exec. If it stayed open, the child would
  // never see the end of its own stdin.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: only async-signal-safe work is strictly required after fork in a
    // threaded parent; we keep to open/dup2/setenv/exec.
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in_pipe[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const auto& kv : options.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Descriptor 2 is already the error file, so the message shows up in Stderr(). _exit skips the
    // exit handlers and buffered output copied from the parent.
    dprintf(2, "exec %s failed: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(in_pipe[0]);
  if (!options.stdin_data.empty()) {
    // Ignore SIGPIPE on a child that exits before reading everything.
    signal(SIGPIPE, SIG_IGN);
    ssize_t n = write(in_pipe[1], options.stdin_data.data(), options.stdin_data.size());
    (void)n;
  }
  // Gives the child end of file on stdin, also when there was no data to send.
  close(in_pipe[1]);
}

Process::~Process() {
  if (pid_ > 0 && !exited_) Stop();
}

bool Process::Running() {
  if (exited_) return false;
  int status;
  // Returns 0 while the child runs. Once it returns the pid, the child is reaped and the kernel
  // may reuse that number, so exited_ must bar any later waitpid or kill.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

bool Process::Wait(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return !Running(); }, timeout);
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (!exited_) {
    kill(pid_, SIGTERM);
    // Wait reaps the child if it exits in time. Otherwise SIGKILL, which cannot be caught or
    // ignored, lets the blocking waitpid finish.
    if (!Wait(grace)) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = status;
    }
  }
  // A child ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137. For a child that
  // had already exited, this is its earlier status.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

// status_ starts at 0, which reads as a normal exit with code 0, so ask only once exited() is
// true.
int Process::exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

int Process::term_signal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::string Process::Stdout() const { return ReadFile(out_path_); }

std::string Process::Stderr() const { return ReadFile(err_path_); }

RunResult Run(const std::vector<std::string>& argv, const Process::Options& options,
              std::chrono::milliseconds timeout) {
  Process p(argv, options);
  RunResult r;
  if (!p.Wait(timeout)) {
    // Stop may add its 10 s grace to the timeout. The code is then -1 whatever the child returned,
    // but the output written so far is still collected.
    p.Stop();
    r.code = -1;
  } else {
    r.code = p.exit_code() >= 0 ? p.exit_code() : 128 + p.term_signal();
  }
  // Must be read before p goes away, since its own directory is deleted with it.
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace testing
}  // namespace zelkfs
