// A file of a few hundred MiB written through the mount, then read back
// after a remount with a fresh cache directory, so that every byte comes
// from the object store; checked with sha256sum on both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/big";
constexpr size_t kSize = 300u << 20;
constexpr size_t kChunk = 1u << 20;

// The first field of `sha256sum path`, or "" on failure.
std::string Sha256(const std::string& path) {
  RunResult r = RunTool({"sha256sum", path}, std::chrono::seconds(600));
  EXPECT_EQ(0, r.code) << r.err;
  return r.out.substr(0, r.out.find(' '));
}

TEST(BigFileTest, ComesBackFromTheStoreAfterARemount) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  Cluster cluster;
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  StoreView store(cluster, kUrl);
  // The cache file of inode `ino`: named by its number and generation.
  auto CacheName = [&cluster](uint64_t ino) {
    return "inode-" + std::to_string(ino) + "." +
           cluster.redis().Command(
               {"HGET", std::string(kUrl) + ":inode:" + std::to_string(ino), "generation"});
  };

  // The source, on local disk.
  TempDir scratch("zelkfs-big");
  const std::string source = scratch.Sub("source");
  {
    int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < kSize; off += kChunk) {
      std::string chunk = Pattern(7, off, kChunk);
      ASSERT_EQ(static_cast<ssize_t>(kChunk), write(fd, chunk.data(), chunk.size()));
    }
    ASSERT_EQ(0, close(fd));
  }
  const std::string sum = Sha256(source);
  ASSERT_EQ(64u, sum.size());

  uint64_t ino = 0;
  std::string first_cache;
  {
    FuseMount::Options options;
    options.url = kUrl;
    FuseMount mount(cluster, options);
    ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
    RunResult cp = RunTool({"cp", source, mount.Path("big")}, std::chrono::seconds(600));
    ASSERT_EQ(0, cp.code) << cp.err;
    struct stat st = StatPath(mount.Path("big"));
    ino = st.st_ino;
    EXPECT_EQ(static_cast<off_t>(kSize), st.st_size);
    first_cache = mount.cache_dir() + "/big/" + CacheName(ino);
    EXPECT_EQ(0, mount.UnmountWithFusermount());
  }
  // The client removed its cache file when it unmounted; the store holds it.
  EXPECT_NE(0, access(first_cache.c_str(), F_OK));
  EXPECT_EQ(std::to_string(kSize),
            cluster.redis().Command(
                {"HGET", std::string(kUrl) + ":inode:" + std::to_string(ino), "size"}));
  EXPECT_EQ(sum, Sha256(store.ObjectPath(ino)));

  FuseMount::Options options;
  options.url = kUrl;
  FuseMount mount(cluster, options);  // a fresh cache directory
  ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
  EXPECT_EQ(static_cast<off_t>(kSize), StatPath(mount.Path("big")).st_size);
  EXPECT_EQ(sum, Sha256(mount.Path("big")));
  // Read through the new cache, downloaded from the store.
  struct stat cached = StatPath(mount.cache_dir() + "/big/" + CacheName(ino));
  EXPECT_EQ(static_cast<off_t>(kSize), cached.st_size);
  EXPECT_EQ(0, mount.UnmountWithFusermount());
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
