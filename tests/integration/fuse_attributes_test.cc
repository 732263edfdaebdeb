// Full POSIX attributes through real mounts: files past 2 and 4 GiB, dense
// and sparse, on both stores; times to the nanosecond before 1970 and after
// 2038, kept by the tools that copy them; directory link counts; device
// numbers; and a filesystem whose keys were written before any of these.
// Every check is made on a second mount with its own cache as well, so
// that what is seen comes from the server and the store, not from the
// writer's cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/mount_fixture.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/attrs";
constexpr uint64_t kGiB = 1ull << 30;
constexpr size_t kBlock = 1 << 20;

// Block `index` of a large file: 1 MiB that differs from every other block
// in each of its 4 KiB pages, made without per-byte work.
std::string Block(uint64_t index) {
  static const std::string base = Pattern(99, 0, kBlock);
  std::string block = base;
  for (size_t page = 0; page < kBlock; page += 4096) {
    const uint64_t mark[2] = {index, page};
    memcpy(&block[page], mark, sizeof(mark));
  }
  return block;
}

// Writes `size` bytes of blocks 0, 1, ... to `path` from offset 0.
void WriteBlocks(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  for (uint64_t off = 0; off < size; off += kBlock) {
    const std::string block = Block(off / kBlock);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - off));
    ASSERT_EQ(static_cast<ssize_t>(n), pwrite(fd, block.data(), n, static_cast<off_t>(off)))
        << "at " << off << ": " << strerror(errno);
  }
  ASSERT_EQ(0, close(fd)) << strerror(errno);
}

// `size` bytes at `offset` of `path`, through a descriptor of its own.
std::string ReadAt(const std::string& path, uint64_t offset, size_t size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "ERR:" + ErrnoName(errno);
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, &out[done], size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      const int err = errno;
      close(fd);
      return "ERR:" + ErrnoName(err);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(done);
  return out;
}

// Reads `path` and compares it with blocks 0, 1, ... up to `data_end`, and
// zeros from there to `size`; the first difference fails. All of it when
// `whole`, else the MiBs where a mistake shows: the first and the last, and
// those on each side of `data_end`, 2 GiB and 4 GiB.
void ExpectBlocksThenZeros(const std::string& path, uint64_t data_end, uint64_t size,
                           bool whole = true) {
  std::vector<uint64_t> offsets;
  for (uint64_t off = 0; off < size; off += kBlock) {
    const bool near = [&] {
      for (uint64_t edge : {uint64_t{0}, data_end, 2 * kGiB, 4 * kGiB, size}) {
        if (off + 2 * kBlock > edge && off < edge + kBlock) return true;
      }
      return false;
    }();
    if (whole || near) offsets.push_back(off);
  }
  // The size after the open: another mount's change shows from there on.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  ASSERT_EQ(size, static_cast<uint64_t>(st.st_size)) << path;
  std::string buf(kBlock, '\0');
  const std::string zeros(kBlock, '\0');
  for (uint64_t off : offsets) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - off));
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd, &buf[done], n - done, static_cast<off_t>(off + done));
      ASSERT_GT(r, 0) << "at " << off + done << ": " << (r < 0 ? strerror(errno) : "end");
      done += static_cast<size_t>(r);
    }
    std::string want = off < data_end ? Block(off / kBlock) : zeros;
    if (off < data_end && data_end < off + n) {
      std::fill(want.begin() + static_cast<long>(data_end - off), want.end(), '\0');
    }
    if (memcmp(buf.data(), want.data(), n) != 0) {
      close(fd);
      FAIL() << path << " differs in the MiB at " << off;
    }
  }
  close(fd);
}

// The parameter: whether the store is an S3 bucket.
class AttributesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    Cluster::Options o;
    o.s3 = GetParam();
    std::string why;
    if (o.s3 && !Cluster::S3Available(&why)) GTEST_SKIP() << "no S3 server: " << why;
    cluster = std::make_unique<Cluster>(o);
    cluster->Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options options;
    options.url = kUrl;
    writer = std::make_unique<FuseMount>(*cluster, options);
    ASSERT_TRUE(writer->mounted()) << writer->daemon().Stderr();
    // The reader asks the server on every stat: what it sees is stored.
    options.extra_args = {"--zelkfs-attr-cache=0"};
    reader = std::make_unique<FuseMount>(*cluster, options);
    ASSERT_TRUE(reader->mounted()) << reader->daemon().Stderr();
    store = std::make_unique<StoreView>(*cluster, kUrl);
  }

  // Room for `bytes` more on the disk that holds the caches and the store.
  bool HasRoom(uint64_t bytes) {
    struct statvfs vfs;
    return statvfs(cluster->dir().path().c_str(), &vfs) == 0 &&
           static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize > bytes;
  }

  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<FuseMount> writer;
  std::unique_ptr<FuseMount> reader;
  std::unique_ptr<StoreView> store;
};

INSTANTIATE_TEST_SUITE_P(Stores, AttributesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "S3" : "Local");
                         });

// A file of 5 GiB written sparsely: one byte at 4.5 GiB, one near the start
// and one at its end, in one open. It reads as zeros between them, on the
// other mount too; the local store keeps the zeros as holes.
TEST_P(AttributesTest, SparseFileOfFiveGiB) {
  const uint64_t at = 4 * kGiB + kGiB / 2, size = 5 * kGiB;
  {
    const int fd = open(writer->Path("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(1, pwrite(fd, "x", 1, static_cast<off_t>(at))) << strerror(errno);
    ASSERT_EQ(1, pwrite(fd, "y", 1, 1));
    ASSERT_EQ(1, pwrite(fd, "z", 1, static_cast<off_t>(size - 1)));
    ASSERT_EQ(0, close(fd)) << strerror(errno);
  }
  struct stat st;
  const int fd = open(reader->Path("sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(0, fstat(fd, &st));
  close(fd);
  EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
  const std::string zeros(10, '\0');
  struct Probe {
    uint64_t offset;
    std::string want;
  };
  const std::vector<Probe> probes = {
      {0, std::string("\0y", 2) + std::string(8, '\0')},
      {2 * kGiB - 1, zeros},
      {2 * kGiB, zeros},
      {4 * kGiB - 1, zeros},
      {4 * kGiB, zeros},
      {at - 10, zeros},
      {at, "x" + std::string(9, '\0')},
      {size - 10, std::string(9, '\0') + "z"},
      {size, ""},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(p.want, ReadAt(reader->Path("sparse"), p.offset, 10)) << "at " << p.offset;
  }
  if (!GetParam()) {
    struct stat object;
    ASSERT_EQ(0, stat(store->ObjectPath(st.st_ino).c_str(), &object));
    EXPECT_EQ(static_cast<off_t>(size), object.st_size);
    EXPECT_LT(object.st_blocks * 512, 1 << 20) << "the zeros take room in the store";
  }
}

// A dense file past 4 GiB (5 GiB on the local store, 3 GiB on S3) written
// on one mount and read whole on the other, then cut below 4 GiB and grown
// past it again; each state read whole on the other mount.
TEST_P(AttributesTest, LargeFileWrittenReadAndTruncatedAcrossFourGiB) {
  const uint64_t size = GetParam() ? 3 * kGiB : 5 * kGiB;
  // Two caches and the store may each hold the whole file.
  if (!HasRoom(3 * (size + kGiB))) GTEST_SKIP() << "not enough free disk for the file";
  WriteBlocks(writer->Path("big"), size);
  ASSERT_FALSE(HasFatalFailure());
  ExpectBlocksThenZeros(reader->Path("big"), size, size);

  // Down below 4 GiB and up past it (on S3, whose file starts below, up
  // first); the bytes past a cut read as zeros when the file grows again.
  struct Step {
    uint64_t data_end, size;
  };
  const uint64_t below = 3 * kGiB + kGiB / 2, above = 4 * kGiB + kGiB / 4 + 3;
  const std::vector<Step> steps = GetParam() ? std::vector<Step>{{size, above}, {size, below}}
                                             : std::vector<Step>{{below, below}, {below, above}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    ASSERT_EQ(0, truncate(writer->Path("big").c_str(), static_cast<off_t>(step.size)))
        << strerror(errno);
    ExpectBlocksThenZeros(reader->Path("big"), step.data_end, step.size, false);
  }
}

// A time as "SECONDS.NANOSECONDS", for comparisons that print well.
std::string Text(const timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// utimensat with nanoseconds, before 1970 and after 2038, UTIME_OMIT and
// UTIME_NOW; touch -d with nanoseconds; each seen on both mounts.
TEST_P(AttributesTest, TimesToTheNanosecond) {
  const std::string name = "times";
  ASSERT_EQ(0, WritePath(writer->Path(name), "data", O_WRONLY | O_CREAT));
  struct Case {
    std::string what;
    timespec set[2];   // atime, mtime as utimensat takes them
    timespec want[2];  // as stat answers them afterwards
  };
  const timespec omit{0, UTIME_OMIT};
  const std::vector<Case> cases = {
      {"nanoseconds",
       {{1000000000, 1}, {981173106, 123456789}},
       {{1000000000, 1}, {981173106, 123456789}}},
      {"before 1970", {{-1, 999999999}, {-2208988800ll, 5}}, {{-1, 999999999}, {-2208988800ll, 5}}},
      {"after 2038",
       {{4102444800ll, 7}, {253402300799ll, 999999999}},
       {{4102444800ll, 7}, {253402300799ll, 999999999}}},
      {"atime omitted", {omit, {5, 6}}, {{4102444800ll, 7}, {5, 6}}},
      {"mtime omitted", {{7, 8}, omit}, {{7, 8}, {5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, utimensat(AT_FDCWD, writer->Path(name).c_str(), c.set, 0)) << strerror(errno);
    for (const FuseMount* m : {writer.get(), reader.get()}) {
      const struct stat st = StatPath(m->Path(name));
      EXPECT_EQ(Text(c.want[0]), Text(st.st_atim)) << m->path();
      EXPECT_EQ(Text(c.want[1]), Text(st.st_mtim)) << m->path();
    }
  }

  // UTIME_NOW: the time of the change, to more than the second.
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, writer->Path(name).c_str(), now, 0));
  clock_gettime(CLOCK_REALTIME, &after);
  auto within = [&](const timespec& t) {
    return (t.tv_sec > before.tv_sec ||
            (t.tv_sec == before.tv_sec && t.tv_nsec >= before.tv_nsec)) &&
           (t.tv_sec < after.tv_sec || (t.tv_sec == after.tv_sec && t.tv_nsec <= after.tv_nsec));
  };
  const struct stat st = StatPath(reader->Path(name));
  EXPECT_TRUE(within(st.st_atim)) << Text(st.st_atim) << " not in " << Text(before) << " .. "
                                  << Text(after);
  EXPECT_TRUE(within(st.st_mtim)) << Text(st.st_mtim) << " not in " << Text(before) << " .. "
                                  << Text(after);

  RunResult touch =
      RunTool({"touch", "-d", "2001-02-03 04:05:06.123456789 UTC", writer->Path(name)});
  ASSERT_EQ(0, touch.code) << touch.err;
  EXPECT_EQ("981173106.123456789", Text(StatPath(reader->Path(name)).st_mtim));
}

// cp -p, tar (in the POSIX format, which records nanoseconds) and rsync -a
// keep the nanoseconds of what they copy onto the mount, for files and
// directories.
TEST_P(AttributesTest, CopyingToolsKeepNanoseconds) {
  TempDir scratch("zelkfs-times");
  const std::string src = scratch.Sub("src");
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/dir").c_str(), 0755));
  ASSERT_EQ(0, WritePath(src + "/dir/file", "contents", O_WRONLY | O_CREAT));
  const timespec file_times[2] = {{1500000000, 111111111}, {1400000000, 222222222}};
  const timespec dir_times[2] = {{1300000000, 333333333}, {1200000000, 444444444}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (src + "/dir/file").c_str(), file_times, 0));
  ASSERT_EQ(0, utimensat(AT_FDCWD, (src + "/dir").c_str(), dir_times, 0));

  const std::string tarball = scratch.Sub("t.tar");
  ASSERT_EQ(0, RunTool({"tar", "--format=posix", "-C", src, "-cf", tarball, "dir"}).code);
  struct Tool {
    std::string name;
    std::vector<std::string> argv;  // copies src/dir to <mount>/<name>/dir
  };
  const std::vector<Tool> tools = {
      {"cp", {"cp", "-pr", src + "/dir", writer->Path("cp/dir")}},
      {"tar", {"tar", "-C", writer->Path("tar"), "-xf", tarball}},
      {"rsync", {"rsync", "-a", src + "/dir", writer->Path("rsync")}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    ASSERT_EQ(0, mkdir(writer->Path(tool.name).c_str(), 0755));
    RunResult r = RunTool(tool.argv);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("contents", ReadPath(reader->Path(tool.name + "/dir/file")));
    EXPECT_EQ(Text(file_times[1]), Text(StatPath(reader->Path(tool.name + "/dir/file")).st_mtim));
    EXPECT_EQ(Text(dir_times[1]), Text(StatPath(reader->Path(tool.name + "/dir")).st_mtim));
  }
}

// A directory's link count is 2 + its subdirectories, the root's too,
// through mkdir, rmdir and renames within and across parents.
TEST_P(AttributesTest, DirectoryLinkCounts) {
  auto nlink = [&](const std::string& path) {
    return static_cast<int>(StatPath(reader->Path(path)).st_nlink);
  };
  struct Step {
    std::string what;
    std::function<int()> run;
    std::vector<std::pair<std::string, int>> counts;
  };
  auto md = [&](const std::string& path) { return mkdir(writer->Path(path).c_str(), 0755); };
  auto mv = [&](const std::string& from, const std::string& to) {
    return rename(writer->Path(from).c_str(), writer->Path(to).c_str());
  };
  const std::vector<Step> steps = {
      {"empty filesystem", [] { return 0; }, {{"", 2}}},
      {"mkdir -p a/b/c and d",
       [&] { return md("a") | md("a/b") | md("a/b/c") | md("d"); },
       {{"", 4}, {"a", 3}, {"a/b", 3}, {"a/b/c", 2}, {"d", 2}}},
      {"a file counts for nothing",
       [&] { return WritePath(writer->Path("a/f"), "", O_WRONLY | O_CREAT); },
       {{"a", 3}}},
      {"a/b moves to d", [&] { return mv("a/b", "d/b"); }, {{"a", 2}, {"d", 3}, {"d/b", 3}}},
      {"renamed within d", [&] { return mv("d/b", "d/e"); }, {{"d", 3}, {"d/e", 3}}},
      {"an empty directory replaced",
       [&] { return md("a/x") | mv("a/x", "d/e/c"); },
       {{"a", 2}, {"d/e", 3}}},
      {"rmdir", [&] { return rmdir(writer->Path("d/e/c").c_str()); }, {{"d/e", 2}}},
      {"a moves below d/e", [&] { return mv("a", "d/e/a"); }, {{"", 3}, {"d/e", 3}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, step.run()) << strerror(errno);
    for (const auto& [path, count] : step.counts) {
      EXPECT_EQ(count, nlink(path)) << "/" << path;
      EXPECT_EQ(count, static_cast<int>(StatPath(writer->Path(path)).st_nlink)) << "/" << path;
    }
  }
}

// Character and block special files keep their device numbers, up to
// Linux's largest major and minor.
TEST_P(AttributesTest, DeviceNumbers) {
  struct Case {
    std::string name;
    mode_t mode;
    dev_t rdev;
  };
  const std::vector<Case> cases = {
      {"null", S_IFCHR | 0644, makedev(1, 3)},
      {"largest", S_IFCHR | 0600, makedev(4095, (1u << 20) - 1)},
      {"disk", S_IFBLK | 0640, makedev(8, 17)},
      {"fifo", S_IFIFO | 0600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, mknod(writer->Path(c.name).c_str(), c.mode, c.rdev)) << strerror(errno);
    for (const FuseMount* m : {writer.get(), reader.get()}) {
      const struct stat st = StatPath(m->Path(c.name));
      EXPECT_EQ(c.mode, st.st_mode) << m->path();
      EXPECT_EQ(major(c.rdev), major(st.st_rdev)) << m->path();
      EXPECT_EQ(minor(c.rdev), minor(st.st_rdev)) << m->path();
    }
  }
}

// A filesystem whose keys were written before sizes, times, link counts
// and devices widened (no nanoseconds, no subdirectory counts, the root's
// link count 0, a directory's 1, entries as lists, an object named by the
// inode number alone) mounts, reads as it did, and keeps counting right.
TEST(OldFilesystemTest, MountsAndReads) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  Cluster cluster;
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(HasFatalFailure());
  RedisServer& redis = cluster.redis();
  const std::string fs = kUrl;
  for (const std::string& key : redis.Keys(fs + ":*")) redis.Command({"DEL", key});
  const std::vector<std::string> times = {
      "atime", "1600000000", "ctime", "1600000001", "mtime", "1600000002", "uid", "0", "gid", "0"};
  auto inode = [&](int ino, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"HSET", fs + ":inode:" + std::to_string(ino)});
    fields.insert(fields.end(), times.begin(), times.end());
    ASSERT_NE("ERR", redis.Command(fields).substr(0, 3));
  };
  auto dir = [&](int ino, std::vector<std::string> list, std::vector<std::string> index) {
    const std::string key = fs + ":dirent:" + std::to_string(ino);
    list.insert(list.begin(), {"RPUSH", key});
    index.insert(index.begin(), {"HSET", key + ":index"});
    redis.Command(list);
    redis.Command(index);
  };
  inode(1, {"mode", "16877", "size", "0", "nlink", "0", "generation", "100", "version", "0",
            "last_generation", "102"});
  inode(2, {"mode", "16877", "size", "0", "nlink", "1", "generation", "101"});
  inode(3, {"mode", "33188", "size", "11", "nlink", "1", "generation", "102"});
  for (const char* bit : {"0", "1", "2", "3"})
    redis.Command({"SETBIT", fs + ":inode_bitmap", bit, "1"});
  dir(1, {"1 .", "1 ..", "2 sub", "3 file"}, {".", "1", "..", "1", "sub", "2", "file", "3"});
  dir(2, {"2 .", "1 .."}, {".", "2", "..", "1"});
  {
    StoreView view(cluster, kUrl);  // sets the store's configuration for this process
    zelk::sds::Store sds;
    ASSERT_TRUE(zelk::sds::Store::Open(cluster.ns(), &sds).ok());
    const zelk::sds::Error err =
        sds.Upload(zelk::sds::Url::Parse(kUrl).WithObject("3"), std::string("old content"));
    ASSERT_TRUE(err.ok()) << err.Text();
  }

  FuseMount::Options options;
  options.url = kUrl;
  FuseMount mount(cluster, options);
  ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
  EXPECT_EQ("old content", ReadPath(mount.Path("file")));
  const struct stat file = StatPath(mount.Path("file"));
  EXPECT_EQ(11, file.st_size);
  EXPECT_EQ("1600000002.0", Text(file.st_mtim));
  EXPECT_EQ(0u, file.st_rdev);
  EXPECT_EQ(3u, StatPath(mount.path()).st_nlink);
  EXPECT_EQ(2u, StatPath(mount.Path("sub")).st_nlink);
  ASSERT_EQ(0, mkdir(mount.Path("sub/new").c_str(), 0755));
  EXPECT_EQ(3u, StatPath(mount.Path("sub")).st_nlink);
  ASSERT_EQ(0, rename(mount.Path("sub/new").c_str(), mount.Path("new").c_str()));
  EXPECT_EQ(2u, StatPath(mount.Path("sub")).st_nlink);
  EXPECT_EQ(4u, StatPath(mount.path()).st_nlink);
  // New writes go past the old limits on the old filesystem too.
  ASSERT_EQ(0, WritePath(mount.Path("file"), "!", O_WRONLY, 3 * kGiB));
  EXPECT_EQ(static_cast<off_t>(3 * kGiB + 1), StatPath(mount.Path("file")).st_size);
  EXPECT_EQ(std::string("old content") + std::string(5, '\0'), ReadAt(mount.Path("file"), 0, 16));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
