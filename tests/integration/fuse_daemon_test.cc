// zelkfs-fuse as a program: its command line, its start and its ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/fs1";

// The help test puts the program's path in place of %s and compares the result with the start of
// the standard output, so spacing and the closing empty line count too.
const char kUsage[] =
    "usage: %s [zelk] mountpoint [options]\n"
    "\n"
    "general options:\n"
    "    -o opt,[opt...]        mount options\n"
    "    -h   --help            print help\n"
    "    -V   --version         print version\n"
    "\n"
    "ZELKFS options:\n"
    "    -v   --verbose              be verbose\n"
    "    --syslog-id <id>            set syslog id\n"
    "    --zelkfs-cache-dir <dir>     set zelkfs cache directory\n"
    "    --zelkfs-user-url <url>      set zelkfs target user URL\n"
    "    --zelkfs-server <host:port>  set zelkfs server address\n"
    "    --zelkfs-timeout <seconds>   set zelkfs RPC timeout (1 to 86400)\n"
    "    --zelkfs-cache-size <size>   largest size of cached data (K, M, G suffixes;\n"
    "                                 default: half of the cache's filesystem)\n"
    "    --zelkfs-cache-free <percent> share of the cache's filesystem kept free\n"
    "                                 (0 to 99, default 10)\n"
    "    --zelkfs-attr-cache <seconds> how long the kernel keeps names and attributes\n"
    "                                 (0 to 3600, default 1; 0: ask the server each time)\n"
    "    --zelkfs-metrics <host:port> serve Prometheus metrics at\n"
    "                                 http://host:port/metrics (off by default)\n"
    "\n";

// Tests compare the whole standard output with this text, so one more line printed there by the
// daemon would fail them.
const char kEnding[] = "Unmounting...\nUnmounted\n";

// A loopback TCP listener that nobody is expected to reach.
class Listener {
 public:
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname() reads it back.
  // The socket keeps that port until the destructor closes it, which also makes it useful as an
  // address that is already in use.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection is waiting.
  bool Contacted() {
    // The kernel completes handshakes into the backlog without an accept, so a client that
    // connected earlier is still found here. The socket is non-blocking: with nobody waiting,
    // accept4() fails at once and the answer is false. Each call takes one connection off the
    // queue.
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_;
  int port_;
};

// Files whose names start with "inode-" anywhere under `dir`.
int CacheFiles(const std::string& dir) {
  // find prints one path per line, so the newlines are the count. A directory that does not exist
  // prints no path and counts as 0.
  RunResult r = RunTool({"find", dir, "-name", "inode-*"});
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

// Members are destroyed in reverse order, so the temporary directory goes before the cluster. The
// constructor body relies on mnt_dir being made already, since the mount point is a directory
// inside it.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() : mnt_dir("zelkfs-daemon") {
    mountpoint = mnt_dir.Sub("mnt");
    mkdir(mountpoint.c_str(), 0755);
  }

  // Runs zelkfs-fuse with `args` (no mount point added).
  RunResult Fuse(std::vector<std::string> args) {
    // args is a copy, so putting the program in front as argv[0] leaves the caller's list as it
    // was.
    args.insert(args.begin(), BuiltBinary("fuse/zelkfs-fuse"));
    Process::Options o = cluster.process_options();
    // glog writes its log files to the test's temporary directory instead of its default place.
    o.env["GLOG_log_dir"] = mnt_dir.path();
    RunResult r = zelkfs::testing::Run(args, o, std::chrono::seconds(60));
    // Every run through this helper is expected to end with nothing mounted. A leftover mount
    // fails the test and is detached lazily, which works even when it is busy, so that the next
    // run in the same test finds a free mount point.
    if (IsMounted(mountpoint)) {
      ADD_FAILURE() << "left mounted";
      RunTool({"umount", "-l", mountpoint});
    }
    return r;
  }

  Cluster cluster;
  TempDir mnt_dir;
  std::string mountpoint;
};

TEST_F(DaemonTest, HelpPrintsUsageThenLibfuseHelpWithoutContactingAServer) {
  // A real listening address makes the check at the end of the loop meaningful: a connection
  // attempt would succeed and stay queued where Contacted() finds it.
  Listener server;
  const std::string prog = BuiltBinary("fuse/zelkfs-fuse");
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    RunResult r = Fuse({mountpoint, flag, "--zelkfs-server", server.address(), "--zelkfs-user-url",
                        kUrl, "--zelkfs-cache-dir", mnt_dir.Sub("cache")});
    EXPECT_EQ(1, r.code);
    std::string usage = kUsage;
    usage.replace(usage.find("%s"), 2, prog);
    // Only the first usage.size() characters are compared, because libfuse may print its own help
    // on the same stream after them.
    EXPECT_EQ(usage, r.out.substr(0, usage.size()));
    EXPECT_EQ(std::string::npos, r.out.find("Unmounting")) << r.out;
    // libfuse's own option help follows.
    EXPECT_NE(std::string::npos, (r.out + r.err).find("-o allow_other")) << r.out << r.err;
    EXPECT_FALSE(server.Contacted());
  }
}

TEST_F(DaemonTest, VersionPrintsLibfuseVersionsAndExitsZero) {
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    // No mount point, server or URL is given: the version must be printed before any of them is
    // required.
    RunResult r = Fuse({flag});
    EXPECT_EQ(0, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, (r.out + r.err).find("FUSE library version")) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Unmounting")) << r.out;
  }
}

TEST_F(DaemonTest, StartFailuresEndBeforeTheKernelMount) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  const std::string unreachable = "127.0.0.1:" + std::to_string(FreePort());
  // Holds its port for the whole test, so a daemon told to serve metrics there gets "Address
  // already in use" from its own bind.
  Listener busy;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // An empty string is found at position 0 of any text, so a case that leaves this empty checks
    // only the exit code and the empty standard output.
    std::string err;  // expected in the standard error
  };
  const std::vector<Case> cases = {
      {"unreachable server", {"--zelkfs-server", unreachable}, ""},
      {"timeout 0, separate value", {"--zelkfs-timeout", "0"}, ""},
      {"timeout 0, value after =", {"--zelkfs-timeout=0"}, ""},
      {"timeout not a number", {"--zelkfs-timeout=ten"}, "invalid parameter"},
      {"cache path is a file", {"--zelkfs-cache-dir", "/etc/passwd"}, "is not a directory"},
      {"unusable container URL", {"--zelkfs-user-url", "NS/only"}, ""},
      {"metrics address in use",
       {"--zelkfs-metrics", busy.address()},
       "zelkfs-fuse: metrics: cannot listen on " + busy.address() + ": Address already in use"},
      {"malformed metrics address", {"--zelkfs-metrics=nowhere"}, "malformed address"},
  };
  // In the background too, the command reports the failure: the daemon
  // detaches only once it is mounted.
  for (bool background : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (background ? ", in the background" : ""));
      std::vector<std::string> args = {
          mountpoint, "--zelkfs-server",    cluster.server_address(), "--zelkfs-user-url",
          kUrl,       "--zelkfs-cache-dir", mnt_dir.Sub("cache")};
      if (!background) args.push_back("-f");
      // The case's options go after the working defaults. Cases that give an option a second time,
      // such as the server address or the cache directory, rely on the later value winning.
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Fuse(args);
      EXPECT_EQ(1, r.code) << r.err;
      // Nothing on the standard output also means that the unmount messages were not printed: the
      // start failed before there was a client to unmount, unlike in the test of a refused libfuse
      // option.
      EXPECT_EQ("", r.out);
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
  }
}

TEST_F(DaemonTest, FuseCommandLineFailureStillUnmountsTheClient) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  // The client mounts, then libfuse refuses the command line.
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    std::vector<std::string> args = {mountpoint,
                                     "-o",
                                     "no_such_option",
                                     "--zelkfs-server",
                                     cluster.server_address(),
                                     "--zelkfs-user-url",
                                     kUrl,
                                     "--zelkfs-cache-dir",
                                     mnt_dir.Sub("cache")};
    if (!background) args.push_back("-f");
    RunResult r = Fuse(args);
    EXPECT_EQ(1, r.code);
    // The two lines show that the client had been mounted and was taken down again, although the
    // command as a whole fails with 1.
    EXPECT_EQ(kEnding, r.out);
    EXPECT_NE(std::string::npos, r.err.find("no_such_option")) << r.err;
  }
}

TEST_F(DaemonTest, OptionsThatStillMount) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;     // expected in the standard error
    // Must not be empty: find("") returns 0, not npos, so the check that this text is absent would
    // fail. err may be empty for the same reason, as its check then passes.
    std::string no_err;  // not expected there
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "", "FillStat"},
      // glog's level 2 shows only with both: each one raises it by one.
      {"one verbose option", {"-v"}, "Lookup parent=1 name=file-1", "FillStat"},
      {"two verbose options are consumed", {"-v", "--verbose"}, "FillStat", "unknown option"},
      {"timeout after =", {"--zelkfs-timeout=30"}, "", "invalid"},
      {"single-threaded loop", {"-s"}, "", "unknown option"},
      {"libfuse debug output", {"-d"}, "INIT", "unknown option"},
      {"debug as a mount option", {"-o", "debug"}, "INIT", "unknown option"},
      {"syslog", {"--syslog-id", "zelkfs-test"}, "", "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuseMount::Options options;
    options.url = kUrl;
    options.extra_args = c.args;
    // Sends the log to the standard error, where the checks for "Lookup" and "FillStat" read it.
    options.env["GLOG_logtostderr"] = "1";
    FuseMount mount(cluster, options);
    ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
    // The position of the case in the vector, by pointer subtraction, which works because c is a
    // reference into it and not a copy. The case with one -v is at index 1 and so writes "file-1",
    // the name its expected log line contains: moving that case means changing that text.
    const std::string name = "file-" + std::to_string(&c - &cases[0]);
    ASSERT_EQ(0, WritePath(mount.Path(name), c.name, O_WRONLY | O_CREAT));
    EXPECT_EQ(c.name, ReadPath(mount.Path(name)));
    // Unmounted before the output is read, so that the closing lines are in it.
    EXPECT_EQ(0, mount.UnmountWithFusermount());
    EXPECT_EQ(kEnding, mount.daemon().Stdout());
    const std::string err = mount.daemon().Stderr();
    EXPECT_NE(std::string::npos, err.find(c.err));
    EXPECT_EQ(std::string::npos, err.find(c.no_err));
  }
}

// The metrics page of --zelkfs-metrics follows what the mount does: the
// writer's mount counts its requests, the bytes written and the upload; a
// second mount with a cold cache counts the download and the bytes read.
TEST_F(DaemonTest, MetricsFollowOperationsTransfersAndTheCache) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  // Each of the two daemons needs a metrics port of its own, since both run at the same time later
  // on.
  const int writer_port = FreePort();
  FuseMount::Options options;
  options.url = kUrl;
  options.extra_args = {"--zelkfs-metrics", "127.0.0.1:" + std::to_string(writer_port)};
  FuseMount writer(cluster, options);
  ASSERT_TRUE(writer.mounted()) << writer.daemon().Stderr();
  std::string error;
  std::map<std::string, double> m = ScrapeMetrics(writer_port, &error);
  ASSERT_EQ("", error);
  // operator[] yields 0 for a name that the page does not have, so a counter without a line yet
  // also reads as zero.
  EXPECT_EQ(0, m["zelkfs_fuse_written_bytes_total"]);
  EXPECT_EQ(0, m["zelkfs_fuse_uploads_total"]);
  EXPECT_EQ(0, m["zelkfs_fuse_operations_total{operation=\"write\"}"]);

  // 3 << 20 is 3145728 bytes.
  const size_t kSize = 3 << 20;
  const std::string data = Pattern(7, 0, kSize);
  ASSERT_EQ(0, WritePath(writer.Path("f"), data, O_WRONLY | O_CREAT));  // stored at close
  // The lambda is called on the spot and returns the errno of a stat on a name that does not
  // exist. This failed lookup is what the lookup error counter must show below.
  EXPECT_EQ(ENOENT, [&] {
    int err = 0;
    StatPath(writer.Path("missing"), &err);
    return err;
  }());
  m = ScrapeMetrics(writer_port, &error);
  ASSERT_EQ("", error);
  // The bytes written are known exactly, but the kernel decides how many requests carry them, so
  // the number of write operations only has a lower bound.
  EXPECT_EQ(kSize, m["zelkfs_fuse_written_bytes_total"]);
  EXPECT_GE(m["zelkfs_fuse_operations_total{operation=\"write\"}"], 1);
  EXPECT_EQ(1, m["zelkfs_fuse_operations_total{operation=\"create\"}"]);
  EXPECT_EQ(0, m["zelkfs_fuse_operation_errors_total{operation=\"create\"}"]);
  EXPECT_GE(m["zelkfs_fuse_operation_errors_total{operation=\"lookup\"}"], 1);
  EXPECT_GE(m["zelkfs_fuse_uploads_total"], 1);
  EXPECT_GE(m["zelkfs_fuse_upload_bytes_total"], kSize);
  EXPECT_GE(m["zelkfs_fuse_cache_bytes"], kSize);
  EXPECT_EQ(0, m["zelkfs_fuse_cache_dirty_bytes"]);  // stored
  EXPECT_EQ(0, m["zelkfs_fuse_downloads_total"]);

  const int reader_port = FreePort();
  // Replaces the writer's arguments instead of adding to them, so the reader does not try to
  // listen on the writer's port. The value is given after = here and as a separate argument above,
  // which covers both forms.
  options.extra_args = {"--zelkfs-metrics=127.0.0.1:" + std::to_string(reader_port)};
  FuseMount reader(cluster, options);
  ASSERT_TRUE(reader.mounted()) << reader.daemon().Stderr();
  EXPECT_EQ(data, ReadPath(reader.Path("f")));
  m = ScrapeMetrics(reader_port, &error);
  ASSERT_EQ("", error);
  EXPECT_GE(m["zelkfs_fuse_read_bytes_total"], kSize);
  EXPECT_GE(m["zelkfs_fuse_operations_total{operation=\"read\"}"], 1);
  EXPECT_GE(m["zelkfs_fuse_downloads_total"], 1);
  EXPECT_GE(m["zelkfs_fuse_download_bytes_total"], kSize);
  EXPECT_GE(m["zelkfs_fuse_cache_misses_total"], 1);
  // Counters belong to one daemon: what the writer uploaded and wrote must not show up on the
  // reader's page.
  EXPECT_EQ(0, m["zelkfs_fuse_uploads_total"]);
  EXPECT_EQ(0, m["zelkfs_fuse_written_bytes_total"]);
  EXPECT_EQ(0, m["zelkfs_fuse_cache_evictions_total"]);

  EXPECT_EQ(0, reader.UnmountWithFusermount());
  EXPECT_EQ(0, writer.UnmountWithFusermount());
}

// A mount shared with other users (allow_other) has the kernel check modes
// and owners, whatever the attribute cache time: another user reads, writes
// and removes only what the modes let them.
TEST_F(DaemonTest, AllowOtherChecksAccessRights) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  if (RunTool({"id", "nobody"}).code != 0) GTEST_SKIP() << "no user nobody";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* cache : {"--zelkfs-attr-cache=0", "--zelkfs-attr-cache=1"}) {
    SCOPED_TRACE(cache);
    FuseMount::Options options;
    options.url = kUrl;
    options.extra_args = {"-o", "allow_other", cache};
    FuseMount mount(cluster, options);
    ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
    // The way to the mount point must be open to the other user.
    const std::string parent = mount.path().substr(0, mount.path().rfind('/'));
    ASSERT_EQ(0, chmod(parent.c_str(), 0755));
    // With the filesystem mounted, this changes the mode of its root directory, not of the
    // directory underneath. 0755 lets nobody list and enter it, but not create, remove or rename
    // names in it.
    ASSERT_EQ(0, chmod(mount.path().c_str(), 0755));
    ASSERT_EQ(0, WritePath(mount.Path("secret"), "root only", O_WRONLY | O_CREAT));
    ASSERT_EQ(0, chmod(mount.Path("secret").c_str(), 0600));
    ASSERT_EQ(0, WritePath(mount.Path("public"), "anyone", O_WRONLY | O_CREAT));
    ASSERT_EQ(0, chmod(mount.Path("public").c_str(), 0644));

    // The shell itself runs as nobody, so redirections such as ">> public" are opened with that
    // user's rights and not with those of the test.
    auto as_nobody = [&](const std::string& command) {
      return RunTool({"runuser", "-u", "nobody", "--", "sh", "-c", command});
    };
    const std::string dir = mount.path();
    struct Case {
      std::string command;
      bool allowed;
    };
    // "secret" is refused by its own mode 0600 and the append to "public" by 0644. The new file,
    // rm, mv and mkdir are refused by the mode of the root directory. rm -f still exits non-zero
    // there, as -f only ignores missing files.
    const std::vector<Case> cases = {
        {"cat " + dir + "/public", true},        {"cat " + dir + "/secret", false},
        {"echo x >> " + dir + "/public", false}, {"echo x > " + dir + "/new", false},
        {"rm -f " + dir + "/public", false},     {"mv " + dir + "/public " + dir + "/moved", false},
        {"mkdir " + dir + "/d", false},
    };
    for (const Case& c : cases) {
      RunResult r = as_nobody(c.command);
      EXPECT_EQ(c.allowed, r.code == 0) << c.command << ": " << r.err;
    }
    // The refused commands must also have left no trace: a successful append would have turned
    // "anyone" into "anyonex" and a newline. The list is compared in order, "secret" first, as
    // created.
    EXPECT_EQ("root only", ReadPath(mount.Path("secret")));
    EXPECT_EQ("anyone", ReadPath(mount.Path("public")));
    EXPECT_EQ(std::vector<std::string>({"secret", "public"}), ListDir(mount.path()));
    // Both files go, so that the second pass, on the same container, starts empty and its
    // directory listing matches again.
    ASSERT_EQ(0, unlink(mount.Path("secret").c_str()));
    ASSERT_EQ(0, unlink(mount.Path("public").c_str()));
    EXPECT_EQ(0, mount.UnmountWithFusermount());
  }
}

TEST(DirectoryTest, WithoutAServerAddressTheDirectoryNamesIt) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  // The server registers itself every second; zelkfs-mkfs without -s links
  // it to the container, and the daemon finds it through that link.
  Cluster::Options o;
  o.register_interval = 1;
  Cluster cluster(o);
  RunResult mkfs;
  // mkfs is repeated until it succeeds, because it can only link a server that has registered by
  // then. The lambda keeps the last result in mkfs for the failure message.
  ASSERT_TRUE(WaitUntil(
      [&] {
        mkfs = zelkfs::testing::Run({BuiltBinary("mkfs/zelkfs-mkfs"), kUrl},
                                    cluster.process_options());
        return mkfs.code == 0;
      },
      std::chrono::seconds(30)))
      << mkfs.out << mkfs.err;

  TempDir dir("zelkfs-directory");
  const std::string mnt = dir.Sub("mnt");
  mkdir(mnt.c_str(), 0755);
  std::vector<std::string> args = FuseArgs(cluster, kUrl, mnt, dir.Sub("cache"));
  // Removes the option and the value after it. This needs FuseArgs to pass them as two separate
  // arguments; were the option absent, the erase would go past the end of the vector.
  auto server = std::find(args.begin(), args.end(), "--zelkfs-server");
  args.erase(server, server + 2);
  Process daemon(args, cluster.process_options());
  // Waits for whichever comes first, the mount or the end of the daemon, so a failed start does
  // not use up the 30 seconds. The assertion after it tells the two apart.
  ASSERT_TRUE(
      WaitUntil([&] { return IsMounted(mnt) || !daemon.Running(); }, std::chrono::seconds(30)))
      << daemon.Stderr();
  ASSERT_TRUE(IsMounted(mnt)) << daemon.Stderr();
  // Declared after dir and daemon, so it is destroyed before them, also when an assertion below
  // returns early.
  MountGuard guard(mnt);
  ASSERT_EQ(0, WritePath(mnt + "/f", "found", O_WRONLY | O_CREAT));
  EXPECT_EQ("found", ReadPath(mnt + "/f"));
  // The first file made in the new filesystem has inode 2, and "found" is 5 bytes long. Redis
  // returns the number as text.
  EXPECT_EQ("5", cluster.redis().Command({"HGET", std::string(kUrl) + ":inode:2", "size"}));
}

// Both ends of a run: the kernel unmount and a termination signal. Either
// way the daemon prints its two lines, forgets every inode at the server
// and deletes its cache files.
TEST_F(DaemonTest, UnmountForgetsEveryInode) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  // The server's traces show each Forget it receives.
  setenv("GLOG_logtostderr", "1", 1);
  Cluster traced(Cluster::Options{"NS", -1, true, {"-v"}, ""});
  unsetenv("GLOG_logtostderr");
  traced.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  StoreView store(traced, kUrl);

  // Both rounds use one container, so the directory name carries the way of ending
  // ("dir-fusermount", "dir-SIGTERM") and the second mkdir does not meet the first directory.
  for (const char* end : {"fusermount", "SIGTERM"}) {
    const std::string how = end;
    SCOPED_TRACE(how);
    FuseMount::Options options;
    options.url = kUrl;
    FuseMount mount(traced, options);
    ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
    const std::string dir = "dir-" + how;
    ASSERT_EQ(0, mkdir(mount.Path(dir).c_str(), 0755));
    ASSERT_EQ(0, WritePath(mount.Path(dir + "/kept"), "kept", O_WRONLY | O_CREAT));
    ASSERT_EQ(0, WritePath(mount.Path(dir + "/gone"), "gone", O_WRONLY | O_CREAT));
    EXPECT_EQ("kept", ReadPath(mount.Path(dir + "/kept")));
    // Inode numbers are taken while the filesystem is mounted, because the checks after its end
    // can no longer ask for them by path.
    const uint64_t d = StatPath(mount.Path(dir)).st_ino;
    const uint64_t kept = StatPath(mount.Path(dir + "/kept")).st_ino;
    const uint64_t gone = StatPath(mount.Path(dir + "/gone")).st_ino;
    // Without this, the zero expected after the end would prove nothing: CacheFiles() also gives 0
    // for a directory that never held a cache file.
    EXPECT_GT(CacheFiles(mount.cache_dir()), 0);

    int code = -1;
    if (how == "fusermount") {
      code = mount.UnmountWithFusermount();
    } else {
      // A file held open and unlinked: only the daemon's own forget at the
      // end can remove it, and a signal ends even a busy mount.
      int fd = open(mount.Path(dir + "/gone").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, unlink(mount.Path(dir + "/gone").c_str()));
      EXPECT_TRUE(store.Exists(gone));
      // The descriptor is closed only after the daemon has ended. Closed earlier, it would let the
      // kernel release the file, and the object could vanish before the signal had any part in it.
      code = mount.Terminate();
      close(fd);
      EXPECT_FALSE(store.Exists(gone));
      EXPECT_EQ("0", traced.redis().Command(
                         {"EXISTS", std::string(kUrl) + ":inode:" + std::to_string(gone)}));
    }
    EXPECT_EQ(0, code) << mount.daemon().Stderr();
    EXPECT_EQ(kEnding, mount.daemon().Stdout());
    EXPECT_FALSE(IsMounted(mount.path()));
    EXPECT_EQ(0, CacheFiles(mount.cache_dir()));
    // The trace covers both rounds, so the inode numbers have to tell them apart. The text after
    // the number in the search keeps inode 3 from matching inode 30.
    const std::string trace = traced.server()->Stderr();
    for (uint64_t ino : {d, kept}) {
      EXPECT_NE(std::string::npos, trace.find("Forget fsid=" + std::string(kUrl) +
                                              " ino=" + std::to_string(ino) + " generation="))
          << "no Forget of inode " << ino;
    }
    // Forgetting an inode ends only the client's use of it: a file that still has a name keeps its
    // object.
    EXPECT_TRUE(store.Exists(kept));
  }
}

// The pid of the process whose command line names `mountpoint` (the daemon
// that detached itself), or -1.
pid_t DaemonOf(const std::string& mountpoint) {
  // Walks the process list and returns the first match in directory order. A process that ends
  // during the walk has no command line left to match and is passed over.
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (struct dirent* de = readdir(proc)) {
    // atoi() gives 0 for entries that are not processes, such as "self" or "meminfo", and the next
    // line skips them.
    pid_t pid = atoi(de->d_name);
    if (pid <= 0) continue;
    std::string cmdline = ReadFile("/proc/" + std::string(de->d_name) + "/cmdline");
    // Arguments in cmdline each end with a NUL byte. Matching it after the program name accepts
    // any directory before the name, and a NUL on both sides of the mount point demands a whole
    // argument, so "/t/mnt" does not match "/t/mnt2".
    if (cmdline.find(std::string("zelkfs-fuse") + '\0') != std::string::npos &&
        cmdline.find('\0' + mountpoint + '\0') != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Signal 0 delivers nothing and only checks the pid. Only ESRCH means gone: EPERM would mean a
// process that exists, and one that has ended but is not yet reaped still counts as present.
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// In the background and in the foreground alike: every call to the server
// has its deadline (a server that stops answering fails requests after the
// timeout instead of hanging them), and the daemon ends after the unmount.
TEST_F(DaemonTest, DeadlinesAndEndInBothModes) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    std::vector<std::string> args = FuseArgs(cluster, kUrl, mountpoint, mnt_dir.Sub("cache"));
    // FuseArgs includes "-f"; it is taken out here and added back for the foreground round only.
    // The erase needs it to be there, since erasing end() is undefined.
    args.erase(std::find(args.begin(), args.end(), "-f"));
    // 2 seconds is far below the 60 that the stalled cat gets, so a deadline that works ends the
    // call long before the child would be killed.
    args.insert(args.end(), {"--zelkfs-timeout", "2"});
    if (!background) args.push_back("-f");
    Process::Options o = cluster.process_options();
    o.env["GLOG_log_dir"] = mnt_dir.path();
    Process starter(args, o);
    pid_t daemon = starter.pid();
    // Made only once the mount is up, but declared out here so that it lasts to the end of the
    // round in either mode.
    std::unique_ptr<MountGuard> guard;
    if (background) {
      // The command returns once the filesystem is mounted.
      ASSERT_TRUE(starter.Wait(std::chrono::seconds(30)));
      EXPECT_EQ(0, starter.exit_code()) << starter.Stderr();
      ASSERT_TRUE(IsMounted(mountpoint));
      guard = std::make_unique<MountGuard>(mountpoint);
      daemon = DaemonOf(mountpoint);
      ASSERT_GT(daemon, 0);
      // The process that was started has exited, so the one serving the mount must be another.
      EXPECT_NE(starter.pid(), daemon);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return IsMounted(mountpoint); }, std::chrono::seconds(30)));
      guard = std::make_unique<MountGuard>(mountpoint);
    }
    ASSERT_EQ(0, WritePath(mountpoint + "/f", "data", O_WRONLY | O_CREAT));

    // A stopped server keeps its connections open and answers nothing. Killing it would reset them
    // and fail the calls at once, without testing the deadline.
    cluster.server()->Signal(SIGSTOP);
    // In a child process: if the deadline did not fire, the call would hang
    // and only a kill would end it.
    RunResult stalled = RunTool({"cat", mountpoint + "/f"}, std::chrono::seconds(60));
    cluster.server()->Signal(SIGCONT);
    EXPECT_NE(0, stalled.code);
    EXPECT_NE(std::string::npos, stalled.err.find("Input/output error")) << stalled.err;
    // The same mount has to work again once the server continues: a missed deadline must not leave
    // it failing.
    EXPECT_EQ("data", ReadPath(mountpoint + "/f"));

    RunResult u = RunTool({"fusermount", "-u", mountpoint});
    EXPECT_EQ(0, u.code) << u.err;
    if (background) {
      // The detached daemon is not a child of the test, so its end cannot be waited for and its
      // exit code and output are not available; its pid is polled instead.
      EXPECT_TRUE(WaitUntil([&] { return Gone(daemon); }, std::chrono::seconds(30)))
          << "the detached daemon did not end";
      // Found by its command line a moment ago, and not ended: still ours.
      if (!Gone(daemon)) kill(daemon, SIGKILL);
    } else {
      ASSERT_TRUE(starter.Wait(std::chrono::seconds(30)));
      EXPECT_EQ(0, starter.exit_code());
      EXPECT_EQ(kEnding, starter.Stdout());
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
