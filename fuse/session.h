// The FUSE session of zelkfs-fuse: kernel mount, request loop, teardown; and
// the early detach of a daemon that runs in the background.
#ifndef ZELKFS_FUSE_SESSION_H_
#define ZELKFS_FUSE_SESSION_H_

#include "fuse/mount_options.h"

namespace zelkfs {

// Mounts the filesystem on the mount point named in argv and serves the
// kernel's requests with ll_ops until the kernel unmounts it or a
// termination signal arrives; then removes the kernel mount. Once the loop
// has run, SIGHUP, SIGINT and SIGTERM stay ignored, so that the caller's
// write-back at the end is not cut short. argv is what parse_mount_options
// left for libfuse (program name, mount point, FUSE options); it is not
// modified. `opts` becomes the session's user data and must stay valid and
// unchanged while the loop runs.
//
// Detaches into the background unless told to stay in the foreground ("-f",
// "-d"), and runs the multi-threaded loop unless told "-s". Returns 0, or 1
// when the command line, the kernel mount, the session, detaching or the
// signal handlers fail (whatever was set up is undone) or the loop reports
// an error.
int run_session(int argc, char** argv, mount_options* opts);

// Detaching after the client has connected does not work: the gRPC runtime's
// threads do not survive the fork, so RPC deadlines would never fire and
// tearing the channel down would wait forever. A daemon bound for the
// background therefore forks before it builds its client:
//
// detach_daemon forks. The parent waits for the child's start and exits with
// its outcome: 0 once the child reports a mounted filesystem, otherwise the
// child's exit status (1 when the start failed; the child has written why on
// the terminal, which it keeps until then). In the child, which has left the
// terminal's session, it returns the descriptor on which to report the start.
// A failed fork ends the process with status 1.
int detach_daemon();

// run_session for the child of detach_daemon: it does not fork again, and
// once the kernel mount is made and the signal handlers are set it points
// standard input, output and error at /dev/null and reports the start on
// `started_fd` (then closed). A start that fails reports nothing: the parent
// sees the child exit.
int run_detached_session(int argc, char** argv, mount_options* opts, int started_fd);

}  // namespace zelkfs

#endif  // ZELKFS_FUSE_SESSION_H_
