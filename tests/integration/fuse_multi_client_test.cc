// Two mounts of one filesystem (two zelkfs-fuse daemons, each with its own
// cache directory): close-to-open consistency, files removed while open,
// and never another file's bytes when an inode number is reused.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/file_model.h"
#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/shared";

class MultiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster.Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    MountBoth({});
  }

  // (Re)mounts both clients with `extra` daemon arguments.
  void MountBoth(const std::vector<std::string>& extra) {
    for (auto* m : {&m1, &m2}) {
      m->reset();
      FuseMount::Options options;
      options.url = kUrl;
      options.extra_args = extra;
      *m = std::make_unique<FuseMount>(cluster, options);
      ASSERT_TRUE((*m)->mounted()) << (*m)->daemon().Stderr();
    }
  }

  void RunTwoMountExerciser(uint64_t seed, int operations, const std::string& mode,
                            bool check_after_open);

  bool InodeInRedis(uint64_t ino) {
    return cluster.redis().Command(
               {"EXISTS", std::string(kUrl) + ":inode:" + std::to_string(ino)}) == "1";
  }

  Cluster cluster;
  std::unique_ptr<FuseMount> m1;
  std::unique_ptr<FuseMount> m2;
};

TEST_F(MultiClientTest, ReadersSeeWhatTheLastCloseStored) {
  struct Step {
    std::string what;
    int writer;        // 1 or 2
    std::string data;  // written
    int flags;         // of the write
    std::string want;  // the whole file afterwards, read on both mounts
  };
  const int kRW = O_WRONLY | O_CREAT;
  const std::vector<Step> steps = {
      {"first write", 1, "AAAAAAAAAA", kRW, "AAAAAAAAAA"},
      {"rewrite, same size", 1, "BBBBBBBBBB", kRW | O_TRUNC, "BBBBBBBBBB"},
      {"grow", 1, std::string(25, 'C'), kRW | O_TRUNC, std::string(25, 'C')},
      {"append on the other mount", 2, "ZZ\n", kRW | O_APPEND, std::string(25, 'C') + "ZZ\n"},
      {"shrink", 1, "dd", kRW | O_TRUNC, "dd"},
      {"overwrite inside on the other mount", 2, "E", kRW, "Ed"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    FuseMount* writer = s.writer == 1 ? m1.get() : m2.get();
    ASSERT_EQ("OK", ErrnoName(WritePath(writer->Path("f"), s.data, s.flags)));
    EXPECT_TRUE(ReadPath(m1->Path("f")) == s.want) << ReadPath(m1->Path("f"));
    EXPECT_TRUE(ReadPath(m2->Path("f")) == s.want) << ReadPath(m2->Path("f"));
    EXPECT_EQ(static_cast<off_t>(s.want.size()), StatPath(m2->Path("f")).st_size);
  }
}

// m1 removes a file that m2 holds open. m2's descriptor goes on reading
// and writing that file, never another one: its inode number is not given
// to a new file while m2 holds it. m2's close releases the inode and its
// object; only then can the number be reused.
TEST_F(MultiClientTest, AFileRemovedWhileOpenLivesUntilItsLastClose) {
  StoreView store(cluster, kUrl);
  for (bool late_write : {true, false}) {
    SCOPED_TRACE(late_write ? "late write" : "late read");
    ASSERT_EQ("OK", ErrnoName(WritePath(m1->Path("d"), "old content", O_WRONLY | O_CREAT)));
    const uint64_t ino = StatPath(m1->Path("d")).st_ino;
    ASSERT_TRUE(store.Exists(ino));
    int fd = open(m2->Path("d").c_str(), late_write ? O_WRONLY | O_APPEND : O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(0, unlink(m1->Path("d").c_str()));
    ASSERT_EQ("OK", ErrnoName(WritePath(m1->Path("e"), "new file", O_WRONLY | O_CREAT)));
    EXPECT_NE(ino, StatPath(m1->Path("e")).st_ino);
    EXPECT_TRUE(InodeInRedis(ino));

    if (late_write) {
      EXPECT_EQ(4, write(fd, "LATE", 4)) << ErrnoName(errno);
      EXPECT_EQ(0, close(fd)) << ErrnoName(errno);
    } else {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof(buf));
      EXPECT_EQ("old content", std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))));
      EXPECT_EQ(0, close(fd));
    }
    // The last close released it.
    EXPECT_TRUE(WaitUntil([&] { return !InodeInRedis(ino); }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitUntil([&] { return !store.Exists(ino); }, std::chrono::seconds(20)));
    EXPECT_EQ("new file", ReadPath(m1->Path("e")));
    EXPECT_EQ("new file", ReadPath(m2->Path("e")));
    ASSERT_EQ(0, unlink(m1->Path("e").c_str()));
  }
}

// A shell on m1 stands in directory p (here: a descriptor of it) while m2
// removes p and makes q, which gets p's inode number. Nothing m1 then does
// through its view of p may land in q: each attempt fails, and q holds only
// what m2 put there.
TEST_F(MultiClientTest, ARemovedDirectoryTakesNoEntryThroughAnotherMount) {
  ASSERT_EQ(0, mkdir(m1->Path("p").c_str(), 0755));
  ASSERT_EQ("OK", ErrnoName(WritePath(m1->Path("outside"), "o", O_WRONLY | O_CREAT)));
  const uint64_t ino = StatPath(m1->Path("p")).st_ino;
  int dir = open(m1->Path("p").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);

  ASSERT_EQ(0, rmdir(m2->Path("p").c_str()));
  // The number is free once m2's kernel forgot the directory.
  ASSERT_TRUE(WaitUntil([&] { return !InodeInRedis(ino); }, std::chrono::seconds(20)));
  ASSERT_EQ(0, mkdir(m2->Path("q").c_str(), 0755));
  ASSERT_EQ(ino, StatPath(m2->Path("q")).st_ino) << "the test needs the number reused";
  ASSERT_EQ("OK", ErrnoName(WritePath(m2->Path("q/mine"), "m2", O_WRONLY | O_CREAT)));

  struct Attempt {
    const char* what;
    std::function<int()> call;  // 0 or -1 with errno
  };
  const std::string outside = m1->Path("outside");
  const std::vector<Attempt> attempts = {
      {"create",
       [&] {
         int fd = openat(dir, "file", O_WRONLY | O_CREAT, 0644);
         if (fd >= 0) close(fd);
         return fd < 0 ? -1 : 0;
       }},
      {"mkdir", [&] { return mkdirat(dir, "sub", 0755); }},
      {"mknod", [&] { return mknodat(dir, "fifo", S_IFIFO | 0644, 0); }},
      {"symlink", [&] { return symlinkat("target", dir, "link"); }},
      {"link", [&] { return linkat(AT_FDCWD, outside.c_str(), dir, "hard", 0); }},
      {"rename", [&] { return renameat(AT_FDCWD, outside.c_str(), dir, "moved"); }},
      {"stat",
       [&] {
         struct stat st;
         return fstatat(dir, "mine", &st, 0);
       }},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    errno = 0;
    EXPECT_EQ(-1, a.call());
    EXPECT_TRUE(errno == ESTALE || errno == ENOENT) << ErrnoName(errno);
  }
  close(dir);
  EXPECT_EQ(std::vector<std::string>{"mine"}, ListDir(m2->Path("q")));
  EXPECT_EQ(std::vector<std::string>{"mine"}, ListDir(m1->Path("q")));
  EXPECT_EQ("o", ReadPath(m2->Path("outside")));
}

// Each step on a random mount; every check, after the writer's close, must
// see exactly what the model holds. With names and attributes kept by the
// kernel (the default), the size is checked after an open; with
// --zelkfs-attr-cache=0 even a stat before any open sees the latest size.
TEST_F(MultiClientTest, RandomOperationsOnTwoMounts) {
  uint64_t seed = 7;
  int operations = 1500;
  if (const char* s = getenv("ZELKFS_EXERCISER_SEED")) seed = strtoull(s, nullptr, 10);
  if (const char* ops = getenv("ZELKFS_EXERCISER_OPS")) operations = atoi(ops);
  {
    SCOPED_TRACE("attributes kept by the kernel");
    RunTwoMountExerciser(seed, operations, "cached", true);
  }
  if (HasFatalFailure()) return;
  MountBoth({"--zelkfs-attr-cache=0"});
  SCOPED_TRACE("--zelkfs-attr-cache=0");
  RunTwoMountExerciser(seed, operations, "uncached", false);
}

void MultiClientTest::RunTwoMountExerciser(uint64_t seed, int operations, const std::string& mode,
                                           bool check_after_open) {
  std::mt19937_64 rng(seed);
  auto below = [&rng](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  const std::string context = "two-mount exerciser seed " + std::to_string(seed) + ", " + mode;
  const int kFiles = 3;
  auto name = [&mode](int i) { return mode + "-x" + std::to_string(i); };
  std::vector<std::unique_ptr<ModelFile>> files;  // the model of each file, by name
  for (int i = 0; i < kFiles; i++) {
    files.push_back(std::make_unique<ModelFile>(m1->Path(name(i)), context));
    files.back()->CheckAfterOpen(check_after_open);
    ASSERT_TRUE(files.back()->Open() && files.back()->Close());
  }
  for (int step = 0; step < operations; step++) {
    FuseMount* m = below(2) ? m1.get() : m2.get();
    const int i = static_cast<int>(below(kFiles));
    ModelFile& file = *files[i];
    file.SetPath(m->Path(name(i)));
    file.Note(std::string("on ") + (m == m1.get() ? "m1" : "m2"));
    const uint64_t size = file.model().size();
    const uint64_t choice = below(10);
    bool ok;
    if (choice < 4) {
      uint64_t length = 1 + below(below(2) ? 100 : 300000);
      uint64_t offset = below(size + 2000);
      ok = file.Open() && file.Write(offset, Pattern(seed + step, offset, length)) && file.Close();
    } else if (choice < 5) {
      ok = file.Truncate(below(size * 2 + 10), true);
    } else if (choice < 6) {
      uint64_t length = 1 + below(5000);
      ok = file.Open() && file.Write(size, Pattern(seed + step, size, length)) && file.Close();
    } else {
      ok = file.CheckWhole(m == m1.get() ? "m1" : "m2");
    }
    ASSERT_TRUE(ok) << "step " << step;
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
