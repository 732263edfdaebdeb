// Extended attributes through real mounts: set on one mount, seen on
// another; the kernel's size queries and short buffers; the flags and
// namespaces as Linux filesystems answer them; and copying tools that keep
// them (cp -a, rsync -aX).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/xattrs";

// The attribute's value, or "ERR:" and the errno's name.
std::string Get(const std::string& path, const std::string& name) {
  char buf[65536];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
  if (n < 0) return "ERR:" + ErrnoName(errno);
  return std::string(buf, static_cast<size_t>(n));
}

// 0 or the errno of lsetxattr.
int Set(const std::string& path, const std::string& name, const std::string& value, int flags = 0) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), flags) == 0 ? 0 : errno;
}

// Every user.* attribute of `path` with its value.
std::map<std::string, std::string> UserAttributes(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[65536];
  ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
  if (n < 0) return {{"ERR", ErrnoName(errno)}};
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
    const std::string name(names + i);
    if (name.compare(0, 5, "user.") == 0) out[name] = Get(path, name);
  }
  return out;
}

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
    cluster = std::make_unique<Cluster>();
    cluster->Mkfs(kUrl);
    ASSERT_FALSE(HasFatalFailure());
    FuseMount::Options options;
    options.url = kUrl;
    writer = std::make_unique<FuseMount>(*cluster, options);
    ASSERT_TRUE(writer->mounted()) << writer->daemon().Stderr();
    options.extra_args = {"--zelkfs-attr-cache=0"};
    reader = std::make_unique<FuseMount>(*cluster, options);
    ASSERT_TRUE(reader->mounted()) << reader->daemon().Stderr();
  }

  std::unique_ptr<Cluster> cluster;
  std::unique_ptr<FuseMount> writer;
  std::unique_ptr<FuseMount> reader;
};

TEST_F(XattrTest, SetOnOneMountSeenOnTheOther) {
  ASSERT_EQ(0, WritePath(writer->Path("f"), "data", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, mkdir(writer->Path("d").c_str(), 0755));
  ASSERT_EQ(0, symlink("f", writer->Path("l").c_str()));
  const std::string f = writer->Path("f");
  const std::string binary("v\0\xff", 3);
  struct Step {
    std::string what;
    int result;  // errno
    int got;
  };
  const std::vector<Step> steps = {
      {"set", 0, Set(f, "user.a", binary)},
      {"create of an existing name", EEXIST, Set(f, "user.a", "x", XATTR_CREATE)},
      {"replace of a missing name", ENODATA, Set(f, "user.b", "x", XATTR_REPLACE)},
      {"trusted, as root", 0, Set(f, "trusted.t", "1")},
      {"security", 0, Set(f, "security.s", "2")},
      {"on a directory", 0, Set(writer->Path("d"), "user.dir", "3")},
      {"user attribute of a link", EPERM, Set(writer->Path("l"), "user.x", "4")},
      {"outside the namespaces", EOPNOTSUPP, Set(f, "other.x", "5")},
      {"value too long", E2BIG, Set(f, "user.big", std::string(65537, 'v'))},
      {"name too long", ERANGE, Set(f, "user." + std::string(251, 'n'), "6")},
      {"largest value", 0, Set(f, "user.big", std::string(65536, 'v'))},
  };
  for (const Step& step : steps) EXPECT_EQ(step.result, step.got) << step.what;

  const std::string r = reader->Path("f");
  EXPECT_EQ(binary, Get(r, "user.a"));
  EXPECT_EQ("1", Get(r, "trusted.t"));
  EXPECT_EQ("2", Get(r, "security.s"));
  EXPECT_EQ("3", Get(reader->Path("d"), "user.dir"));
  EXPECT_EQ(std::string(65536, 'v'), Get(r, "user.big"));
  EXPECT_EQ("ERR:ENODATA", Get(r, "user.none"));
  // The size query, and a buffer one byte short.
  EXPECT_EQ(3, lgetxattr(r.c_str(), "user.a", nullptr, 0));
  char small[2];
  EXPECT_EQ(-1, lgetxattr(r.c_str(), "user.a", small, sizeof(small)));
  EXPECT_EQ(ERANGE, errno);
  const ssize_t length = llistxattr(r.c_str(), nullptr, 0);
  std::vector<char> names(static_cast<size_t>(std::max<ssize_t>(length, 1)));
  ASSERT_EQ(length, llistxattr(r.c_str(), names.data(), names.size()));
  std::vector<std::string> listed;
  for (size_t i = 0; i < names.size(); i += strlen(&names[i]) + 1) listed.push_back(&names[i]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{"security.s", "trusted.t", "user.a", "user.big"}), listed);
  EXPECT_EQ(-1, llistxattr(r.c_str(), names.data(), static_cast<size_t>(length) - 1));
  EXPECT_EQ(ERANGE, errno);

  ASSERT_EQ(0, lremovexattr(f.c_str(), "user.a"));
  EXPECT_EQ("ERR:ENODATA", Get(r, "user.a"));
  EXPECT_EQ(-1, lremovexattr(f.c_str(), "user.a"));
  EXPECT_EQ(ENODATA, errno);
}

// The scripts the metadata server has run so far.
long ScriptCalls(const RedisServer& redis) {
  const std::string stats = redis.Command({"INFO", "commandstats"});
  long calls = 0;
  for (const char* command : {"cmdstat_evalsha:calls=", "cmdstat_eval:calls="}) {
    const size_t at = stats.find(command);
    if (at != std::string::npos) calls += atol(stats.c_str() + at + strlen(command));
  }
  return calls;
}

// The kernel asks for "security.capability" before every write(2); a file
// without one costs no request per write. A capability set on the other
// mount is seen there at the next open.
TEST_F(XattrTest, WritesDoNotAskForTheCapabilityEachTime) {
  const std::string f = writer->Path("f");
  const int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_LE(0, fd);
  ASSERT_EQ(1, write(fd, "x", 1));  // the first write asks
  const long before = ScriptCalls(cluster->redis());
  const int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) ASSERT_EQ(1, write(fd, "x", 1));
  const long requests = ScriptCalls(cluster->redis()) - before;
  EXPECT_LT(requests, kWrites / 10) << "requests for " << kWrites << " writes";
  ASSERT_EQ(0, close(fd));

  const std::string capability("\x01\0\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  ASSERT_EQ(0, Set(reader->Path("f"), "security.capability", capability));
  const int again = open(f.c_str(), O_WRONLY);
  ASSERT_LE(0, again);
  EXPECT_EQ(capability, Get(f, "security.capability"));
  // Root's write drops the capability, as on any Linux filesystem.
  ASSERT_EQ(1, write(again, "y", 1));
  ASSERT_EQ(0, close(again));
  EXPECT_EQ("ERR:ENODATA", Get(reader->Path("f"), "security.capability"));
}

// cp -a and rsync -aX of a tree with user attributes keep every one.
TEST_F(XattrTest, CopyingToolsKeepUserAttributes) {
  TempDir scratch("zelkfs-xattr");
  const std::string src = scratch.Sub("src");
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_EQ(0, mkdir((src + "/dir").c_str(), 0755));
  ASSERT_EQ(0, WritePath(src + "/dir/file", "contents", O_WRONLY | O_CREAT));
  if (Set(src + "/dir/file", "user.probe", "x") != 0) {
    GTEST_SKIP() << "the scratch directory's filesystem keeps no user attributes";
  }
  ASSERT_EQ(0, Set(src + "/dir/file", "user.mime", "text/plain"));
  ASSERT_EQ(0, Set(src + "/dir/file", "user.bin", std::string("\0\1\2", 3)));
  ASSERT_EQ(0, Set(src + "/dir", "user.tag", "folder"));
  struct Tool {
    std::string name;
    std::vector<std::string> argv;  // copies src/dir to <mount>/<name>/dir
  };
  const std::vector<Tool> tools = {
      {"cp", {"cp", "-a", src + "/dir", writer->Path("cp/dir")}},
      {"rsync", {"rsync", "-aX", src + "/dir", writer->Path("rsync")}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    ASSERT_EQ(0, mkdir(writer->Path(tool.name).c_str(), 0755));
    RunResult run = RunTool(tool.argv);
    ASSERT_EQ(0, run.code) << run.out << run.err;
    for (const std::string& path : {std::string("/dir"), std::string("/dir/file")}) {
      EXPECT_EQ(UserAttributes(src + path), UserAttributes(reader->Path(tool.name + path))) << path;
    }
    // And as an operator would compare them: getfattr's dump of each tree,
    // read from inside it so that the paths it prints are the same.
    auto dump = [](const std::string& dir) {
      RunResult run = RunTool({"sh", "-c", "cd \"$0\" && getfattr -R -d -e hex .", dir});
      return run.code == 0 ? run.out : "getfattr failed: " + run.err;
    };
    EXPECT_EQ(dump(src + "/dir"), dump(reader->Path(tool.name + "/dir")));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
