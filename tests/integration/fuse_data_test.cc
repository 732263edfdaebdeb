// File data through one mount: truncation sequences, mappings, a daemon
// killed or stopped with changes not yet stored, and a seeded random
// exerciser checked against a model of the file. Every file is checked
// through the mount, after a remount with an empty cache and from a second
// mount of the same filesystem.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/file_model.h"
#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/data";

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster.Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    mount = Mount();
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  std::unique_ptr<FuseMount> Mount(const std::vector<std::string>& extra = {}) {
    FuseMount::Options options;
    options.url = kUrl;
    options.extra_args = extra;
    return std::make_unique<FuseMount>(cluster, options);
  }

  // Unmounts and mounts again with an empty cache.
  void Remount() {
    EXPECT_EQ(0, mount->UnmountWithFusermount());
    mount = Mount();
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  }

  // The file's content through the mount, after a remount with an empty
  // cache, and from a second mount, each compared with `want`.
  void ExpectEverywhere(const std::string& name, const std::string& want) {
    {
      ModelFile check(mount->Path(name), "first mount");
      check.Assume(want);
      check.CheckWhole("first mount");
    }
    std::unique_ptr<FuseMount> other = Mount();
    ASSERT_TRUE(other->mounted());
    {
      ModelFile check(other->Path(name), "second mount");
      check.Assume(want);
      check.CheckWhole("second mount");
    }
    Remount();
    ModelFile check(mount->Path(name), "remount");
    check.Assume(want);
    check.CheckWhole("after a remount with an empty cache");
  }

  Cluster cluster;
  std::unique_ptr<FuseMount> mount;
};

// One step of a truncation sequence on one open file.
struct Step {
  enum Kind { kWrite, kFtruncate, kTruncatePath, kRead, kSync, kReopen, kMmapRead } kind;
  uint64_t offset;  // kWrite, kRead, kMmapRead; the size for truncations
  uint64_t size;    // kWrite, kRead, kMmapRead
};

TEST_F(DataTest, TruncationSequences) {
  const uint64_t KiB = 1024;
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Writes spread below 0x2f486 with gaps, as an editor or a database does.
  std::vector<Step> scattered;
  for (uint64_t i = 0; i < 12; i++) {
    scattered.push_back({Step::kWrite, (0x2f486 - 15 * KiB) * (11 - i) / 11, 15 * KiB});
  }
  std::vector<Step> shrink_then_write = scattered;
  shrink_then_write.push_back({Step::kFtruncate, 0x9974, 0});
  shrink_then_write.push_back({Step::kWrite, 0x6c6d, 7 * KiB});
  shrink_then_write.push_back({Step::kRead, 0, 0x20000});
  const std::vector<Case> cases = {
      {"write scattered, shrink, write inside", shrink_then_write},
      {"write 10 MiB, grow by 50 KB, read in the middle",
       {{Step::kWrite, 0, 10 << 20},
        {Step::kFtruncate, (10 << 20) + 50000, 0},
        {Step::kRead, 3400000, 35 * KiB},
        {Step::kRead, (10 << 20) - 100, 50100}}},
      {"grow an unstored file, read the hole",
       {{Step::kWrite, 0, 35},
        {Step::kFtruncate, 1 << 20, 0},
        {Step::kRead, 0, 1 << 20},
        {Step::kMmapRead, 0, 1 << 20}}},
      {"stored file: grow, shrink, grow, read",
       {{Step::kWrite, 0, 300 * KiB},
        {Step::kSync, 0, 0},
        {Step::kFtruncate, 500 * KiB, 0},
        {Step::kFtruncate, 100, 0},
        {Step::kFtruncate, 400 * KiB, 0},
        {Step::kRead, 0, 400 * KiB},
        {Step::kReopen, 0, 0},
        {Step::kRead, 50, 300 * KiB}}},
      {"stored file: shrink by path, write past the end, read the gap",
       {{Step::kWrite, 0, 200 * KiB},
        {Step::kReopen, 0, 0},
        {Step::kTruncatePath, 10, 0},
        {Step::kWrite, 150 * KiB, 10},
        {Step::kRead, 0, 200 * KiB},
        {Step::kMmapRead, 0, 200 * KiB}}},
      {"write far past the end of a stored file",
       {{Step::kWrite, 0, 4096},
        {Step::kReopen, 0, 0},
        {Step::kWrite, 3 << 20, 100},
        {Step::kSync, 0, 0},
        {Step::kRead, 0, 4 << 20}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "file" + std::to_string(n++);
    ModelFile file(mount->Path(name), c.name);
    ASSERT_TRUE(file.Open());
    uint64_t stream = 0;
    for (const Step& s : c.steps) {
      bool ok = true;
      switch (s.kind) {
        case Step::kWrite:
          ok = file.Write(s.offset, Pattern(++stream, s.offset, s.size));
          break;
        case Step::kFtruncate:
          ok = file.Truncate(s.offset, false);
          break;
        case Step::kTruncatePath:
          ok = file.Truncate(s.offset, true);
          break;
        case Step::kRead:
          ok = file.Read(s.offset, s.size);
          break;
        case Step::kSync:
          ok = file.Sync(false);
          break;
        case Step::kReopen:
          ok = file.Close() && file.Open();
          break;
        case Step::kMmapRead:
          ok = file.MmapRead(s.offset, s.size);
          break;
      }
      ASSERT_TRUE(ok);
    }
    ASSERT_TRUE(file.Close());
    ExpectEverywhere(name, file.model());
  }
}

// A size change that the daemon never got to store: the file stays readable
// from every mount, with its old or its new size.
TEST_F(DataTest, DaemonKilledAfterGrowingAnOpenFile) {
  const std::string data = Pattern(3, 0, 35);
  ASSERT_EQ("OK", ErrnoName(WritePath(mount->Path("f"), data, O_WRONLY | O_CREAT)));
  int fd = open(mount->Path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 1 << 20));
  mount->daemon().Signal(SIGKILL);
  ASSERT_TRUE(mount->daemon().Wait(std::chrono::seconds(30)));
  close(fd);
  mount.reset();

  mount = Mount();
  ASSERT_TRUE(mount->mounted());
  std::string got = ReadPath(mount->Path("f"));
  ASSERT_NE(0u, got.size()) << got;
  ASSERT_EQ(0u, got.compare(0, 4, "ERR:") == 0 ? 1u : 0u) << got;
  EXPECT_EQ(data, got.substr(0, 35));
  EXPECT_TRUE(got.size() == 35 || got == data + std::string((1 << 20) - 35, '\0'))
      << "size " << got.size();
  ModelFile mapped(mount->Path("f"), "after the kill");
  mapped.Assume(got);
  EXPECT_TRUE(mapped.MmapRead(0, got.size()));
}

// Writes that a program made without closing the file are stored when the
// daemon stops: by SIGTERM, or by an unmount while the file is open.
TEST_F(DataTest, StoppingTheDaemonStoresOpenFiles) {
  struct Case {
    std::string name;
    bool lazy_unmount;
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"fusermount -u -z", true}}) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(11, 0, 3 << 20);
    int fd = open(mount->Path("open").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    if (c.lazy_unmount) {
      RunResult r = RunTool({"fusermount", "-u", "-z", mount->path()});
      ASSERT_EQ(0, r.code) << r.err;
      // The daemon ends once the kernel lets go of the connection: when
      // the last file on it is closed.
      close(fd);
      ASSERT_TRUE(mount->daemon().Wait(std::chrono::seconds(60)));
    } else {
      EXPECT_EQ(0, mount->Terminate()) << mount->daemon().Stderr();
      close(fd);
    }
    EXPECT_NE(std::string::npos, mount->daemon().Stdout().find("Unmounted"));
    mount = Mount();
    ASSERT_TRUE(mount->mounted());
    EXPECT_TRUE(ReadPath(mount->Path("open")) == data);
  }
}

// A second termination signal while the daemon writes back at its end (a
// stop that sends SIGTERM right after the unmount, a second Ctrl-C) waits
// for the write-back instead of killing the daemon half way.
TEST_F(DataTest, TerminationDuringTheFinalWriteBackWaitsForIt) {
  mount = Mount({"--zelkfs-timeout", "20"});
  ASSERT_TRUE(mount->mounted());
  const std::string data = Pattern(13, 0, 1 << 20);
  int fd = open(mount->Path("late").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  // The write-back at the end publishes the file; with the server stopped
  // it waits there, up to the deadline, for the signal below.
  cluster.server()->Signal(SIGSTOP);
  Process& daemon = mount->daemon();
  daemon.Signal(SIGTERM);
  const bool ending =
      WaitUntil([&] { return daemon.Stdout().find("Unmounting...") != std::string::npos; },
                std::chrono::seconds(30));
  daemon.Signal(SIGTERM);
  cluster.server()->Signal(SIGCONT);
  ASSERT_TRUE(ending) << daemon.Stdout();
  ASSERT_TRUE(daemon.Wait(std::chrono::seconds(60)));
  close(fd);
  EXPECT_EQ(0, daemon.exit_code()) << "ended by signal " << daemon.term_signal();
  EXPECT_NE(std::string::npos, daemon.Stdout().find("Unmounted"));
  mount = Mount();
  ASSERT_TRUE(mount->mounted());
  EXPECT_TRUE(ReadPath(mount->Path("late")) == data);
}

// When the store cannot take the changes at unmount, the cache file stays,
// renamed so that no later mount reads it as its own, and the log names it.
TEST_F(DataTest, UnstoredChangesKeepTheirCacheFile) {
  const std::string data = Pattern(5, 0, 100000);
  int fd = open(mount->Path("kept").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
  const uint64_t ino = StatPath(mount->Path("kept")).st_ino;
  // The container goes away under the mount: every upload now fails.
  const std::string container = cluster.store_root() + "/containers/acct/data";
  ASSERT_EQ(0, rename(container.c_str(), (container + ".away").c_str()));
  EXPECT_EQ(0, mount->Terminate());
  close(fd);
  ASSERT_EQ(0, rename((container + ".away").c_str(), container.c_str()));

  const std::string cache = mount->cache_dir() + "/data";
  RunResult ls =
      RunTool({"sh", "-c", "ls " + cache + " | grep '^unstored-" + std::to_string(ino) + "\\.'"});
  ASSERT_EQ(0, ls.code) << "no kept cache file in " << cache;
  std::string kept = cache + "/" + ls.out.substr(0, ls.out.find('\n'));
  EXPECT_TRUE(ReadFile(kept) == data);
  EXPECT_NE(std::string::npos, mount->daemon().Stderr().find(kept)) << mount->daemon().Stderr();
}

// A program that maps a file another mount grew gets the new bytes, zeros
// included, and never SIGBUS.
TEST_F(DataTest, MappingAGrownFile) {
  ModelFile file(mount->Path("m"), "mapping");
  ASSERT_TRUE(file.Open());
  ASSERT_TRUE(file.Write(0, Pattern(1, 0, 35)));
  ASSERT_TRUE(file.Truncate(1 << 20, false));
  ASSERT_TRUE(file.MmapRead(0, 1 << 20));
  ASSERT_TRUE(file.MmapWrite(500000, Pattern(2, 500000, 1000)));
  ASSERT_TRUE(file.Close());
  std::unique_ptr<FuseMount> other = Mount();
  ModelFile seen(other->Path("m"), "second mount");
  seen.Assume(file.model());
  EXPECT_TRUE(seen.MmapRead(0, 1 << 20));
  EXPECT_TRUE(seen.CheckWhole("second mount"));
}

// Seeded random operations against a model of the file. CI runs a few
// short seeds; ZELKFS_EXERCISER_SEED and ZELKFS_EXERCISER_OPS run others
// (see the README for the long run).
TEST_F(DataTest, RandomOperationsMatchTheModel) {
  std::vector<uint64_t> seeds = {1, 2, 3};
  int operations = 250;
  if (const char* seed = getenv("ZELKFS_EXERCISER_SEED")) seeds = {strtoull(seed, nullptr, 10)};
  if (const char* ops = getenv("ZELKFS_EXERCISER_OPS")) operations = atoi(ops);
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExerciserOptions options;
    options.seed = seed;
    options.operations = operations;
    const std::string name = "exercised-" + std::to_string(seed);
    options.remount = [this, &name]() {
      Remount();
      return mount->Path(name);
    };
    ASSERT_TRUE(RunFileExerciser(mount->Path(name), options));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
