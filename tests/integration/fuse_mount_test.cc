// zelkfs through a real kernel mount: ordinary system calls and shell tools
// on the mount point, checked through the mount and in the object store and
// Redis behind it. Each test gets a fresh cluster, filesystem and mount, on
// the local store and on an S3 bucket.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

// Checks each file operation from several sides: a test acts through the mount, takes the inode
// number that stat reports there, and uses it to find the same file's record in Redis and its
// object in the store. The fixture builds the cluster, the filesystem, the mount and the store
// view in that order, since each step needs the one before. Most tests then run a table of steps
// on shared files, so a step's expected result depends on the steps above it. Deletion of an
// unlinked file's data is waited for, while the results of writes, syncs and closes are checked at
// once.
const char kUrl[] = "NS/acct/fs1";

// A final newline adds no empty element: "a\nb\n" gives {"a", "b"}, and empty text gives an empty
// vector, which the rename test uses to show that the daemon printed nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Takes a copy, so the caller's vector keeps its order. Directory listings come in no promised
// order, so both sides of a comparison go through this.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The parameter: whether the store is an S3 bucket.
class MountTest : public ::testing::TestWithParam<bool> {
 protected:
  // A skip or a fatal failure here returns from SetUp, and gtest then leaves out the test body, so
  // the tests may use the three pointers without checking them.
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    Cluster::Options o;
    o.s3 = GetParam();
    std::string why;
    if (o.s3 && !Cluster::S3Available(&why)) GTEST_SKIP() << "no S3 server: " << why;
    cluster = std::make_unique<Cluster>(o);
    cluster->Mkfs(kUrl);
    // A fatal assertion inside a helper returns only from that helper. Without this check SetUp
    // would go on to mount a filesystem whose creation had failed.
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options options;
    options.url = kUrl;
    mount = std::make_unique<FuseMount>(*cluster, options);
    ASSERT_TRUE(mount->mounted()) << mount->daemon().Stdout() << mount->daemon().Stderr();
    store = std::make_unique<StoreView>(*cluster, kUrl);
  }

  std::string P(const std::string& relative) const { return mount->Path(relative); }
  // The number comes from the mount, yet the tests use it directly as the key for Redis and the
  // store, so they also rely on the daemon passing its inode numbers through unchanged.
  uint64_t Ino(const std::string& relative) const { return StatPath(P(relative)).st_ino; }

  // A field of an inode's record in Redis ("(nil)" when absent).
  std::string Field(uint64_t ino, const std::string& field) {
    return cluster->redis().Command({"HGET", InodeKey(ino), field});
  }
  bool InodeInRedis(uint64_t ino) {
    return cluster->redis().Command({"EXISTS", InodeKey(ino)}) == "1";
  }
  // Inode 12 of this filesystem has the key "NS/acct/fs1:inode:12".
  std::string InodeKey(uint64_t ino) const {
    return std::string(kUrl) + ":inode:" + std::to_string(ino);
  }
  // The entry `name` of directory `dir` as Redis holds it.
  std::string Entry(uint64_t dir, const std::string& name) {
    // The index hash of a directory maps a name to an inode number in decimal. The tests use
    // directory 1 for the root, and also look up ".." here to find a directory's parent.
    return cluster->redis().Command(
        {"HGET", std::string(kUrl) + ":dirent:" + std::to_string(dir) + ":index", name});
  }

  // Waits until the object of `ino` is gone from the store (the kernel's
  // forget of an unlinked inode reaches the daemon asynchronously).
  bool ObjectDeleted(uint64_t ino) {
    // Tests call this before they look at InodeInRedis, which asks once and does not wait.
    return WaitUntil([&] { return !store->Exists(ino); }, std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order, so the store view and the mount go before the cluster
  // they were built on. Keep the cluster first.
  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<FuseMount> mount;
  std::unique_ptr<StoreView> store;
};

// The generator gives readable names, such as Stores/MountTest.SymbolicLinks/S3, in place of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Stores, MountTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "S3" : "Local");
                         });

// All steps write to one file, so each `want` is the previous content with this step's change
// applied.
TEST_P(MountTest, WritesReachTheMountTheStoreAndRedis) {
  struct Step {
    std::string name;
    std::string data;
    int flags;
    off_t offset;
    std::string want;  // the whole file afterwards
  };
  const int kRW = O_WRONLY;
  // Overwriting across the end puts 6 bytes at offset 13 of an 18-byte file, which makes 19. The
  // later write of 3 bytes at offset 8 of a 5-byte file leaves bytes 5 to 7 zero and makes 11;
  // that length is passed explicitly because the literal contains NULs. On Linux O_APPEND writes
  // at the end whatever the offset, so the 0 in that row has no effect.
  const std::vector<Step> steps = {
      {"create", "hello world", kRW | O_CREAT | O_EXCL, 0, "hello world"},
      {"append", ", again", kRW | O_APPEND, 0, "hello world, again"},
      {"overwrite inside", "HELLO", kRW, 0, "HELLO world, again"},
      {"overwrite across the end", "AGAIN!", kRW, 13, "HELLO world, AGAIN!"},
      {"truncate at open", "short", kRW | O_TRUNC, 0, "short"},
      {"write beyond the end leaves zeros", "end", kRW, 8, std::string("short\0\0\0end", 11)},
      {"large write", Pattern(1, 0, 3 << 20), kRW | O_TRUNC, 0, Pattern(1, 0, 3 << 20)},
  };
  const std::string path = P("file");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ("OK", ErrnoName(WritePath(path, s.data, s.flags, s.offset)));
    // Comparing inside EXPECT_TRUE keeps a mismatch in the 3 MiB step from printing both strings.
    EXPECT_TRUE(ReadPath(path) == s.want) << "content through the mount differs";
    uint64_t ino = Ino("file");
    EXPECT_EQ(static_cast<off_t>(s.want.size()), StatPath(path).st_size);
    // There is no waiting here: the object and the size in Redis must be up to date as soon as
    // WritePath has returned.
    EXPECT_TRUE(store->Content(ino) == s.want) << "object in the store differs";
    EXPECT_EQ(std::to_string(s.want.size()), Field(ino, "size"));
  }
  EXPECT_EQ("EEXIST", ErrnoName(WritePath(path, "x", kRW | O_CREAT | O_EXCL)));
  EXPECT_EQ("ENOENT", ErrnoName(WritePath(P("missing"), "x", kRW)));
  // ReadPath reports a failure as text in place of the content, so one comparison covers both
  // outcomes.
  EXPECT_EQ("ERR:ENOENT", ReadPath(P("missing")));
}

// Changes made behind the mount's back (by another client, say): by default
// they show once the kernel's attribute cache time has passed; with
// --zelkfs-attr-cache=0 at the next stat, as every stat and every name,
// a missing one included, reaches the server.
TEST_P(MountTest, ChangesBehindTheMountsBackShow) {
  // The first round uses the mount from SetUp and, at its end, replaces it with the one that the
  // second round needs.
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "default attribute cache" : "--zelkfs-attr-cache=0");
    // Each round has its own names, because both work in the same filesystem and the first round's
    // file and alias are still there in the second.
    const std::string name = cached ? "f" : "g";
    const std::string alias = name + "-alias";
    ASSERT_EQ(0, WritePath(P(name), "cached?", O_WRONLY | O_CREAT));
    const uint64_t ino = Ino(name);
    int err = 0;
    // Looking up the alias before it exists gives the kernel a chance to remember that it is
    // missing. Without this the later lookup would not test a stale negative answer.
    StatPath(P(alias), &err);
    ASSERT_EQ("ENOENT", ErrnoName(err));

    auto& redis = cluster->redis();
    // The record keeps the file type and the permissions together as a decimal number: S_IFREG |
    // 0604 is written as "33156".
    redis.Command({"HSET", InodeKey(ino), "mode", std::to_string(S_IFREG | 0604)});
    // A directory entry made by hand needs two writes: the index hash from name to inode, and the
    // sorted set whose members have the form "12 f-alias".
    redis.Command({"HSET", std::string(kUrl) + ":dirent:1:index", alias, std::to_string(ino)});
    redis.Command(
        {"ZADD", std::string(kUrl) + ":dirent:1", "100", std::to_string(ino) + " " + alias});
    if (cached) {
      EXPECT_TRUE(WaitUntil([&] { return StatPath(P(name)).st_mode == (S_IFREG | 0604u); },
                            std::chrono::seconds(10)));
      // The next round runs without the cache.
      mount.reset();
      FuseMount::Options options;
      options.url = kUrl;
      options.extra_args = {"--zelkfs-attr-cache=0"};
      // The cluster stays up, so the new mount shows the same filesystem with the entries that
      // were just added.
      mount = std::make_unique<FuseMount>(*cluster, options);
      ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
    } else {
      // No wait is allowed in this round: the first stat after the change must already show the
      // new mode.
      EXPECT_EQ(S_IFREG | 0604u, StatPath(P(name)).st_mode);
    }
    // In the first round this runs on the mount that has just replaced the old one, so nothing the
    // old mount remembered about the alias can affect it.
    EXPECT_EQ(ino, Ino(alias));
    EXPECT_EQ("cached?", ReadPath(P(alias)));
  }
}

TEST_P(MountTest, ReadsAtAndPastTheEnd) {
  const std::string data = Pattern(2, 0, 100000);
  ASSERT_EQ(0, WritePath(P("f"), data, O_WRONLY | O_CREAT));
  int fd = open(P("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(8192);
  struct Case {
    off_t offset;
    ssize_t want;
  };
  // Of 8192 bytes asked for at offset 99000 only 1000 are left, so the read is short. At the end,
  // and beyond it, a read returns 0 and not an error.
  for (const Case& c : {Case{0, 8192}, Case{99000, 1000}, Case{100000, 0}, Case{200000, 0}}) {
    SCOPED_TRACE(c.offset);
    ssize_t n = pread(fd, buf.data(), buf.size(), c.offset);
    ASSERT_EQ(c.want, n);
    // The guard also protects substr, which throws when the offset is beyond the string, as 200000
    // is for these 100000 bytes.
    if (n > 0) {
      EXPECT_TRUE(data.substr(c.offset, n) == std::string(buf.data(), n));
    }
  }
  close(fd);
}

TEST_P(MountTest, OpenFileReportsTheSizeOfItsCachedData) {
  int fd = open(P("f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(3, 0, 5000);
  // From here until the close the written bytes are known only on this side of the mount, and the
  // checks below depend on the descriptor staying open.
  ASSERT_EQ(5000, pwrite(fd, data.data(), data.size(), 0));
  uint64_t ino = Ino("f");
  // Not flushed yet: the server still has the empty file, no object exists.
  EXPECT_EQ("0", Field(ino, "size"));
  EXPECT_FALSE(store->Exists(ino));
  // A stat of the path and a getattr through the open handle (lseek to the
  // end asks for the size with the handle) both see the local writes.
  EXPECT_EQ(5000, StatPath(P("f")).st_size);
  EXPECT_EQ(5000, lseek(fd, 0, SEEK_END));
  // The close is what stores the data and publishes the size, so a failure to do so can surface as
  // its result.
  ASSERT_EQ("OK", ErrnoName(close(fd) == 0 ? 0 : errno)) << mount->daemon().Stderr();
  EXPECT_EQ("5000", Field(ino, "size"));
  EXPECT_TRUE(store->Content(ino) == data);
}

// fsync and fdatasync return only when the file's bytes are in the store
// and the server holds its size: a daemon killed right after loses nothing
// that was synced, and another mount sees it.
TEST_P(MountTest, SyncStoresAndPublishesBeforeItReturns) {
  for (const bool data_only : {false, true}) {
    SCOPED_TRACE(data_only ? "fdatasync" : "fsync");
    const std::string name = data_only ? "d" : "f";
    int fd = open(P(name).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // The size, 1048699 bytes, is not a whole number of pages or of mebibytes, so the sync must
    // also store a partial tail.
    const std::string data = Pattern(data_only ? 7 : 8, 0, (1 << 20) + 123);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), 0));
    const uint64_t ino = Ino(name);
    ASSERT_EQ(0, data_only ? fdatasync(fd) : fsync(fd)) << ErrnoName(errno);
    // Still open: nothing but the sync stored it.
    EXPECT_EQ(std::to_string(data.size()), Field(ino, "size"));
    EXPECT_TRUE(store->Content(ino) == data);
    ASSERT_EQ(0, close(fd));
  }
}

// Closing one descriptor of a file must not let a later open drop what
// another descriptor wrote and has not closed yet.
TEST_P(MountTest, CloseOfOneDescriptorKeepsAnothersWrites) {
  int writer = open(P("f").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(writer, 0);
  const std::string data = Pattern(5, 0, 3000);
  ASSERT_EQ(3000, pwrite(writer, data.data(), data.size(), 0));

  int other = open(P("f").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(0, close(other));
  EXPECT_EQ(3000, StatPath(P("f")).st_size);
  // ReadPath opens the file anew while `writer` is still open and `other` is already closed, which
  // is the sequence that could lose the data.
  EXPECT_TRUE(ReadPath(P("f")) == data) << "a new open lost the unclosed writes";

  ASSERT_EQ(0, close(writer));
  uint64_t ino = Ino("f");
  EXPECT_EQ("3000", Field(ino, "size"));
  EXPECT_TRUE(store->Content(ino) == data);
}

TEST_P(MountTest, TruncateAndChmodOfClosedFiles) {
  const std::string data = Pattern(4, 0, 100);
  ASSERT_EQ(0, WritePath(P("f"), data, O_WRONLY | O_CREAT));
  const uint64_t ino = Ino("f");
  struct Step {
    std::string name;
    off_t size;
    std::string want;
  };
  // Growing from 10 to 50 must give 40 zeros and not the original bytes 10 to 49, which the shrink
  // cut off.
  const std::vector<Step> steps = {
      {"shrink", 10, data.substr(0, 10)},
      {"grow with zeros", 50, data.substr(0, 10) + std::string(40, '\0')},
      {"to empty", 0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(0, truncate(P("f").c_str(), s.size)) << ErrnoName(errno);
    EXPECT_EQ(s.size, StatPath(P("f")).st_size);
    EXPECT_TRUE(ReadPath(P("f")) == s.want);
    EXPECT_TRUE(store->Content(ino) == s.want);
    EXPECT_EQ(std::to_string(s.size), Field(ino, "size"));
  }
  // The shell tools do the same.
  ASSERT_EQ(0, RunTool({"truncate", "-s", "7", P("f")}).code);
  // The file was empty before the tool ran, so all 7 bytes come from the extension and must be
  // zeros in the store too.
  EXPECT_EQ(std::string(7, '\0'), store->Content(ino));

  ASSERT_EQ(0, chmod(P("f").c_str(), 0600));
  EXPECT_EQ(S_IFREG | 0600u, StatPath(P("f")).st_mode);
  EXPECT_EQ(std::to_string(S_IFREG | 0600), Field(ino, "mode"));
  ASSERT_EQ(0, RunTool({"chmod", "640", P("f")}).code);
  EXPECT_EQ(S_IFREG | 0640u, StatPath(P("f")).st_mode);

  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  ASSERT_EQ(0, chmod(P("d").c_str(), 0700));
  EXPECT_EQ(S_IFDIR | 0700u, StatPath(P("d")).st_mode);
  EXPECT_EQ(std::to_string(S_IFDIR | 0700), Field(Ino("d"), "mode"));
  // The content is untouched by the mode changes.
  EXPECT_EQ(std::string(7, '\0'), ReadPath(P("f")));
}

// A time set on a file before its close (tar and cp -p set it with futimens
// after the last write) is the file's mtime for good: the write-back at
// close must not stamp its own time over it. A write or truncation after
// the time was set does stamp the time of the write-back.
TEST_P(MountTest, TimesSetBeforeCloseOutliveTheWriteBack) {
  constexpr time_t kPast = 1000000000;  // 2001-09-09
  // The first element is the access time and the second the modification time. Only the second is
  // checked below.
  const timespec past[2] = {{kPast, 0}, {kPast, 0}};
  enum Step { kWrite, kSetTimes, kSetTimesByPath, kGrow, kFsync };
  // `keeps_past` is true exactly when no write or truncation follows the step that sets the time.
  // An fsync in between changes nothing about that.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool keeps_past;
  } cases[] = {
      {"write, futimens", {kWrite, kSetTimes}, true},
      {"write, utimensat by path", {kWrite, kSetTimesByPath}, true},
      {"write, futimens, fsync", {kWrite, kSetTimes, kFsync}, true},
      {"futimens, write", {kSetTimes, kWrite}, false},
      {"write, futimens, ftruncate", {kWrite, kSetTimes, kGrow}, false},
      {"write, futimens, fsync, write", {kWrite, kSetTimes, kFsync, kWrite}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    // Taken before the file is created, so any time stamped by a write-back is at least this,
    // while kPast lies far below it. That separates the two outcomes without needing an exact
    // time.
    const time_t start = time(nullptr);
    int fd = open(P(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_LE(0, fd) << ErrnoName(errno);
    for (Step step : c.steps) {
      switch (step) {
        case kWrite:
          ASSERT_EQ(5, write(fd, "bytes", 5));
          break;
        case kSetTimes:
          ASSERT_EQ(0, futimens(fd, past)) << ErrnoName(errno);
          break;
        case kSetTimesByPath:
          ASSERT_EQ(0, utimensat(AT_FDCWD, P(name).c_str(), past, 0)) << ErrnoName(errno);
          break;
        case kGrow:
          ASSERT_EQ(0, ftruncate(fd, 100)) << ErrnoName(errno);
          break;
        case kFsync:
          ASSERT_EQ(0, fsync(fd)) << ErrnoName(errno);
          break;
      }
    }
    ASSERT_EQ(0, close(fd));
    // Read from Redis after the close, so this is the time the server holds and not one kept by
    // the kernel.
    const long long mtime = std::stoll(Field(Ino(name), "mtime"));
    if (c.keeps_past) {
      EXPECT_EQ(kPast, mtime);
    } else {
      EXPECT_LE(start, mtime);
    }
  }

  // cp -p keeps the time of the source, seen through a fresh mount too.
  TempDir local("zelkfs-cp");
  const std::string source = local.path() + "/source";
  ASSERT_EQ(0, WritePath(source, "copied", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, utimensat(AT_FDCWD, source.c_str(), past, 0));
  ASSERT_EQ(0, RunTool({"cp", "-p", source, P("copy")}).code);
  // The old mount goes first, so the time and content checked below must come from the server and
  // the store, not from anything cached during the copy.
  mount.reset();
  FuseMount::Options options;
  options.url = kUrl;
  mount = std::make_unique<FuseMount>(*cluster, options);
  ASSERT_TRUE(mount->mounted()) << mount->daemon().Stderr();
  EXPECT_EQ(kPast, StatPath(P("copy")).st_mtime);
  EXPECT_EQ("copied", ReadPath(P("copy")));
}

TEST_P(MountTest, DirectoriesAreMadeAndRemoved) {
  struct Step {
    std::string op;
    std::string path;
    std::string want;
  };
  // Order matters: "d" can be removed only after "d/sub", and that only after its file. The last
  // rows use "f" as a plain file in place of a directory.
  const std::vector<Step> steps = {
      {"mkdir", "d", "OK"},        {"mkdir", "d", "EEXIST"},    {"mkdir", "d/sub", "OK"},
      {"create", "d/sub/f", "OK"}, {"rmdir", "d", "ENOTEMPTY"}, {"rmdir", "d/sub", "ENOTEMPTY"},
      {"unlink", "d/sub/f", "OK"}, {"rmdir", "d/sub", "OK"},    {"rmdir", "d", "OK"},
      {"rmdir", "d", "ENOENT"},    {"mkdir", "x/y", "ENOENT"},  {"create", "f", "OK"},
      {"rmdir", "f", "ENOTDIR"},   {"mkdir", "f/y", "ENOTDIR"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.op + " " + s.path);
    int r = 0;
    if (s.op == "mkdir") {
      r = mkdir(P(s.path).c_str(), 0755);
    } else if (s.op == "rmdir") {
      r = rmdir(P(s.path).c_str());
    } else if (s.op == "unlink") {
      r = unlink(P(s.path).c_str());
    } else {
      // WritePath returns an error number, unlike the system calls above, so its result is turned
      // into their 0 or -1 for the shared check below.
      r = WritePath(P(s.path), "", O_WRONLY | O_CREAT | O_EXCL) == 0 ? 0 : -1;
    }
    EXPECT_EQ(s.want, ErrnoName(r == 0 ? 0 : errno));
  }
  EXPECT_EQ(std::vector<std::string>{"f"}, ListDir(mount->path()));
  // The name must be gone from the root's index in Redis too, not only from the listing.
  EXPECT_EQ("(nil)", Entry(1, "d"));

  ASSERT_EQ(0, RunTool({"mkdir", "-p", P("a/b/c")}).code);
  struct stat st = StatPath(P("a/b/c"));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The link is checked in both directions: the parent's entry "c" holds the new directory's
  // inode, and the new directory's ".." holds the parent's.
  EXPECT_EQ(std::to_string(st.st_ino), Entry(Ino("a/b"), "c"));
  EXPECT_EQ(std::to_string(Ino("a/b")), Entry(st.st_ino, ".."));
  ASSERT_EQ(0, RunTool({"rm", "-r", P("a")}).code);
  EXPECT_EQ("ENOENT", [&] {
    int err = 0;
    StatPath(P("a"), &err);
    return ErrnoName(err);
  }());
}

TEST_P(MountTest, RenamesWithinAndAcrossDirectories) {
  for (const char* d : {"d1", "d1/sub", "d2", "d2/empty", "d2/full"}) {
    ASSERT_EQ(0, mkdir(P(d).c_str(), 0755)) << d;
  }
  // Each file contains its own original path, so its content still tells where it came from after
  // several renames.
  for (const char* f : {"d1/a", "d1/b", "d2/c", "d1/sub/s", "d2/full/x"}) {
    ASSERT_EQ(0, WritePath(P(f), f, O_WRONLY | O_CREAT)) << f;
  }
  // These numbers are taken before any rename. Afterwards the old names are gone, and the replaced
  // file "d1/b" could no longer be looked up.
  const uint64_t d1 = Ino("d1"), d2 = Ino("d2");
  const uint64_t a = Ino("d1/a"), old_b = Ino("d1/b"), sub = Ino("d1/sub");

  struct Step {
    std::string name;
    std::string from, to;
    std::string want;
    uint64_t parent, newparent;
  };
  // The steps form two chains: "d1/a" travels by "d1/a2" and "d2/a3" to "d1/b", and "d1/sub" by
  // "d2/sub" to "d2/empty". The last step must fail and leave both directories as they were.
  const std::vector<Step> steps = {
      {"file within a directory", "d1/a", "d1/a2", "OK", d1, d1},
      {"file across directories", "d1/a2", "d2/a3", "OK", d1, d2},
      {"file replacing a file", "d2/a3", "d1/b", "OK", d2, d1},
      {"directory across directories", "d1/sub", "d2/sub", "OK", d1, d2},
      {"directory replacing an empty directory", "d2/sub", "d2/empty", "OK", d2, d2},
      {"directory onto a non-empty directory", "d2/empty", "d2/full", "ENOTEMPTY", d2, d2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    int r = rename(P(s.from).c_str(), P(s.to).c_str());
    EXPECT_EQ(s.want, ErrnoName(r == 0 ? 0 : errno));
  }
  // Renames are traced through the log like every other operation, not on
  // the daemon's standard output.
  EXPECT_EQ(std::vector<std::string>{}, Lines(mount->daemon().Stdout()));

  EXPECT_EQ(std::vector<std::string>{"b"}, ListDir(P("d1")));
  EXPECT_EQ(Sorted({"c", "empty", "full"}), Sorted(ListDir(P("d2"))));
  EXPECT_EQ("d1/a", ReadPath(P("d1/b")));
  // The inode number stays the same through all three renames, so the file was moved and not
  // copied.
  EXPECT_EQ(a, Ino("d1/b"));
  EXPECT_EQ("d1/sub/s", ReadPath(P("d2/empty/s")));
  EXPECT_EQ("d2/full/x", ReadPath(P("d2/full/x")));
  // In Redis: the moved directory's ".." names its new parent; the replaced
  // file lost its only name, and its object goes once the kernel forgets it.
  EXPECT_EQ(sub, Ino("d2/empty"));
  EXPECT_EQ(std::to_string(d2), Entry(sub, ".."));
  EXPECT_EQ(std::to_string(a), Entry(d1, "b"));
  EXPECT_TRUE(ObjectDeleted(old_b));
  EXPECT_FALSE(InodeInRedis(old_b));

  // mv, within the mount.
  ASSERT_EQ(0, RunTool({"mv", P("d2/c"), P("d1/c")}).code);
  EXPECT_EQ("d2/c", ReadPath(P("d1/c")));
}

TEST_P(MountTest, SymbolicLinks) {
  ASSERT_EQ(0, WritePath(P("target"), "through the link", O_WRONLY | O_CREAT));
  // Linux limits a path to 4096 bytes including the final NUL, so 4095 characters is the longest
  // target a link can have.
  const std::string long_target(4095, 'x');
  struct Case {
    std::string link;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"l1", "target"},
      {"l2", "../somewhere/else"},
      {"l3", long_target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(0, symlink(c.target.c_str(), P(c.link).c_str())) << ErrnoName(errno);
    // Larger than the longest target, so a result that is too long would show up and not be cut to
    // fit.
    std::vector<char> buf(8192);
    ssize_t n = readlink(P(c.link).c_str(), buf.data(), buf.size());
    // readlink adds no NUL and returns -1 on failure, so the length comes from its result and a
    // failure gives an empty string, which matches no target.
    EXPECT_EQ(c.target, std::string(buf.data(), n > 0 ? n : 0));
    struct stat st;
    // stat would follow the link. The type and the inode of the link itself are needed here.
    ASSERT_EQ(0, lstat(P(c.link).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(c.target, Field(st.st_ino, "symlink"));
  }
  EXPECT_EQ("through the link", ReadPath(P("l1")));
  EXPECT_EQ("ERR:ENOENT", ReadPath(P("l2")));

  RunResult ln = RunTool({"ln", "-s", "target", P("l4")});
  ASSERT_EQ(0, ln.code) << ln.err;
  RunResult rl = RunTool({"readlink", P("l4")});
  EXPECT_EQ("target\n", rl.out);
  EXPECT_EQ("EEXIST", ErrnoName(symlink("x", P("l1").c_str()) == 0 ? 0 : errno));
}

TEST_P(MountTest, HardLinksShareOneInode) {
  ASSERT_EQ(0, WritePath(P("f"), "shared", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  ASSERT_EQ(0, link(P("f").c_str(), P("g").c_str())) << ErrnoName(errno);
  ASSERT_EQ(0, RunTool({"ln", P("f"), P("d/h")}).code);
  const uint64_t ino = Ino("f");
  EXPECT_EQ(ino, Ino("g"));
  EXPECT_EQ(ino, Ino("d/h"));
  EXPECT_EQ(3u, StatPath(P("f")).st_nlink);
  EXPECT_EQ("3", Field(ino, "nlink"));

  // A change through one name shows through the others.
  ASSERT_EQ(0, WritePath(P("d/h"), "SH", O_WRONLY));
  // The write has no O_TRUNC, so "SH" replaces the first 2 of 6 bytes and the rest of "shared"
  // stays.
  EXPECT_EQ("SHared", ReadPath(P("g")));

  ASSERT_EQ(0, unlink(P("f").c_str()));
  EXPECT_EQ(2u, StatPath(P("g")).st_nlink);
  ASSERT_EQ(0, unlink(P("g").c_str()));
  EXPECT_EQ(1u, StatPath(P("d/h")).st_nlink);
  EXPECT_EQ("1", Field(ino, "nlink"));
  EXPECT_EQ("SHared", ReadPath(P("d/h")));
  // With two of three names removed the object must stay. Only the last unlink below may delete
  // it.
  EXPECT_TRUE(store->Exists(ino));

  ASSERT_EQ(0, unlink(P("d/h").c_str()));
  EXPECT_TRUE(ObjectDeleted(ino));
  EXPECT_FALSE(InodeInRedis(ino));
  // Directories get no second name.
  EXPECT_EQ("EPERM", ErrnoName(link(P("d").c_str(), P("d2").c_str()) == 0 ? 0 : errno));
}

TEST_P(MountTest, UnlinkedOpenFileLivesUntilClosed) {
  const std::string data = Pattern(5, 0, 200000);
  ASSERT_EQ(0, WritePath(P("f"), data, O_WRONLY | O_CREAT));
  const uint64_t ino = Ino("f");
  // This descriptor is what keeps the file alive once its only name is removed.
  int fd = open(P("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, unlink(P("f").c_str()));

  int err = 0;
  StatPath(P("f"), &err);
  EXPECT_EQ("ENOENT", ErrnoName(err));
  EXPECT_EQ(std::vector<std::string>{}, ListDir(mount->path()));
  std::string back(data.size(), '\0');
  EXPECT_EQ(static_cast<ssize_t>(data.size()), pread(fd, &back[0], back.size(), 0));
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(store->Exists(ino));
  // The record stays in Redis with a link count of 0 while the file is open, so the inode can
  // still be used without a name.
  EXPECT_EQ("0", Field(ino, "nlink"));

  ASSERT_EQ(0, close(fd));
  EXPECT_TRUE(ObjectDeleted(ino));
  EXPECT_FALSE(InodeInRedis(ino));
}

TEST_P(MountTest, LargeDirectoryIsListedCompletely) {
  // The names alone come to 43,890 bytes, so the listing is likely to be read in several pieces,
  // and none may drop or repeat an entry at a boundary.
  const int kEntries = 1500;
  ASSERT_EQ(0, mkdir(P("big").c_str(), 0755));
  std::vector<std::string> want;
  for (int i = 0; i < kEntries; i++) {
    std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    int fd = open(P("big/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name << ": " << ErrnoName(errno);
    close(fd);
    want.push_back(name);
  }
  want = Sorted(want);

  std::vector<std::string> listed = ListDir(P("big"));
  EXPECT_EQ(static_cast<size_t>(kEntries), listed.size());
  EXPECT_EQ(want, Sorted(listed));
  RunResult ls = RunTool({"ls", P("big")});
  ASSERT_EQ(0, ls.code) << ls.err;
  EXPECT_EQ(want, Sorted(Lines(ls.out)));
  // The sorted set has two members more than the listing returns, 1502 for 1500 files, as the
  // directory's own entries such as ".." are counted too.
  EXPECT_EQ(std::to_string(kEntries + 2),
            cluster->redis().Command(
                {"ZCARD", std::string(kUrl) + ":dirent:" + std::to_string(Ino("big"))}));
}

TEST_P(MountTest, StatfsReportsTheStore) {
  ASSERT_EQ(0, mkdir(P("d").c_str(), 0755));
  for (const std::string& path : {mount->path(), P("d")}) {
    SCOPED_TRACE(path);
    struct statvfs st;
    ASSERT_EQ(0, statvfs(path.c_str(), &st)) << ErrnoName(errno);
    EXPECT_EQ(1024u, st.f_bsize);
    EXPECT_EQ(1048576u, st.f_files);
    EXPECT_EQ(1048576u, st.f_ffree);
    EXPECT_EQ(255u, st.f_namemax);
    // Without a quota the store reports its disk: something is free.
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_GT(st.f_bfree, 0u);
    EXPECT_LE(st.f_bfree, st.f_blocks);
  }
  // With -P df prints each filesystem on a single line, so a long device name does not split the
  // entry.
  RunResult df = RunTool({"df", "-P", mount->path()});
  ASSERT_EQ(0, df.code) << df.err;
  EXPECT_NE(std::string::npos, df.out.find(mount->path())) << df.out;
}

TEST_P(MountTest, ParallelWritersOnDifferentFiles) {
  const int kWriters = 4;
  const size_t kSize = 6 << 20;
  const size_t kChunk = 64 << 10;
  std::vector<std::thread> writers;
  // Each thread writes only its own slot, so no lock is needed. The -1 stands for no result yet
  // and does not read as success.
  std::vector<int> results(kWriters, -1);
  for (int w = 0; w < kWriters; w++) {
    // `w` is captured by value, because the loop changes it while the thread is running.
    writers.emplace_back([&, w] {
      int fd = open(P("w" + std::to_string(w)).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) {
        results[w] = errno;
        return;
      }
      for (size_t off = 0; off < kSize; off += kChunk) {
        // Pattern gives the bytes for a seed and an offset, so the 96 chunks together equal
        // Pattern(100 + w, 0, kSize) below. Each writer has its own seed, so data that ended up in
        // another writer's file would be noticed.
        std::string chunk = Pattern(100 + w, off, kChunk);
        if (pwrite(fd, chunk.data(), chunk.size(), off) != static_cast<ssize_t>(kChunk)) {
          results[w] = errno;
          close(fd);
          return;
        }
      }
      // The result of close counts as well, since data can be stored as late as that. It is
      // recorded here and asserted on the main thread after the join.
      results[w] = close(fd) == 0 ? 0 : errno;
    });
  }
  // Meanwhile, processes write files of their own.
  std::vector<std::unique_ptr<Process>> copies;
  for (int c = 0; c < 2; c++) {
    copies.push_back(std::make_unique<Process>(std::vector<std::string>{
        "dd", "if=/dev/zero", "of=" + P("dd" + std::to_string(c)), "bs=64k", "count=64"}));
  }
  // The joins come before any ASSERT, which would return from the test and destroy threads that
  // are still joinable, ending the whole process.
  for (std::thread& t : writers) t.join();
  for (auto& p : copies) {
    ASSERT_TRUE(p->Wait(std::chrono::seconds(120)));
    EXPECT_EQ(0, p->exit_code()) << p->Stderr();
  }
  for (int w = 0; w < kWriters; w++) {
    SCOPED_TRACE(w);
    ASSERT_EQ("OK", ErrnoName(results[w]));
    const std::string want = Pattern(100 + w, 0, kSize);
    EXPECT_TRUE(ReadPath(P("w" + std::to_string(w))) == want);
    EXPECT_TRUE(store->Content(Ino("w" + std::to_string(w))) == want);
  }
  for (int c = 0; c < 2; c++) {
    // dd writes 64 blocks of 64 KiB, which is 64 << 16 or 4194304 bytes.
    EXPECT_TRUE(ReadPath(P("dd" + std::to_string(c))) == std::string(64 << 16, '\0'));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
