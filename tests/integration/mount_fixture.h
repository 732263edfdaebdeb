// Process-level test support for zelkfs on a real kernel mount: a zelkfs-fuse
// daemon in the foreground on a fresh mount point, and a view of the object
// store that the tests check the mount against.
//
// A mount never outlives its test: a MountGuard unmounts it (fusermount -u,
// else aborting the FUSE connection and a lazy umount), and a detached
// watchdog process does the same if the test process dies first (killed by a
// CTest timeout while a request hangs, for instance).
#ifndef ZELKFS_TESTS_INTEGRATION_MOUNT_FIXTURE_H_
#define ZELKFS_TESTS_INTEGRATION_MOUNT_FIXTURE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/util/cluster_fixture.h"
#include "tests/util/test_util.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace testing {

// Whether this process may make FUSE mounts: root, with /dev/fuse usable.
// Tests that mount skip themselves otherwise.
bool CanMount();

// Whether `path` (an absolute, canonical path) is a mount point listed in
// /proc/mounts.
bool IsMounted(const std::string& path);

// The argument vector that mounts `url` of `cluster` on `mountpoint` in the
// foreground with `cache_dir` as its cache.
std::vector<std::string> FuseArgs(const Cluster& cluster, const std::string& url,
                                  const std::string& mountpoint, const std::string& cache_dir);

// Keeps a FUSE mount from outliving the test. Made once the mount exists: it
// records the mount's FUSE connection and starts the watchdog; its destructor
// unmounts what is still mounted and stops the watchdog.
class MountGuard {
 public:
  explicit MountGuard(const std::string& mountpoint);
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

  // For a hung daemon: fails every pending request of the connection (so the
  // daemon's loop ends) and detaches the mount.
  void Abort();

 private:
  std::string mountpoint_;
  unsigned connection_ = 0;  // the FUSE connection number (0: unknown)
  pid_t watchdog_ = -1;
};

// One zelkfs-fuse daemon, started in the foreground on a fresh mount point.
//
// Not thread-safe. The constructor waits until the filesystem shows in
// /proc/mounts (or the daemon exits); mounted() says which.
class FuseMount {
 public:
  struct Options {
    std::string url;                         // the container URL
    std::string cache_dir;                   // its own when empty
    std::vector<std::string> extra_args;     // more daemon arguments
    std::map<std::string, std::string> env;  // more environment for the daemon
    bool find_server = false;                // no --zelkfs-server: the directory names it
  };

  FuseMount(const Cluster& cluster, const Options& options);
  // Leaves no mount and no daemon behind, whatever state they are in.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  bool mounted() const { return IsMounted(mountpoint_); }
  // The mount point, and paths below it.
  const std::string& path() const { return mountpoint_; }
  std::string Path(const std::string& relative) const { return mountpoint_ + "/" + relative; }
  const std::string& cache_dir() const { return cache_dir_; }
  Process& daemon() { return *daemon_; }

  // Unmounts with `fusermount -u` and waits for the daemon. Returns its exit
  // code, or -1 (and leaves things to the destructor) when fusermount fails
  // or the daemon does not end.
  int UnmountWithFusermount();
  // Sends SIGTERM and waits for the daemon; its exit code or -1.
  int Terminate();

 private:
  void Cleanup();

  TempDir dir_;  // mount point, cache directory, daemon output and logs
  std::string mountpoint_;
  std::string cache_dir_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<MountGuard> guard_;  // once mounted
};

// The cluster's object store as the tests see it, through the storage layer
// and, for contents, its on-disk layout (local store) or S3 requests of
// their own (an S3 cluster). Sets ZELK_CONF_DIR for this process.
class StoreView {
 public:
  StoreView(const Cluster& cluster, const std::string& url);
  ~StoreView();
  StoreView(const StoreView&) = delete;
  StoreView& operator=(const StoreView&) = delete;

  // The name of inode `ino`'s object in the container: "INO.GENERATION" as
  // the inode's record says (remembered once seen, so that it is known after
  // the inode is gone), or "INO" for an inode made before.
  std::string ObjectName(uint64_t ino) const;
  // Where the local store keeps the object of inode `ino`.
  std::string ObjectPath(uint64_t ino) const;
  // Whether the object of inode `ino` exists (the storage layer's answer).
  bool Exists(uint64_t ino);
  // The object's whole content downloaded through the storage layer, or
  // "(missing)".
  std::string Content(uint64_t ino);

 private:
  std::string store_root_;
  const RedisServer* redis_;                       // the cluster's, for object names
  mutable std::map<uint64_t, std::string> names_;  // object names seen, by inode
  std::string bucket_;                             // an S3 cluster's bucket
  std::string url_;
  std::string account_;
  std::string container_;
  zelk::sds::Store sds_;
};

// Results as values, for one-line checks.

// The file's content, or "ERR:" and the errno's text.
std::string ReadPath(const std::string& path);
// Writes `data` at `offset` (flags for open, e.g. O_WRONLY | O_CREAT); 0 or
// the errno of the failing call.
int WritePath(const std::string& path, const std::string& data, int flags, off_t offset = 0);
// stat of the path; st_ino 0 and *err (if given) the errno on failure.
struct stat StatPath(const std::string& path, int* err = nullptr);
// Names in a directory through opendir/readdir, without "." and "..", in
// listing order; "ERR:..." as only element on failure.
std::vector<std::string> ListDir(const std::string& path);
// The errno text of a result: "OK" for 0.
std::string ErrnoName(int err);

// A deterministic byte pattern: byte i of stream `seed`.
std::string Pattern(uint64_t seed, uint64_t offset, size_t size);

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_INTEGRATION_MOUNT_FIXTURE_H_
