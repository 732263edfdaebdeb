/*
 * Runs a real zelkfs-fuse daemon for a test and lets the test compare what the mount shows with
 * what the object store holds. FuseMount builds the command line, starts the daemon and polls
 * /proc/mounts; once the mount is there, a MountGuard takes it over, so teardown can escalate from
 * a plain unmount to aborting the connection. StoreView goes around the mount: it turns an inode
 * number into an object name through Redis, then fetches that object. The path helpers at the end
 * return errors as values.
 */
#include "tests/integration/mount_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/util/s3_fixture.h"

namespace zelkfs {
namespace testing {

namespace {

constexpr std::chrono::seconds kMountWait(30);
constexpr std::chrono::seconds kExitWait(60);

// IsMounted compares text and the kernel lists resolved paths, so symlinks must be gone before a
// path is compared. realpath needs an existing path; otherwise the input comes back unchanged.
std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Cuts a URL text "NS/ACCOUNT/CONTAINER" into its parts.
std::vector<std::string> UrlParts(const std::string& url) {
  // "NS/acct/shared" gives {"NS", "acct", "shared"}. An empty part in the middle is kept, while a
  // trailing slash adds none.
  std::vector<std::string> parts;
  std::stringstream in(url);
  std::string part;
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

// A download sink that appends to *out.
zelk::sds::Sink CollectDownload(std::string* out) {
  // The lambda holds only the pointer, so the string must outlive the download.
  return [out](const unsigned char* data, size_t size) {
    out->append(reinterpret_cast<const char*>(data), size);
    return true;
  };
}

}  // namespace

bool CanMount() { return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0; }

bool IsMounted(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, where;
    fields >> device >> where;
    if (where == path) return true;
  }
  return false;
}

std::vector<std::string> FuseArgs(const Cluster& cluster, const std::string& url,
                                  const std::string& mountpoint, const std::string& cache_dir) {
  return {BuiltBinary("fuse/zelkfs-fuse"),
          mountpoint,
          "-f",
          "--zelkfs-server",
          cluster.server_address(),
          "--zelkfs-user-url",
          url,
          "--zelkfs-cache-dir",
          cache_dir};
}

namespace {

// The control files of FUSE connections, mounted on demand (systemd usually
// does it; a bare container may not have).
void EnsureFusectl() {
  const std::string dir = "/sys/fs/fuse/connections";
  // The result is ignored: without the control files Abort cannot fail the requests, but it still
  // detaches the mount.
  if (!IsMounted(dir)) Run({"mount", "-t", "fusectl", "none", dir}, {}, std::chrono::seconds(10));
}

}  // namespace

MountGuard::MountGuard(const std::string& mountpoint) : mountpoint_(mountpoint) {
  // The connection number is the minor of the mount's device; read from
  // /proc/self/mountinfo, as a stat could hang on a broken mount.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, where;
    fields >> id >> parent >> device >> root >> where;
    // A device of "0:57" gives connection 57. The loop does not stop at a match, so with several
    // mounts on one path the last one listed counts.
    if (where == mountpoint_) connection_ = std::stoul(device.substr(device.find(':') + 1));
  }
  EnsureFusectl();

  // A detached process that outlives a test killed mid-request: once the
  // test process is gone, it aborts the connection (so the daemon ends) and
  // detaches the mount. It watches the test by pid; the test stops it by pid.
  const std::string script =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; "
      "[ \"$3\" != 0 ] && echo 1 > /sys/fs/fuse/connections/$3/abort; "
      "umount -l \"$2\"";
  // Taken before the forks, since getpid in a child would name the child and the watchdog would
  // wait for the wrong process.
  const std::string test_pid = std::to_string(getpid());
  const std::string connection = std::to_string(connection_);
  int fds[2];
  // The pipe brings back the watchdog's pid, which only the intermediate child learns from its
  // fork. Without a pipe there is no watchdog, and the destructor still unmounts.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t child = fork();
  if (child == 0) {
    // Leave the test's process group and parent, so that killing the test
    // and its children does not reach the watchdog.
    setsid();
    pid_t watchdog = fork();
    // A failed fork comes here too and sends -1, which the destructor's test for a positive pid
    // skips.
    if (watchdog != 0) {
      ssize_t n = write(fds[1], &watchdog, sizeof(watchdog));
      (void)n;
      // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
      // would run and flush a second time.
      _exit(0);
    }
    // Holding on to the test's output pipes would keep a runner that reads them to the end waiting
    // for the watchdog.
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Descriptors the test holds (files on a mount among them) stay behind.
    close_range(3, ~0U, 0);
    // The name after the script becomes $0, so the pid is $1, the mount point $2 and the
    // connection $3. Passed this way, the path needs no quoting inside the script.
    execl("/bin/sh", "sh", "-c", script.c_str(), "zelkfs-mount-watchdog", test_pid.c_str(),
          mountpoint_.c_str(), connection.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this write end still open, the read below would never see end of file if the child died
  // before writing.
  close(fds[1]);
  if (child > 0) {
    pid_t watchdog = -1;
    if (read(fds[0], &watchdog, sizeof(watchdog)) == sizeof(watchdog)) watchdog_ = watchdog;
    int status;
    // Only the intermediate child is reaped here; it exits right after its write, so this does not
    // wait for the watchdog.
    waitpid(child, &status, 0);
  }
  close(fds[0]);
}

MountGuard::~MountGuard() {
  if (IsMounted(mountpoint_)) {
    RunResult r = Run({"fusermount", "-u", mountpoint_}, {}, std::chrono::seconds(30));
    if (r.code != 0 || IsMounted(mountpoint_)) Abort();
  }
  if (IsMounted(mountpoint_)) ADD_FAILURE() << mountpoint_ << " is still mounted";
  // The watchdog runs while this process lives, so its pid is still its own.
  if (watchdog_ > 0) kill(watchdog_, SIGKILL);
}

void MountGuard::Abort() {
  if (connection_ != 0) {
    // The temporary stream is flushed and closed at the end of this statement, so the abort
    // reaches the kernel before umount runs.
    std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort") << "1";
  }
  Run({"umount", "-l", mountpoint_}, {}, std::chrono::seconds(30));
}

FuseMount::FuseMount(const Cluster& cluster, const Options& options) : dir_("zelkfs-mount") {
  // The directory is resolved before "/mnt" is added, because the mount point itself does not
  // exist yet.
  mountpoint_ = Canonical(dir_.path()) + "/mnt";
  mkdir(mountpoint_.c_str(), 0755);
  cache_dir_ = options.cache_dir.empty() ? dir_.Sub("cache") : options.cache_dir;

  std::vector<std::string> argv = FuseArgs(cluster, options.url, mountpoint_, cache_dir_);
  if (options.find_server) {
    auto server = std::find(argv.begin(), argv.end(), "--zelkfs-server");
    // Removes the flag together with the address that follows it.
    argv.erase(server, server + 2);
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  Process::Options popts = cluster.process_options();
  popts.workdir = dir_.path();
  // glog writes its log files beside the daemon's output, not in /tmp.
  popts.env["GLOG_log_dir"] = dir_.path();
  // Applied last, so a test's own variables win over the cluster's and over the log directory
  // above.
  for (const auto& kv : options.env) popts.env[kv.first] = kv.second;
  daemon_ = std::make_unique<Process>(argv, popts);

  // Watching the daemon as well ends the wait early when it fails at startup.
  WaitUntil([this] { return IsMounted(mountpoint_) || !daemon_->Running(); }, kMountWait);
  // The guard looks up the connection in its constructor, so it can only be made once the mount is
  // listed. Otherwise guard_ stays null.
  if (IsMounted(mountpoint_)) guard_ = std::make_unique<MountGuard>(mountpoint_);
}

FuseMount::~FuseMount() { Cleanup(); }

int FuseMount::UnmountWithFusermount() {
  RunResult r = Run({"fusermount", "-u", mountpoint_}, {}, std::chrono::seconds(30));
  if (r.code != 0) {
    ADD_FAILURE() << "fusermount -u " << mountpoint_ << " failed:\n" << r.out << r.err;
    return -1;
  }
  if (!daemon_->Wait(kExitWait)) {
    ADD_FAILURE() << "zelkfs-fuse did not end after fusermount -u";
    return -1;
  }
  return daemon_->exit_code();
}

int FuseMount::Terminate() {
  daemon_->Signal(SIGTERM);
  if (!daemon_->Wait(kExitWait)) {
    ADD_FAILURE() << "zelkfs-fuse did not end after SIGTERM";
    return -1;
  }
  return daemon_->exit_code();
}

// Each step is stronger than the one before: fusermount, SIGTERM, aborting the connection,
// stopping the process. After a successful UnmountWithFusermount the first two blocks are skipped.
// The guard goes last and detaches whatever is still mounted.
void FuseMount::Cleanup() {
  if (IsMounted(mountpoint_)) {
    RunResult r = Run({"fusermount", "-u", mountpoint_}, {}, std::chrono::seconds(30));
    if (r.code != 0) daemon_->Signal(SIGTERM);
  }
  if (daemon_->Running() && !daemon_->Wait(kExitWait)) {
    ADD_FAILURE() << "zelkfs-fuse hangs: aborting its FUSE connection";
    if (guard_) guard_->Abort();
  }
  daemon_->Stop(std::chrono::seconds(5));
  guard_.reset();
}

// Keeps a pointer to the cluster's Redis server, so the cluster must outlive this view.
StoreView::StoreView(const Cluster& cluster, const std::string& url)
    : store_root_(cluster.store_root()),
      redis_(&cluster.redis()),
      bucket_(cluster.bucket()),
      url_(url) {
  setenv("ZELK_CONF_DIR", cluster.conf_dir().c_str(), 1);
  std::vector<std::string> parts = UrlParts(url);
  if (parts.size() == 3) {
    account_ = parts[1];
    container_ = parts[2];
  }
  const zelk::sds::Error err = zelk::sds::Store::Open(cluster.ns(), &sds_);
  // ASSERT macros cannot be used in a constructor, so a failed open is recorded and the object is
  // still built.
  EXPECT_TRUE(err.ok()) << err.Message();
}

StoreView::~StoreView() = default;

// Asks Redis on each call; for inode 7 of "NS/acct/shared" the key is "NS/acct/shared:inode:7". A
// missing record or an error reply never replaces a remembered name, and with none remembered the
// result is "7".
std::string StoreView::ObjectName(uint64_t ino) const {
  const std::string object =
      redis_->Command({"HGET", url_ + ":inode:" + std::to_string(ino), "object"});
  if (object != "(nil)" && object.compare(0, 4, "ERR:") != 0) names_[ino] = object;
  auto it = names_.find(ino);
  return it != names_.end() ? it->second : std::to_string(ino);
}

std::string StoreView::ObjectPath(uint64_t ino) const {
  return store_root_ + "/containers/" + account_ + "/" + container_ + "/objects/" + ObjectName(ino);
}

bool StoreView::Exists(uint64_t ino) {
  // A download of no range answers whether the object is there.
  std::string object_url = url_ + "/" + ObjectName(ino);
  std::string sink;
  const zelk::sds::Error err = sds_.Download(
      zelk::sds::Url::Parse(object_url), std::vector<zelk::sds::Range>(), CollectDownload(&sink));
  bool exists = err.ok();
  // Not found is a normal answer; another error also returns false but fails the test, so it
  // cannot pass for a missing object.
  if (!err.ok() && err.Code() != ZELK_ERR_NOT_FOUND) {
    ADD_FAILURE() << "download of " << object_url << ": " << err.Message();
  }
  return exists;
}

std::string StoreView::Content(uint64_t ino) {
  if (!bucket_.empty()) {
    // Straight from the bucket, with a request of our own.
    std::string body;
    int status = S3Server::Shared(nullptr)->Curl(
        "GET", "/" + bucket_ + "/" + account_ + "/" + container_ + "/" + ObjectName(ino), &body);
    if (status == 404) return "(missing)";
    return status == 200 ? body : "ERR:HTTP " + std::to_string(status);
  }
  struct stat st;
  // The file's size on disk sets the length of the download below.
  if (stat(ObjectPath(ino).c_str(), &st) != 0) return "(missing)";
  std::string object_url = url_ + "/" + ObjectName(ino);
  std::string content;
  const zelk::sds::Error err =
      sds_.Download(zelk::sds::Url::Parse(object_url), 0, static_cast<uint64_t>(st.st_size),
                    CollectDownload(&content));
  // An object that vanished after the stat is reported as missing too.
  if (!err.ok()) return err.Code() == ZELK_ERR_NOT_FOUND ? "(missing)" : "ERR:" + err.Message();
  return content;
}

std::string ErrnoName(int err) {
  if (err == 0) return "OK";
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : std::to_string(err);
}

std::string ReadPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "ERR:" + ErrnoName(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      close(fd);
      return "ERR:" + ErrnoName(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (close(fd) != 0) return "ERR:" + ErrnoName(errno);
  return out;
}

int WritePath(const std::string& path, const std::string& data, int flags, off_t offset) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  // Empty data skips the loop, but the open and close still create or truncate the file as the
  // flags say.
  while (done < data.size()) {
    // With O_APPEND the offset is ignored. Otherwise a short write continues where it ended: at
    // offset 100 with 40 bytes done, the next goes to 140.
    ssize_t n = (flags & O_APPEND) ? write(fd, data.data() + done, data.size() - done)
                                   : pwrite(fd, data.data() + done, data.size() - done,
                                            offset + static_cast<off_t>(done));
    if (n < 0) {
      int err = errno;
      close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // close reports the upload's outcome (FUSE flush).
  if (close(fd) != 0) return errno;
  return 0;
}

struct stat StatPath(const std::string& path, int* err) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  if (stat(path.c_str(), &st) != 0) {
    if (err != nullptr) *err = errno;
    // Cleared again so that st_ino is 0 whatever the failed call left behind.
    memset(&st, 0, sizeof(st));
  } else if (err != nullptr) {
    *err = 0;
  }
  return st;
}

std::vector<std::string> ListDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return {"ERR:" + ErrnoName(errno)};
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at 0.
  errno = 0;
  while (struct dirent* de = readdir(dir)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int err = errno;
  closedir(dir);
  if (err != 0) return {"ERR:" + ErrnoName(err)};
  return names;
}

// Bytes depend on the absolute position, so Pattern(s, 100, 10) equals bytes 100 to 109 of
// Pattern(s, 0, 200), and a partial read can be checked alone.
std::string Pattern(uint64_t seed, uint64_t offset, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) {
    // A cheap mix of the position and the stream, so that shifted or swapped
    // blocks do not compare equal.
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed * 0xBF58476D1CE4E5B9ull;
    // The low byte of the sum alone repeats every 256 positions; folding in bits 29 to 36 breaks
    // that. Position 1 of stream 0 gives 0x15 ^ 0xCB = 0xDE.
    x ^= x >> 29;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace testing
}  // namespace zelkfs
