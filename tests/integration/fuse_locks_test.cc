// Locks and open files shared by every mount of a filesystem, through two
// real kernel mounts of one cluster:
//  - BSD flock and POSIX record locks taken on one mount are seen on the
//    other, with the kernel's rules for ranges, owners and release at close;
//  - a blocked F_SETLKW or flock is woken when the holder lets go, and a
//    signal interrupts it;
//  - the locks of a daemon killed with SIGKILL go when its lease expires;
//  - SQLite, which relies on record locks, keeps one database whole when
//    two processes on two mounts write it at once;
//  - a file unlinked or replaced while open stays readable and writable
//    through its descriptor, and is released after the last close.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const char kUrl[] = "NS/acct/locks";

// Long enough for any lock call that should answer at once, even under the
// sanitizers; a call still unanswered after it is taken as blocked.
constexpr milliseconds kAnswerWait = seconds(10);
// How long a blocked call must stay blocked to count as waiting.
constexpr milliseconds kBlockedWait = seconds(1);

void ignore_signal(int) {}

// Runs `body` in a forked child that dies with the test process, and returns
// the child's pid; the child's exit code is what `body` returns. The child
// must not rely on locks other threads of the test process might have held
// at the fork.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // _exit: the child must not run the test process's exit handlers.
  _exit(body());
}

// Waits up to `wait` for child `pid` and returns its exit code (128 + signal
// when a signal ended it); past the wait, kills it and returns -1.
int reap(pid_t pid, milliseconds wait) {
  const auto deadline = steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL ends even a wait on a FUSE request; the bound is for a
      // process stuck in the kernel anyway.
      for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads or writes all of `size` bytes on a pipe, again after a signal.
bool transfer(int fd, void* buf, size_t size, bool out) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = out ? write(fd, p, size) : read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A child process that opens files and takes locks when the test asks it
// to. Each agent is a lock owner of its own: POSIX record locks belong to a
// process, so two owners need two processes. A call that blocks (F_SETLKW,
// a blocking flock) blocks the agent, not the test, which watches it with a
// bound and can interrupt it with a signal.
//
// The child makes only system calls on fixed-size messages, so it needs no
// lock another thread of the test process could have held at the fork.
// Not thread-safe; one request at a time, answered in order.
class Agent {
 public:
  // What a call returns when no answer came within its wait.
  static constexpr int kBlocked = INT_MIN;

  explicit Agent(const std::string& name) : name(name) {
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid = spawn([&] {
      close(down[1]);
      close(up[0]);
      // No SA_RESTART: the signal ends a blocked lock call with EINTR.
      struct sigaction sa;
      memset(&sa, 0, sizeof(sa));
      sa.sa_handler = ignore_signal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGUSR1, &sa, nullptr);
      serve(down[0], up[1]);
      return 0;
    });
    close(down[0]);
    close(up[1]);
    to_child = down[1];
    from_child = up[0];
    if (pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
  }

  ~Agent() {
    Kill();
    if (to_child >= 0) close(to_child);
    if (from_child >= 0) close(from_child);
  }

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Each call sends a request and waits up to `wait` for its answer: 0 (or
  // the descriptor, for Open) or a negative errno; kBlocked when no answer
  // came in time, and the late answer is then what Answer() returns next.
  int Open(const std::string& path, int flags = O_RDWR | O_CREAT) {
    Request request = make(kOpen, -1, flags);
    snprintf(request.path, sizeof(request.path), "%s", path.c_str());
    return call(request, kAnswerWait);
  }
  int Close(int fd) { return call(make(kClose, fd, 0), kAnswerWait); }
  // Opens another descriptor of `path` and closes it: for POSIX locks, any
  // close by the owner ends all its locks on the file.
  int OpenAndClose(const std::string& path) {
    const int fd = Open(path);
    return fd < 0 ? fd : Close(fd);
  }
  int Flock(int fd, int operation, milliseconds wait = kAnswerWait) {
    return call(make(kFlock, fd, operation), wait);
  }
  // fcntl `cmd` (F_SETLK, F_SETLKW, F_GETLK) on the range; *lock (when
  // given) gets what the kernel wrote back.
  int Fcntl(int fd, int cmd, short type, off_t start, off_t len, milliseconds wait = kAnswerWait,
            struct flock* lock = nullptr) {
    Request request = make(kFcntl, fd, cmd);
    request.lock.l_type = type;
    request.lock.l_whence = SEEK_SET;
    request.lock.l_start = start;
    request.lock.l_len = len;
    return call(request, wait, lock);
  }
  // F_GETLK: "unlocked", the first conflicting lock as "R start+len" or
  // "W start+len" (its pid is not compared: across mounts it is not one
  // this machine knows), or the error.
  std::string Holder(int fd, short type, off_t start, off_t len) {
    struct flock lock;
    const int r = Fcntl(fd, F_GETLK, type, start, len, kAnswerWait, &lock);
    if (r != 0) return Result(r);
    if (lock.l_type == F_UNLCK) return "unlocked";
    return std::string(lock.l_type == F_RDLCK ? "R " : "W ") + std::to_string(lock.l_start) + "+" +
           std::to_string(lock.l_len);
  }

  // The answer to the oldest request still unanswered, waiting up to `wait`.
  int Answer(milliseconds wait, struct flock* lock = nullptr) {
    struct pollfd p = {from_child, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(wait.count()));
    if (ready == 0) return kBlocked;
    Reply reply;
    if (ready < 0 || !transfer(from_child, &reply, sizeof(reply), false)) return -EPIPE;
    if (lock != nullptr) *lock = reply.lock;
    return reply.result;
  }

  // Interrupts the call the agent is blocked in.
  void Interrupt() { kill(pid, SIGUSR1); }

  // Ends the agent (SIGKILL); its descriptors close as it exits.
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    if (reap(pid, seconds(10)) < 0) ADD_FAILURE() << "agent " << name << " did not end";
    pid = -1;
  }

  // "OK", "BLOCKED" or the errno's name of a call's result.
  static std::string Result(int r) {
    if (r == kBlocked) return "BLOCKED";
    return r >= 0 ? "OK" : ErrnoName(-r);
  }

  const std::string name;

 private:
  enum Op { kOpen, kClose, kFlock, kFcntl };
  struct Request {
    int op;
    int fd;
    int arg;  // open flags, flock operation, fcntl command
    struct flock lock;
    char path[1024];
  };
  struct Reply {
    int result;
    struct flock lock;
  };

  static Request make(Op op, int fd, int arg) {
    Request request;
    memset(&request, 0, sizeof(request));
    request.op = op;
    request.fd = fd;
    request.arg = arg;
    return request;
  }

  int call(const Request& request, milliseconds wait, struct flock* lock = nullptr) {
    Request copy = request;
    if (!transfer(to_child, &copy, sizeof(copy), true)) return -EPIPE;
    return Answer(wait, lock);
  }

  // The child's loop, until the test closes the pipe.
  static void serve(int in, int out) {
    Request request;
    while (transfer(in, &request, sizeof(request), false)) {
      Reply reply;
      memset(&reply, 0, sizeof(reply));
      int r = -1;
      switch (request.op) {
        case kOpen:
          r = open(request.path, request.arg, 0644);
          break;
        case kClose:
          r = close(request.fd);
          break;
        case kFlock:
          r = flock(request.fd, request.arg);
          break;
        case kFcntl:
          reply.lock = request.lock;
          r = fcntl(request.fd, request.arg, &reply.lock);
          break;
        default:
          errno = EINVAL;
      }
      reply.result = r < 0 ? -errno : r;
      if (!transfer(out, &reply, sizeof(reply), true)) return;
    }
  }

  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

// One step of a lock table: what one agent does on its descriptor of the
// file, and what it must get.
enum class Do {
  kSetLock,  // F_SETLK of `type` on the range
  kGetLock,  // F_GETLK of `type` on the range; `want` as Agent::Holder says
  kFlock,    // flock with operation `type`
  kOpen,     // opens its descriptor again
  kClose,    // closes its descriptor
  kTouch,    // opens and closes another descriptor of the file
};
struct Step {
  size_t agent;
  Do what;
  int type;  // lock type, or flock operation
  off_t start;
  off_t len;
  std::string want;
};

std::string describe(const Step& step, const Agent& agent) {
  auto type = [&] {
    return std::string(step.type == F_RDLCK   ? "R"
                       : step.type == F_WRLCK ? "W"
                                              : "U") +
           " " + std::to_string(step.start) + "+" + std::to_string(step.len);
  };
  auto flock_op = [&] {
    std::string op = (step.type & LOCK_EX)   ? "LOCK_EX"
                     : (step.type & LOCK_SH) ? "LOCK_SH"
                                             : "LOCK_UN";
    return (step.type & LOCK_NB) ? op + "|LOCK_NB" : op;
  };
  switch (step.what) {
    case Do::kSetLock:
      return agent.name + " F_SETLK " + type();
    case Do::kGetLock:
      return agent.name + " F_GETLK " + type();
    case Do::kFlock:
      return agent.name + " flock " + flock_op();
    case Do::kOpen:
      return agent.name + " open";
    case Do::kClose:
      return agent.name + " close";
    case Do::kTouch:
      return agent.name + " opens and closes another descriptor";
  }
  return "?";
}

// Equal, or where two contents part.
std::string compare(const std::string& want, const std::string& got) {
  if (want == got) return "equal";
  if (got.compare(0, 4, "ERR:") == 0 && got.size() < 100) return got;
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
         "), first difference at " + std::to_string(i);
}

// Everything from `offset` to the end through the descriptor, or "ERR:...".
std::string read_from(int fd, off_t offset) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), offset);
    if (n < 0) return "ERR:" + ErrnoName(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// The rows of a query, columns joined by ',' and rows by ';', or "ERR:...".
std::string query(sqlite3* db, const std::string& sql) {
  std::string out;
  char* error = nullptr;
  auto add_row = [](void* arg, int columns, char** values, char**) {
    std::string* rows = static_cast<std::string*>(arg);
    if (!rows->empty()) *rows += ";";
    for (int i = 0; i < columns; ++i)
      *rows += (i ? "," : "") + std::string(values[i] ? values[i] : "NULL");
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), add_row, &out, &error) != SQLITE_OK) {
    out = "ERR:" + std::string(error ? error : "?");
    sqlite3_free(error);
  }
  return out;
}

// A query on the database at `path`, opened read-only for it.
std::string query_file(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string err = "ERR:" + std::string(db ? sqlite3_errmsg(db) : "open");
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, 10000);
  const std::string out = query(db, sql);
  sqlite3_close(db);
  return out;
}

// One writer of the shared database, in a child process of its own: `rows`
// rows, each in a transaction of its own, taken again while the other
// writer holds the database, and after each commit a count of its rows that
// must show every one committed so far. Returns the child's exit code: 0, or
// the step that failed, said on standard error.
int write_rows(const std::string& path, int writer, int rows) {
  const auto deadline = steady_clock::now() + seconds(90);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fprintf(stderr, "writer %d: open %s: %s\n", writer, path.c_str(),
            db ? sqlite3_errmsg(db) : "?");
    return 10;
  }
  sqlite3_busy_timeout(db, 2000);
  // Runs `sql`, again while the other writer holds the database (a COMMIT
  // that finds it busy leaves the transaction open, to be committed again).
  auto run = [&](const std::string& sql) {
    for (;;) {
      const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return true;
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || steady_clock::now() > deadline) {
        fprintf(stderr, "writer %d: %s: %s\n", writer, sql.c_str(), sqlite3_errmsg(db));
        return false;
      }
      usleep(10000);
    }
  };
  int code = 0;
  if (!run("PRAGMA journal_mode=DELETE")) code = 11;
  const std::string me = std::to_string(writer);
  for (int i = 0; i < rows && code == 0; ++i) {
    if (!run("BEGIN IMMEDIATE")) {
      code = 12;
    } else if (!run("INSERT INTO rows(writer, seq, payload) VALUES(" + me + ", " +
                    std::to_string(i) + ", randomblob(300 + " + std::to_string(i) + " % 500))")) {
      code = 13;
    } else if (!run("COMMIT")) {
      code = 14;
    } else {
      const std::string count = query(db, "SELECT count(*) FROM rows WHERE writer = " + me);
      if (count != std::to_string(i + 1)) {
        fprintf(stderr, "writer %d: after row %d, %s of its rows\n", writer, i, count.c_str());
        code = 15;
      }
    }
  }
  sqlite3_close(db);
  return code;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  }

  // A cluster made with `options`, a filesystem, and two mounts of it, each
  // with its own cache. Neither keeps names or attributes, so each sees the
  // other's changes at once.
  void Start(const Cluster::Options& options = Cluster::Options()) {
    try {
      cluster = std::make_unique<Cluster>(options);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    cluster->Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options mount_options;
    mount_options.url = kUrl;
    mount_options.extra_args = {"--zelkfs-attr-cache=0"};
    a = std::make_unique<FuseMount>(*cluster, mount_options);
    ASSERT_TRUE(a->mounted()) << a->daemon().Stderr();
    b = std::make_unique<FuseMount>(*cluster, mount_options);
    ASSERT_TRUE(b->mounted()) << b->daemon().Stderr();
  }

  // Runs the steps of a lock table: agents[i] works on paths[i], a
  // descriptor of its own that it opens first. Every step is checked.
  void RunSteps(const std::vector<Agent*>& agents, const std::vector<std::string>& paths,
                const std::vector<Step>& steps) {
    std::vector<int> fds;
    for (size_t i = 0; i < agents.size(); ++i) {
      fds.push_back(agents[i]->Open(paths[i]));
      ASSERT_LE(0, fds.back()) << agents[i]->name << " open: " << Agent::Result(fds.back());
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      Agent& agent = *agents[step.agent];
      int& fd = fds[step.agent];
      std::string got;
      switch (step.what) {
        case Do::kSetLock:
          got = Agent::Result(
              agent.Fcntl(fd, F_SETLK, static_cast<short>(step.type), step.start, step.len));
          break;
        case Do::kGetLock:
          got = agent.Holder(fd, static_cast<short>(step.type), step.start, step.len);
          break;
        case Do::kFlock:
          got = Agent::Result(agent.Flock(fd, step.type));
          // The kernel sends the release that ends a closed file's flock
          // after close(2) has returned: a lock that the close freed may
          // take a moment to be free on the other mount.
          if (i > 0 && steps[i - 1].what == Do::kClose && step.want == "OK" && got != "OK") {
            WaitUntil(
                [&] {
                  got = Agent::Result(agent.Flock(fd, step.type));
                  return got == "OK";
                },
                std::chrono::seconds(5));
          }
          break;
        case Do::kOpen:
          fd = agent.Open(paths[step.agent]);
          got = Agent::Result(fd);
          break;
        case Do::kClose:
          got = Agent::Result(agent.Close(fd));
          break;
        case Do::kTouch:
          got = Agent::Result(agent.OpenAndClose(paths[step.agent]));
          break;
      }
      EXPECT_EQ(step.want, got) << "step " << i << ": " << describe(step, agent);
    }
  }

  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<FuseMount> a;
  std::unique_ptr<FuseMount> b;
};

const std::string kEagain = ErrnoName(EAGAIN);  // EWOULDBLOCK too

// flock on one mount holds off the other, both ways; shared locks share
// (A on mount A, B and C two processes on mount B);
// flock and record locks do not meet; the last close of the open file ends
// its flock.
TEST_F(LockTest, FlockAcrossMounts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Agent on_a("A");
  Agent on_b("B");
  Agent on_b_too("C");
  enum { kA, kB, kC };
  const int ex = LOCK_EX | LOCK_NB;
  const int sh = LOCK_SH | LOCK_NB;
  const std::vector<Step> steps = {
      {kA, Do::kFlock, ex, 0, 0, "OK"},
      {kB, Do::kFlock, ex, 0, 0, kEagain},
      {kB, Do::kFlock, sh, 0, 0, kEagain},
      // A record lock is another kind of lock: no conflict with the flock.
      {kB, Do::kSetLock, F_WRLCK, 0, 0, "OK"},
      {kB, Do::kSetLock, F_UNLCK, 0, 0, "OK"},
      {kA, Do::kFlock, LOCK_UN, 0, 0, "OK"},
      {kB, Do::kFlock, ex, 0, 0, "OK"},
      {kA, Do::kFlock, ex, 0, 0, kEagain},
      {kA, Do::kFlock, sh, 0, 0, kEagain},
      // B turns its lock into a shared one: A shares it, and so does another
      // open file on B, but none can have it alone while another shares it.
      // (No step tries to turn a shared lock into an exclusive one while the
      // lock is shared: Linux drops the shared lock when that fails.)
      {kB, Do::kFlock, sh, 0, 0, "OK"},
      {kA, Do::kFlock, sh, 0, 0, "OK"},
      {kC, Do::kFlock, ex, 0, 0, kEagain},
      {kC, Do::kFlock, sh, 0, 0, "OK"},
      {kC, Do::kFlock, LOCK_UN, 0, 0, "OK"},
      {kB, Do::kFlock, LOCK_UN, 0, 0, "OK"},
      {kC, Do::kFlock, ex, 0, 0, kEagain},
      {kA, Do::kFlock, LOCK_UN, 0, 0, "OK"},
      {kA, Do::kFlock, ex, 0, 0, "OK"},
      // Closing A's descriptor, the only one of its open file, ends A's lock.
      {kB, Do::kFlock, sh, 0, 0, kEagain},
      {kA, Do::kClose, 0, 0, 0, "OK"},
      {kB, Do::kFlock, ex, 0, 0, "OK"},
      {kA, Do::kOpen, 0, 0, 0, "OK"},
      {kA, Do::kFlock, sh, 0, 0, kEagain},
  };
  ASSERT_EQ(0, WritePath(a->Path("f"), "", O_WRONLY | O_CREAT));
  RunSteps({&on_a, &on_b, &on_b_too}, {a->Path("f"), b->Path("f"), b->Path("f")}, steps);
}

// Record locks on byte ranges, owner by owner: A and C are two processes on
// mount A, B a process on mount B.
TEST_F(LockTest, RecordLocksAcrossMounts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Agent on_a("A");
  Agent on_b("B");
  Agent on_a_too("C");
  enum { kA, kB, kC };
  const off_t far = off_t{1} << 40;
  const std::vector<Step> steps = {
      // Overlapping ranges conflict, adjacent ones do not.
      {kA, Do::kSetLock, F_WRLCK, 0, 100, "OK"},
      {kB, Do::kGetLock, F_WRLCK, 50, 10, "W 0+100"},
      {kB, Do::kGetLock, F_RDLCK, 99, 1, "W 0+100"},
      {kB, Do::kSetLock, F_RDLCK, 50, 10, kEagain},
      {kB, Do::kSetLock, F_WRLCK, 100, 50, "OK"},
      {kA, Do::kGetLock, F_WRLCK, 90, 20, "W 100+50"},
      {kA, Do::kSetLock, F_WRLCK, 99, 2, kEagain},
      {kB, Do::kGetLock, F_WRLCK, 150, 1000, "unlocked"},
      // A read lock turned into a write lock and back.
      {kB, Do::kSetLock, F_RDLCK, 200, 100, "OK"},
      {kB, Do::kSetLock, F_WRLCK, 200, 100, "OK"},
      {kA, Do::kSetLock, F_RDLCK, 250, 10, kEagain},
      {kB, Do::kSetLock, F_RDLCK, 200, 100, "OK"},
      {kA, Do::kSetLock, F_RDLCK, 250, 10, "OK"},
      {kB, Do::kSetLock, F_WRLCK, 200, 100, kEagain},
      {kA, Do::kGetLock, F_WRLCK, 200, 100, "R 200+100"},
      {kB, Do::kGetLock, F_WRLCK, 200, 100, "R 250+10"},
      // Adjacent ranges of one owner and type merge into one lock.
      {kA, Do::kSetLock, F_WRLCK, 300, 100, "OK"},
      {kA, Do::kSetLock, F_WRLCK, 400, 100, "OK"},
      {kB, Do::kGetLock, F_RDLCK, 350, 200, "W 300+200"},
      // Unlocking the middle of a range leaves its two ends.
      {kA, Do::kSetLock, F_WRLCK, 1000, 300, "OK"},
      {kA, Do::kSetLock, F_UNLCK, 1100, 100, "OK"},
      {kB, Do::kGetLock, F_WRLCK, 1050, 100, "W 1000+100"},
      {kB, Do::kGetLock, F_WRLCK, 1100, 100, "unlocked"},
      {kB, Do::kSetLock, F_WRLCK, 1100, 100, "OK"},
      {kB, Do::kGetLock, F_RDLCK, 1199, 10, "W 1200+100"},
      {kB, Do::kSetLock, F_RDLCK, 1099, 2, kEagain},
      {kB, Do::kSetLock, F_RDLCK, 1199, 2, kEagain},
      // A lock to the end of the file, however far it grows.
      {kA, Do::kSetLock, F_WRLCK, 5000, 0, "OK"},
      {kB, Do::kGetLock, F_RDLCK, far, 1, "W 5000+0"},
      {kB, Do::kSetLock, F_RDLCK, far, 10, kEagain},
      {kB, Do::kSetLock, F_WRLCK, 4999, 1, "OK"},
      // Another process on the same mount is another owner.
      {kC, Do::kSetLock, F_WRLCK, 0, 10, kEagain},
      {kC, Do::kGetLock, F_WRLCK, 0, 10, "W 0+100"},
      // A close of any descriptor of the file by its owner ends all the
      // owner's locks on it.
      {kA, Do::kTouch, 0, 0, 0, "OK"},
      {kB, Do::kGetLock, F_WRLCK, 0, 0, "unlocked"},
      {kC, Do::kSetLock, F_WRLCK, 0, 10, "OK"},
      {kB, Do::kSetLock, F_RDLCK, 5, 1, kEagain},
      {kB, Do::kSetLock, F_WRLCK, 5000, 100, "OK"},
  };
  ASSERT_EQ(0, WritePath(a->Path("ranges"), "", O_WRONLY | O_CREAT));
  RunSteps({&on_a, &on_b, &on_a_too}, {a->Path("ranges"), b->Path("ranges"), a->Path("ranges")},
           steps);
}

// A blocked F_SETLKW or flock on B: a signal interrupts it (EINTR); again
// blocked, it gets the lock once the holder on A lets go, whichever way.
TEST_F(LockTest, BlockedLockWokenWhenTheHolderLetsGo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  enum class Release { kUnlock, kClose, kExit };
  int k = 0;
  for (const bool flock : {false, true}) {
    for (const Release release : {Release::kUnlock, Release::kClose, Release::kExit}) {
      const std::string name = "wait" + std::to_string(k++);
      SCOPED_TRACE(std::string(flock ? "flock" : "F_SETLKW") + ", the holder " +
                   (release == Release::kUnlock  ? "unlocks"
                    : release == Release::kClose ? "closes its descriptor"
                                                 : "ends"));
      ASSERT_EQ(0, WritePath(a->Path(name), "", O_WRONLY | O_CREAT));
      Agent holder("holder on A");
      Agent waiter("waiter on B");
      Agent checker("checker on A");
      const int held = holder.Open(a->Path(name));
      const int waiting = waiter.Open(b->Path(name));
      const int checked = checker.Open(a->Path(name));
      ASSERT_LE(0, held);
      ASSERT_LE(0, waiting);
      ASSERT_LE(0, checked);
      auto take = [&](Agent& agent, int fd, bool block, milliseconds wait) {
        return flock ? agent.Flock(fd, block ? LOCK_EX : LOCK_EX | LOCK_NB, wait)
                     : agent.Fcntl(fd, block ? F_SETLKW : F_SETLK, F_WRLCK, 0, 0, wait);
      };
      ASSERT_EQ("OK", Agent::Result(take(holder, held, false, kAnswerWait)));

      ASSERT_EQ("BLOCKED", Agent::Result(take(waiter, waiting, true, kBlockedWait)));
      waiter.Interrupt();
      ASSERT_EQ("EINTR", Agent::Result(waiter.Answer(kAnswerWait)));

      ASSERT_EQ("BLOCKED", Agent::Result(take(waiter, waiting, true, kBlockedWait)));
      const auto let_go = steady_clock::now();
      switch (release) {
        case Release::kUnlock:
          ASSERT_EQ("OK", Agent::Result(flock ? holder.Flock(held, LOCK_UN)
                                              : holder.Fcntl(held, F_SETLK, F_UNLCK, 0, 0)));
          break;
        case Release::kClose:
          ASSERT_EQ("OK", Agent::Result(holder.Close(held)));
          break;
        case Release::kExit:
          holder.Kill();
          break;
      }
      ASSERT_EQ("OK", Agent::Result(waiter.Answer(kAnswerWait)));
      const auto woken = std::chrono::duration_cast<milliseconds>(steady_clock::now() - let_go);
      // Waiters poll with a back-off of at most half a second.
      EXPECT_LT(woken.count(), 5000) << "ms from the release to the waiter's lock";
      // The waiter holds it now.
      EXPECT_EQ(kEagain, Agent::Result(take(checker, checked, false, kAnswerWait)));
    }
  }
}

// A daemon killed with SIGKILL cannot give its locks back: they go when its
// lease with the metadata server runs out, for a process that tries again
// and for one blocked in F_SETLKW alike.
TEST_F(LockTest, LocksOfAKilledDaemonEndWithItsLease) {
  Cluster::Options options;
  options.server_args = {"--lease-seconds", "3"};
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_EQ(0, WritePath(a->Path("f"), "", O_WRONLY | O_CREAT));
  Agent holder("holder on A");
  Agent prober("prober on B");
  Agent waiter("waiter on B");
  const int held = holder.Open(a->Path("f"));
  const int probed = prober.Open(b->Path("f"));
  const int waiting = waiter.Open(b->Path("f"));
  ASSERT_LE(0, held);
  ASSERT_LE(0, probed);
  ASSERT_LE(0, waiting);
  ASSERT_EQ("OK", Agent::Result(holder.Flock(held, LOCK_EX | LOCK_NB)));
  ASSERT_EQ("OK", Agent::Result(holder.Fcntl(held, F_SETLK, F_WRLCK, 10, 10)));
  ASSERT_EQ(kEagain, Agent::Result(prober.Flock(probed, LOCK_EX | LOCK_NB)));
  ASSERT_EQ(kEagain, Agent::Result(prober.Fcntl(probed, F_SETLK, F_RDLCK, 0, 100)));
  ASSERT_EQ("BLOCKED",
            Agent::Result(waiter.Fcntl(waiting, F_SETLKW, F_WRLCK, 0, 100, kBlockedWait)));

  a->daemon().Signal(SIGKILL);
  ASSERT_TRUE(a->daemon().Wait(seconds(30)));
  const auto killed = steady_clock::now();
  // The holder still has its descriptors: nothing on A closes them.
  std::string last;
  EXPECT_TRUE(WaitUntil(
      [&] {
        last = Agent::Result(prober.Flock(probed, LOCK_EX | LOCK_NB));
        return last == "OK";
      },
      seconds(20)))
      << "flock still " << last;
  EXPECT_EQ("OK", Agent::Result(waiter.Answer(seconds(20))));
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - killed);
  EXPECT_LT(took.count(), 15000) << "ms until the locks of the killed daemon went";
  EXPECT_EQ(kEagain, Agent::Result(prober.Fcntl(probed, F_SETLK, F_RDLCK, 0, 100)));
  // Its descriptors would keep the dead mount busy.
  holder.Kill();
}

// Waiters on the holder's own mount, served by one thread (-s): the
// holder's unlock still gets through, and each waiter gets the lock in
// turn when the one before lets go.
TEST_F(LockTest, WaitersDoNotStallTheMount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  FuseMount::Options single_threaded;
  single_threaded.url = kUrl;
  single_threaded.extra_args = {"-s", "--zelkfs-attr-cache=0"};
  FuseMount one(*cluster, single_threaded);
  ASSERT_TRUE(one.mounted()) << one.daemon().Stderr();
  ASSERT_EQ(0, WritePath(one.Path("f"), "", O_WRONLY | O_CREAT));
  Agent holder("holder");
  const int held = holder.Open(one.Path("f"));
  ASSERT_LE(0, held);
  ASSERT_EQ("OK", Agent::Result(holder.Flock(held, LOCK_EX | LOCK_NB)));
  const int kWaiters = 4;
  std::vector<std::unique_ptr<Agent>> waiters;
  std::vector<int> fds;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Agent>("waiter " + std::to_string(i)));
    fds.push_back(waiters.back()->Open(one.Path("f")));
    ASSERT_LE(0, fds.back());
    ASSERT_EQ("BLOCKED",
              Agent::Result(waiters.back()->Flock(fds.back(), LOCK_EX, milliseconds(200))));
  }
  ASSERT_EQ("OK", Agent::Result(holder.Flock(held, LOCK_UN)));
  std::vector<bool> done(kWaiters, false);
  for (int round = 0; round < kWaiters; ++round) {
    int got = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < kWaiters && got < 0; ++i) {
            if (!done[i] && waiters[i]->Answer(milliseconds(0)) == 0) got = i;
          }
          return got >= 0;
        },
        seconds(20)))
        << "round " << round;
    if (got < 0) break;
    done[got] = true;
    ASSERT_EQ("OK", Agent::Result(waiters[got]->Flock(fds[got], LOCK_UN)));
  }
  // The agents' descriptors would keep the mount busy.
  holder.Kill();
  waiters.clear();
}

// A mount cut off for longer than its lease (here: its daemon stopped)
// loses it: its lock and the file that only it held open go, the file's
// object too. Running again, it makes a new lease, and descriptors opened
// under the old one answer ESTALE while new opens work. A clean stop ends
// a lease at once.
TEST_F(LockTest, ALeaseEndsWithItsMount) {
  Cluster::Options options;
  options.server_args = {"--lease-seconds", "3"};
  ASSERT_NO_FATAL_FAILURE(Start(options));
  auto leases = [&] { return cluster->redis().Command({"ZCARD", std::string(kUrl) + ":mounts"}); };
  EXPECT_EQ("2", leases());
  StoreView store(*cluster, kUrl);
  ASSERT_EQ(0, WritePath(a->Path("doomed"), "contents", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, WritePath(a->Path("lockfile"), "kept", O_WRONLY | O_CREAT));
  const uint64_t ino = StatPath(a->Path("doomed")).st_ino;
  ASSERT_TRUE(store.Exists(ino));
  const int held = open(a->Path("doomed").c_str(), O_RDWR);
  const int locked = open(a->Path("lockfile").c_str(), O_RDWR);
  const int probe = open(b->Path("lockfile").c_str(), O_RDWR);
  ASSERT_LE(0, held);
  ASSERT_LE(0, locked);
  ASSERT_LE(0, probe);
  ASSERT_EQ(0, flock(locked, LOCK_EX | LOCK_NB));
  ASSERT_EQ(-1, flock(probe, LOCK_EX | LOCK_NB));
  ASSERT_EQ(0, unlink(b->Path("doomed").c_str()));
  EXPECT_TRUE(store.Exists(ino));

  a->daemon().Signal(SIGSTOP);
  // B's renewals end A's lease.
  EXPECT_TRUE(WaitUntil([&] { return flock(probe, LOCK_EX | LOCK_NB) == 0; }, seconds(20)));
  EXPECT_TRUE(WaitUntil([&] { return !store.Exists(ino); }, seconds(20)));
  a->daemon().Signal(SIGCONT);

  int err = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        err = write(held, "x", 1) < 0 ? errno : 0;
        return err == ESTALE;
      },
      seconds(10)))
      << ErrnoName(err);
  close(held);
  close(locked);
  EXPECT_EQ("kept", ReadPath(a->Path("lockfile")));
  EXPECT_EQ("2", leases());  // A's new one, and B's

  close(probe);
  ASSERT_EQ(0, b->UnmountWithFusermount());
  EXPECT_EQ("1", leases());
}

// Two processes on two mounts write one SQLite database at once (a rollback
// journal; WAL needs memory shared between the writers): every committed row
// is there and the database is whole, seen from both mounts.
TEST_F(LockTest, SqliteWritersOnTwoMounts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int kRows = 150;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(a->Path("shared.db").c_str(), &db));
    const std::string made = query(db,
                                   "PRAGMA journal_mode=DELETE; CREATE TABLE rows(id INTEGER "
                                   "PRIMARY KEY, writer INTEGER NOT NULL, seq INTEGER NOT NULL, "
                                   "payload BLOB, UNIQUE(writer, seq))");
    sqlite3_close(db);
    ASSERT_EQ("delete", made);
  }
  const auto start = steady_clock::now();
  const std::string paths[] = {a->Path("shared.db"), b->Path("shared.db")};
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    const std::string path = paths[w];
    writers[w] = spawn([path, w] { return write_rows(path, w + 1, kRows); });
    ASSERT_LT(0, writers[w]) << strerror(errno);
  }
  for (int w = 0; w < 2; ++w) {
    EXPECT_EQ(0, reap(writers[w], seconds(120))) << "writer " << w + 1 << " on " << paths[w];
  }
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  RecordProperty("sqlite_ms", static_cast<int>(took.count()));
  const std::string want = "1," + std::to_string(kRows) + "," + std::to_string(kRows) + ";2," +
                           std::to_string(kRows) + "," + std::to_string(kRows);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ("ok", query_file(path, "PRAGMA integrity_check"));
    EXPECT_EQ(want, query_file(path,
                               "SELECT writer, count(*), count(DISTINCT seq) FROM rows "
                               "GROUP BY writer ORDER BY writer"));
  }
}

// A file whose name goes while a mount has it open: the descriptor still
// reads every byte and writes; the name shows what the other mount did; after
// the last close the inode's object goes from the store.
TEST_F(LockTest, OpenFilesOutliveTheirNames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  StoreView store(*cluster, kUrl);
  struct Case {
    std::string name;
    bool same_mount;  // open on A, where the name goes; else on B
    bool by_rename;   // another file renamed over it; else unlinked
  };
  const std::vector<Case> cases = {
      {"unlinked on the other mount", false, false},
      {"replaced by rename on the other mount", false, true},
      {"unlinked on the same mount", true, false},
  };
  const size_t kSize = (3 << 20) + 12345;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(i);
    const std::string data = Pattern(i + 1, 0, kSize);
    ASSERT_EQ("OK", ErrnoName(WritePath(a->Path(name), data, O_WRONLY | O_CREAT)));
    FuseMount& holder = c.same_mount ? *a : *b;
    const int fd = open(holder.Path(name).c_str(), O_RDWR);
    ASSERT_LE(0, fd) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    const uint64_t ino = st.st_ino;
    // Also makes the view learn the object's name while the inode has one.
    EXPECT_TRUE(store.Exists(ino));
    char first[4096];
    ASSERT_EQ(static_cast<ssize_t>(sizeof(first)), pread(fd, first, sizeof(first), 0));

    const std::string replacement = Pattern(100 + i, 0, 5000);
    if (c.by_rename) {
      ASSERT_EQ(0, WritePath(a->Path(name + ".new"), replacement, O_WRONLY | O_CREAT));
      ASSERT_EQ(0, rename(a->Path(name + ".new").c_str(), a->Path(name).c_str()))
          << strerror(errno);
    } else {
      ASSERT_EQ(0, unlink(a->Path(name).c_str())) << strerror(errno);
    }

    EXPECT_EQ("equal", compare(data, read_from(fd, 0)));
    const std::string tail = Pattern(200 + i, 0, 8192);
    EXPECT_EQ(static_cast<ssize_t>(tail.size()),
              pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kSize) - 4096))
        << strerror(errno);
    const std::string written = data.substr(0, kSize - 4096) + tail;
    EXPECT_EQ("equal", compare(written, read_from(fd, 0)));
    EXPECT_EQ(0, fsync(fd)) << strerror(errno);
    EXPECT_EQ("equal", compare(written.substr(kSize / 2), read_from(fd, kSize / 2)));
    EXPECT_EQ(0, close(fd)) << strerror(errno);

    // Looking the name up again on both mounts also makes each kernel drop
    // the entry it had for the old inode and forget the inode, which the
    // daemon awaits before it lets the object go.
    const std::string now = c.by_rename ? replacement : "ERR:ENOENT";
    EXPECT_EQ("equal", compare(now, ReadPath(a->Path(name))));
    EXPECT_EQ("equal", compare(now, ReadPath(b->Path(name))));
    EXPECT_TRUE(WaitUntil([&] { return !store.Exists(ino); }, seconds(10)))
        << "the object of inode " << ino << " is still stored";
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
