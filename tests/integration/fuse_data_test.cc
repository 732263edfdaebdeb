// File data through one mount: truncation sequences, mappings, a daemon
// killed or stopped with changes not yet stored, and a seeded random
// exerciser checked against a model of the file, on files of a few MiB and
// on sparse ones beyond 4 GiB. Every file is checked through the mount,
// after a remount with an empty cache and from a second mount of the same
// filesystem. The model itself is checked first, against a string and
// against a file on the local disk.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/file_model.h"
#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/data";
constexpr uint64_t kGiB = 1ull << 30;

// The exerciser's seeds and options as a test sets them, unless the
// environment sets them: ZELKFS_EXERCISER_SEED (one seed),
// ZELKFS_EXERCISER_OPS and ZELKFS_EXERCISER_MAX_SIZE (see the README for
// long runs).
struct ExerciserRun {
  std::vector<uint64_t> seeds;
  ExerciserOptions options;
  bool from_environment = false;
};

ExerciserRun with_environment(ExerciserRun run) {
  if (const char* seed = getenv("ZELKFS_EXERCISER_SEED")) {
    run.seeds = {strtoull(seed, nullptr, 10)};
    run.from_environment = true;
  }
  if (const char* ops = getenv("ZELKFS_EXERCISER_OPS")) {
    run.options.operations = atoi(ops);
    run.from_environment = true;
  }
  if (const char* max_size = getenv("ZELKFS_EXERCISER_MAX_SIZE")) {
    run.options.max_size = strtoull(max_size, nullptr, 10);
    run.from_environment = true;
  }
  return run;
}

// The model against a plain string, through random writes and truncations
// around a few extents: every byte, and extents that neither overlap, touch
// nor sit past the end.
TEST(ModelTest, SparseContentMatchesAString) {
  std::mt19937_64 rng(17);
  auto below = [&rng](uint64_t n) { return rng() % n; };
  SparseContent model;
  std::string want;
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (below(4) != 0) {
      const uint64_t offset = below(want.size() + 3000);
      const std::string data = Pattern(step, offset, 1 + below(below(2) ? 50 : 2000));
      model.Write(offset, data);
      if (want.size() < offset + data.size()) want.resize(offset + data.size(), '\0');
      want.replace(offset, data.size(), data);
    } else {
      const uint64_t size = below(want.size() * 3 / 2 + 100);
      model.Resize(size);
      want.resize(size, '\0');
    }
    ASSERT_EQ(want.size(), model.size());
    ASSERT_TRUE(model.ToString() == want);
    const uint64_t offset = below(want.size() + 100);
    ASSERT_TRUE(model.Read(offset, 700) ==
                (offset < want.size() ? want.substr(offset, 700) : std::string()));
    uint64_t end = 0;
    for (const auto& [start, bytes] : model.extents()) {
      ASSERT_TRUE(start == 0 || start > end) << "extent at " << start << " meets the one before";
      ASSERT_FALSE(bytes.empty());
      end = start + bytes.size();
      ASSERT_LE(end, model.size());
    }
  }
}

// The exerciser on a file of the local disk, whose answers are right: a
// mismatch is the model's. Of a few MiB, and sparse up to 5 GiB.
TEST(ModelTest, ExerciserAgreesWithALocalFile) {
  TempDir dir("zelkfs-model");
  for (uint64_t max_size : {uint64_t{6} << 20, 5 * kGiB + 12345}) {
    for (uint64_t seed : {1, 2}) {
      SCOPED_TRACE("max size " + std::to_string(max_size) + ", seed " + std::to_string(seed));
      ExerciserOptions options;
      options.seed = seed;
      options.operations = 400;
      options.max_size = max_size;
      const std::string path = dir.Sub(std::to_string(max_size) + "-" + std::to_string(seed));
      ExerciserSizes sizes;
      ASSERT_TRUE(RunFileExerciser(path, options, &sizes));
      if (max_size > ExerciserOptions::kSpreadAbove) {
        EXPECT_GT(sizes.largest, 4 * kGiB);
      }
      unlink(path.c_str());
    }
  }
}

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
  void ExpectEverywhere(const std::string& name, const SparseContent& want) {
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

  // The exerciser on a file of its own for `seed`, remounting through
  // Remount(); the file's sizes into *sizes when not null.
  bool Exercise(uint64_t seed, ExerciserOptions options, ExerciserSizes* sizes = nullptr) {
    options.seed = seed;
    const std::string name = "exercised-" + std::to_string(seed);
    options.remount = [this, &name]() {
      Remount();
      return mount->Path(name);
    };
    return RunFileExerciser(mount->Path(name), options, sizes);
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
// short seeds; the environment runs others (see with_environment).
TEST_F(DataTest, RandomOperationsMatchTheModel) {
  ExerciserRun run;
  run.seeds = {1, 2, 3};
  run.options.operations = 250;
  run = with_environment(run);
  for (uint64_t seed : run.seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(Exercise(seed, run.options));
  }
}

// The same on a file that jumps beyond 4 GiB, holes mostly: offsets and
// sizes past 32 bits through the kernel, the client, the server and the
// store. Each store uploads the whole file, so few steps may store.
TEST_F(DataTest, RandomOperationsOnAFileBeyondFourGiB) {
  ExerciserRun run;
  run.seeds = {2, 7};
  run.options.operations = 60;
  run.options.max_size = 5 * kGiB + 12345;
  run = with_environment(run);
  run.options.stores = std::max(3, run.options.operations / 20);
  for (uint64_t seed : run.seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExerciserSizes sizes;
    ASSERT_TRUE(Exercise(seed, run.options, &sizes));
    if (!run.from_environment) {
      // Both seeds leave the file beyond 4 GiB: the end's remount reads it
      // back from the store.
      EXPECT_GT(sizes.largest, 4 * kGiB) << "the seed no longer takes the file beyond 4 GiB";
      EXPECT_GT(sizes.last, 4 * kGiB) << "the seed no longer leaves the file beyond 4 GiB";
    }
    // The store holds each version whole: room for the next seed's.
    EXPECT_EQ(0, unlink(mount->Path("exercised-" + std::to_string(seed)).c_str()));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
