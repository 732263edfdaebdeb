// zelkfs mounted as any filesystem is: "mount -t zelkfs", an fstab line with
// "mount -a", and "umount", through mount.zelkfs.
//
// mount(8) finds helpers only in /sbin, so the test puts /sbin/mount.zelkfs
// there as a symbolic link to the helper of this build, when nothing else
// has that name, and removes it at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/fs1";
const char kHelperPath[] = "/sbin/mount.zelkfs";

// /sbin/mount.zelkfs as a link to this build's helper, for as long as the
// object lives. It takes the name only when it is free or already such a
// link (left by a test that was killed), and then removes it at the end.
class HelperLink {
 public:
  HelperLink() : target_(BuiltBinary("fuse/mount.zelkfs")) {
    if (IsOurs()) {
      owned_ = true;
      return;
    }
    struct stat st;
    if (lstat(kHelperPath, &st) == 0) {
      why_not_ = std::string(kHelperPath) + " exists and is not a link to " + target_;
      return;
    }
    if (symlink(target_.c_str(), kHelperPath) != 0) {
      why_not_ = std::string("cannot make ") + kHelperPath + ": " + strerror(errno);
      return;
    }
    owned_ = true;
  }
  ~HelperLink() {
    if (owned_ && IsOurs()) unlink(kHelperPath);
  }
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  bool ok() const { return owned_; }
  const std::string& why_not() const { return why_not_; }

 private:
  bool IsOurs() const {
    char buf[PATH_MAX];
    ssize_t n = readlink(kHelperPath, buf, sizeof(buf) - 1);
    return n > 0 && std::string(buf, n) == target_;
  }

  const std::string target_;
  bool owned_ = false;
  std::string why_not_;
};

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// "SOURCE TYPE" of each /proc/mounts line for `path`, joined by "; ".
std::string MountEntries(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string line, entries;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, where, type;
    fields >> source >> where >> type;
    if (where == path) entries += (entries.empty() ? "" : "; ") + source + " " + type;
  }
  return entries;
}

// The mount options that /proc/mounts shows for `path`, each between commas
// (",rw,nosuid,..."), so that ",nosuid," finds one whole.
std::string KernelOptions(const std::string& path) {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, where, type, options;
    fields >> source >> where >> type >> options;
    if (where == path) return "," + options + ",";
  }
  return "";
}

// The zelkfs-fuse processes serving `mountpoint`, by their command line.
std::vector<pid_t> DaemonPids(const std::string& mountpoint) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent* e = readdir(proc)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = ReadFile("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> argv;
    std::istringstream in(cmdline);
    std::string arg;
    while (std::getline(in, arg, '\0')) argv.push_back(arg);
    const std::string daemon = "/zelkfs-fuse";
    if (argv.size() >= 2 && argv[0].size() >= daemon.size() &&
        argv[0].compare(argv[0].size() - daemon.size(), daemon.size(), daemon) == 0 &&
        argv[1] == mountpoint) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// Whether the process is gone (or only a zombie that nobody reaped yet).
bool Gone(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class MountCommandTest : public ::testing::Test {
 protected:
  MountCommandTest() : dir_("zelkfs-mount-cmd") {
    mountpoint_ = Canonical(dir_.path()) + "/mnt";
    mkdir(mountpoint_.c_str(), 0755);
  }

  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    link_ = std::make_unique<HelperLink>();
    if (!link_->ok()) GTEST_SKIP() << "mount cannot find the helper: " << link_->why_not();
    cluster_.Mkfs(kUrl);
  }

  void TearDown() override {
    guard_.reset();  // unmounts what a failed test left mounted
    for (pid_t pid : DaemonPids(mountpoint_)) {
      if (!WaitUntil([pid] { return Gone(pid); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "zelkfs-fuse " << pid << " still runs; killed";
        kill(pid, SIGKILL);
      }
    }
    link_.reset();
  }

  // The options that reach this test's cluster, with a cache of our own.
  std::string Options() const {
    return "server=" + cluster_.server_address() + ",cache_dir=" + dir_.Sub("cache") +
           ",conf_dir=" + cluster_.conf_dir();
  }

  // Runs mount(8) or umount(8) with `args`; a mount that succeeded gets a
  // guard, so that a failing test leaves nothing mounted.
  RunResult Command(const std::vector<std::string>& args) {
    Process::Options o;
    o.env["GLOG_log_dir"] = dir_.path();  // the daemon's log files
    RunResult r = zelkfs::testing::Run(args, o, std::chrono::seconds(90));
    if (IsMounted(mountpoint_) && !guard_) guard_ = std::make_unique<MountGuard>(mountpoint_);
    return r;
  }

  // umount, then the daemon must end; its write-back is done by then.
  void Umount() {
    const std::vector<pid_t> daemons = DaemonPids(mountpoint_);
    EXPECT_EQ(1u, daemons.size());
    RunResult r = Command({"umount", mountpoint_});
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_FALSE(IsMounted(mountpoint_));
    for (pid_t pid : daemons) {
      EXPECT_TRUE(WaitUntil([pid] { return Gone(pid); }, std::chrono::seconds(60)))
          << "zelkfs-fuse " << pid << " did not end after umount";
    }
    guard_.reset();
  }

  Cluster cluster_;
  TempDir dir_;
  std::string mountpoint_;
  std::unique_ptr<HelperLink> link_;
  std::unique_ptr<MountGuard> guard_;
};

TEST_F(MountCommandTest, MountTypeZelkfsThenUmount) {
  const std::string file = mountpoint_ + "/hello";
  RunResult r = Command({"mount", "-t", "zelkfs", kUrl, mountpoint_, "-o", Options()});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  // mount returned only once the filesystem was there.
  EXPECT_EQ(std::string(kUrl) + " fuse.zelkfs", MountEntries(mountpoint_));
  EXPECT_EQ(0, WritePath(file, "hello zelkfs", O_WRONLY | O_CREAT));
  EXPECT_EQ("hello zelkfs", ReadPath(file));
  Umount();

  // What the daemon stored on its way out is there on the next mount, which
  // also takes FUSE options.
  r = Command({"mount", "-t", "zelkfs", kUrl, mountpoint_, "-o", Options() + ",ro,noatime"});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ("hello zelkfs", ReadPath(file));
  EXPECT_NE(0, WritePath(mountpoint_ + "/other", "x", O_WRONLY | O_CREAT));
  Umount();
}

TEST_F(MountCommandTest, FuseAndKernelOptionsReachTheMount) {
  struct Case {
    std::string options;
    std::vector<std::string> shown;  // in the kernel's mount options
  };
  const Case cases[] = {
      {"ro,nosuid,nodev,noexec,sync,dirsync,noatime",
       {"ro", "nosuid", "nodev", "noexec", "sync", "dirsync", "noatime"}},
      {"allow_other,default_permissions,nonempty,max_read=65536,max_readahead=131072,"
       "max_write=65536,max_background=8,congestion_threshold=6",
       {"rw", "allow_other", "default_permissions", "max_read=65536"}},
      // The opposites, and allow_root (which libfuse cannot combine with
      // allow_other).
      {"allow_root,atime,suid,dev,exec,async", {"rw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r =
        Command({"mount", "-t", "zelkfs", kUrl, mountpoint_, "-o", Options() + "," + c.options});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    const std::string shown = KernelOptions(mountpoint_);
    for (const std::string& option : c.shown) {
      EXPECT_NE(std::string::npos, shown.find("," + option + ",")) << option << " not in " << shown;
    }
    EXPECT_EQ(std::vector<std::string>{}, ListDir(mountpoint_));
    Umount();
  }
}

TEST_F(MountCommandTest, FstabLineWithMountAll) {
  // An fstab of the test's own: /etc/fstab is never touched.
  const std::string fstab = dir_.Sub("fstab");
  WriteFile(fstab, "# zelkfs at boot\n" + std::string(kUrl) + " " + mountpoint_ + " zelkfs " +
                       Options() + ",_netdev,nofail,x-systemd.mount-timeout=30 0 0\n");
  RunResult r = Command({"mount", "-a", "-T", fstab});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(std::string(kUrl) + " fuse.zelkfs", MountEntries(mountpoint_));
  EXPECT_EQ(0, WritePath(mountpoint_ + "/f", "from fstab", O_WRONLY | O_CREAT));
  EXPECT_EQ("from fstab", ReadPath(mountpoint_ + "/f"));

  // mount -a again finds the line mounted, and mounts nothing twice.
  r = Command({"mount", "-a", "-T", fstab});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_EQ(std::string(kUrl) + " fuse.zelkfs", MountEntries(mountpoint_));
  EXPECT_EQ(1u, DaemonPids(mountpoint_).size());
  Umount();
}

TEST_F(MountCommandTest, RefusedOptionsAndFailedStartsMountNothing) {
  const std::string unreachable = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string options;
    std::string err;  // expected in the standard error
  };
  const Case cases[] = {
      {Options() + ",bogus=1", "mount.zelkfs: unknown option \"bogus=1\""},
      {Options() + ",frobnicate", "mount.zelkfs: unknown option \"frobnicate\""},
      {Options() + ",server=", "mount.zelkfs: option \"server\" needs a value"},
      // The daemon refuses: its message, then the helper's.
      {Options() + ",timeout=ten", "invalid parameter"},
      {Options() + ",timeout=2,server=" + unreachable,
       "mount.zelkfs: zelkfs-fuse failed to mount NS/acct/fs1 on " + mountpoint_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r = Command({"mount", "-t", "zelkfs", kUrl, mountpoint_, "-o", c.options});
    EXPECT_EQ(32, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    EXPECT_FALSE(IsMounted(mountpoint_));
    EXPECT_TRUE(
        WaitUntil([this] { return DaemonPids(mountpoint_).empty(); }, std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
