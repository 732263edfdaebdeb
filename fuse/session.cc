#include "fuse/session.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuse/ll_ops.h"

namespace zelkfs {

namespace {

// libfuse 2.9's operations table has 41 slots; fuse_lowlevel_new is told its
// size so that it knows which slots this build fills.
static_assert(sizeof(struct fuse_lowlevel_ops) == 41 * sizeof(void (*)()),
              "libfuse 2.9 low-level operations table expected");

// What fuse_daemonize does to a detached daemon's standard streams.
void release_terminal() {
  fflush(stdout);
  fflush(stderr);
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;  // the streams then stay where they are
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
}

// The session's steps; `started_fd` >= 0 marks a process that detached
// itself already (see detach_daemon).
int serve(int argc, char** argv, mount_options* opts, int started_fd) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  char* mountpoint = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  if (fuse_parse_cmdline(&args, &mountpoint, &multithreaded, &foreground) == -1) {
    // Only an allocated copy is freed; the caller's vector stays.
    fuse_opt_free_args(&args);
    return 1;
  }
  if (started_fd >= 0) foreground = 1;

  struct fuse_chan* ch = fuse_mount(mountpoint, &args);
  if (ch == nullptr) {
    fuse_opt_free_args(&args);
    free(mountpoint);
    return 1;
  }

  struct fuse_session* se = fuse_lowlevel_new(&args, &ll_ops, sizeof(ll_ops), opts);
  fuse_opt_free_args(&args);
  if (se == nullptr) {
    fuse_unmount(mountpoint, ch);
    free(mountpoint);
    return 1;
  }

  if (fuse_daemonize(foreground) == -1 || fuse_set_signal_handlers(se) == -1) {
    fuse_unmount(mountpoint, ch);
    fuse_session_destroy(se);
    free(mountpoint);
    return 1;
  }

  if (started_fd >= 0) {
    release_terminal();
    char started = 0;
    // A parent that is gone no longer needs the news.
    ssize_t n = write(started_fd, &started, 1);
    (void)n;
    close(started_fd);
  }

  fuse_session_add_chan(se, ch);
  opts->chan = ch;
  int err = multithreaded ? fuse_session_loop_mt(se) : fuse_session_loop(se);

  // The session owns the channel now: unmount through the one it holds.
  ch = fuse_session_next_chan(se, nullptr);
  fuse_remove_signal_handlers(se);
  fuse_unmount(mountpoint, ch);
  fuse_session_destroy(se);
  free(mountpoint);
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
  if (child > 0) {
    close(fds[1]);
    char started;
    ssize_t n;
    do {
      n = read(fds[0], &started, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);
    // The child ended without a start: pass its status on.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(fds[0]);
  if (setsid() == -1) perror("zelkfs-fuse: setsid");
  return fds[1];
}

}  // namespace zelkfs
