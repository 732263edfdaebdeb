// The metadata store's operations against a real redis-server, checked both
// through their results and directly in Redis.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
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

#include "meta/backend/backend.h"
#include "tests/util/redis_fixture.h"

namespace zelkfs {
namespace {

using testing::RedisServer;

// One redis-server is shared by the fixture's tests, and each of them starts from a flushed
// database holding a newly made kFs. A test acts through Backend and then reads raw keys, which
// fixes the storage layout as well as the return values: an inode is a hash, a directory is a list
// of "number name" elements plus an index hash from name to number, and a bitmap string marks the
// numbers in use. Create builds entries from several Backend calls, List collects what Readdir
// reports, and Dump takes snapshots for the tests that must show that nothing else changed.
// ParseDirentTest stands apart and needs no Redis.
const char kFs[] = "NS/account/1";

using Listing = std::vector<std::pair<unsigned long, std::string>>;

// Gives the form in which Command returns an array reply, elements separated by newlines with none
// at the end, so that a whole reply compares as one string. An empty vector gives an empty string.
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
    // The server outlives the single test, so keys left by the previous one must go before Mkfs. A
    // fatal failure here keeps the test body from running.
    ASSERT_EQ("OK", redis->Command({"FLUSHALL"}));
    backend = std::make_unique<Backend>("127.0.0.1", redis->port(), "zelk",
                                        std::list<Backend::Sentinel>());
    ASSERT_EQ(0, backend->Mkfs(kFs));
  }

  std::string Cmd(const std::vector<std::string>& args) { return redis->Command(args); }

  // A new inode of `mode` named `name` in `parent`, as the request handlers
  // make one: allocated, linked, its count raised. 0 on failure.
  unsigned long Create(const std::string& fs, unsigned long parent, const std::string& name,
                       unsigned int mode = 0100644) {
    // Steps already done stay in Redis when a later one fails. Zero can mean failure because Mkfs
    // marks numbers 0 and 1 as used, so an allocated number is at least 2.
    InodeStat* stat = nullptr;
    if (backend->AllocateInode(fs, mode, 1000, 1000, &stat) != 0) return 0;
    unsigned long ino = stat->ino();
    delete stat;
    // The mask keeps the file type bits: 040755 & 0170000 is 040000, a directory. It gets its own
    // "." and ".." before AddLink makes its name visible in the parent.
    if ((mode & 0170000) == 040000 && backend->AddDir(fs, parent, name, ino) != 0) return 0;
    if (backend->AddLink(fs, parent, name, ino) != 0) return 0;
    // AllocateInode stores a link count of 0, so this raises the stored count to 1, matching the
    // one name just added.
    if (backend->IncrNlink(fs, ino, 1) != 0) return 0;
    return ino;
  }

  Listing List(const std::string& fs, unsigned long ino, long offset, int* result) {
    Listing out;
    *result = backend->Readdir(fs, ino, offset, [&](const char* name, unsigned long i) {
      // The name arrives as a C string and is copied here, so a name with a NUL byte inside is
      // listed only up to that byte.
      out.emplace_back(i, name);
      return 0;
    });
    return out;
  }

  // Every key of the database with its content, for before/after comparisons.
  std::map<std::string, std::string> Dump() {
    // The type is put before the content, so a key that changed type but reads the same still
    // counts as a difference.
    std::map<std::string, std::string> dump;
    for (const std::string& key : redis->Keys("*")) {
      std::string type = Cmd({"TYPE", key});
      std::string value;
      if (type == "hash") {
        value = Cmd({"HGETALL", key});
      } else if (type == "list") {
        value = Cmd({"LRANGE", key, "0", "-1"});
      } else {
        // Of the keys the store writes, this branch takes the bitmap, which Redis keeps as a plain
        // string.
        value = Cmd({"GET", key});
      }
      dump[key] = type + ":" + value;
    }
    return dump;
  }

  // Static because the suite-level setup and teardown run without a fixture object, while the
  // Backend below is built anew for each test.
  static RedisServer* redis;
  std::unique_ptr<Backend> backend;
};

RedisServer* BackendStoreTest::redis = nullptr;

TEST_F(BackendStoreTest, MkfsLeavesALoneRoot) {
  const std::string fs = "NS/account/fresh";
  // The two clock readings bracket the call, so the stored time can be checked as a range without
  // knowing the exact second.
  const long before = time(nullptr);
  ASSERT_EQ(0, backend->Mkfs(fs));
  const long after = time(nullptr);

  // The expected names are in byte order, where ':' sorts before '_', so ":inode:1" precedes
  // ":inode_bitmap".
  EXPECT_EQ(Lines({fs + ":dirent:1", fs + ":dirent:1:index", fs + ":inode:1",
                   fs + ":inode_bitmap"}),
            Lines(redis->Keys(fs + ":*")));
  // Bit 1 is the root. Bit 0 is set as well so that 0 is not handed out as an inode number, and
  // the count of 2 shows that no other bit is set.
  EXPECT_EQ("1", Cmd({"GETBIT", fs + ":inode_bitmap", "0"}));
  EXPECT_EQ("1", Cmd({"GETBIT", fs + ":inode_bitmap", "1"}));
  EXPECT_EQ("2", Cmd({"BITCOUNT", fs + ":inode_bitmap"}));

  // 16877 is 040755 in octal, a directory with mode 755. The root's link count is 0 because no
  // AddLink and IncrNlink pair ever ran for it.
  EXPECT_EQ("16877\n0\n0\n0\n0", Cmd({"HMGET", fs + ":inode:1", "mode", "uid", "gid", "size",
                                      "nlink"}));
  // The five fields above, the generation and the three times make nine.
  EXPECT_EQ("9", Cmd({"HLEN", fs + ":inode:1"}));  // no symlink field
  const std::string time_text = Cmd({"HGET", fs + ":inode:1", "generation"});
  const long t = std::stol(time_text);
  EXPECT_LE(before, t);
  EXPECT_GE(after, t);
  // All four time fields must hold the same text, so the generation starts out as the creation
  // time.
  EXPECT_EQ(Lines({time_text, time_text, time_text}),
            Cmd({"HMGET", fs + ":inode:1", "atime", "ctime", "mtime"}));

  // The root is its own parent, so ".." also carries number 1.
  EXPECT_EQ("1 .\n1 ..", Cmd({"LRANGE", fs + ":dirent:1", "0", "-1"}));
  EXPECT_EQ("1", Cmd({"HGET", fs + ":dirent:1:index", "."}));
  EXPECT_EQ("1", Cmd({"HGET", fs + ":dirent:1:index", ".."}));
  EXPECT_EQ("2", Cmd({"HLEN", fs + ":dirent:1:index"}));

  // Running it again on a used filesystem starts over from the same state.
  ASSERT_NE(0u, Create(fs, 1, "file"));
  ASSERT_EQ(0, backend->Mkfs(fs));
  // Four keys again means that the inode record of "file" went too, not just its directory entry.
  EXPECT_EQ(4u, redis->Keys(fs + ":*").size());
  EXPECT_EQ("1 .\n1 ..", Cmd({"LRANGE", fs + ":dirent:1", "0", "-1"}));
  EXPECT_EQ("2", Cmd({"BITCOUNT", fs + ":inode_bitmap"}));
}

// Mkfs of one filesystem must leave every other one alone, also those whose
// names an unescaped key pattern would match, and those whose fsid begins
// with this one's fsid and a colon.
TEST_F(BackendStoreTest, MkfsErasesOnlyItsOwnFilesystem) {
  struct Case {
    std::string fsid;
    std::vector<std::string> others;
  };
  // Taken as a pattern, "a*b?c" would match aXbYc. In the second case, fs1\x would match if only
  // the brackets were left unescaped, and fs[12]x if only the backslash were. The last two names
  // there produce keys such as fsid + ":inode:inode:1" and fsid + ":dirent:5:inode:1", so
  // comparing the beginning of a key is not enough to tell whose it is.
  const std::vector<Case> cases = {
      {"NS/acc/a*b?c", {"NS/acc/aXbYc", "NS/acc/a*bZc", "NS/acc/a*b?c:sub", "NS/acc/a*b?cd"}},
      {"fs[12]\\x", {"fs1\\x", "fs[12]x", "fs[12]\\x:inode", "fs[12]\\x:dirent:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fsid " + c.fsid);
    ASSERT_EQ("OK", Cmd({"FLUSHALL"}));
    for (const std::string& fs : c.others) {
      ASSERT_EQ(0, backend->Mkfs(fs));
      ASSERT_NE(0u, Create(fs, 1, "kept"));
      ASSERT_NE(0u, Create(fs, 1, "kept dir", 040755));
    }
    const auto others_before = Dump();

    // Enough keys for the erasure to take several SCAN batches.
    ASSERT_EQ(0, backend->Mkfs(c.fsid));
    unsigned long dir = Create(c.fsid, 1, "dir", 040755);
    ASSERT_NE(0u, dir);
    for (int i = 0; i < 1500; i++) {
      // Odd files go to the root and even ones to "dir", so both directories have long lists to
      // erase besides the 1500 inode records.
      ASSERT_NE(0u, Create(c.fsid, i % 2 ? 1 : dir, "f" + std::to_string(i)));
    }
    // Numbers are written signed in key names, so this makes a record ending in ":inode:-3". The
    // erasure has to recognise the minus sign as part of a number, or this key would be left over.
    ASSERT_EQ(0, backend->IncrNlink(c.fsid, static_cast<unsigned long>(-3), 1));
    // Confirms that the key exists under this name; otherwise its absence after Mkfs would prove
    // nothing.
    ASSERT_EQ("1", Cmd({"HGET", c.fsid + ":inode:-3", "nlink"}));

    ASSERT_EQ(0, backend->Mkfs(c.fsid));

    auto after = Dump();
    std::map<std::string, std::string> own;
    for (auto it = after.begin(); it != after.end();) {
      // The prefix alone cannot separate the filesystems, since "NS/acc/a*b?c:sub" shares it. A
      // key that was there before this filesystem was made belongs to another one and stays in
      // `after`, where the comparison below catches it if its content changed.
      if (it->first.compare(0, c.fsid.size() + 1, c.fsid + ":") == 0 &&
          others_before.count(it->first) == 0) {
        own.insert(*it);
        // erase returns the next iterator, so the loop advances only in the other branch.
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
  // Longer than the 255 characters a listed name can hold, to show that storage and lookup keep
  // the full length while Readdir cuts it.
  const std::string long_name(300, 'n');
  // The percent signs would be altered if a name were ever used as a format string. The explicit
  // length 8 covers "nul", the NUL byte and "byte"; without it the string would end after three
  // characters.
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
    InodeStat* stat = nullptr;
    ASSERT_EQ(0, backend->LookupInodeStat(kFs, 1, names[i], &stat));
    EXPECT_EQ(inos[i], static_cast<unsigned long>(stat->ino()));
    delete stat;
    EXPECT_EQ(std::to_string(inos[i]), Cmd({"HGET", std::string(kFs) + ":dirent:1:index",
                                            names[i]}));
  }
  // The list element is the number, one space and the name as it is.
  EXPECT_EQ(Lines({"1 .", "1 ..", std::to_string(inos[0]) + " a name with  spaces ",
                   std::to_string(inos[1]) + " %s %d %b",
                   std::to_string(inos[2]) + " " + names[2],
                   std::to_string(inos[3]) + " " + long_name, std::to_string(inos[4]) + " x"}),
            Cmd({"LRANGE", std::string(kFs) + ":dirent:1", "0", "-1"}));
  // A NUL byte ends no name early: the part before it is another name.
  InodeStat* stat = nullptr;
  EXPECT_EQ(-ENOENT, backend->LookupInodeStat(kFs, 1, "nul", &stat));

  int result = -1;
  Listing listing = List(kFs, 1, 0, &result);
  ASSERT_EQ(0, result);
  Listing expected = {{1, "."}, {1, ".."}, {inos[0], names[0]}, {inos[1], names[1]},
                      {inos[2], "nul"},  // listed names end at their first NUL
                      {inos[3], long_name.substr(0, 255)}, {inos[4], "x"}};
  EXPECT_EQ(expected, listing);
}

TEST_F(BackendStoreTest, InodeNumbersAreReused) {
  std::vector<unsigned long> inos;
  for (int i = 0; i < 2; i++) {
    InodeStat* stat = nullptr;
    ASSERT_EQ(0, backend->AllocateInode(kFs, 0100600, 7, 8, &stat));
    inos.push_back(stat->ino());
    EXPECT_EQ(1, stat->nlink());  // handed out as 1, stored as 0
    EXPECT_EQ(0100600, stat->mode());
    EXPECT_EQ(7, stat->uid());
    EXPECT_EQ(8, stat->gid());
    EXPECT_EQ(stat->generation(), stat->mtime());
    delete stat;
  }
  // Mkfs used bits 0 and 1, so the first two allocations get 2 and 3.
  EXPECT_EQ((std::vector<unsigned long>{2, 3}), inos);
  const std::string key2 = std::string(kFs) + ":inode:2";
  EXPECT_EQ("0", Cmd({"HGET", key2, "nlink"}));

  // Works without IncrNlink because the stored count is still 0, whatever the returned object
  // says.
  EXPECT_EQ(0, backend->DeallocateInode(kFs, 2));
  EXPECT_EQ("0", Cmd({"EXISTS", key2}));
  EXPECT_EQ("0", Cmd({"GETBIT", std::string(kFs) + ":inode_bitmap", "2"}));

  InodeStat* stat = nullptr;
  ASSERT_EQ(0, backend->AllocateInode(kFs, 0100600, 0, 0, &stat));
  // The lowest clear bit wins: with 0, 1 and 3 set the next number is 2, and after that 4.
  EXPECT_EQ(2, stat->ino());
  delete stat;
  ASSERT_EQ(0, backend->AllocateInode(kFs, 0100600, 0, 0, &stat));
  EXPECT_EQ(4, stat->ino());
  delete stat;
}

TEST_F(BackendStoreTest, DeallocateInodeKeepsNamedInodes) {
  unsigned long ino = Create(kFs, 1, "two names");
  ASSERT_EQ(0, backend->AddLink(kFs, 1, "second", ino));
  ASSERT_EQ(0, backend->IncrNlink(kFs, ino, 1));
  const std::string key = std::string(kFs) + ":inode:" + std::to_string(ino);
  const std::string bit = std::to_string(ino);
  const std::string bitmap = std::string(kFs) + ":inode_bitmap";

  // A positive result is the number of links left, here one from Create and one from the second
  // name, and it means that nothing was freed.
  EXPECT_EQ(2, backend->DeallocateInode(kFs, ino));
  EXPECT_EQ("1", Cmd({"EXISTS", key}));
  EXPECT_EQ("1", Cmd({"GETBIT", bitmap, bit}));

  // Only the count decides: the two directory entries are still there when the next call frees the
  // inode.
  ASSERT_EQ(0, backend->IncrNlink(kFs, ino, -2));
  EXPECT_EQ(0, backend->DeallocateInode(kFs, ino));
  EXPECT_EQ("0", Cmd({"EXISTS", key}));
  EXPECT_EQ("0", Cmd({"GETBIT", bitmap, bit}));

  // A second release finds no record and fails, as does a number that was never allocated.
  EXPECT_EQ(-EIO, backend->DeallocateInode(kFs, ino));
  EXPECT_EQ(-EIO, backend->DeallocateInode(kFs, 999));
}

TEST_F(BackendStoreTest, DelDirRemovesOnlyEmptyDirectories) {
  unsigned long dir = Create(kFs, 1, "dir", 040755);
  unsigned long file = Create(kFs, dir, "file");
  ASSERT_NE(0u, file);
  const std::string list = std::string(kFs) + ":dirent:" + std::to_string(dir);
  const auto before = Dump();

  EXPECT_EQ(-ENOTEMPTY, backend->DelDir(kFs, dir));
  // A regular file has no entry list at all, not even "." and "..", and gets the same result as a
  // directory that still has names.
  EXPECT_EQ(-ENOTEMPTY, backend->DelDir(kFs, file));
  EXPECT_EQ(before, Dump());

  ASSERT_EQ(0, backend->DelLink(kFs, dir, "file", file));
  EXPECT_EQ(0, backend->DelDir(kFs, dir));
  // EXISTS with two keys counts those that exist, so 0 means that both the list and the index are
  // gone.
  EXPECT_EQ("0", Cmd({"EXISTS", list, list + ":index"}));
}

TEST_F(BackendStoreTest, AddLinkOfAnExistingNameChangesNothing) {
  unsigned long a = Create(kFs, 1, "a");
  unsigned long b = Create(kFs, 1, "b");
  const auto before = Dump();
  // The name is refused even when it already refers to the same inode, so repeating an AddLink is
  // not a silent success. The dump comparison also rules out a duplicate list element.
  EXPECT_EQ(-EEXIST, backend->AddLink(kFs, 1, "a", a));
  EXPECT_EQ(-EEXIST, backend->AddLink(kFs, 1, "a", b));
  // "." sits in the index like any other name and is therefore taken.
  EXPECT_EQ(-EEXIST, backend->AddLink(kFs, 1, ".", b));
  EXPECT_EQ(before, Dump());
}

TEST_F(BackendStoreTest, LookupInodeStat) {
  unsigned long dir = Create(kFs, 1, "dir", 040700);
  unsigned long file = Create(kFs, dir, "file");
  unsigned long link = Create(kFs, dir, "link", 0120777);
  ASSERT_EQ(0, backend->SetSymlink(kFs, link, "../some target"));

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
  // The entry count includes "." and "..": the root has those and "dir", making 3, and "dir" has
  // those and two names, making 4. What is not a directory reports 0. A parent that is a file or
  // does not exist gives -ENOENT, just like a missing name.
  const std::vector<Case> cases = {
      {1, ".", 0, 1, 040755, 0, 3, ""},
      {1, "..", 0, 1, 040755, 0, 3, ""},
      {1, "dir", 0, dir, 040700, 1, 4, ""},
      {dir, "..", 0, 1, 040755, 0, 3, ""},
      {dir, "file", 0, file, 0100644, 1, 0, ""},
      {dir, "link", 0, link, 0120777, 1, 0, "../some target"},
      {dir, "missing", -ENOENT},
      {file, "x", -ENOENT},
      {12345, "x", -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parent) + "/" + c.name);
    InodeStat* stat = nullptr;
    ASSERT_EQ(c.result, backend->LookupInodeStat(kFs, c.parent, c.name, &stat));
    if (c.result != 0) continue;
    // On success the caller owns the returned object.
    std::unique_ptr<InodeStat> owned(stat);
    EXPECT_EQ(c.ino, static_cast<unsigned long>(stat->ino()));
    EXPECT_EQ(c.mode, stat->mode());
    EXPECT_EQ(c.nlink, stat->nlink());
    EXPECT_EQ(c.entries, stat->entries());
    EXPECT_EQ(c.symlink, stat->symlink());
  }

  // A name whose inode has no record.
  ASSERT_EQ(0, backend->AddLink(kFs, dir, "dangling", 777));
  InodeStat* stat = nullptr;
  // The name was found but its inode was not, which is reported as -EIO to keep it apart from a
  // missing name.
  EXPECT_EQ(-EIO, backend->LookupInodeStat(kFs, dir, "dangling", &stat));
}

TEST_F(BackendStoreTest, GetAndSetInodeStat) {
  unsigned long file = Create(kFs, 1, "file");
  unsigned long link = Create(kFs, 1, "link", 0120777);
  ASSERT_EQ(0, backend->SetSymlink(kFs, link, "target"));

  InodeStat* stat = nullptr;
  ASSERT_EQ(0, backend->GetInodeStat(kFs, link, &stat));
  EXPECT_EQ("target", stat->symlink());
  EXPECT_EQ(static_cast<int>(link), stat->ino());
  delete stat;

  ASSERT_EQ(0, backend->GetInodeStat(kFs, file, &stat));
  std::unique_ptr<InodeStat> owned(stat);
  EXPECT_EQ("", stat->symlink());
  EXPECT_EQ(0100644, stat->mode());
  EXPECT_EQ(1000, stat->uid());
  EXPECT_EQ(1, stat->nlink());
  EXPECT_EQ(0, stat->entries());
  // Read before the object is changed, because the stored value is expected to survive the write.
  const int generation = stat->generation();

  stat->set_mode(0100600);
  stat->set_size(4096);
  stat->set_uid(1);
  stat->set_gid(2);
  stat->set_mtime(111);
  stat->set_ctime(222);
  stat->set_atime(333);
  stat->set_nlink(9);
  stat->set_generation(5);
  ASSERT_EQ(0, backend->SetInodeStat(kFs, file, stat));
  const std::string key = std::string(kFs) + ":inode:" + std::to_string(file);
  // 33152 is 0100600 in octal. The link count stays 1 and the generation keeps its old value
  // although the object carried 9 and 5: SetInodeStat does not write these two, and the count
  // changes through IncrNlink.
  EXPECT_EQ(Lines({"33152", "4096", "1", "2", "111", "222", "333", "1",
                   std::to_string(generation)}),
            Cmd({"HMGET", key, "mode", "size", "uid", "gid", "mtime", "ctime", "atime", "nlink",
                 "generation"}));

  EXPECT_EQ(-ENOENT, backend->GetInodeStat(kFs, 999, &stat));
  // `stat` was passed as an output just above, so the object is reached through its owner.
  EXPECT_EQ(-EIO, backend->SetInodeStat(kFs, 999, owned.get()));
  // The refused write must not leave a partial record behind.
  EXPECT_EQ("0", Cmd({"EXISTS", std::string(kFs) + ":inode:999"}));
  // An fsid that never had Mkfs reads as empty.
  EXPECT_EQ(-ENOENT, backend->GetInodeStat("NS/none/0", 1, &stat));
}

TEST_F(BackendStoreTest, SetLinkAndDelLink) {
  unsigned long a = Create(kFs, 1, "a");
  unsigned long b = Create(kFs, 1, "b");
  unsigned long c = Create(kFs, 1, "c");
  const std::string list = std::string(kFs) + ":dirent:1";

  // "a" replaces "b": the entry b now names a and goes to the end.
  ASSERT_EQ(0, backend->SetLink(kFs, 1, "a", "b", a));
  // The list still holds the element for "a", although the index no longer knows that name.
  // SetLink removes the old name from the index only, and a rename needs the DelLink that follows
  // to take the element out of the list.
  EXPECT_EQ(Lines({"1 .", "1 ..", std::to_string(a) + " a", std::to_string(c) + " c",
                   std::to_string(a) + " b"}),
            Cmd({"LRANGE", list, "0", "-1"}));
  EXPECT_EQ("(nil)", Cmd({"HGET", list + ":index", "a"}));
  EXPECT_EQ(std::to_string(a), Cmd({"HGET", list + ":index", "b"}));
  (void)b;

  // Succeeds and removes the list element even though the index entry is already gone.
  ASSERT_EQ(0, backend->DelLink(kFs, 1, "a", a));
  EXPECT_EQ(Lines({"1 .", "1 ..", std::to_string(c) + " c", std::to_string(a) + " b"}),
            Cmd({"LRANGE", list, "0", "-1"}));
  // The index keeps a name that refers to another inode.
  ASSERT_EQ(0, backend->DelLink(kFs, 1, "c", 999));
  EXPECT_EQ(std::to_string(c), Cmd({"HGET", list + ":index", "c"}));
  ASSERT_EQ(0, backend->DelLink(kFs, 1, "c", c));
  EXPECT_EQ("(nil)", Cmd({"HGET", list + ":index", "c"}));
  EXPECT_EQ(Lines({"1 .", "1 ..", std::to_string(a) + " b"}), Cmd({"LRANGE", list, "0", "-1"}));
}

TEST_F(BackendStoreTest, IncrNlink) {
  unsigned long file = Create(kFs, 1, "file");
  const std::string key = std::string(kFs) + ":inode:" + std::to_string(file);
  ASSERT_EQ(0, backend->IncrNlink(kFs, file, 3));
  EXPECT_EQ("4", Cmd({"HGET", key, "nlink"}));
  ASSERT_EQ(0, backend->IncrNlink(kFs, file, -4));
  // Reaching zero does not delete the record; that is left to DeallocateInode.
  EXPECT_EQ("0", Cmd({"HGET", key, "nlink"}));
  // On an inode without a record only the count appears.
  ASSERT_EQ(0, backend->IncrNlink(kFs, 50, 1));
  EXPECT_EQ("nlink\n1", Cmd({"HGETALL", std::string(kFs) + ":inode:50"}));
}

TEST_F(BackendStoreTest, ReaddirPages) {
  // 1500 names besides "." and "..": 1502 entries.
  unsigned long dir = Create(kFs, 1, "big", 040755);
  Listing all = {{dir, "."}, {1, ".."}};
  for (int i = 0; i < 1500; i++) {
    std::string name = "entry " + std::to_string(i);
    // The numbers 5000 and up have no inode records, so adding and listing entries must work from
    // the directory alone.
    ASSERT_EQ(0, backend->AddLink(kFs, dir, name, 5000 + i));
    all.emplace_back(5000 + i, name);
  }

  int result = -1;
  Listing first = List(kFs, dir, 0, &result);
  EXPECT_EQ(0, result);
  // One call returns at most 1001 entries, here positions 0 to 1000. The next call starts at 1001
  // and gets the remaining 1502 - 1001 = 501.
  ASSERT_EQ(1001u, first.size());
  Listing second = List(kFs, dir, 1001, &result);
  EXPECT_EQ(0, result);
  ASSERT_EQ(501u, second.size());
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(all, first);

  Listing middle = List(kFs, dir, 1200, &result);
  EXPECT_EQ(0, result);
  EXPECT_EQ(Listing(all.begin() + 1200, all.end()), middle);

  // 1502 is the first position past the end and 5000 lies far beyond it; both are an empty
  // success, which is how a reader learns that the listing is finished.
  for (long offset : {1502L, 5000L}) {
    EXPECT_EQ(0u, List(kFs, dir, offset, &result).size()) << "offset " << offset;
    EXPECT_EQ(0, result);
  }
  // A directory that does not exist lists as empty.
  EXPECT_EQ(0u, List(kFs, 4242, 0, &result).size());
  EXPECT_EQ(0, result);
}

// Replies of the wrong kind: a key of another type makes the script fail.
TEST_F(BackendStoreTest, ErrorRepliesGiveTheTableResults) {
  const std::string fs = kFs;
  ASSERT_EQ("OK", Cmd({"SET", fs + ":inode:77", "not a hash"}));
  ASSERT_EQ("OK", Cmd({"SET", fs + ":dirent:77:index", "not a hash"}));
  ASSERT_EQ("OK", Cmd({"SET", fs + ":dirent:77", "not a list"}));
  InodeStat stat;
  InodeStat* out = nullptr;
  EXPECT_EQ(-EIO, backend->GetInodeStat(fs, 77, &out));
  EXPECT_EQ(-EIO, backend->SetInodeStat(fs, 77, &stat));
  // Lookup answers a failed script like a missing name, unlike the other calls here, which give
  // -EIO.
  EXPECT_EQ(-ENOENT, backend->LookupInodeStat(fs, 77, "x", &out));
  EXPECT_EQ(-EIO, backend->DeallocateInode(fs, 77));
  EXPECT_EQ(-EIO, backend->SetSymlink(fs, 77, "t"));
  EXPECT_EQ(-EIO, backend->AddDir(fs, 1, "", 77));
  EXPECT_EQ(-EIO, backend->DelDir(fs, 77));
  EXPECT_EQ(-EIO, backend->AddLink(fs, 77, "x", 5));
  EXPECT_EQ(-EIO, backend->SetLink(fs, 77, "x", "y", 5));
  EXPECT_EQ(-EIO, backend->DelLink(fs, 77, "x", 5));
  EXPECT_EQ(-EIO, backend->IncrNlink(fs, 77, 1));
  int result = 0;
  EXPECT_EQ(0u, List(fs, 77, 0, &result).size());
  EXPECT_EQ(-EIO, result);
  // The bitmap must be removed first, because LPUSH would refuse to work on the existing string.
  ASSERT_EQ("1", Cmd({"DEL", fs + ":inode_bitmap"}));
  ASSERT_EQ("1", Cmd({"LPUSH", fs + ":inode_bitmap", "not a bitmap"}));
  EXPECT_EQ(-EIO, backend->AllocateInode(fs, 0100644, 0, 0, &out));
  // `out` was passed to several failing calls, and none of them may have set it.
  EXPECT_EQ(nullptr, out);
}

TEST_F(BackendStoreTest, NoConnection) {
  // Nothing listens on the port of a stopped server. One attempt per call:
  // waiting for a Redis that never comes back would only slow the test.
  RedisServer gone;
  gone.Stop();
  RedisPool::Options options;
  options.port = gone.port();
  Backend lost(options, std::chrono::milliseconds(0));
  InodeStat stat;
  InodeStat* out = nullptr;
  struct Case {
    const char* op;
    std::function<int()> call;
    int result;
  };
  // Only reading and writing a single inode record report a lost connection as -EAGAIN; the
  // remaining operations give -EIO.
  const std::vector<Case> cases = {
      {"GetInodeStat", [&] { return lost.GetInodeStat(kFs, 1, &out); }, -EAGAIN},
      {"SetInodeStat", [&] { return lost.SetInodeStat(kFs, 1, &stat); }, -EAGAIN},
      {"LookupInodeStat", [&] { return lost.LookupInodeStat(kFs, 1, ".", &out); }, -EIO},
      {"AllocateInode", [&] { return lost.AllocateInode(kFs, 0100644, 0, 0, &out); }, -EIO},
      {"DeallocateInode", [&] { return lost.DeallocateInode(kFs, 2); }, -EIO},
      {"SetSymlink", [&] { return lost.SetSymlink(kFs, 2, "t"); }, -EIO},
      {"AddDir", [&] { return lost.AddDir(kFs, 1, "d", 2); }, -EIO},
      {"DelDir", [&] { return lost.DelDir(kFs, 2); }, -EIO},
      {"AddLink", [&] { return lost.AddLink(kFs, 1, "n", 2); }, -EIO},
      {"SetLink", [&] { return lost.SetLink(kFs, 1, "n", "m", 2); }, -EIO},
      {"DelLink", [&] { return lost.DelLink(kFs, 1, "n", 2); }, -EIO},
      {"Readdir", [&] { return lost.Readdir(kFs, 1, 0, [](const char*, unsigned long) {
                          return 0;
                        }); },
       -EIO},
      {"IncrNlink", [&] { return lost.IncrNlink(kFs, 2, 1); }, -EIO},
      {"Mkfs", [&] { return lost.Mkfs(kFs); }, -EIO},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.call()) << c.op;
  }
  EXPECT_EQ(nullptr, out);
}

TEST_F(BackendStoreTest, ConcurrentAllocationsGetDistinctNumbers) {
  const int kThreads = 4, kEach = 100;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread index is captured by value because the loop variable changes. Each thread appends
    // only to its own vector, and the outer vector already has its full size, so no lock is
    // needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        InodeStat* stat = nullptr;
        // A failed allocation ends the thread early, which shows up below as fewer than 400
        // numbers.
        if (backend->AllocateInode(kFs, 0100644, 0, 0, &stat) != 0) return;
        got[t].push_back(stat->ino());
        delete stat;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // The set drops duplicates, so a number handed out twice makes it smaller than 400.
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(2, *all.begin());
  // 400 distinct numbers between 2 and 401 leave no room for a gap, so no number was skipped under
  // contention.
  EXPECT_EQ(kThreads * kEach + 1, *all.rbegin());
}

TEST(ParseDirentTest, SplitsAtTheFirstSpace) {
  struct Case {
    std::string text;
    unsigned long ino;
    std::string name;
  };
  // The number is read as a signed 32-bit value: 4294967298 is 2^32 + 2 and becomes 2, while -1 is
  // widened to the largest unsigned long. Only the first space separates, so later and trailing
  // spaces belong to the name, which may be empty.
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
    // The filler makes a field that parse_dirent leaves unset, or a name without its terminating
    // NUL, fail the checks below.
    memset(&d, 0x5a, sizeof(d));
    EXPECT_EQ(0, Backend::parse_dirent(c.text.c_str(), &d)) << c.text;
    EXPECT_EQ(c.ino, static_cast<unsigned long>(d.d_ino)) << c.text;
    EXPECT_EQ(c.name, std::string(d.d_name)) << c.text;
    EXPECT_EQ(0, d.d_off) << c.text;
    EXPECT_EQ(0, d.d_type) << c.text;
  }
}

}  // namespace
}  // namespace zelkfs
