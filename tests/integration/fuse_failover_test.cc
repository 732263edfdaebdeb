// A mount whose metadata server finds Redis through Sentinels, while the
// Sentinels fail the master over: files are created and written in a loop,
// and every creation that returned success must be there afterwards, with its
// content, as a fresh mount on another cache sees it. No object may be left
// in the store without the inode that names it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

using std::chrono::seconds;

const char kAccount[] = "acct";
const char kContainer[] = "failover";
const char kUrl[] = "NS/acct/failover";

std::string Content(int i) { return Pattern(i, 0, 100 + i % 300); }

// Creates "fN" files with their contents through a mount, one after the
// other, until stopped; remembers the numbers of those whose creation,
// write and close all succeeded.
class Creator {
 public:
  explicit Creator(const FuseMount& mount) : mount_(mount), thread_([this] { Run(); }) {}
  ~Creator() { Stop(); }

  // Waits until `n` more creations have succeeded; false after `limit`.
  bool WaitFor(int n, seconds limit) {
    const int target = acknowledged_count_.load() + n;
    return WaitUntil([&] { return acknowledged_count_.load() >= target; }, limit);
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Once stopped.
  const std::vector<int>& acknowledged() const { return acknowledged_; }
  int failed() const { return failed_; }
  // What the creations did so far, for a failure message.
  std::string Progress() const {
    return std::to_string(acknowledged_count_.load()) + " acknowledged, " +
           std::to_string(failed_.load()) + " failed, the last with " +
           std::to_string(last_error_.load());
  }

 private:
  void Run() {
    for (int i = 0; !stop_.load(); i++) {
      const int r = WritePath(mount_.Path("f" + std::to_string(i)), Content(i),
                              O_WRONLY | O_CREAT | O_EXCL);
      if (r == 0) {
        acknowledged_.push_back(i);
        acknowledged_count_++;
      } else {
        failed_++;
        last_error_ = r;
      }
    }
  }

  const FuseMount& mount_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acknowledged_count_{0};
  std::vector<int> acknowledged_;  // written by the creator thread only
  std::atomic<int> failed_{0};
  std::atomic<int> last_error_{0};
  std::thread thread_;
};

// The last lines of a process's output.
std::string Tail(const std::string& text) {
  size_t at = text.size();
  for (int lines = 0; lines < 40 && at > 0; lines++) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

class FailoverTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& server_args) {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    Cluster::Options options;
    options.sentinels = true;
    options.server_args = server_args;
    cluster = std::make_unique<Cluster>(options);
    cluster->Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    mount = Mount();
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  std::unique_ptr<FuseMount> Mount() {
    FuseMount::Options options;
    options.url = kUrl;
    return std::make_unique<FuseMount>(*cluster, options);
  }

  // After the run: every acknowledged file read back through a fresh mount,
  // and every object in the store named by an inode of `redis`.
  void Check(const Creator& creator, RedisServer& redis) {
    ASSERT_FALSE(creator.acknowledged().empty());
    ASSERT_EQ(0, mount->UnmountWithFusermount()) << mount->daemon().Stderr();
    std::unique_ptr<FuseMount> fresh = Mount();
    ASSERT_TRUE(fresh->mounted()) << fresh->daemon().Stderr();
    int lost = 0;
    for (int i : creator.acknowledged()) {
      const std::string got = ReadPath(fresh->Path("f" + std::to_string(i)));
      if (got != Content(i) && lost++ < 5) {
        ADD_FAILURE() << "f" << i << ": " << got.substr(0, 40);
      }
    }
    EXPECT_EQ(0, lost) << "of " << creator.acknowledged().size() << " acknowledged, "
                       << creator.failed() << " failed";

    const std::string objects =
        cluster->store_root() + "/containers/" + kAccount + "/" + kContainer + "/objects";
    DIR* dir = opendir(objects.c_str());
    ASSERT_NE(nullptr, dir) << objects;
    int orphans = 0;
    while (struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string ino = name.substr(0, name.find('.'));
      if (redis.Command({"HGET", std::string(kUrl) + ":inode:" + ino, "object"}) != name &&
          orphans++ < 5) {
        ADD_FAILURE() << "object " << name << " has no inode";
      }
    }
    closedir(dir);
    EXPECT_EQ(0, orphans);
  }

  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<FuseMount> mount;
};

// SENTINEL FAILOVER of a healthy master: the old master takes no more
// writes from the server once the replica is promoted, so nothing
// acknowledged is lost when the old master is made a replica and discards
// its data set. Requests during the switch wait instead of failing.
TEST_F(FailoverTest, SentinelFailoverKeepsAcknowledgedFiles) {
  Start({});
  if (IsSkipped() || HasFatalFailure()) return;
  SentinelGroup& group = *cluster->sentinels();
  Creator creator(*mount);
  ASSERT_TRUE(creator.WaitFor(30, seconds(60)));
  ASSERT_EQ("OK", group.Failover());
  ASSERT_TRUE(WaitUntil([&] { return group.AllName(group.replica().port()); }, seconds(60)));
  // Until the old master is made a replica it still takes writes: run past that.
  ASSERT_TRUE(
      WaitUntil([&] { return group.master().Command({"ROLE"}).find("slave") == 0; }, seconds(60)));
  ASSERT_TRUE(creator.WaitFor(30, seconds(90)));
  creator.Stop();
  EXPECT_EQ(0, creator.failed());
  Check(creator, group.replica());
}

// kill -9 of the master while its replica is cut off, with every change
// waiting for one replica: changes that the replica did not confirm fail,
// and nothing acknowledged is lost when the replica takes over.
TEST_F(FailoverTest, KilledMasterKeepsAcknowledgedFilesWhenChangesWaitForAReplica) {
  Start({"--redis-wait-replicas", "1", "--redis-wait-timeout", "300"});
  if (IsSkipped() || HasFatalFailure()) return;
  SentinelGroup& group = *cluster->sentinels();
  Creator creator(*mount);
  ASSERT_TRUE(creator.WaitFor(30, seconds(60)));
  ASSERT_EQ("", group.KillMasterWhileReplicaIsCutOff());
  ASSERT_TRUE(WaitUntil([&] { return group.AllName(group.replica().port()); }, seconds(60)));
  // Back as a replica of the new master, so that changes are confirmed again.
  group.master().StartAsReplicaOf(group.replica().port());
  // Under load the Sentinels may fail over once more, back to the restarted
  // node once it holds a copy: what counts is that the master they name has
  // an online replica, whichever node that is.
  RedisServer* master = nullptr;
  const bool replicated = WaitUntil(
      [&] {
        if (group.AllName(group.replica().port())) {
          master = &group.replica();
        } else if (group.AllName(group.master().port())) {
          master = &group.master();
        } else {
          return false;
        }
        return master->Command({"INFO", "replication"}).find("state=online") != std::string::npos;
      },
      seconds(120));
  ASSERT_TRUE(replicated) << group.FailoverLog();
  ASSERT_TRUE(creator.WaitFor(20, seconds(120)))
      << creator.Progress() << "\nSentinels:\n"
      << group.FailoverLog() << "\nserver:\n"
      << Tail(cluster->server()->Stderr()) << "\ndaemon:\n"
      << Tail(mount->daemon().Stderr());
  creator.Stop();
  Check(creator, *master);
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
