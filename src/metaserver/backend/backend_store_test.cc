// The metadata store's operations against a real redis-server, checked both
// through their results and directly in Redis.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metaserver/backend/backend.h"
#include "proto/setattr_mask.h"
#include "proto/wire.h"
#include "tests/util/redis_fixture.h"

namespace zelkfs {
namespace {

using testing::RedisServer;
using StatPtr = Backend::StatPtr;

const char kFs[] = "NS/account/1";

// The deadline of a store operation here: time enough for any.
Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }
// A deadline already reached: an operation makes one attempt.
Deadline Now() { return std::chrono::steady_clock::now(); }

// (ino, name, cookie) of listed entries.
struct Entry {
  unsigned long ino;
  std::string name;
  int cookie;
  bool operator==(const Entry& o) const {
    return ino == o.ino && name == o.name && cookie == o.cookie;
  }
};
using Listing = std::vector<Entry>;

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.ino << " '" << e.name << "' " << e.cookie << "}";
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); i++) s += (i ? "\n" : "") + lines[i];
  return s;
}

class BackendStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis;
    redis = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ("OK", redis->Command({"FLUSHALL"}));
    backend = std::make_unique<Backend>("127.0.0.1", redis->port(), "zelk",
                                        std::list<Backend::Sentinel>());
    ASSERT_EQ(0, backend->Mkfs(Soon(), kFs));
  }

  std::string Cmd(const std::vector<std::string>& args) { return redis->Command(args); }

  // A request id not used before.
  std::string Rid() { return "test-" + std::to_string(next_request++); }

  // A new inode of `mode` named `name` in `parent`; 0 on failure.
  unsigned long Create(const std::string& fs, unsigned long parent, const std::string& name,
                       unsigned int mode = 0100644, const std::string& target = "") {
    StatPtr stat;
    if (backend->CreateInode(Soon(), fs, Rid(), parent, name, mode, 1000, 1000, target, &stat) !=
        0) {
      return 0;
    }
    return stat->ino();
  }

  Listing List(const std::string& fs, unsigned long ino, int cookie, int* result) {
    google::protobuf::RepeatedPtrField<DirStat> page;
    *result = backend->Readdir(Soon(), fs, ino, cookie, &page);
    Listing out;
    for (const DirStat& d : page)
      out.push_back({static_cast<unsigned long>(d.ino()), d.name(), d.offset()});
    return out;
  }

  std::string Key(const std::string& what, unsigned long ino, const std::string& fs = kFs) {
    return fs + ":" + what + ":" + std::to_string(ino);
  }

  // Every key of the database with its content (hash fields sorted, sorted
  // sets with their scores), for before/after comparisons.
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> dump;
    for (const std::string& key : redis->Keys("*")) {
      std::string type = Cmd({"TYPE", key});
      std::string value;
      if (type == "hash") {
        std::vector<std::string> fields;
        for (const std::string& f : Split(Cmd({"HKEYS", key}))) {
          fields.push_back(f + "=" + Cmd({"HGET", key, f}));
        }
        std::sort(fields.begin(), fields.end());
        value = Lines(fields);
      } else if (type == "list") {
        value = Cmd({"LRANGE", key, "0", "-1"});
      } else if (type == "zset") {
        value = Cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"});
      } else {
        value = Cmd({"GET", key});
      }
      dump[key] = type + ":" + value;
    }
    return dump;
  }

  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      pieces.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return pieces;
  }

  static RedisServer* redis;
  std::unique_ptr<Backend> backend;
  int next_request = 0;
};

RedisServer* BackendStoreTest::redis = nullptr;

TEST_F(BackendStoreTest, MkfsLeavesALoneRoot) {
  const std::string fs = "NS/account/fresh";
  const long before = time(nullptr);
  ASSERT_EQ(0, backend->Mkfs(Soon(), fs));
  const long after = time(nullptr);

  EXPECT_EQ(
      Lines({fs + ":dirent:1", fs + ":dirent:1:index", fs + ":inode:1", fs + ":inode_bitmap"}),
      Lines(redis->Keys(fs + ":*")));
  EXPECT_EQ("1", Cmd({"GETBIT", fs + ":inode_bitmap", "0"}));
  EXPECT_EQ("1", Cmd({"GETBIT", fs + ":inode_bitmap", "1"}));
  EXPECT_EQ("2", Cmd({"BITCOUNT", fs + ":inode_bitmap"}));

  EXPECT_EQ("16877\n0\n0\n0\n0\n0",
            Cmd({"HMGET", fs + ":inode:1", "mode", "uid", "gid", "size", "nlink", "version"}));
  // No symlink, no object and no device; the root keeps the last generation
  // handed out, the nanoseconds of its times and its count of subdirectories.
  EXPECT_EQ("15", Cmd({"HLEN", fs + ":inode:1"}));
  EXPECT_EQ("0", Cmd({"HGET", fs + ":inode:1", "subdirs"}));
  const std::string ns = Cmd({"HGET", fs + ":inode:1", "mtime_ns"});
  EXPECT_EQ(Lines({ns, ns}), Cmd({"HMGET", fs + ":inode:1", "atime_ns", "ctime_ns"}));
  const std::string time_text = Cmd({"HGET", fs + ":inode:1", "generation"});
  const long t = std::stol(time_text);
  EXPECT_LE(before, t);
  EXPECT_GE(after, t);
  EXPECT_EQ(Lines({time_text, time_text, time_text, time_text}),
            Cmd({"HMGET", fs + ":inode:1", "atime", "ctime", "mtime", "last_generation"}));

  EXPECT_EQ("zset", Cmd({"TYPE", fs + ":dirent:1"}));
  EXPECT_EQ("1 .\n1\n1 ..\n2", Cmd({"ZRANGE", fs + ":dirent:1", "0", "-1", "WITHSCORES"}));
  EXPECT_EQ("1", Cmd({"HGET", fs + ":dirent:1:index", "."}));
  EXPECT_EQ("1", Cmd({"HGET", fs + ":dirent:1:index", ".."}));
  EXPECT_EQ("2", Cmd({"HLEN", fs + ":dirent:1:index"}));

  // Running it again on a used filesystem starts over from the same state,
  // request records included, with generations above those handed out.
  const unsigned long file = Create(fs, 1, "file");
  ASSERT_NE(0u, file);
  const long used = std::stol(Cmd({"HGET", Key("inode", file, fs), "generation"}));
  ASSERT_FALSE(redis->Keys(fs + ":request:*").empty());
  // Only when asked for explicitly: a filesystem that exists is kept.
  const auto kept = Dump();
  EXPECT_EQ(-EEXIST, backend->Mkfs(Soon(), fs));
  EXPECT_EQ(kept, Dump());
  ASSERT_EQ(0, backend->Mkfs(Soon(), fs, true));
  EXPECT_EQ(4u, redis->Keys(fs + ":*").size());
  EXPECT_EQ("1 .\n1 ..", Cmd({"ZRANGE", fs + ":dirent:1", "0", "-1"}));
  EXPECT_EQ("2", Cmd({"BITCOUNT", fs + ":inode_bitmap"}));
  EXPECT_LT(used, std::stol(Cmd({"HGET", fs + ":inode:1", "generation"})));
}

// Mkfs of one filesystem must leave every other one alone, also those whose
// names an unescaped key pattern would match, and those whose fsid begins
// with this one's fsid and a colon.
TEST_F(BackendStoreTest, MkfsErasesOnlyItsOwnFilesystem) {
  struct Case {
    std::string fsid;
    std::vector<std::string> others;
  };
  const std::vector<Case> cases = {
      {"NS/acc/a*b?c",
       {"NS/acc/aXbYc", "NS/acc/a*bZc", "NS/acc/a*b?c:sub", "NS/acc/a*b?cd",
        "NS/acc/a*b?c:request:x"}},
      {"fs[12]\\x", {"fs1\\x", "fs[12]x", "fs[12]\\x:inode", "fs[12]\\x:dirent:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fsid " + c.fsid);
    ASSERT_EQ("OK", Cmd({"FLUSHALL"}));
    for (const std::string& fs : c.others) {
      ASSERT_EQ(0, backend->Mkfs(Soon(), fs));
      ASSERT_NE(0u, Create(fs, 1, "kept"));
      ASSERT_NE(0u, Create(fs, 1, "kept dir", 040755));
    }
    const auto others_before = Dump();

    // Enough keys for the erasure to take several SCAN batches.
    ASSERT_EQ(0, backend->Mkfs(Soon(), c.fsid));
    unsigned long dir = Create(c.fsid, 1, "dir", 040755);
    ASSERT_NE(0u, dir);
    for (int i = 0; i < 1500; i++) {
      ASSERT_NE(0u, Create(c.fsid, i % 2 ? 1 : dir, "f" + std::to_string(i)));
    }
    ASSERT_EQ("1", Cmd({"HSET", c.fsid + ":inode:-3", "nlink", "1"}));

    ASSERT_EQ(0, backend->Mkfs(Soon(), c.fsid, true));

    auto after = Dump();
    std::map<std::string, std::string> own;
    for (auto it = after.begin(); it != after.end();) {
      if (it->first.compare(0, c.fsid.size() + 1, c.fsid + ":") == 0 &&
          others_before.count(it->first) == 0) {
        own.insert(*it);
        it = after.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(others_before, after);
    std::vector<std::string> own_keys;
    for (const auto& kv : own) own_keys.push_back(kv.first);
    EXPECT_EQ(Lines({c.fsid + ":dirent:1", c.fsid + ":dirent:1:index", c.fsid + ":inode:1",
                     c.fsid + ":inode_bitmap"}),
              Lines(own_keys));
    EXPECT_EQ("2", Cmd({"BITCOUNT", c.fsid + ":inode_bitmap"}));
  }
}

TEST_F(BackendStoreTest, NamesStayWhole) {
  const std::string long_name(300, 'n');
  const std::vector<std::string> names = {
      "a name with  spaces ", "%s %d %b", std::string("nul\0byte", 8), long_name, "x",
  };
  std::vector<unsigned long> inos;
  for (const std::string& name : names) {
    inos.push_back(Create(kFs, 1, name));
    ASSERT_NE(0u, inos.back());
  }
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE("name #" + std::to_string(i));
    StatPtr stat;
    ASSERT_EQ(0, backend->Lookup(Soon(), kFs, 1, names[i], &stat));
    EXPECT_EQ(inos[i], static_cast<unsigned long>(stat->ino()));
    EXPECT_EQ(std::to_string(inos[i]),
              Cmd({"HGET", std::string(kFs) + ":dirent:1:index", names[i]}));
  }
  // The stored entry is the number, one space and the name as it is.
  EXPECT_EQ(Lines({"1 .", "1 ..", std::to_string(inos[0]) + " a name with  spaces ",
                   std::to_string(inos[1]) + " %s %d %b", std::to_string(inos[2]) + " " + names[2],
                   std::to_string(inos[3]) + " " + long_name, std::to_string(inos[4]) + " x"}),
            Cmd({"ZRANGE", std::string(kFs) + ":dirent:1", "0", "-1"}));
  // A NUL byte ends no name early: the part before it is another name.
  StatPtr stat;
  EXPECT_EQ(-ENOENT, backend->Lookup(Soon(), kFs, 1, "nul", &stat));

  int result = -1;
  Listing listing = List(kFs, 1, 0, &result);
  ASSERT_EQ(0, result);
  Listing expected = {{1, ".", 1},
                      {1, "..", 2},
                      {inos[0], names[0], 3},
                      {inos[1], names[1], 4},
                      {inos[2], "nul", 5},  // listed names end at their first NUL
                      {inos[3], long_name.substr(0, 255), 6},
                      {inos[4], "x", 7}};
  EXPECT_EQ(expected, listing);
}

TEST_F(BackendStoreTest, InodeNumbersAreReused) {
  std::vector<unsigned long> inos;
  for (int i = 0; i < 2; i++) {
    StatPtr stat;
    ASSERT_EQ(0, backend->CreateInode(Soon(), kFs, Rid(), 1, "f" + std::to_string(i), 0100600, 7, 8,
                                      "", &stat));
    inos.push_back(stat->ino());
    EXPECT_EQ(1, stat->nlink());
    EXPECT_EQ(0100600, stat->mode());
    EXPECT_EQ(7, stat->uid());
    EXPECT_EQ(8, stat->gid());
    EXPECT_EQ(stat->ctime(), stat->mtime());
  }
  EXPECT_EQ((std::vector<unsigned long>{2, 3}), inos);
  const std::string key2 = Key("inode", 2);
  EXPECT_EQ("1", Cmd({"HGET", key2, "nlink"}));

  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), 1, "f0"));
  EXPECT_EQ(0, backend->Forget(Soon(), kFs, Rid(), 2, 0));
  EXPECT_EQ("0", Cmd({"EXISTS", key2}));
  EXPECT_EQ("0", Cmd({"GETBIT", std::string(kFs) + ":inode_bitmap", "2"}));

  EXPECT_EQ(2u, Create(kFs, 1, "again"));
  EXPECT_EQ(4u, Create(kFs, 1, "next"));
}

// Generations are never handed out twice in one filesystem, however fast
// inodes are made, and a regular file's object name carries its generation.
TEST_F(BackendStoreTest, GenerationsAreNeverReused) {
  std::set<int> generations;
  std::set<std::string> objects;
  const int kCount = 300;
  const int32_t before = static_cast<int32_t>(time(nullptr));
  for (int i = 0; i < kCount; i++) {
    StatPtr stat;
    const unsigned int mode = i % 3 == 0 ? 040755 : i % 3 == 1 ? 0100644 : 0120777;
    ASSERT_EQ(0, backend->CreateInode(Soon(), kFs, Rid(), 1, "n" + std::to_string(i), mode, 0, 0,
                                      "t", &stat));
    EXPECT_TRUE(generations.insert(stat->generation()).second) << stat->generation();
    EXPECT_GE(stat->generation(), before);
    const std::string object = Cmd({"HGET", Key("inode", stat->ino()), "object"});
    if ((mode & S_IFMT) == S_IFREG) {
      EXPECT_EQ(std::to_string(stat->ino()) + "." + std::to_string(stat->generation()), object);
      EXPECT_EQ(object, stat->object());
      objects.insert(object);
    } else {
      EXPECT_EQ("(nil)", object);
      EXPECT_EQ("", stat->object());
    }
    // Free the number again, so that the same numbers come back.
    ASSERT_EQ(0, i % 3 == 0 ? backend->Rmdir(Soon(), kFs, Rid(), 1, "n" + std::to_string(i))
                            : backend->Unlink(Soon(), kFs, Rid(), 1, "n" + std::to_string(i)));
    ASSERT_EQ(0, backend->Forget(Soon(), kFs, Rid(), stat->ino(), stat->generation()));
  }
  EXPECT_EQ(static_cast<size_t>(kCount), generations.size());
  EXPECT_EQ(static_cast<size_t>(kCount / 3), objects.size());
  EXPECT_EQ(std::to_string(*generations.rbegin()),
            Cmd({"HGET", Key("inode", 1), "last_generation"}));
}

TEST_F(BackendStoreTest, ForgetKeepsNamedInodes) {
  unsigned long ino = Create(kFs, 1, "two names");
  StatPtr stat;
  ASSERT_EQ(0, backend->Link(Soon(), kFs, Rid(), ino, 0, 1, "second", &stat));
  EXPECT_EQ(2, stat->nlink());
  const std::string key = Key("inode", ino);
  const std::string bit = std::to_string(ino);
  const std::string bitmap = std::string(kFs) + ":inode_bitmap";

  EXPECT_EQ(2, backend->Forget(Soon(), kFs, Rid(), ino, 0));
  EXPECT_EQ("1", Cmd({"EXISTS", key}));
  EXPECT_EQ("1", Cmd({"GETBIT", bitmap, bit}));

  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), 1, "two names"));
  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), 1, "second"));
  EXPECT_EQ(0, backend->Forget(Soon(), kFs, Rid(), ino, 0));
  EXPECT_EQ("0", Cmd({"EXISTS", key}));
  EXPECT_EQ("0", Cmd({"GETBIT", bitmap, bit}));

  EXPECT_EQ(-EIO, backend->Forget(Soon(), kFs, Rid(), ino, 0));
  EXPECT_EQ(-EIO, backend->Forget(Soon(), kFs, Rid(), 999, 0));
  // The root is never removed.
  EXPECT_EQ(1, backend->Forget(Soon(), kFs, Rid(), 1, 0));
  EXPECT_EQ("1", Cmd({"EXISTS", Key("inode", 1)}));
}

// Keys that an earlier inode of a number left behind (earlier versions kept
// a directory's entries when its name went through Unlink) do not stick to
// the new inode that gets the number.
TEST_F(BackendStoreTest, LeftoversOfAnEarlierInodeAreCleared) {
  const std::string list = Key("dirent", 2);
  ASSERT_EQ("2", Cmd({"RPUSH", list, "2 .", "1 .."}));
  ASSERT_EQ("2", Cmd({"HSET", list + ":index", ".", "2", "..", "1"}));
  ASSERT_EQ("1", Cmd({"HSET", Key("inode", 2), "nlink", "5"}));
  StatPtr stat;
  ASSERT_EQ(0, backend->CreateInode(Soon(), kFs, Rid(), 1, "file", 0100644, 0, 0, "", &stat));
  ASSERT_EQ(2, stat->ino());
  EXPECT_EQ(1, stat->nlink());
  EXPECT_EQ("0", Cmd({"EXISTS", list, list + ":index"}));
  ASSERT_EQ(0, backend->Lookup(Soon(), kFs, 1, "file", &stat));
  EXPECT_EQ(0, stat->entries());
  EXPECT_EQ(-ENOTEMPTY, backend->Rmdir(Soon(), kFs, Rid(), 1, "file"));
}

TEST_F(BackendStoreTest, RmdirRemovesOnlyEmptyDirectories) {
  unsigned long dir = Create(kFs, 1, "dir", 040755);
  unsigned long file = Create(kFs, dir, "file");
  ASSERT_NE(0u, file);
  const auto before = Dump();

  EXPECT_EQ(-ENOTEMPTY, backend->Rmdir(Soon(), kFs, Rid(), 1, "dir"));
  EXPECT_EQ(-ENOTEMPTY, backend->Rmdir(Soon(), kFs, Rid(), dir, "file"));
  EXPECT_EQ(before, Dump());

  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), dir, "file"));
  EXPECT_EQ(0, backend->Rmdir(Soon(), kFs, Rid(), 1, "dir"));
  EXPECT_EQ("0", Cmd({"EXISTS", Key("dirent", dir), Key("dirent", dir) + ":index"}));
  EXPECT_EQ("0", Cmd({"HGET", Key("inode", dir), "nlink"}));
}

// Each change as one script: the store before and after, field by field.
TEST_F(BackendStoreTest, EachChangeLeavesTheLayoutConsistent) {
  const std::string fs = kFs;
  const unsigned long d = Create(kFs, 1, "d", 040700);
  ASSERT_EQ(2u, d);
  EXPECT_EQ(Lines({"1 .", "1", "1 ..", "2", "2 d", "3"}),
            Cmd({"ZRANGE", Key("dirent", 1), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(Lines({"2 .", "1", "1 ..", "2"}),
            Cmd({"ZRANGE", Key("dirent", d), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(Lines({"2", "1"}), Cmd({"HMGET", Key("dirent", d) + ":index", ".", ".."}));
  EXPECT_EQ(Lines({"16832", "1", "0", "0"}),
            Cmd({"HMGET", Key("inode", d), "mode", "nlink", "size", "version"}));

  const unsigned long l = Create(kFs, d, "l", 0120777, "../target");
  EXPECT_EQ(Lines({"41471", "1", "../target"}),
            Cmd({"HMGET", Key("inode", l), "mode", "nlink", "symlink"}));
  EXPECT_EQ(Lines({"2 .", "1", "1 ..", "2", "3 l", "3"}),
            Cmd({"ZRANGE", Key("dirent", d), "0", "-1", "WITHSCORES"}));

  const unsigned long f = Create(kFs, 1, "f");
  StatPtr stat;
  ASSERT_EQ(0, backend->Link(Soon(), kFs, Rid(), f, 0, d, "g", &stat));
  EXPECT_EQ("2", Cmd({"HGET", Key("inode", f), "nlink"}));
  EXPECT_EQ(std::to_string(f), Cmd({"HGET", Key("dirent", d) + ":index", "g"}));
  EXPECT_EQ("4", Cmd({"ZSCORE", Key("dirent", d), std::to_string(f) + " g"}));

  // A rename moves the entry to the end of its new directory and re-points
  // a moved directory's "..", which keeps its place.
  const unsigned long e = Create(kFs, 1, "e", 040755);
  ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), 1, "d", e, "moved"));
  EXPECT_EQ(Lines({"1 .", "1", "1 ..", "2", std::to_string(f) + " f", "4", std::to_string(e) + " e",
                   "5"}),
            Cmd({"ZRANGE", Key("dirent", 1), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(Lines({std::to_string(e) + " .", "1", "1 ..", "2", "2 moved", "3"}),
            Cmd({"ZRANGE", Key("dirent", e), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(Lines({"2 .", "1", std::to_string(e) + " ..", "2", "3 l", "3", std::to_string(f) + " g",
                   "4"}),
            Cmd({"ZRANGE", Key("dirent", d), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(std::to_string(e), Cmd({"HGET", Key("dirent", d) + ":index", ".."}));
  EXPECT_EQ("1", Cmd({"HGET", Key("inode", d), "nlink"}));

  // Replacing a file: the replaced inode loses a link and stays until Forget.
  ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), 1, "f", d, "l"));
  EXPECT_EQ("0", Cmd({"HGET", Key("inode", l), "nlink"}));
  EXPECT_EQ("2", Cmd({"HGET", Key("inode", f), "nlink"}));
  EXPECT_EQ(Lines({"2 .", "1", std::to_string(e) + " ..", "2", std::to_string(f) + " g", "4",
                   std::to_string(f) + " l", "5"}),
            Cmd({"ZRANGE", Key("dirent", d), "0", "-1", "WITHSCORES"}));
  EXPECT_EQ("(nil)", Cmd({"HGET", Key("dirent", 1) + ":index", "f"}));
  EXPECT_EQ(0, backend->Forget(Soon(), kFs, Rid(), l, 0));
  EXPECT_EQ("0", Cmd({"GETBIT", fs + ":inode_bitmap", std::to_string(l)}));

  // Unlink of both names, then the directories go.
  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), d, "g"));
  ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), d, "l"));
  EXPECT_EQ("0", Cmd({"HGET", Key("inode", f), "nlink"}));
  ASSERT_EQ(0, backend->Rmdir(Soon(), kFs, Rid(), e, "moved"));
  ASSERT_EQ(0, backend->Rmdir(Soon(), kFs, Rid(), 1, "e"));
  for (unsigned long ino : {d, e, f}) ASSERT_EQ(0, backend->Forget(Soon(), kFs, Rid(), ino, 0));
  EXPECT_EQ(Lines({"1 .", "1 .."}), Cmd({"ZRANGE", Key("dirent", 1), "0", "-1"}));
  EXPECT_EQ("2", Cmd({"BITCOUNT", fs + ":inode_bitmap"}));
  EXPECT_EQ(
      Lines({Key("dirent", 1), Key("dirent", 1) + ":index", Key("inode", 1), fs + ":inode_bitmap"}),
      Lines(redis->Keys(fs + ":[di]*")));
}

// A refused change writes nothing: the whole database is the same after it.
TEST_F(BackendStoreTest, RefusedChangesWriteNothing) {
  const unsigned long dir = Create(kFs, 1, "dir", 040755);
  const unsigned long file = Create(kFs, dir, "file");
  const unsigned long empty = Create(kFs, 1, "empty", 040755);
  const unsigned long other = Create(kFs, 1, "other");
  ASSERT_NE(0u, empty);
  StatPtr stat;
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, file, 0, &stat));
  const int32_t generation = stat->generation();
  const auto before = Dump();

  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  };
  const std::vector<Case> cases = {
      {"create existing",
       [&] { return backend->CreateInode(Soon(), kFs, Rid(), 1, "dir", 0100644, 0, 0, "", &stat); },
       -EEXIST},
      {"create in a file",
       [&] {
         return backend->CreateInode(Soon(), kFs, Rid(), file, "x", 0100644, 0, 0, "", &stat);
       },
       -ENOTDIR},
      {"create in nothing",
       [&] { return backend->CreateInode(Soon(), kFs, Rid(), 77, "x", 0100644, 0, 0, "", &stat); },
       -ENOENT},
      {"mkdir \".\"",
       [&] { return backend->CreateInode(Soon(), kFs, Rid(), 1, ".", 040755, 0, 0, "", &stat); },
       -EEXIST},
      {"link existing",
       [&] { return backend->Link(Soon(), kFs, Rid(), file, 0, 1, "other", &stat); }, -EEXIST},
      {"link missing", [&] { return backend->Link(Soon(), kFs, Rid(), 77, 0, 1, "x", &stat); },
       -ENOENT},
      {"link stale",
       [&] { return backend->Link(Soon(), kFs, Rid(), file, generation + 1, 1, "x", &stat); },
       -ESTALE},
      {"link into a file",
       [&] { return backend->Link(Soon(), kFs, Rid(), file, 0, other, "x", &stat); }, -ENOTDIR},
      {"unlink missing", [&] { return backend->Unlink(Soon(), kFs, Rid(), dir, "nothing"); },
       -ENOENT},
      {"unlink \"..\"", [&] { return backend->Unlink(Soon(), kFs, Rid(), dir, ".."); }, -EINVAL},
      {"rmdir full", [&] { return backend->Rmdir(Soon(), kFs, Rid(), 1, "dir"); }, -ENOTEMPTY},
      {"rmdir file", [&] { return backend->Rmdir(Soon(), kFs, Rid(), 1, "other"); }, -ENOTEMPTY},
      {"rmdir \".\"", [&] { return backend->Rmdir(Soon(), kFs, Rid(), dir, "."); }, -EINVAL},
      {"rename missing", [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "x", 1, "y"); },
       -ENOENT},
      {"rename onto full",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "empty", 1, "dir"); }, -ENOTEMPTY},
      {"rename file onto full",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "other", 1, "dir"); }, -EISDIR},
      {"rename file onto empty",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "other", 1, "empty"); }, -EISDIR},
      {"rename directory onto file",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "empty", dir, "file"); }, -ENOTDIR},
      {"link a directory", [&] { return backend->Link(Soon(), kFs, Rid(), dir, 0, 1, "x", &stat); },
       -EPERM},
      {"link the root", [&] { return backend->Link(Soon(), kFs, Rid(), 1, 0, dir, "x", &stat); },
       -EPERM},
      {"flush on an old version",
       [&] { return backend->Flush(Soon(), kFs, Rid(), file, 0, 10, &stat, false, 5); }, -ESTALE},
      {"rename below itself",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "dir", dir, "x"); }, -EINVAL},
      {"rename into a file",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "dir", file, "x"); }, -ENOTDIR},
      {"rename to \"..\"",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "other", dir, ".."); }, -EINVAL},
      {"rename onto itself",
       [&] { return backend->Rename(Soon(), kFs, Rid(), 1, "dir", 1, "dir"); }, 0},
      {"setattr stale",
       [&] {
         InodeStat wanted;
         wanted.set_ino(file);
         wanted.set_generation(generation - 1);
         return backend->Setattr(Soon(), kFs, Rid(), kSetSize, wanted, &stat);
       },
       -ESTALE},
      {"setattr missing",
       [&] {
         InodeStat wanted;
         wanted.set_ino(77);
         return backend->Setattr(Soon(), kFs, Rid(), kSetSize, wanted, &stat);
       },
       -ENOENT},
      {"setattr root",
       [&] {
         InodeStat wanted;
         wanted.set_ino(1);
         wanted.set_mode(0700);
         return backend->Setattr(Soon(), kFs, Rid(), kSetMode | kSetSize, wanted, &stat);
       },
       0},
      {"flush stale", [&] { return backend->Flush(Soon(), kFs, Rid(), file, 5, 10, &stat); },
       -ESTALE},
      {"flush missing", [&] { return backend->Flush(Soon(), kFs, Rid(), 77, 0, 10, &stat); },
       -ENOENT},
      {"forget named", [&] { return backend->Forget(Soon(), kFs, Rid(), file, 0); }, 1},
      {"forget stale", [&] { return backend->Forget(Soon(), kFs, Rid(), other, 3); }, -ESTALE},
      {"forget missing", [&] { return backend->Forget(Soon(), kFs, Rid(), 77, 0); }, -EIO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.call()) << c.what;
    EXPECT_EQ(before, Dump()) << c.what;
  }
}

// A directory that was removed takes no new entry while its record waits
// for Forget, and a request that names a directory by an old generation
// touches neither it nor the directory that reuses its number.
TEST_F(BackendStoreTest, RemovedAndReusedDirectoriesTakeNoEntry) {
  const unsigned long file = Create(kFs, 1, "file");
  const unsigned long gone = Create(kFs, 1, "gone", 040755);
  ASSERT_NE(0u, gone);
  StatPtr stat;
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, gone, 0, &stat));
  const int32_t old_generation = stat->generation();
  ASSERT_EQ(0, backend->Rmdir(Soon(), kFs, Rid(), 1, "gone"));

  struct Case {
    const char* what;
    std::function<int(Backend::Dir)> call;  // a change or a read naming the directory
  };
  const std::vector<Case> cases = {
      {"create",
       [&](Backend::Dir d) {
         return backend->CreateInode(Soon(), kFs, Rid(), d, "x", 0100644, 0, 0, "", &stat);
       }},
      {"mkdir",
       [&](Backend::Dir d) {
         return backend->CreateInode(Soon(), kFs, Rid(), d, "x", 040755, 0, 0, "", &stat);
       }},
      {"link into",
       [&](Backend::Dir d) { return backend->Link(Soon(), kFs, Rid(), file, 0, d, "x", &stat); }},
      {"rename into",
       [&](Backend::Dir d) { return backend->Rename(Soon(), kFs, Rid(), 1, "file", d, "x"); }},
      {"rename from",
       [&](Backend::Dir d) { return backend->Rename(Soon(), kFs, Rid(), d, "y", 1, "x"); }},
      {"unlink", [&](Backend::Dir d) { return backend->Unlink(Soon(), kFs, Rid(), d, "y"); }},
      {"rmdir", [&](Backend::Dir d) { return backend->Rmdir(Soon(), kFs, Rid(), d, "y"); }},
      {"lookup", [&](Backend::Dir d) { return backend->Lookup(Soon(), kFs, d, "y", &stat); }},
      {"readdir",
       [&](Backend::Dir d) {
         google::protobuf::RepeatedPtrField<DirStat> page;
         int r = backend->Readdir(Soon(), kFs, d, 0, &page);
         return r == 0 ? page.size() : r;
       }},
  };
  // Removed, not yet forgotten: nothing is added, nothing is there.
  auto before = Dump();
  for (const Case& c : cases) {
    for (int32_t generation : {0, old_generation}) {
      SCOPED_TRACE(std::string(c.what) + " generation " + std::to_string(generation));
      EXPECT_EQ(std::string(c.what) == "readdir" ? 0 : -ENOENT,
                c.call(Backend::Dir(gone, generation)));
      EXPECT_EQ(before, Dump());
    }
  }

  // Forgotten, and the number made again: the old generation is stale.
  ASSERT_EQ(0, backend->Forget(Soon(), kFs, Rid(), gone, 0));
  const unsigned long reused = Create(kFs, 1, "reused", 040755);
  ASSERT_EQ(gone, reused);
  ASSERT_NE(0u, Create(kFs, reused, "y"));
  before = Dump();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(-ESTALE, c.call(Backend::Dir(reused, old_generation)));
    EXPECT_EQ(before, Dump());
  }
  // The same requests with the current generation go through.
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, reused, 0, &stat));
  const Backend::Dir current(reused, stat->generation());
  EXPECT_EQ(0, backend->Lookup(Soon(), kFs, current, "y", &stat));
  EXPECT_EQ(0, backend->Link(Soon(), kFs, Rid(), file, 0, current, "z", &stat));
  EXPECT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), current, "z"));
}

TEST_F(BackendStoreTest, Lookup) {
  unsigned long dir = Create(kFs, 1, "dir", 040700);
  unsigned long file = Create(kFs, dir, "file");
  unsigned long link = Create(kFs, dir, "link", 0120777, "../some target");

  struct Case {
    unsigned long parent;
    std::string name;
    int result;
    unsigned long ino = 0;
    int mode = 0;
    int nlink = 0;
    int entries = 0;
    std::string symlink = "";
  };
  const std::vector<Case> cases = {
      {1, ".", 0, 1, 040755, 3, 3, ""},
      {1, "..", 0, 1, 040755, 3, 3, ""},
      {1, "dir", 0, dir, 040700, 2, 4, ""},
      {dir, "..", 0, 1, 040755, 3, 3, ""},
      {dir, "file", 0, file, 0100644, 1, 0, ""},
      {dir, "link", 0, link, 0120777, 1, 0, "../some target"},
      {dir, "missing", -ENOENT},
      {file, "x", -ENOENT},
      {12345, "x", -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parent) + "/" + c.name);
    StatPtr stat;
    ASSERT_EQ(c.result, backend->Lookup(Soon(), kFs, c.parent, c.name, &stat));
    if (c.result != 0) {
      EXPECT_EQ(nullptr, stat);
      continue;
    }
    EXPECT_EQ(c.ino, static_cast<unsigned long>(stat->ino()));
    EXPECT_EQ(c.mode, stat->mode());
    EXPECT_EQ(c.nlink, stat->nlink());
    EXPECT_EQ(c.entries, stat->entries());
    EXPECT_EQ(c.symlink, stat->symlink());
  }

  // A name whose inode has no record.
  ASSERT_EQ("1", Cmd({"HSET", Key("dirent", dir) + ":index", "dangling", "777"}));
  StatPtr stat;
  EXPECT_EQ(-EIO, backend->Lookup(Soon(), kFs, dir, "dangling", &stat));
}

TEST_F(BackendStoreTest, GetattrSetattrAndFlush) {
  unsigned long file = Create(kFs, 1, "file");
  unsigned long link = Create(kFs, 1, "link", 0120777, "target");

  StatPtr stat;
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, link, 0, &stat));
  EXPECT_EQ("target", stat->symlink());
  EXPECT_EQ(static_cast<int>(link), stat->ino());

  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, file, 0, &stat));
  EXPECT_EQ("", stat->symlink());
  EXPECT_EQ(0100644, stat->mode());
  EXPECT_EQ(1000, stat->uid());
  EXPECT_EQ(1, stat->nlink());
  EXPECT_EQ(0, stat->entries());
  EXPECT_EQ(0, stat->version());
  const int generation = stat->generation();

  InodeStat wanted;
  wanted.set_ino(file);
  wanted.set_mode(0600);
  wanted.set_size(4096);
  wanted.set_uid(1);
  wanted.set_gid(2);
  wanted.set_mtime(111);
  wanted.set_atime(333);
  wanted.set_nlink(9);
  wanted.set_version(50);
  const int32_t before = static_cast<int32_t>(time(nullptr));
  ASSERT_EQ(0, backend->Setattr(Soon(), kFs, Rid(), kSetAll & ~(kSetAtimeNow | kSetMtimeNow),
                                wanted, &stat));
  const std::string key = Key("inode", file);
  EXPECT_EQ(Lines({"33152", "4096", "1", "2", "111", "333", "1", std::to_string(generation), "1"}),
            Cmd({"HMGET", key, "mode", "size", "uid", "gid", "mtime", "atime", "nlink",
                 "generation", "version"}));
  EXPECT_LE(before, std::stol(Cmd({"HGET", key, "ctime"})));
  EXPECT_EQ(1, stat->version());

  // Without the size bit the version stays; a flush raises it.
  ASSERT_EQ(0, backend->Setattr(Soon(), kFs, Rid(), kSetUid, wanted, &stat));
  EXPECT_EQ(1, stat->version());
  ASSERT_EQ(0, backend->Flush(Soon(), kFs, Rid(), file, generation, 10, &stat));
  EXPECT_EQ(2, stat->version());
  EXPECT_EQ(10, stat->size());
  EXPECT_EQ(Lines({"10", "2"}), Cmd({"HMGET", key, "size", "version"}));
  EXPECT_LE(before, std::stol(Cmd({"HGET", key, "mtime"})));
  // A flush that keeps mtime (set after the last write) changes the rest.
  ASSERT_EQ(0, backend->Setattr(Soon(), kFs, Rid(), kSetMtime, wanted, &stat));
  ASSERT_EQ(0, backend->Flush(Soon(), kFs, Rid(), file, generation, 20, &stat, true));
  EXPECT_EQ(111, stat->mtime());
  EXPECT_EQ(Lines({"20", "111", "3"}), Cmd({"HMGET", key, "size", "mtime", "version"}));
  EXPECT_LE(before, std::stol(Cmd({"HGET", key, "ctime"})));

  EXPECT_EQ(-ENOENT, backend->GetInodeStat(Soon(), kFs, 999, 0, &stat));
  EXPECT_EQ(-ESTALE, backend->GetInodeStat(Soon(), kFs, 999, 5, &stat));
  EXPECT_EQ(-ESTALE, backend->GetInodeStat(Soon(), kFs, file, generation + 1, &stat));
  EXPECT_EQ("0", Cmd({"EXISTS", Key("inode", 999)}));
  // An fsid that never had Mkfs is no filesystem.
  EXPECT_EQ(-ENODEV, backend->GetInodeStat(Soon(), "NS/none/0", 1, 0, &stat));
}

// A flush based on a version stores only while the inode is still at that
// version: one made on top of an older version (changes a killed mount left)
// never overwrites what was published since.
TEST_F(BackendStoreTest, FlushOnABaseVersion) {
  const unsigned long file = Create(kFs, 1, "file");
  StatPtr stat;
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, file, 0, &stat));
  const int32_t generation = stat->generation();
  ASSERT_EQ(0, backend->Flush(Soon(), kFs, Rid(), file, generation, 10, &stat));
  ASSERT_EQ(0, backend->Flush(Soon(), kFs, Rid(), file, generation, 20, &stat));
  ASSERT_EQ(2, stat->version());
  const std::string key = Key("inode", file);
  struct Case {
    const char* name;
    int64_t base_version;
    int result;
  };
  const std::vector<Case> cases = {
      {"an older version", 1, -ESTALE},
      {"a version to come", 3, -ESTALE},
      {"the first version", 0, -ESTALE},
      {"the current version", 2, 0},
      {"the same base again, now older", 2, -ESTALE},
      {"no base", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Dump();
    const int64_t version = std::stoll(Cmd({"HGET", key, "version"}));
    EXPECT_EQ(c.result, backend->Flush(Soon(), kFs, Rid(), file, generation, 30, &stat, false,
                                       c.base_version));
    if (c.result != 0) {
      EXPECT_EQ(before, Dump());
    } else {
      EXPECT_EQ(version + 1, stat->version());
      EXPECT_EQ(Lines({"30", std::to_string(version + 1)}), Cmd({"HMGET", key, "size", "version"}));
    }
  }
  // Another inode's generation is refused first, whatever the version.
  EXPECT_EQ(-ESTALE, backend->Flush(Soon(), kFs, Rid(), file, generation + 1, 40, &stat, false, 4));
}

TEST_F(BackendStoreTest, ReaddirPagesByCookie) {
  // 1500 names besides "." and "..": 1502 entries.
  unsigned long dir = Create(kFs, 1, "big", 040755);
  Listing all = {{dir, ".", 1}, {1, "..", 2}};
  for (int i = 0; i < 1500; i++) {
    std::string name = "entry " + std::to_string(i);
    unsigned long ino = Create(kFs, dir, name);
    ASSERT_NE(0u, ino);
    all.push_back({ino, name, i + 3});
  }

  int result = -1;
  Listing first = List(kFs, dir, 0, &result);
  EXPECT_EQ(0, result);
  ASSERT_EQ(1001u, first.size());
  Listing second = List(kFs, dir, first.back().cookie, &result);
  EXPECT_EQ(0, result);
  ASSERT_EQ(501u, second.size());
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(all, first);

  Listing middle = List(kFs, dir, 1200, &result);
  EXPECT_EQ(0, result);
  EXPECT_EQ(Listing(all.begin() + 1200, all.end()), middle);

  for (int cookie : {1502, 5000}) {
    EXPECT_EQ(0u, List(kFs, dir, cookie, &result).size()) << "cookie " << cookie;
    EXPECT_EQ(0, result);
  }
  List(kFs, dir, -1, &result);
  EXPECT_EQ(-EINVAL, result);
  // A directory that does not exist lists as empty.
  EXPECT_EQ(0u, List(kFs, 4242, 0, &result).size());
  EXPECT_EQ(0, result);
}

// Directories written as lists by earlier versions keep their order; the
// first script that changes or lists one turns it into the sorted set.
class ListDirectoryTest : public BackendStoreTest {
 protected:
  // Directory "old" holding f0, f1, f2, stored as an earlier version left
  // it: a list in insertion order (f2 first), with ".." moved to the end by
  // an earlier rename.
  void SetUp() override {
    BackendStoreTest::SetUp();
    dir = Create(kFs, 1, "old", 040755);
    for (int i = 0; i < 3; i++) files.push_back(Create(kFs, dir, "f" + std::to_string(i)));
    const std::string list = Key("dirent", dir);
    ASSERT_EQ("1", Cmd({"DEL", list}));
    for (const std::string& element : {std::to_string(dir) + " .", std::to_string(files[2]) + " f2",
                                       std::to_string(files[0]) + " f0",
                                       std::to_string(files[1]) + " f1", std::string("1 ..")}) {
      ASSERT_NE("ERR", Cmd({"RPUSH", list, element}).substr(0, 3));
    }
  }

  // The names after "." and ".." (of `parent`) with their cookies, "name
  // cookie,..."; the directory is stored as a sorted set afterwards.
  std::string Names(unsigned long parent = 1) {
    int result = -1;
    Listing listed = List(kFs, dir, 0, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ("zset", Cmd({"TYPE", Key("dirent", dir)}));
    if (listed.size() < 2) return "too short";
    EXPECT_EQ((Entry{dir, ".", 1}), listed[0]);
    EXPECT_EQ((Entry{parent, "..", 2}), listed[1]);
    std::string text;
    for (size_t i = 2; i < listed.size(); i++) {
      text += (i > 2 ? "," : "") + listed[i].name + " " + std::to_string(listed[i].cookie);
    }
    return text;
  }

  unsigned long dir = 0;
  std::vector<unsigned long> files;
};

TEST_F(ListDirectoryTest, ListingConverts) {
  const auto before = Dump();
  // A refused change leaves the list as it is.
  StatPtr stat;
  EXPECT_EQ(-EEXIST, backend->CreateInode(Soon(), kFs, Rid(), dir, "f0", 0100644, 0, 0, "", &stat));
  EXPECT_EQ(before, Dump());

  EXPECT_EQ("f2 3,f0 4,f1 5", Names());
  int result = -1;
  EXPECT_EQ(2u, List(kFs, dir, 3, &result).size());
}

TEST_F(ListDirectoryTest, EachChangeConverts) {
  struct Case {
    const char* what;
    std::function<int()> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"create", [&] { return Create(kFs, dir, "new") != 0 ? 0 : -1; }, "f2 3,f0 4,f1 5,new 6"},
      {"unlink", [&] { return backend->Unlink(Soon(), kFs, Rid(), dir, "f0"); }, "f2 3,f1 5"},
      {"rename within", [&] { return backend->Rename(Soon(), kFs, Rid(), dir, "f2", dir, "g"); },
       "f0 4,f1 5,g 6"},
      {"rename out", [&] { return backend->Rename(Soon(), kFs, Rid(), dir, "f1", 1, "f1"); },
       "f2 3,f0 4"},
      {"rename in",
       [&] {
         return backend->Rename(Soon(), kFs, Rid(), 1, "old", 1, "older") == 0 &&
                        Create(kFs, 1, "x") != 0 &&
                        backend->Rename(Soon(), kFs, Rid(), 1, "x", dir, "x") == 0
                    ? 0
                    : -1;
       },
       "f2 3,f0 4,f1 5,x 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.clear();
    SetUp();
    ASSERT_EQ("list", Cmd({"TYPE", Key("dirent", dir)}));
    ASSERT_EQ(0, c.change());
    EXPECT_EQ(c.expected, Names());
  }
}

// A moved directory's ".." goes back to its place after "." when its list
// is converted.
TEST_F(ListDirectoryTest, MovingAListDirectory) {
  const unsigned long e = Create(kFs, 1, "e", 040755);
  ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), 1, "old", e, "old"));
  EXPECT_EQ(std::to_string(e), Cmd({"HGET", Key("dirent", dir) + ":index", ".."}));
  int result = -1;
  Listing listed = List(kFs, dir, 0, &result);
  ASSERT_EQ(5u, listed.size());
  EXPECT_EQ((Entry{e, "..", 2}), listed[1]);
  EXPECT_EQ("f2 3,f0 4,f1 5", Names(e));
}

// Replies of the wrong kind: a key of another type makes every script answer
// -EIO without writing, never -ENOENT.
TEST_F(BackendStoreTest, UnusableStoreAnswersGiveEio) {
  const std::string fs = kFs;
  ASSERT_EQ("OK", Cmd({"SET", fs + ":inode:77", "not a hash"}));
  ASSERT_EQ("OK", Cmd({"SET", fs + ":dirent:78:index", "not a hash"}));
  ASSERT_EQ("OK", Cmd({"SET", fs + ":dirent:79", "not a list"}));
  ASSERT_EQ("1", Cmd({"HSET", fs + ":dirent:1:index", "bad", "77"}));
  const auto before = Dump();
  StatPtr stat;
  InodeStat wanted;
  wanted.set_ino(77);
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"getattr", [&] { return backend->GetInodeStat(Soon(), fs, 77, 0, &stat); }},
      {"setattr", [&] { return backend->Setattr(Soon(), fs, Rid(), kSetSize, wanted, &stat); }},
      {"flush", [&] { return backend->Flush(Soon(), fs, Rid(), 77, 0, 1, &stat); }},
      {"lookup through a broken index",
       [&] { return backend->Lookup(Soon(), fs, 78, "x", &stat); }},
      {"lookup of a broken inode", [&] { return backend->Lookup(Soon(), fs, 1, "bad", &stat); }},
      {"forget", [&] { return backend->Forget(Soon(), fs, Rid(), 77, 0); }},
      {"unlink", [&] { return backend->Unlink(Soon(), fs, Rid(), 1, "bad"); }},
      {"link", [&] { return backend->Link(Soon(), fs, Rid(), 77, 0, 1, "x", &stat); }},
      {"readdir",
       [&] {
         google::protobuf::RepeatedPtrField<DirStat> page;
         int r = backend->Readdir(Soon(), fs, 79, 0, &page);
         return page.empty() ? r : 1;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(-EIO, c.call()) << c.what;
    EXPECT_EQ(nullptr, stat) << c.what;
    EXPECT_EQ(before, Dump()) << c.what;
  }
  ASSERT_EQ("1", Cmd({"DEL", fs + ":inode_bitmap"}));
  ASSERT_EQ("1", Cmd({"LPUSH", fs + ":inode_bitmap", "not a bitmap"}));
  const auto broken = Dump();
  EXPECT_EQ(-EIO, backend->CreateInode(Soon(), fs, Rid(), 1, "x", 0100644, 0, 0, "", &stat));
  EXPECT_EQ(nullptr, stat);
  EXPECT_EQ(broken, Dump());
}

TEST_F(BackendStoreTest, NoConnection) {
  // Nothing listens on the port of a stopped server. One attempt per call
  // (a deadline already reached): waiting for a Redis that never comes back
  // would only slow the test.
  RedisServer gone;
  gone.Stop();
  RedisPool::Options options;
  options.port = gone.port();
  Backend lost(options);
  InodeStat wanted;
  StatPtr stat;
  google::protobuf::RepeatedPtrField<DirStat> page;
  struct Case {
    const char* op;
    std::function<int()> call;
    int result;
  };
  const std::vector<Case> cases = {
      {"GetInodeStat", [&] { return lost.GetInodeStat(Now(), kFs, 1, 0, &stat); }, -EAGAIN},
      {"Setattr", [&] { return lost.Setattr(Now(), kFs, "r", 0, wanted, &stat); }, -EAGAIN},
      {"Flush", [&] { return lost.Flush(Now(), kFs, "r", 1, 0, 0, &stat); }, -EAGAIN},
      {"Lookup", [&] { return lost.Lookup(Now(), kFs, 1, ".", &stat); }, -EIO},
      {"CreateInode",
       [&] { return lost.CreateInode(Now(), kFs, "r", 1, "n", 0100644, 0, 0, "", &stat); }, -EIO},
      {"Link", [&] { return lost.Link(Now(), kFs, "r", 2, 0, 1, "n", &stat); }, -EIO},
      {"Unlink", [&] { return lost.Unlink(Now(), kFs, "r", 1, "n"); }, -EIO},
      {"Rmdir", [&] { return lost.Rmdir(Now(), kFs, "r", 1, "n"); }, -EIO},
      {"Rename", [&] { return lost.Rename(Now(), kFs, "r", 1, "n", 1, "m"); }, -EIO},
      {"Readdir", [&] { return lost.Readdir(Now(), kFs, 1, 0, &page); }, -EIO},
      {"Forget", [&] { return lost.Forget(Now(), kFs, "r", 2, 0); }, -EIO},
      {"Mkfs", [&] { return lost.Mkfs(Now(), kFs); }, -EIO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.call()) << c.op;
  }
  EXPECT_EQ(nullptr, stat);
  EXPECT_TRUE(page.empty());
}

TEST_F(BackendStoreTest, ConcurrentAllocationsGetDistinctNumbers) {
  const int kThreads = 4, kEach = 100;
  std::vector<std::vector<std::pair<int, int>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        StatPtr stat;
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        if (backend->CreateInode(Soon(), kFs, "c" + name, 1, name, 0100644, 0, 0, "", &stat) != 0)
          return;
        got[t].emplace_back(stat->ino(), stat->generation());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> inos, generations;
  for (const auto& v : got) {
    for (const auto& p : v) {
      inos.insert(p.first);
      generations.insert(p.second);
    }
  }
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), inos.size());
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), generations.size());
  EXPECT_EQ(2, *inos.begin());
  EXPECT_EQ(kThreads * kEach + 1, *inos.rbegin());
}

// A directory moved below a deep one: the walk up that makes sure it does
// not move below itself spans several scripts. Two threads move
// directories of a deep chain concurrently; whatever interleaves between
// the steps of a walk, no directory ever ends up below itself, and every
// directory keeps a way up to the root.
TEST_F(BackendStoreTest, DeepRenamesWalkUpInSteps) {
  const int kDepth = 700;  // a walk of three scripts or more
  std::vector<unsigned long> chain = {1};
  for (int i = 0; i < kDepth; i++) chain.push_back(Create(kFs, chain.back(), "d", 040755));
  ASSERT_NE(0u, chain.back());
  const unsigned long q = Create(kFs, 1, "q", 040755);
  // Legal: q goes to the bottom and back.
  ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), 1, "q", chain.back(), "q"));
  EXPECT_EQ(std::to_string(chain.back()), Cmd({"HGET", Key("dirent", q) + ":index", ".."}));
  ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), chain.back(), "q", 1, "q"));
  // The top of the chain below its own bottom: refused after the whole walk.
  const auto before = Dump();
  EXPECT_EQ(-EINVAL, backend->Rename(Soon(), kFs, Rid(), 1, "d", chain.back(), "x"));
  EXPECT_EQ(before, Dump());

  // Thread A moves q between the root and the bottom of the chain; thread B
  // moves the chain's top between the root and q. One of each pair of
  // moves makes a cycle when the other one has happened.
  auto way_up = [&](unsigned long dir) {
    std::string cur = std::to_string(dir);
    for (int i = 0; i <= kDepth + 2; i++) {
      if (cur == "1") return true;
      cur = Cmd({"HGET", Key("dirent", std::stoul(cur)) + ":index", ".."});
      if (cur == "(nil)") return false;
    }
    return false;
  };
  // Every answer is a move, a refused cycle, or a name that the other
  // thread's move took away.
  std::atomic<bool> stop{false};
  std::atomic<int> moved{0}, unexpected{0};
  auto count = [&](int r) {
    if (r == 0) moved++;
    if (r != 0 && r != -EINVAL && r != -ENOENT) unexpected++;
  };
  std::thread a([&] {
    Backend own("127.0.0.1", redis->port(), "zelk", std::list<Backend::Sentinel>());
    for (int i = 0; i < 200 && !stop; i++) {
      count(own.Rename(Soon(), kFs, "a" + std::to_string(i), 1, "q", chain.back(), "q"));
      count(own.Rename(Soon(), kFs, "b" + std::to_string(i), chain.back(), "q", 1, "q"));
    }
  });
  for (int i = 0; i < 100; i++) {
    count(backend->Rename(Soon(), kFs, Rid(), 1, "d", q, "d"));
    count(backend->Rename(Soon(), kFs, Rid(), q, "d", 1, "d"));
  }
  stop = true;
  a.join();
  EXPECT_GT(moved.load(), 0);
  EXPECT_EQ(0, unexpected.load());
  for (unsigned long dir : {q, chain[1], chain.back()}) EXPECT_TRUE(way_up(dir)) << dir;
}

// Cookies travel as int32: a directory whose cookies passed 2^30 gets its
// entries numbered anew, a batch with each addition, in their order, while
// names come and go; one whose cookies reached the limit before that is
// numbered anew at once.
TEST_F(BackendStoreTest, CookiesAreNumberedAnewBeforeTheyRunOut) {
  const unsigned long dir = Create(kFs, 1, "dir", 040755);
  const std::string key = Key("dirent", dir);
  std::vector<std::string> order;
  for (int i = 0; i < 2500; i++) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_NE(0u, Create(kFs, dir, name));
    order.push_back(name);
  }
  // As after 2^30 additions: the same entries, far apart, the last past 2^30.
  const std::vector<std::string> members = Split(Cmd({"ZRANGE", key, "2", "-1"}));
  for (size_t i = 0; i < members.size(); i++) {
    ASSERT_EQ("0", Cmd({"ZADD", key, "XX", std::to_string((1L << 30) - 4000 + 2 * i), members[i]}));
  }
  // The whole listing, page by page, as names in order.
  auto listing = [&] {
    std::vector<std::string> names;
    int cookie = 0;
    for (;;) {
      int r = 0;
      Listing page = List(kFs, dir, cookie, &r);
      EXPECT_EQ(0, r);
      if (page.empty()) break;
      for (const Entry& e : page) {
        if (e.name != "." && e.name != "..") names.push_back(e.name);
      }
      cookie = page.back().cookie;
    }
    return names;
  };
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(order, listing());
    const std::vector<std::string> scores = Split(Cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    for (size_t i = 3; i < scores.size(); i += 2) {
      EXPECT_LT(std::stol(scores[i - 2]), std::stol(scores[i])) << scores[i - 1];
    }
  };
  check("before");
  StatPtr stat;
  for (int step = 0; step < 11; step++) {
    const std::string name = "new" + std::to_string(step);
    ASSERT_NE(0u, Create(kFs, dir, name));
    order.push_back(name);
    check("after addition " + std::to_string(step));
    // Names removed and renamed meanwhile.
    ASSERT_EQ(0, backend->Unlink(Soon(), kFs, Rid(), dir, order[step * 100]));
    order.erase(order.begin() + step * 100);
    ASSERT_EQ(0, backend->Rename(Soon(), kFs, Rid(), dir, order[step * 200], dir, "moved" + name));
    order.erase(order.begin() + step * 200);
    order.push_back("moved" + name);
    check("after removals " + std::to_string(step));
  }
  // 256 entries with each addition: numbered 3, 4, ... and nothing left to do.
  EXPECT_EQ("(nil)", Cmd({"HGET", Key("inode", dir), "compact_at"}));
  EXPECT_GT(3000, std::stol(Split(Cmd({"ZRANGE", key, "-1", "-1", "WITHSCORES"}))[1]));

  // The limit reached at once (data from before numbering in batches).
  ASSERT_EQ("0",
            Cmd({"ZADD", key, "XX", "2147483647", Split(Cmd({"ZRANGE", key, "-1", "-1"}))[0]}));
  ASSERT_NE(0u, Create(kFs, dir, "after the limit"));
  order.push_back("after the limit");
  check("after the limit");
}

TEST(ParseDirentTest, SplitsAtTheFirstSpace) {
  struct Case {
    std::string text;
    unsigned long ino;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"5 name", 5, "name"},
      {"12 a b  c ", 12, "a b  c "},
      {"7 ", 7, ""},
      {"3 " + std::string(300, 'z'), 3, std::string(255, 'z')},
      {"-1 neg", static_cast<unsigned long>(-1), "neg"},
      {"4294967298 wide", 2, "wide"},
  };
  for (const Case& c : cases) {
    dirent d;
    memset(&d, 0x5a, sizeof(d));
    EXPECT_EQ(0, Backend::ParseDirent(c.text.c_str(), &d)) << c.text;
    EXPECT_EQ(c.ino, static_cast<unsigned long>(d.d_ino)) << c.text;
    EXPECT_EQ(c.name, std::string(d.d_name)) << c.text;
    EXPECT_EQ(0, d.d_off) << c.text;
    EXPECT_EQ(0, d.d_type) << c.text;
  }
}

// A directory's link count is 2 + its subdirectories, the root's too, after
// every operation that adds, removes or moves a directory; files do not
// count, and a removed directory has none.
TEST_F(BackendStoreTest, DirectoryLinkCountsFollowSubdirectories) {
  std::map<std::string, unsigned long> ino = {{"/", 1}};
  auto nlink = [&](const std::string& path) {
    StatPtr stat;
    int r = backend->GetInodeStat(Soon(), kFs, ino[path], 0, &stat);
    return r == 0 ? stat->nlink() : r;
  };
  struct Step {
    std::string what;
    std::function<int()> run;
    std::map<std::string, int> counts;  // path -> link count afterwards
  };
  auto mkdir = [&](const std::string& parent, const std::string& name) {
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    ino[path] = Create(kFs, ino[parent], name, 040755);
    return ino[path] != 0 ? 0 : -1;
  };
  auto rename = [&](const std::string& from, const std::string& name, const std::string& to,
                    const std::string& new_name) {
    return backend->Rename(Soon(), kFs, Rid(), ino[from], name, ino[to], new_name);
  };
  const std::vector<Step> steps = {
      {"fresh root", [] { return 0; }, {{"/", 2}}},
      {"mkdir /a /b",
       [&] { return mkdir("/", "a") | mkdir("/", "b"); },
       {{"/", 4}, {"/a", 2}, {"/b", 2}}},
      {"mkdir /a/x", [&] { return mkdir("/a", "x"); }, {{"/", 4}, {"/a", 3}, {"/a/x", 2}}},
      {"files do not count",
       [&] { return Create(kFs, ino["/a"], "f") != 0 ? 0 : -1; },
       {{"/a", 3}}},
      {"move /a/x to /b/x", [&] { return rename("/a", "x", "/b", "x"); }, {{"/a", 2}, {"/b", 3}}},
      {"move /a/y over the empty /b/x",
       [&] { return mkdir("/a", "y") | rename("/a", "y", "/b", "x"); },
       {{"/a", 2}, {"/b", 3}, {"/a/x", 0}}},
      {"rename within /b", [&] { return rename("/b", "x", "/b", "z"); }, {{"/b", 3}}},
      {"a directory replaced in its own parent",
       [&] { return mkdir("/b", "w") | rename("/b", "w", "/b", "z"); },
       {{"/b", 3}}},
      {"rmdir /b/z",
       [&] { return backend->Rmdir(Soon(), kFs, Rid(), ino["/b"], "z"); },
       {{"/b", 2}, {"/b/w", 0}}},
      {"move /a below /b",
       [&] {
         ino["/b/a"] = ino["/a"];
         return rename("/", "a", "/b", "a");
       },
       {{"/", 3}, {"/b", 3}}},
      {"a file moved between directories",
       [&] { return rename("/b/a", "f", "/", "f"); },
       {{"/", 3}, {"/b", 3}, {"/b/a", 2}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, step.run());
    for (const auto& [path, count] : step.counts) EXPECT_EQ(count, nlink(path)) << path;
  }
  // Lookup and listings answer the same counts.
  StatPtr stat;
  ASSERT_EQ(0, backend->Lookup(Soon(), kFs, 1, "b", &stat));
  EXPECT_EQ(3, stat->nlink());
  google::protobuf::RepeatedPtrField<DirStat> page;
  ASSERT_EQ(0, backend->Readdir(Soon(), kFs, 1, 0, &page, true));
  for (const DirStat& d : page) {
    if (d.name() == "b") {
      EXPECT_EQ(3, d.inode().nlink());
    }
  }
}

// Sizes up to 2^63 - 1, times before 1970 and after 2038 with nanoseconds,
// and device numbers are kept whole; the int32 fields carry them clamped.
TEST_F(BackendStoreTest, WideSizesTimesAndDevices) {
  unsigned long file = Create(kFs, 1, "file");
  StatPtr stat;
  ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, file, 0, &stat));
  EXPECT_TRUE(stat->has_size64());
  EXPECT_LE(0, stat->mtime_nsec());
  const int generation = stat->generation();

  struct Case {
    int64_t size;
    timespec atime, mtime;
    int32_t narrow_size, narrow_atime, narrow_mtime;
  };
  const std::vector<Case> cases = {
      {0, {0, 0}, {1, 999999999}, 0, 0, 1},
      {(5ll << 40), {-1, 5}, {-2208988800ll, 1}, INT32_MAX, -1, INT32_MIN},
      {INT64_MAX, {4102444800ll, 123456789}, {253402300799ll, 7}, INT32_MAX, INT32_MAX, INT32_MAX},
      {(1ll << 31), {INT32_MAX, 0}, {(1ll << 31), 0}, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.mtime.tv_sec));
    InodeStat wanted;
    wanted.set_ino(file);
    wanted.set_size64(c.size);
    wire::set_atime(&wanted, c.atime);
    wire::set_mtime(&wanted, c.mtime);
    ASSERT_EQ(
        0, backend->Setattr(Soon(), kFs, Rid(), kSetSize | kSetAtime | kSetMtime, wanted, &stat));
    for (int round = 0; round < 2; round++) {
      if (round == 1) {
        ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, file, 0, &stat));
      }
      EXPECT_EQ(c.size, stat->size64());
      EXPECT_EQ(c.narrow_size, stat->size());
      EXPECT_EQ(c.atime.tv_sec, stat->atime_sec());
      EXPECT_EQ(c.atime.tv_nsec, stat->atime_nsec());
      EXPECT_EQ(c.mtime.tv_sec, stat->mtime_sec());
      EXPECT_EQ(c.mtime.tv_nsec, stat->mtime_nsec());
      EXPECT_EQ(c.narrow_atime, stat->atime());
      EXPECT_EQ(c.narrow_mtime, stat->mtime());
    }
  }
  // A flush of a size past 2^31 and past 2^53 (the exact range of a Lua
  // number), stored as its digits.
  for (int64_t size : {(3ll << 30) + 1, (1ll << 53) + 1}) {
    ASSERT_EQ(0, backend->Flush(Soon(), kFs, Rid(), file, generation, size, &stat));
    EXPECT_EQ(size, stat->size64());
    EXPECT_EQ(std::to_string(size), Cmd({"HGET", Key("inode", file), "size"}));
  }
  // A time set "now" takes the server's clock, to the nanosecond.
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  InodeStat now;
  now.set_ino(file);
  ASSERT_EQ(0, backend->Setattr(Soon(), kFs, Rid(), kSetMtimeNow | kSetAtimeNow, now, &stat));
  EXPECT_LE(before.tv_sec, stat->mtime_sec());
  EXPECT_EQ(stat->mtime_sec(), stat->ctime_sec());
  EXPECT_EQ(stat->mtime_nsec(), stat->ctime_nsec());
  EXPECT_EQ(stat->mtime_sec(), stat->atime_sec());

  // Devices: kept for character and block special files, up to Linux's
  // largest major (4095) and minor (2^20 - 1); 0 for every other type.
  struct Device {
    unsigned int mode;
    uint64_t rdev, stored;
  };
  const std::vector<Device> devices = {
      {020644, makedev(1, 3), makedev(1, 3)},
      {060660, makedev(4095, (1u << 20) - 1), makedev(4095, (1u << 20) - 1)},
      {0100644, makedev(8, 1), 0},
      {010644, makedev(8, 1), 0},
  };
  for (size_t i = 0; i < devices.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, backend->CreateInode(Soon(), kFs, Rid(), 1, "dev" + std::to_string(i),
                                      devices[i].mode, 0, 0, "", &stat, devices[i].stored));
    EXPECT_EQ(devices[i].stored, stat->rdev());
    const unsigned long ino = stat->ino();
    ASSERT_EQ(0, backend->GetInodeStat(Soon(), kFs, ino, 0, &stat));
    EXPECT_EQ(devices[i].stored, stat->rdev());
  }
}

// A filesystem whose keys were written before sizes, times and link counts
// widened: records without nanoseconds, device or subdirectory fields, a
// root with link count 0, directories with link count 1, entries as lists.
// It reads as it did, with nanoseconds 0 and POSIX link counts, and keeps
// the counts right when it changes.
TEST_F(BackendStoreTest, AFilesystemWrittenTheOldWayReadsAndChanges) {
  const std::string fs = "NS/account/old";
  auto key = [&](const std::string& what, int ino) { return Key(what, ino, fs); };
  auto hset = [&](int ino, std::vector<std::string> fields) {
    fields.insert(fields.begin(), {"HSET", key("inode", ino)});
    ASSERT_NE("ERR", Cmd(fields).substr(0, 3));
  };
  const std::vector<std::string> old = {"uid",        "0",     "gid",        "0",     "atime",
                                        "1600000000", "ctime", "1600000001", "mtime", "1600000002"};
  auto with = [&](std::vector<std::string> fields) {
    fields.insert(fields.end(), old.begin(), old.end());
    return fields;
  };
  hset(1, with({"mode", "16877", "size", "0", "nlink", "0", "generation", "100", "version", "3",
                "last_generation", "103"}));
  hset(2, with({"mode", "16877", "size", "0", "nlink", "1", "generation", "101"}));
  hset(3, with({"mode", "16877", "size", "0", "nlink", "1", "generation", "102"}));
  hset(4, with({"mode", "33188", "size", "2147483647", "nlink", "1", "generation", "103"}));
  for (const char* bit : {"0", "1", "2", "3", "4"}) {
    Cmd({"SETBIT", fs + ":inode_bitmap", bit, "1"});
  }
  Cmd({"RPUSH", key("dirent", 1), "1 .", "1 ..", "2 d", "4 file"});
  Cmd({"HSET", key("dirent", 1) + ":index", ".", "1", "..", "1", "d", "2", "file", "4"});
  Cmd({"RPUSH", key("dirent", 2), "2 .", "1 ..", "3 e"});
  Cmd({"HSET", key("dirent", 2) + ":index", ".", "2", "..", "1", "e", "3"});
  Cmd({"RPUSH", key("dirent", 3), "3 .", "2 .."});
  Cmd({"HSET", key("dirent", 3) + ":index", ".", "3", "..", "2"});

  struct Expect {
    unsigned long ino;
    int nlink;
    int64_t size;
  };
  auto check = [&](const std::vector<Expect>& expected, bool old_times) {
    for (const Expect& e : expected) {
      SCOPED_TRACE(e.ino);
      StatPtr stat;
      ASSERT_EQ(0, backend->GetInodeStat(Soon(), fs, e.ino, 0, &stat));
      EXPECT_EQ(e.nlink, stat->nlink());
      EXPECT_EQ(e.size, stat->size64());
      EXPECT_EQ(1600000000, stat->atime());
      EXPECT_EQ(0u, stat->rdev());
      if (!old_times) continue;
      EXPECT_EQ(1600000002, stat->mtime_sec());
      EXPECT_EQ(0, stat->mtime_nsec());
    }
  };
  check({{1, 3, 0}, {2, 3, 0}, {3, 2, 0}, {4, 1, 2147483647}}, true);
  // The counts made on the way are kept, and changes keep them right.
  EXPECT_EQ("1", Cmd({"HGET", key("inode", 2), "subdirs"}));
  StatPtr stat;
  ASSERT_EQ(0, backend->CreateInode(Soon(), fs, Rid(), 3, "new", 040755, 0, 0, "", &stat));
  ASSERT_EQ(0, backend->Rename(Soon(), fs, Rid(), 2, "e", 1, "e"));
  EXPECT_EQ(0, backend->Rmdir(Soon(), fs, Rid(), 3, "new"));
  // Counted afresh from the entries, the stored counts agree.
  ASSERT_EQ(1, std::stoi(Cmd({"HDEL", key("inode", 1), "subdirs"})));
  Cmd({"HDEL", key("inode", 2), "subdirs"});
  check({{1, 4, 0}, {2, 2, 0}, {3, 2, 0}}, false);
}

}  // namespace
}  // namespace zelkfs
