// A zelkfs-fuse daemon killed (SIGKILL, as the OOM killer does) while it
// holds changes it has not stored: the next daemon on the same cache
// directory stores them before it serves anything, or sets them aside when
// another mount published the file since, and says so on its standard
// error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/crash";

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster.Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    mount = Mount(cache.path());
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  // A mount with cache directory `cache_dir` (its own when empty).
  std::unique_ptr<FuseMount> Mount(const std::string& cache_dir) {
    FuseMount::Options options;
    options.url = kUrl;
    options.cache_dir = cache_dir;
    return std::make_unique<FuseMount>(cluster, options);
  }

  // Kills the daemon, closes the files the test held open on it and
  // unmounts what is left of its mount (fusermount -u); then a new daemon
  // mounts with the same cache directory.
  void KillAndMountAgain(const std::vector<int>& fds) {
    mount->daemon().Signal(SIGKILL);
    ASSERT_TRUE(mount->daemon().Wait(std::chrono::seconds(30)));
    EXPECT_EQ(SIGKILL, mount->daemon().term_signal());
    for (int fd : fds) close(fd);  // fails with ENOTCONN: nobody serves the mount
    const std::string old_path = mount->path();
    mount.reset();
    EXPECT_FALSE(IsMounted(old_path));
    mount = Mount(cache.path());
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  // Names in the cache directory of the container that start with `prefix`.
  // Listed here: a child process would close the files the test holds open
  // on the mount as it ends, and every close of a descriptor makes the
  // daemon store the file.
  std::vector<std::string> CacheNames(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(cache.Sub("crash").c_str());
    if (dir == nullptr) return names;
    while (struct dirent* de = readdir(dir)) {
      const std::string name = de->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  Cluster cluster;
  TempDir cache{"zelkfs-crash-cache"};
  std::unique_ptr<FuseMount> mount;
};

// Writes of files still open when the daemon was killed, a failed upload
// among them: after the next mount every byte is in the store and readable.
TEST_F(CrashTest, ChangesOfAKilledDaemonAreStoredAtTheNextMount) {
  const std::string base = Pattern(1, 0, 1 << 20);
  ASSERT_EQ("OK", ErrnoName(WritePath(mount->Path("middle"), base, O_WRONLY | O_CREAT)));
  ASSERT_EQ("OK", ErrnoName(WritePath(mount->Path("failed"), base, O_WRONLY | O_CREAT)));
  // A cold cache: what is not written below is only in the store.
  ASSERT_EQ(0, mount->UnmountWithFusermount());
  mount = Mount(cache.path());
  ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();

  struct Case {
    std::string name;
    int flags;
    off_t offset;
    std::string data;
    bool fsync_fails;  // an fsync fails with the store unreachable
    std::string want;
  };
  std::vector<Case> cases = {
      {"new", O_RDWR | O_CREAT, 0, Pattern(2, 0, 3 << 20), false, Pattern(2, 0, 3 << 20)},
      {"middle", O_RDWR, 500000, Pattern(3, 0, 4096), false, base},
      {"failed", O_RDWR, 700000, Pattern(4, 0, 100000), true, base},
  };
  cases[1].want.replace(500000, 4096, cases[1].data);
  cases[2].want.replace(700000, 100000, cases[2].data);
  const std::string container = cluster.store_root() + "/containers/acct/crash";
  std::vector<int> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(mount->Path(c.name).c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    fds.push_back(fd);
    ASSERT_EQ(static_cast<ssize_t>(c.data.size()),
              pwrite(fd, c.data.data(), c.data.size(), c.offset));
    if (c.fsync_fails) {
      ASSERT_EQ(0, rename(container.c_str(), (container + ".away").c_str()));
      const int r = fsync(fd);
      const int err = errno;
      ASSERT_EQ(0, rename((container + ".away").c_str(), container.c_str()));
      EXPECT_EQ(-1, r);
      EXPECT_EQ(EIO, err);
    }
  }

  KillAndMountAgain(fds);
  StoreView store(cluster, kUrl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = StatPath(mount->Path(c.name)).st_ino;
    EXPECT_TRUE(store.Content(ino) == c.want) << "the object differs";
    EXPECT_TRUE(ReadPath(mount->Path(c.name)) == c.want) << "the file differs";
  }
  EXPECT_EQ(std::vector<std::string>(), CacheNames("changes-"));
  EXPECT_EQ(std::vector<std::string>(), CacheNames("unstored-"));
  // Another mount, with a cold cache, reads the same.
  std::unique_ptr<FuseMount> other = Mount("");
  ASSERT_TRUE(other->mounted()) << other->daemon().Stderr();
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadPath(other->Path(c.name)) == c.want) << c.name;
  }
}

// Changes made on top of a version that another mount replaced since are
// not stored over it: they are set aside as "unstored-INO.GEN-TIME", and the
// new daemon's standard error names the inode and the file.
TEST_F(CrashTest, ChangesOnAReplacedVersionAreSetAside) {
  // Written through the other mount: a handle this mount closed would be
  // released (and its inode synced) whenever the kernel gets to it.
  std::unique_ptr<FuseMount> other = Mount("");
  ASSERT_TRUE(other->mounted()) << other->daemon().Stderr();
  ASSERT_EQ("OK", ErrnoName(WritePath(other->Path("f"), "version one", O_WRONLY | O_CREAT)));
  const uint64_t ino = StatPath(mount->Path("f")).st_ino;
  int fd = open(mount->Path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, pwrite(fd, "LOCAL", 5, 0));
  ASSERT_EQ(1u, CacheNames("changes-" + std::to_string(ino) + ".").size());
  ASSERT_EQ("OK", ErrnoName(WritePath(other->Path("f"), "version two!", O_WRONLY | O_TRUNC)));

  KillAndMountAgain({fd});
  EXPECT_EQ("version two!", ReadPath(mount->Path("f")));
  std::vector<std::string> kept = CacheNames("unstored-" + std::to_string(ino) + ".");
  ASSERT_EQ(1u, kept.size()) << mount->daemon().Stderr();
  // What this mount had: its bytes, and holes where it never read.
  EXPECT_EQ(std::string("LOCAL\0\0\0\0\0\0", 11), ReadFile(cache.Sub("crash/" + kept[0])));
  const std::string err = mount->daemon().Stderr();
  EXPECT_NE(std::string::npos, err.find("Changes of inode " + std::to_string(ino) + " left by"))
      << err;
  EXPECT_NE(std::string::npos, err.find("they are kept in " + cache.Sub("crash/" + kept[0])))
      << err;
  EXPECT_EQ(std::vector<std::string>(), CacheNames("changes-"));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
