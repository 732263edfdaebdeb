#include "fuse/session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "client/client.h"
#include "common/owners.h"
#include "fuse/ll_ops.h"

namespace zelkfs {

namespace {

// libfuse 2.9's operations table has 41 slots; fuse_lowlevel_new is told its
// size so that it knows which slots this build fills.
static_assert(sizeof(struct fuse_lowlevel_ops) == 41 * sizeof(void (*)()),
              "libfuse 2.9 low-level operations table expected");

// Owners of libfuse's allocations, each freed with its own call.
struct ArgsFree {
  void operator()(fuse_args* args) const { fuse_opt_free_args(args); }
};
struct MallocFree {
  void operator()(char* text) const { free(text); }
};
struct SessionDestroy {
  void operator()(fuse_session* se) const { fuse_session_destroy(se); }
};

// The kernel mount of `mountpoint` through channel `ch`: unmounted, and the
// channel destroyed (which takes it out of a session that holds it), when
// the owner goes.
class KernelMount {
 public:
  KernelMount(const char* mountpoint, fuse_chan* ch) : mountpoint(mountpoint), channel(ch) {}
  ~KernelMount() { fuse_unmount(mountpoint, channel); }
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;

 private:
  const char* const mountpoint;
  fuse_chan* const channel;
};

// Once the loop has ended the daemon is on its way out, but it still has to
// write back what is cached. A termination signal then (a stop that sends
// SIGTERM right after the unmount, a second Ctrl-C) would kill it half way
// and lose those changes; it is ignored instead. SIGKILL still ends it.
void ignore_termination_signals() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_IGN);
}

// What fuse_daemonize does to a detached daemon's standard streams.
void release_terminal() {
  fflush(stdout);
  fflush(stderr);
  UniqueFd null_fd(open("/dev/null", O_RDWR));
  if (!null_fd.valid()) return;  // the streams then stay where they are
  for (int stream = 0; stream <= 2; stream++) dup2(null_fd.get(), stream);
  // One of the three streams now, when they were all closed before.
  if (null_fd.get() <= 2) null_fd.Release();
}

// The session's steps; `started_fd` >= 0 marks a process that detached
// itself already (see detach_daemon).
int serve(int argc, char** argv, mount_options* opts, int started_fd) {
  UniqueFd started(started_fd);
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  // Only an allocated copy is freed; the caller's vector stays.
  std::unique_ptr<fuse_args, ArgsFree> args_owner(&args);
  char* mountpoint_text = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  const int parsed = fuse_parse_cmdline(&args, &mountpoint_text, &multithreaded, &foreground);
  std::unique_ptr<char, MallocFree> mountpoint(mountpoint_text);
  if (parsed == -1) return 1;
  if (started.valid()) foreground = 1;

  // Declared before the mount, so that the mount (and with it the channel)
  // goes first.
  std::unique_ptr<fuse_session, SessionDestroy> se;
  struct fuse_chan* ch = fuse_mount(mountpoint.get(), &args);
  if (ch == nullptr) return 1;
  KernelMount mount(mountpoint.get(), ch);

  // Locks that the server does not share stay with the kernel, which then
  // keeps them for this mount alone.
  struct fuse_lowlevel_ops ops = ll_ops;
  if (opts->client == nullptr || !opts->client->SharesLocks()) {
    ops.getlk = nullptr;
    ops.setlk = nullptr;
    ops.flock = nullptr;
  }
  se.reset(fuse_lowlevel_new(&args, &ops, sizeof(ops), opts));
  args_owner.reset();
  if (!se) return 1;

  if (fuse_daemonize(foreground) == -1 || fuse_set_signal_handlers(se.get()) == -1) return 1;

  if (started.valid()) {
    release_terminal();
    char news = 0;
    // A parent that is gone no longer needs the news.
    ssize_t n = write(started.get(), &news, 1);
    (void)n;
    started.Reset();
  }

  fuse_session_add_chan(se.get(), ch);
  opts->chan = ch;
  int err = multithreaded ? fuse_session_loop_mt(se.get()) : fuse_session_loop(se.get());
  StopLockWaits();
  fuse_remove_signal_handlers(se.get());
  ignore_termination_signals();
  return err != 0 ? 1 : 0;
}

}  // namespace

int run_session(int argc, char** argv, mount_options* opts) { return serve(argc, argv, opts, -1); }

int run_detached_session(int argc, char** argv, mount_options* opts, int started_fd) {
  return serve(argc, argv, opts, started_fd);
}

int detach_daemon() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    perror("zelkfs-fuse: pipe");
    exit(1);
  }
  pid_t child = fork();
  if (child < 0) {
    perror("zelkfs-fuse: fork");
    exit(1);
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (child > 0) {
    write_end.Reset();
    char started;
    ssize_t n;
    do {
      n = read(read_end.get(), &started, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);
    // The child ended without a start: pass its status on.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  read_end.Reset();
  if (setsid() == -1) perror("zelkfs-fuse: setsid");
  return write_end.Release();
}

}  // namespace zelkfs
