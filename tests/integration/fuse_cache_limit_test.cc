// A mount whose cache is bounded: by a size limit, or by the free space to
// keep on a small filesystem (a tmpfs of its own). Reading several times
// the limit keeps the cache under it and every byte right; writes beyond it
// succeed after uploads or fail with ENOSPC, and nothing written is lost.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/bounded";
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kLimit = 64 * kMiB;
// What a cache may hold beyond its limit: one read-ahead window, and the
// pages of a write under way.
constexpr uint64_t kSlack = 34 * kMiB;

// Bytes the files under `dir` take on disk.
uint64_t DiskUsage(const std::string& dir) {
  RunResult r = RunTool({"du", "-s", "-B1", dir});
  return r.code == 0 ? std::stoull(r.out) : ~0ull;
}

struct Limit {
  std::string name;
  std::vector<std::string> args;  // daemon options
  bool own_filesystem;            // the cache on a tmpfs of 2 * kLimit
};

class CacheLimitTest : public ::testing::TestWithParam<Limit> {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster.Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options options;
    options.url = kUrl;
    writer = std::make_unique<FuseMount>(cluster, options);
    ASSERT_TRUE(writer->mounted());
    cache_root = cache_dir.Sub("fs");
    mkdir(cache_root.c_str(), 0700);
    if (GetParam().own_filesystem) {
      const std::string size = "size=" + std::to_string(2 * kLimit);
      ASSERT_EQ(0, mount("zelkfs-test-cache", cache_root.c_str(), "tmpfs", 0, size.c_str()))
          << strerror(errno);
      tmpfs_mounted = true;
    }
    MountBounded();
  }

  void TearDown() override {
    bounded.reset();
    if (tmpfs_mounted) umount2(cache_root.c_str(), MNT_DETACH);
  }

  void MountBounded() {
    FuseMount::Options options;
    options.url = kUrl;
    options.cache_dir = cache_root + "/cache";
    options.extra_args = GetParam().args;
    bounded = std::make_unique<FuseMount>(cluster, options);
    ASSERT_TRUE(bounded->mounted()) << bounded->daemon().Stderr();
  }

  // Reads the whole file in pieces, checking each against the pattern and
  // the cache's usage after each.
  void ReadChecked(const std::string& path, uint64_t seed, uint64_t size) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << ErrnoName(errno);
    std::string buf(4 * kMiB, '\0');
    uint64_t offset = 0;
    while (offset < size) {
      ssize_t n = pread(fd, &buf[0], buf.size(), static_cast<off_t>(offset));
      ASSERT_GT(n, 0) << "at " << offset << ": " << ErrnoName(errno);
      ASSERT_TRUE(buf.compare(0, n, Pattern(seed, offset, n)) == 0) << "bytes differ at " << offset;
      offset += static_cast<uint64_t>(n);
      ASSERT_LE(DiskUsage(bounded->cache_dir()), kLimit + kSlack) << "after reading to " << offset;
    }
    close(fd);
  }

  Cluster cluster;
  TempDir cache_dir{"zelkfs-bounded"};
  std::string cache_root;
  bool tmpfs_mounted = false;
  std::unique_ptr<FuseMount> writer;   // unbounded: makes the files
  std::unique_ptr<FuseMount> bounded;  // the mount under test
};

TEST_P(CacheLimitTest, ReadingSeveralTimesTheLimit) {
  struct File {
    std::string name;
    uint64_t size;
  };
  const std::vector<File> files = {
      {"a", 40 * kMiB}, {"b", 40 * kMiB}, {"c", 40 * kMiB}, {"larger-than-the-cache", 96 * kMiB}};
  for (size_t i = 0; i < files.size(); i++) {
    ASSERT_EQ("OK", ErrnoName(WritePath(writer->Path(files[i].name), Pattern(i, 0, files[i].size),
                                        O_WRONLY | O_CREAT)));
  }
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "first pass" : "second pass");
    for (size_t i = 0; i < files.size(); i++) {
      SCOPED_TRACE(files[i].name);
      ReadChecked(bounded->Path(files[i].name), i, files[i].size);
    }
  }
}

TEST_P(CacheLimitTest, WritingBeyondTheLimit) {
  // Files closed one after the other: each upload makes room for the next.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ("OK", ErrnoName(WritePath(bounded->Path("w" + std::to_string(i)),
                                        Pattern(10 + i, 0, 40 * kMiB), O_WRONLY | O_CREAT)));
    ASSERT_LE(DiskUsage(bounded->cache_dir()), kLimit + kSlack);
  }
  // One file larger than the cache, written without a close: its changes
  // cannot go anywhere, so the writes stop with ENOSPC; what they wrote
  // before is kept and stored at close.
  int fd = open(bounded->Path("huge").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string piece = Pattern(20, 0, kMiB);
  uint64_t written = 0;
  int err = 0;
  while (written < 2 * kLimit) {
    std::string data = Pattern(20, written, kMiB);
    ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(written));
    if (n < 0) {
      err = errno;
      break;
    }
    written += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < data.size()) continue;
  }
  EXPECT_EQ("ENOSPC", ErrnoName(err)) << "after " << written << " bytes";
  EXPECT_GT(written, kLimit / 2);
  EXPECT_EQ(0, close(fd)) << ErrnoName(errno);
  EXPECT_NE(std::string::npos, bounded->daemon().Stderr().find("Cache full"))
      << bounded->daemon().Stderr();

  // Everything reads back, on another mount and after a remount.
  EXPECT_TRUE(ReadPath(writer->Path("huge")) == Pattern(20, 0, written));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(ReadPath(writer->Path("w" + std::to_string(i))) == Pattern(10 + i, 0, 40 * kMiB));
  }
  EXPECT_EQ(0, bounded->UnmountWithFusermount());
  MountBounded();
  ReadChecked(bounded->Path("huge"), 20, written);
  ReadChecked(bounded->Path("w1"), 11, 40 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CacheLimitTest,
    ::testing::Values(
        Limit{"SizeLimit", {"--zelkfs-cache-size=64M", "--zelkfs-cache-free=0"}, false},
        Limit{"FreeSpace", {"--zelkfs-cache-free=50"}, true}),
    [](const ::testing::TestParamInfo<Limit>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace zelkfs
