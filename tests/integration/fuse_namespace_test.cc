// Directories and metadata through a real mount, with the metadata store
// interrupted: listing while removing, directory times, a filesystem that
// was never created, and short outages of the server and of Redis.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/names";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster.Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options options;
    options.url = kUrl;
    mount = std::make_unique<FuseMount>(cluster, options);
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  void MakeFiles(const std::string& dir, int count) {
    ASSERT_EQ(0, mkdir(mount->Path(dir).c_str(), 0755));
    for (int i = 0; i < count; i++) {
      int fd = open(mount->Path(dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << i << ": " << ErrnoName(errno);
      ASSERT_EQ(0, close(fd));
    }
  }

  Cluster cluster;
  std::unique_ptr<FuseMount> mount;
};

// One pass that lists a directory and removes each entry as it comes (what
// os.scandir + unlink, `rm -r` and `find -delete` do) empties it, and tells
// the entries' types on the way.
TEST_F(NamespaceTest, ListingWhileRemovingSeesEveryEntryOnce) {
  const int kCount = 2500;
  MakeFiles("d", kCount);
  DIR* dir = opendir(mount->Path("d").c_str());
  ASSERT_NE(nullptr, dir);
  std::set<std::string> seen;
  int removed = 0;
  while (struct dirent* de = readdir(dir)) {
    std::string name = de->d_name;
    // The type comes with the listing: rm -r and find need no lookup each.
    EXPECT_EQ(name == "." || name == ".." ? DT_DIR : DT_REG, de->d_type) << name;
    if (name == "." || name == "..") continue;
    EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
    ASSERT_EQ(0, unlinkat(dirfd(dir), name.c_str(), 0)) << name << ": " << ErrnoName(errno);
    removed++;
  }
  closedir(dir);
  EXPECT_EQ(kCount, removed);
  EXPECT_EQ(0, rmdir(mount->Path("d").c_str())) << ErrnoName(errno);

  for (const std::vector<std::string>& tool :
       {std::vector<std::string>{"rm", "-r", mount->Path("d")},
        std::vector<std::string>{"find", mount->Path("d"), "-delete"}}) {
    SCOPED_TRACE(tool[0]);
    MakeFiles("d", 1500);
    RunResult r = RunTool(tool);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(0, access(mount->Path("d").c_str(), F_OK));
  }
}

// Creating, removing or renaming a name changes its directory's mtime and
// ctime; link, unlink and rename change the inode's ctime.
TEST_F(NamespaceTest, DirectoryAndInodeTimes) {
  ASSERT_EQ(0, mkdir(mount->Path("a").c_str(), 0755));
  ASSERT_EQ(0, mkdir(mount->Path("b").c_str(), 0755));
  ASSERT_EQ("OK", ErrnoName(WritePath(mount->Path("a/f"), "x", O_WRONLY | O_CREAT)));
  struct Change {
    std::string name;
    std::function<int()> run;
    std::vector<std::string> dirs;  // whose mtime and ctime must change
    std::string inode;              // whose ctime must change ("" for none)
  };
  const std::vector<Change> changes = {
      {"create", [&] { return WritePath(mount->Path("a/g"), "", O_WRONLY | O_CREAT); }, {"a"}, ""},
      {"mkdir", [&] { return mkdir(mount->Path("a/sub").c_str(), 0755) ? errno : 0; }, {"a"}, ""},
      {"symlink", [&] { return symlink("t", mount->Path("a/l").c_str()) ? errno : 0; }, {"a"}, ""},
      {"link",
       [&] { return link(mount->Path("a/f").c_str(), mount->Path("b/f2").c_str()) ? errno : 0; },
       {"b"},
       "a/f"},
      {"unlink", [&] { return unlink(mount->Path("b/f2").c_str()) ? errno : 0; }, {"b"}, "a/f"},
      {"rename across",
       [&] { return rename(mount->Path("a/f").c_str(), mount->Path("b/f").c_str()) ? errno : 0; },
       {"a", "b"},
       "b/f"},
      {"rmdir", [&] { return rmdir(mount->Path("a/sub").c_str()) ? errno : 0; }, {"a"}, ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Times are whole seconds: make every change land in a later one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<struct stat> before;
    for (const std::string& d : c.dirs) before.push_back(StatPath(mount->Path(d)));
    ASSERT_EQ(0, c.run());
    for (size_t i = 0; i < c.dirs.size(); i++) {
      struct stat after = StatPath(mount->Path(c.dirs[i]));
      EXPECT_GT(after.st_mtime, before[i].st_mtime) << c.dirs[i];
      EXPECT_GT(after.st_ctime, before[i].st_ctime) << c.dirs[i];
    }
    if (!c.inode.empty()) {
      struct stat st = StatPath(mount->Path(c.inode));
      EXPECT_GE(st.st_ctime, before[0].st_mtime + 1) << c.inode;
    }
  }
}

// A filesystem that was never made does not mount, says why, and the
// attempt writes nothing to the store.
TEST_F(NamespaceTest, MountOfAMissingFilesystem) {
  const std::string before = cluster.redis().Command({"DBSIZE"});
  FuseMount::Options options;
  options.url = "NS/acct/typo";
  FuseMount missing(cluster, options);
  EXPECT_FALSE(missing.mounted());
  EXPECT_TRUE(missing.daemon().Wait(std::chrono::seconds(30)));
  EXPECT_NE(0, missing.daemon().exit_code());
  EXPECT_NE(std::string::npos, missing.daemon().Stderr().find(
                                   "no filesystem at NS/acct/typo; create it with zelkfs-mkfs"))
      << missing.daemon().Stderr();
  EXPECT_EQ(before, cluster.redis().Command({"DBSIZE"}));
  EXPECT_TRUE(cluster.redis().Keys("NS/acct/typo*").empty());
}

// Stats and creations go on while the metadata server is killed and
// restarted and while Redis restarts: nothing fails, nothing is made twice.
TEST_F(NamespaceTest, ShortOutagesAreWaitedOut) {
  ASSERT_EQ(0, mkdir(mount->Path("d").c_str(), 0755));
  std::atomic<bool> stop(false);
  std::vector<std::string> failures;
  int created = 0;
  std::thread worker([&] {
    for (int i = 0; !stop; i++) {
      const std::string path = mount->Path("d/f" + std::to_string(i));
      int err = WritePath(path, std::to_string(i), O_WRONLY | O_CREAT | O_EXCL);
      if (err != 0) failures.push_back("create " + std::to_string(i) + ": " + ErrnoName(err));
      int stat_err = 0;
      StatPath(mount->Path("d"), &stat_err);
      if (stat_err != 0) failures.push_back("stat: " + ErrnoName(stat_err));
      created = i + 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cluster.server()->Signal(SIGKILL);
  cluster.server()->Wait(std::chrono::seconds(10));
  cluster.StopServer();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  cluster.StartServer();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Redis saves what it holds and stops; the same data comes back with it.
  cluster.redis().Command({"SHUTDOWN", "SAVE"});
  cluster.redis().Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  cluster.redis().Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  worker.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures[0];
  ASSERT_GT(created, 10);
  std::vector<std::string> names = ListDir(mount->Path("d"));
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), unique.size()) << "a name listed twice";
  EXPECT_EQ(static_cast<size_t>(created), names.size());
  for (int i = 0; i < created; i++) {
    EXPECT_EQ(std::to_string(i), ReadPath(mount->Path("d/f" + std::to_string(i)))) << i;
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
