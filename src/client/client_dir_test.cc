// Directory streams: the callback protocol, paging through large
// directories, rewinding and seeking, Getdents and Readdir, failed fetches.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/util/client_fixture.h"
#include "tests/util/dir_reader.h"

namespace zelkfs {
namespace testing {
namespace {

// A callback that answers from a script (then `otherwise`) and records what
// it was offered.
struct Script {
  std::vector<int> answers;
  int otherwise = 0;
  std::vector<std::string> offered;
  std::vector<std::string> taken;
  std::vector<wire::Cookie> next_cookies;
  std::map<std::string, int> types;  // d_type by name
  bool clean_stat = true;  // st holds the type only and agrees with the dirent

  static int Callback(void* arg, struct dirent* de, struct stat* st, int stmask,
                      wire::Cookie next_cookie) {
    Script* s = static_cast<Script*>(arg);
    s->offered.push_back(de->d_name);
    s->types[de->d_name] = de->d_type;
    struct stat only_type;
    memset(&only_type, 0, sizeof(only_type));
    only_type.st_mode = DTTOIF(de->d_type);
    if (memcmp(st, &only_type, sizeof(only_type)) != 0 || stmask != 0 || de->d_off != next_cookie ||
        de->d_reclen != 280) {
      s->clean_stat = false;
    }
    size_t i = s->offered.size() - 1;
    int answer = i < s->answers.size() ? s->answers[i] : s->otherwise;
    if (answer >= 0) {
      s->taken.push_back(de->d_name);
      s->next_cookies.push_back(next_cookie);
    }
    return answer;
  }
};

class DirStreamTest : public MountedClientTest {
 protected:
  void TearDown() override {
    if (dirp != nullptr) client->Releasedir(dirp);
    MountedClientTest::TearDown();
  }

  void Open(Inode* dir = nullptr) {
    ASSERT_EQ(0, client->Opendir(dir ? dir : root, 0, 0, &dirp));
    ASSERT_NE(nullptr, dirp);
  }

  // Reads until a call hands out nothing, accepting everything.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> names;
    for (;;) {
      Script s;
      EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
      if (s.taken.empty()) return names;
      names.insert(names.end(), s.taken.begin(), s.taken.end());
    }
  }

  dir_result_t* dirp = nullptr;
  DirReader reader;
};

TEST_F(DirStreamTest, CallbackResultsControlTheListing) {
  MakeFiles(1, "e", 3);  // ".", "..", e0, e1, e2

  // Refused at once: nothing moves, the same entry comes first next time.
  Open();
  Script refuse;
  refuse.answers = {-28};
  EXPECT_EQ(-28, client->ReaddirRCb(dirp, Script::Callback, &refuse));
  EXPECT_EQ(0, dirp->cookie);
  EXPECT_EQ(std::vector<std::string>{"."}, refuse.offered);

  // Two taken, the third refused.
  Script two;
  two.answers = {0, 0, -1};
  EXPECT_EQ(-1, client->ReaddirRCb(dirp, Script::Callback, &two));
  EXPECT_EQ(2, dirp->cookie);
  EXPECT_EQ((std::vector<std::string>{".", ".."}), two.taken);
  EXPECT_EQ((std::vector<wire::Cookie>{1, 2}), two.next_cookies);

  // A positive answer takes the entry and stops.
  Script stop;
  stop.answers = {7};
  EXPECT_EQ(7, client->ReaddirRCb(dirp, Script::Callback, &stop));
  EXPECT_EQ(std::vector<std::string>{"e0"}, stop.offered);
  EXPECT_EQ(3, dirp->cookie);

  // The rest, then the end.
  Script rest;
  EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &rest));
  EXPECT_EQ((std::vector<std::string>{"e1", "e2"}), rest.taken);
  EXPECT_EQ((std::vector<wire::Cookie>{4, 5}), rest.next_cookies);
  EXPECT_TRUE(rest.clean_stat);
  EXPECT_TRUE(dirp->at_end);
  Script after;
  EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &after));
  EXPECT_TRUE(after.offered.empty());
  EXPECT_EQ(1, proxy().Calls("Readdir"));  // one fetch served it all
}

TEST_F(DirStreamTest, EmptyListing) {
  // A directory removed after it was opened lists nothing at all.
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "gone", 0755, &st, 0, 0, &dir));
  Open(dir);
  ASSERT_EQ(0, client->Rmdir(root, "gone", 0, 0));
  int fetches = proxy().Calls("Readdir");
  Script s;
  EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
  EXPECT_TRUE(s.offered.empty());
  EXPECT_TRUE(dirp->at_end);
  EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
  EXPECT_EQ(fetches + 1, proxy().Calls("Readdir"));
}

TEST_F(DirStreamTest, EntriesCarryTheirType) {
  // With the type in the listing, rm -r and find tell directories without
  // a lookup of every name.
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d", 0755, &st, 0, 0, &dir));
  Inode* in = nullptr;
  ASSERT_EQ(0, client->Mknod(dir, "file", S_IFREG | 0644, 0, &st, 0, 0, &in));
  ASSERT_EQ(0, client->Mknod(dir, "fifo", S_IFIFO | 0644, 0, &st, 0, 0, &in));
  ASSERT_EQ(0, client->Symlink(dir, "link", "file", &st, 0, 0, &in));
  ASSERT_EQ(0, client->Mkdir(dir, "sub", 0755, &st, 0, 0, &in));
  // A name whose inode lost its record (Forget of the last name's inode
  // races a listing) lists as of unknown type.
  ASSERT_EQ(0, client->Mknod(dir, "orphan", S_IFREG | 0644, 0, &st, 0, 0, &in));
  ASSERT_EQ("1", redis().Command({"DEL", std::string(kUrl) + ":inode:" + std::to_string(in->ino)}));
  // Listings with the entries' attributes (a name cache time) and without.
  for (double cache_time : {0.0, 30.0}) {
    SCOPED_TRACE(cache_time);
    client->SetNameCacheTime(cache_time);
    if (dirp != nullptr) client->Releasedir(dirp);
    Open(dir);
    Script s;
    s.otherwise = 0;
    ASSERT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
    EXPECT_TRUE(s.clean_stat);
    EXPECT_EQ((std::map<std::string, int>{{".", DT_DIR},
                                          {"..", DT_DIR},
                                          {"file", DT_REG},
                                          {"fifo", DT_FIFO},
                                          {"link", DT_LNK},
                                          {"sub", DT_DIR},
                                          {"orphan", DT_UNKNOWN}}),
              s.types);
  }
  // The one-entry form and packed records carry it too.
  client->Seekdir(dirp, 0);
  EXPECT_EQ(DT_DIR, reader.Next(client.get(), dirp)->d_type);
  std::vector<char> buf(280 * 8);
  client->Seekdir(dirp, 2);
  ASSERT_EQ(280 * 5, Getdents(client.get(), dirp, buf.data(), static_cast<int>(buf.size())));
  EXPECT_EQ(DT_REG, reinterpret_cast<struct dirent*>(buf.data())->d_type);
}

TEST_F(DirStreamTest, ListingWithAttributesComesInSmallerPages) {
  // A page with attributes holds Redis for longer per entry: it is smaller,
  // and a short one still ends the listing.
  for (int files : {125, 126, 300}) {
    SCOPED_TRACE(files);
    client->SetNameCacheTime(30);
    struct stat st;
    Inode* dir = nullptr;
    const std::string name = "d" + std::to_string(files);
    ASSERT_EQ(0, client->Mkdir(root, name, 0755, &st, 0, 0, &dir));
    MakeFiles(dir->ino, "f", files);
    if (dirp != nullptr) client->Releasedir(dirp);
    Open(dir);
    const int fetches = proxy().Calls("Readdir");
    std::vector<std::string> names = ReadAll();
    EXPECT_EQ(static_cast<size_t>(files + 2), names.size());
    EXPECT_EQ(static_cast<size_t>(files + 2),
              std::set<std::string>(names.begin(), names.end()).size());
    // 128 entries a page, "." and ".." included; a full last page needs one
    // more fetch to learn that nothing follows.
    EXPECT_EQ((files + 2) / 128 + 1, proxy().Calls("Readdir") - fetches);
  }
}

TEST_F(DirStreamTest, OpendirOfAFile) {
  struct stat st;
  Inode* file = nullptr;
  ASSERT_EQ(0, client->Mknod(root, "f", S_IFREG | 0644, 0, &st, 0, 0, &file));
  dir_result_t* stream = nullptr;
  EXPECT_EQ(-ENOTDIR, client->Opendir(file, 0, 0, &stream));
  EXPECT_EQ(nullptr, stream);
}

TEST_F(DirStreamTest, LargeDirectoryListsWhole) {
  const int kFiles = 1500;
  MakeFiles(1, "f", kFiles);
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < kFiles; i++) expected.insert("f" + std::to_string(i));

  // All at once: each call takes everything offered.
  Open();
  std::vector<std::string> names = ReadAll();
  EXPECT_EQ(static_cast<size_t>(kFiles + 2), names.size());
  EXPECT_EQ(expected, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(kFiles + 2, dirp->cookie);
  EXPECT_EQ(2, proxy().Calls("Readdir"));  // positions 0-1000, then 1001-1501
  client->Releasedir(dirp);
  dirp = nullptr;

  // In chunks of 7 records, resuming at the returned positions.
  Open();
  std::vector<std::string> chunked;
  std::vector<char> buf(7 * 280);
  long expected_off = 1;
  for (;;) {
    int n = Getdents(client.get(), dirp, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_EQ(0, n % 280);
    for (int off = 0; off < n; off += 280) {
      struct dirent de;
      memcpy(&de, buf.data() + off, sizeof(de));
      chunked.push_back(de.d_name);
      EXPECT_EQ(expected_off++, de.d_off);
    }
  }
  EXPECT_EQ(names, chunked);
  client->Releasedir(dirp);
  dirp = nullptr;

  // One entry at a time.
  Open();
  std::vector<std::string> single;
  while (struct dirent* de = reader.Next(client.get(), dirp)) single.push_back(de->d_name);
  EXPECT_EQ(names, single);
  EXPECT_EQ(nullptr, reader.Next(client.get(), dirp));
}

TEST_F(DirStreamTest, RewindSeesNewEntries) {
  MakeFiles(1, "a", 2);
  Open();
  EXPECT_EQ((std::vector<std::string>{".", "..", "a0", "a1"}), ReadAll());
  MakeFiles(1, "b", 1);
  EXPECT_TRUE(ReadAll().empty());  // the buffer is not refreshed on its own
  client->Seekdir(dirp, 0);
  EXPECT_EQ(0, dirp->cookie);
  EXPECT_EQ((std::vector<std::string>{".", "..", "a0", "a1", "b0"}), ReadAll());
  MakeFiles(1, "c", 1);
  client->Seekdir(dirp, 0);
  EXPECT_EQ((std::vector<std::string>{".", "..", "a0", "a1", "b0", "c0"}), ReadAll());
}

TEST_F(DirStreamTest, SeekdirToAnyPosition) {
  MakeFiles(1, "f", 1500);  // position p > 1 holds f(p - 2)
  Open();
  Script three;
  three.answers = {0, 0, 1};
  EXPECT_EQ(1, client->ReaddirRCb(dirp, Script::Callback, &three));
  ASSERT_EQ(3, dirp->cookie);
  int fetches = proxy().Calls("Readdir");

  // The current position keeps the buffer.
  client->Seekdir(dirp, 3);
  Script next;
  next.answers = {1};
  EXPECT_EQ(1, client->ReaddirRCb(dirp, Script::Callback, &next));
  EXPECT_EQ(std::vector<std::string>{"f1"}, next.taken);
  EXPECT_EQ(fetches, proxy().Calls("Readdir"));

  struct Case {
    wire::Cookie cookie;
    const char* first;
  } cases[] = {{7, "f5"}, {2, "f0"}, {1200, "f1198"}, {1501, "f1499"}, {1001, "f999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    client->Seekdir(dirp, c.cookie);
    EXPECT_EQ(c.cookie, dirp->cookie);
    Script s;
    s.answers = {1};
    EXPECT_EQ(1, client->ReaddirRCb(dirp, Script::Callback, &s));
    ASSERT_EQ(1u, s.taken.size());
    EXPECT_EQ(c.first, s.taken[0]);
    EXPECT_EQ(c.cookie + 1, s.next_cookies[0]);
  }
  // From a seek, the rest lists to the end.
  client->Seekdir(dirp, 1490);
  std::vector<std::string> tail = ReadAll();
  ASSERT_EQ(12u, tail.size());
  EXPECT_EQ("f1488", tail.front());
  EXPECT_EQ("f1499", tail.back());
  // Beyond the end there is nothing.
  client->Seekdir(dirp, 5000);
  EXPECT_TRUE(ReadAll().empty());
}

// Positions are the server's cookies: removals leave gaps in them, and a
// seek to any cookie the stream handed out goes on with the entry after it,
// on the first page or a later one, also when that entry itself was removed
// meanwhile.
TEST_F(DirStreamTest, SeekdirToAReturnedCookie) {
  const int kFiles = 1800;  // two pages, after the removals
  MakeFiles(1, "f", kFiles);
  for (int i = 0; i < kFiles; i += 3) ASSERT_EQ(0, ServerUnlink(1, "f" + std::to_string(i)));
  Open();
  std::vector<std::string> names;
  std::vector<wire::Cookie> cookies;
  for (;;) {
    Script s;
    ASSERT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
    if (s.taken.empty()) break;
    names.insert(names.end(), s.taken.begin(), s.taken.end());
    cookies.insert(cookies.end(), s.next_cookies.begin(), s.next_cookies.end());
  }
  ASSERT_EQ(static_cast<size_t>(2 + kFiles - (kFiles + 2) / 3), names.size());
  for (size_t i = 1; i < cookies.size(); i++) ASSERT_LT(cookies[i - 1], cookies[i]) << i;
  // The gaps: cookies are not list positions.
  ASSERT_LT(static_cast<long>(names.size()), cookies.back());

  struct Case {
    size_t index;  // of the entry whose cookie the seek goes to
    bool removed;  // that entry is removed before the seek
  } cases[] = {{0, false},   {1, false},    {2, false},   {3, true},    {500, false},
               {999, false}, {1000, false}, {1001, true}, {1100, false}};
  for (const Case& c : cases) {
    ASSERT_LT(c.index + 1, names.size());
    SCOPED_TRACE("index=" + std::to_string(c.index) + " name=" + names[c.index] +
                 " cookie=" + std::to_string(cookies[c.index]));
    if (c.removed) {
      ASSERT_EQ(0, ServerUnlink(1, names[c.index]));
    }
    client->Seekdir(dirp, cookies[c.index]);
    EXPECT_EQ(cookies[c.index], dirp->cookie);
    Script s;
    s.answers = {0, 1};
    EXPECT_EQ(1, client->ReaddirRCb(dirp, Script::Callback, &s));
    ASSERT_EQ(2u, s.taken.size());
    EXPECT_EQ(names[c.index + 1], s.taken[0]);
    EXPECT_EQ(cookies[c.index + 1], s.next_cookies[0]);
    EXPECT_EQ(names[c.index + 2], s.taken[1]);
    EXPECT_EQ(cookies[c.index + 2], dirp->cookie);
  }
  // After the last cookie there is nothing.
  client->Seekdir(dirp, cookies.back());
  EXPECT_TRUE(ReadAll().empty());
}

// Entries removed while a listing goes on never shift it: every entry that
// exists for the whole listing is handed out exactly once, and an entry
// removed before the listing reaches it is not handed out.
TEST_F(DirStreamTest, ListingWhileRemovingSeesEveryEntryOnce) {
  unsigned seed = std::random_device()();
  if (const char* forced = getenv("ZELKFS_TEST_SEED")) seed = static_cast<unsigned>(atoll(forced));
  SCOPED_TRACE("seed=" + std::to_string(seed) + " (ZELKFS_TEST_SEED repeats it)");
  std::mt19937 random(seed);

  const int kFiles = 2500;  // three pages
  MakeFiles(1, "f", kFiles);
  std::set<std::string> present;
  for (int i = 0; i < kFiles; i++) present.insert("f" + std::to_string(i));
  std::set<std::string> removed;  // by the test, during the listing
  std::map<std::string, int> seen;
  std::vector<std::string> last_ops;  // the most recent steps, for a failure

  Open();
  std::vector<char> buf(40 * 280);
  for (int step = 0;; step++) {
    int n = Getdents(client.get(), dirp, buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(n, 0) << "step " << step;
    if (n == 0) break;
    std::string batch;
    for (int off = 0; off < n; off += 280) {
      struct dirent de;
      memcpy(&de, buf.data() + off, sizeof(de));
      seen[de.d_name]++;
      batch = de.d_name;
    }
    last_ops.push_back("listed " + std::to_string(n / 280) + " up to " + batch);
    // Remove a few names already listed and a few not listed yet.
    for (int k = 0; k < 6 && !present.empty(); k++) {
      auto it = present.begin();
      std::advance(it, random() % present.size());
      const std::string name = *it;
      ASSERT_EQ(0, ServerUnlink(1, name)) << name;
      present.erase(it);
      removed.insert(name);
      last_ops.push_back("removed " + name + (seen.count(name) ? " (listed)" : ""));
    }
    if (last_ops.size() > 40) last_ops.erase(last_ops.begin(), last_ops.end() - 40);
  }
  std::string trail;
  for (const std::string& op : last_ops) trail += "  " + op + "\n";
  EXPECT_EQ(1, seen["."]) << trail;
  EXPECT_EQ(1, seen[".."]) << trail;
  for (const std::string& name : present) {
    ASSERT_EQ(1, seen.count(name) ? seen[name] : 0) << name << "\n" << trail;
  }
  for (const auto& entry : seen) {
    ASSERT_EQ(1, entry.second) << entry.first << "\n" << trail;
    ASSERT_TRUE(entry.first == "." || entry.first == ".." || present.count(entry.first) ||
                removed.count(entry.first))
        << entry.first << "\n"
        << trail;
  }
  ASSERT_GT(removed.size(), 300u);
}

TEST_F(DirStreamTest, GetdentsPacksWholeRecords) {
  MakeFiles(1, "g", 2);
  Open();
  char buf[560];
  EXPECT_EQ(-ERANGE, Getdents(client.get(), dirp, buf, 279));
  EXPECT_EQ(0, dirp->cookie);
  ASSERT_EQ(560, Getdents(client.get(), dirp, buf, 560));
  EXPECT_EQ(2, dirp->cookie);
  struct dirent de;
  memcpy(&de, buf, sizeof(de));
  EXPECT_STREQ(".", de.d_name);
  EXPECT_EQ(1, de.d_off);
  EXPECT_EQ(1u, de.d_ino);
  EXPECT_EQ(280, de.d_reclen);
  memcpy(&de, buf + 280, sizeof(de));
  EXPECT_STREQ("..", de.d_name);
  EXPECT_EQ(2, de.d_off);
  ASSERT_EQ(560, Getdents(client.get(), dirp, buf, 560));
  memcpy(&de, buf, sizeof(de));
  EXPECT_STREQ("g0", de.d_name);
  EXPECT_EQ(static_cast<uint64_t>(ServerLookup(1, "g0")), de.d_ino);
  EXPECT_EQ(0, Getdents(client.get(), dirp, buf, 560));
}

TEST_F(DirStreamTest, ReaddirAtTheEndAndAfterFailedFetches) {
  Open();
  EXPECT_STREQ(".", reader.Next(client.get(), dirp)->d_name);
  EXPECT_STREQ("..", reader.Next(client.get(), dirp)->d_name);
  EXPECT_EQ(nullptr, reader.Next(client.get(), dirp));
  EXPECT_EQ(nullptr, reader.Next(client.get(), dirp));

  // The call does not get through.
  proxy().FailTransport("Readdir", true);
  client->Seekdir(dirp, 0);
  EXPECT_EQ(nullptr, reader.Next(client.get(), dirp));
  EXPECT_TRUE(dirp->at_end);
  proxy().FailTransport("Readdir", false);
  EXPECT_EQ(nullptr, reader.Next(client.get(), dirp));  // until a rewind

  // The server reports a failure.
  proxy().FailWith("Readdir", -EIO);
  client->Seekdir(dirp, 0);
  Script s;
  EXPECT_EQ(-EIO, client->ReaddirRCb(dirp, Script::Callback, &s));
  EXPECT_EQ(0, client->ReaddirRCb(dirp, Script::Callback, &s));
  EXPECT_TRUE(s.offered.empty());
  proxy().FailWith("Readdir", 0);
  client->Seekdir(dirp, 0);
  EXPECT_STREQ(".", reader.Next(client.get(), dirp)->d_name);
}

TEST(fill_dirent, CutsLongNames) {
  struct dirent de;
  memset(&de, 'x', sizeof(de));
  std::string name(300, 'n');
  EXPECT_EQ(280, Client::fill_dirent(&de, name.c_str(), 0, 42, 9));
  EXPECT_EQ(42u, de.d_ino);
  EXPECT_EQ(9, de.d_off);
  EXPECT_EQ(0, de.d_type);
  EXPECT_EQ(280, de.d_reclen);
  EXPECT_EQ(std::string(255, 'n'), std::string(de.d_name));
  Client::fill_dirent(&de, "ab", 0, 1, 1);
  for (size_t i = 2; i < sizeof(de.d_name); i++) ASSERT_EQ('\0', de.d_name[i]) << i;
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
