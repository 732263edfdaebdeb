// Namespace operations: lookups and their local answers, creation, removal,
// renaming and links checked on the server, name limits, symbolic links and
// filesystem statistics.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto/setattr_mask.h"
#include "tests/util/client_fixture.h"
#include "tests/util/dir_reader.h"

namespace zelkfs {
namespace testing {
namespace {

class NamespaceTest : public MountedClientTest {
 protected:
  // Looks `name` up in `dir` through `c` into *st and gives the reference
  // back; the lookup's result.
  static int LookUp(Client* c, Inode* dir, const std::string& name, struct stat* st) {
    Inode* in = nullptr;
    int r = c->Lookup(dir, name, st, 0, 0, &in);
    if (r == 0) c->PutInode(in);
    return r;
  }
  // Reads the whole listing of `dir` through `c`; Opendir's result.
  static int List(Client* c, Inode* dir) {
    dir_result_t* dirp = nullptr;
    int r = c->Opendir(dir, 0, 0, &dirp);
    if (r != 0) return r;
    DirReader reader;
    while (reader.Next(c, dirp) != nullptr) {
    }
    c->Releasedir(dirp);
    return 0;
  }
};

TEST_F(NamespaceTest, LookupAnswersDotAndDotDotLocally) {
  int lookups = proxy().Calls("Lookup");
  struct stat st;
  Inode* out = nullptr;
  int refs = root->refcount;
  ASSERT_EQ(0, client->Lookup(root, ".", &st, 0, 0, &out));
  EXPECT_EQ(root, out);
  EXPECT_EQ(1u, st.st_ino);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(refs + 1, root->refcount);

  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "sub", 0755, &st, 0, 0, &dir));
  for (Inode* parent : {root, dir}) {
    st.st_ino = 99;
    out = nullptr;
    EXPECT_EQ(-ENOENT, client->Lookup(parent, "..", &st, 0, 0, &out));
    EXPECT_EQ(0u, st.st_ino);
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(lookups, proxy().Calls("Lookup"));
}

TEST_F(NamespaceTest, LookupFindsNamesOnTheServer) {
  Inode* file = NewFile("f");
  ASSERT_NE(nullptr, file);
  struct stat st;
  Inode* out = nullptr;
  ASSERT_EQ(0, client->Lookup(root, "f", &st, 0, 0, &out));
  EXPECT_EQ(file, out);  // one record per inode
  EXPECT_EQ(file->ino, st.st_ino);
  EXPECT_EQ(S_IFREG | 0644, static_cast<int>(st.st_mode));
  EXPECT_EQ(2, file->refcount);

  st.st_ino = 99;
  EXPECT_EQ(-ENOENT, client->Lookup(root, "missing", &st, 0, 0, &out));
  EXPECT_EQ(0u, st.st_ino);

  // A regular file is no directory: refused without a call.
  int lookups = proxy().Calls("Lookup");
  EXPECT_EQ(-ENOTDIR, client->Lookup(file, "x", &st, 0, 0, &out));
  EXPECT_EQ(0u, st.st_ino);
  EXPECT_EQ(lookups, proxy().Calls("Lookup"));
}

TEST_F(NamespaceTest, NameLengthLimits) {
  Inode* file = NewFile("target");
  ASSERT_NE(nullptr, file);
  const std::string max(255, 'n');
  const std::string over(256, 'o');
  struct Case {
    const char* name;
    const char* method;  // the call it makes
    std::function<int(const std::string&)> op;
    int result_at_max;  // with a 255-byte name
  } cases[] = {
      {"Lookup", "Lookup",
       [&](const std::string& n) {
         struct stat st;
         Inode* out;
         return client->Lookup(root, n, &st, 0, 0, &out);
       },
       -ENOENT},
      {"Mkdir", "Mkdir",
       [&](const std::string& n) {
         struct stat st;
         Inode* out;
         return client->Mkdir(root, n, 0755, &st, 0, 0, &out);
       },
       0},
      {"Mknod", "Mknod",
       [&](const std::string& n) {
         struct stat st;
         Inode* out;
         return client->Mknod(root, ("m" + n.substr(1)).c_str(), S_IFREG | 0644, 0, &st, 0, 0,
                              &out);
       },
       0},
      {"Create", "Create",
       [&](const std::string& n) {
         struct stat st;
         Inode* out;
         FileHandle* fh = nullptr;
         int r = client->Create(root, ("c" + n.substr(1)).c_str(), 0644, O_CREAT | O_RDWR, &st, 0,
                                0, &out, &fh);
         if (fh != nullptr) client->Release(fh);
         return r;
       },
       0},
      {"Symlink", "Symlink",
       [&](const std::string& n) {
         struct stat st;
         Inode* out;
         return client->Symlink(root, "s" + n.substr(1), "t", &st, 0, 0, &out);
       },
       0},
      {"Link", "Link",
       [&](const std::string& n) {
         struct stat st;
         return client->Link(file, root, "l" + n.substr(1), &st, 0, 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = proxy().Calls(c.method);
    EXPECT_EQ(-ENAMETOOLONG, c.op(over));
    EXPECT_EQ(calls, proxy().Calls(c.method));
    EXPECT_EQ(c.result_at_max, c.op(max));
    EXPECT_EQ(calls + 1, proxy().Calls(c.method));
  }
  // Removal and renaming leave the length to the server, which refuses it.
  int unlinks = proxy().Calls("Unlink"), renames = proxy().Calls("Rename");
  EXPECT_EQ(-ENAMETOOLONG, client->Unlink(root, over, 0, 0));
  EXPECT_EQ(-ENAMETOOLONG, client->Rename(root, over, root, "x", 0, 0));
  EXPECT_EQ(unlinks + 1, proxy().Calls("Unlink"));
  EXPECT_EQ(renames + 1, proxy().Calls("Rename"));
}

TEST_F(NamespaceTest, GetattrOfAnInodeTheServerDropped) {
  Inode* file = NewFile("f");
  ASSERT_NE(nullptr, file);
  const uint64_t nodeid = Client::NodeId(file);
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  ASSERT_EQ(0, ServerForget(file->ino));  // gone from the store
  struct stat st;
  memset(&st, 0x5a, sizeof(st));
  // The request names the inode with its generation: the server answers
  // that the record is stale, and the record remembers it.
  EXPECT_EQ(-ESTALE, client->Getattr(file, &st, 0, 0));
  EXPECT_EQ(0x5a5a5a5a5a5a5a5aull, static_cast<unsigned long long>(st.st_ino));
  EXPECT_TRUE(file->stale);
  EXPECT_TRUE(InTable(client.get(), nodeid));
}

// O_CREAT goes to the server's Create at once, without a lookup first; a
// name that exists then is opened as it is (its contents kept), unless the
// caller wanted it new.
TEST_F(NamespaceTest, CreateOfExistingAndMissingNames) {
  Inode* existing = NewFile("exists", "kept");
  ASSERT_NE(nullptr, existing);
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "dir", 0755, &st, 0, 0, &dir));
  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(root, "link", "exists", &st, 0, 0, &link));
  struct Case {
    const char* name;
    const char* file;
    int flags;
    int result;
    int creates;  // calls of each method the client makes
    int lookups;
    int opens;
    const char* content;  // what the handle reads; null: no handle
  } cases[] = {
      {"existing, O_CREAT", "exists", O_CREAT | O_RDWR, 0, 1, 1, 1, "kept"},
      {"existing, O_CREAT | O_EXCL", "exists", O_CREAT | O_EXCL | O_RDWR, -EEXIST, 1, 0, 0,
       nullptr},
      {"existing, no O_CREAT", "exists", O_RDWR, 0, 0, 1, 0, nullptr},
      {"missing, O_CREAT", "new", O_CREAT | O_WRONLY, 0, 1, 0, 0, ""},
      {"missing, O_CREAT | O_EXCL", "newer", O_CREAT | O_EXCL | O_WRONLY, 0, 1, 0, 0, ""},
      {"missing, no O_CREAT", "other", O_WRONLY, -ENOENT, 0, 1, 0, nullptr},
      {"directory, O_CREAT", "dir", O_CREAT | O_RDWR, -EISDIR, 1, 1, 0, nullptr},
      {"dot, O_CREAT", ".", O_CREAT | O_RDWR, -EISDIR, 0, 0, 0, nullptr},
      {"symbolic link, O_CREAT", "link", O_CREAT | O_RDWR, -EEXIST, 1, 1, 0, nullptr},
      {"dot-dot, O_CREAT", "..", O_CREAT | O_RDWR, -ENOENT, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    st.st_ino = 99;
    Inode* out = nullptr;
    FileHandle* fh = nullptr;
    const int creates = proxy().Calls("Create"), lookups = proxy().Calls("Lookup"),
              opens = proxy().Calls("Open");
    const int entries = static_cast<int>(ServerReaddir(1).size());
    int r = client->Create(root, c.file, 0640, c.flags, &st, 3, 4, &out, &fh);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(creates + c.creates, proxy().Calls("Create"));
    EXPECT_EQ(lookups + c.lookups, proxy().Calls("Lookup"));
    EXPECT_EQ(opens + c.opens, proxy().Calls("Open"));
    EXPECT_EQ(c.content != nullptr, fh != nullptr);
    const bool made = r == 0 && c.creates == 1 && c.lookups == 0;
    EXPECT_EQ(entries + (made ? 1 : 0), static_cast<int>(ServerReaddir(1).size()));
    if (r == 0) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(out->ino, st.st_ino);
      EXPECT_EQ(static_cast<int>(out->ino), ServerLookup(1, c.file));
      EXPECT_GE(out->refcount, 1);
      if (made) {
        EXPECT_EQ(S_IFREG | 0640, static_cast<int>(st.st_mode));
        EXPECT_EQ(3u, st.st_uid);
        EXPECT_EQ(4u, st.st_gid);
      } else {
        EXPECT_EQ(existing, out);
      }
    } else {
      EXPECT_EQ(0u, st.st_ino);
      EXPECT_EQ(nullptr, fh);
    }
    if (fh != nullptr) {
      EXPECT_EQ(out, fh->inode);
      // A new file's cache file is opened on first use.
      if (made) {
        EXPECT_FALSE(out->contents->State().cache_file_open);
      }
      char buf[16];
      int n = client->Read(fh, 0, sizeof(buf), buf);
      ASSERT_GE(n, 0);
      EXPECT_EQ(c.content ? c.content : "(no handle)", std::string(buf, static_cast<size_t>(n)));
      client->Release(fh);
    }
  }
  // No entry named ".." was added besides the directory's own.
  std::vector<std::string> names = ServerReaddir(1);
  EXPECT_EQ(1, std::count(names.begin(), names.end(), ".."));
  EXPECT_EQ("kept", ReadBack(existing));
}

TEST_F(NamespaceTest, CreateWithoutPlaceForTheHandle) {
  int calls = proxy().TotalCalls();
  struct stat st;
  Inode* out = nullptr;
  EXPECT_EQ(-EINVAL, client->Create(root, "f", 0644, O_CREAT, &st, 0, 0, &out, nullptr));
  EXPECT_EQ(calls, proxy().TotalCalls());
  EXPECT_EQ(-ENOENT, ServerLookup(1, "f"));
}

TEST_F(NamespaceTest, CreationRemovalAndRenamingReachTheServer) {
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d", 0700, &st, 5, 6, &dir));
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(1, dir->refcount);
  EXPECT_EQ(static_cast<int>(dir->ino), ServerLookup(1, "d"));
  Inode* again = reinterpret_cast<Inode*>(1);
  EXPECT_EQ(-EEXIST, client->Mkdir(root, "d", 0700, &st, 5, 6, &again));
  EXPECT_EQ(nullptr, again);

  Inode* node = nullptr;
  ASSERT_EQ(0, client->Mknod(dir, "n", 0600, makedev(1, 2), &st, 0, 0, &node));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0u, st.st_rdev);
  EXPECT_EQ(1, node->refcount);
  EXPECT_EQ(static_cast<int>(node->ino), ServerLookup(dir->ino, "n"));

  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(dir, "s", "../target", &st, 0, 0, &link));
  EXPECT_EQ("../target", ServerGetattr(link->ino).inode().symlink());
  EXPECT_EQ(1, link->refcount);

  ASSERT_EQ(0, client->Link(node, root, "hard", &st, 0, 0));
  EXPECT_EQ(node->ino, st.st_ino);
  EXPECT_EQ(2, static_cast<int>(st.st_nlink));
  EXPECT_EQ(2, node->refcount);
  EXPECT_EQ(static_cast<int>(node->ino), ServerLookup(1, "hard"));

  ASSERT_EQ(0, client->Rename(root, "hard", dir, "moved", 0, 0));
  EXPECT_EQ(-ENOENT, ServerLookup(1, "hard"));
  EXPECT_EQ(static_cast<int>(node->ino), ServerLookup(dir->ino, "moved"));

  EXPECT_EQ(-ENOTEMPTY, client->Rmdir(root, "d", 0, 0));
  for (const char* name : {"n", "s", "moved"}) {
    EXPECT_EQ(0, client->Unlink(dir, name, 0, 0)) << name;
    EXPECT_EQ(-ENOENT, ServerLookup(dir->ino, name)) << name;
  }
  EXPECT_EQ(0, client->Rmdir(root, "d", 0, 0));
  EXPECT_EQ(-ENOENT, ServerLookup(1, "d"));
  EXPECT_EQ(-ENOENT, client->Rmdir(root, "d", 0, 0));
  // Removal leaves the records to their references.
  EXPECT_TRUE(InTable(client.get(), Client::NodeId(node)));
}

// This client holds directory p; another one removes it and makes q, which
// gets p's number. Every operation through p answers ESTALE, marks p's
// record (and only it) stale, and leaves q as it was.
TEST_F(NamespaceTest, ARemovedDirectoryAnswersEstale) {
  struct stat st;
  Inode* p = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "p", 0755, &st, 0, 0, &p));
  Inode* file = NewFile("f", "data");
  ASSERT_NE(nullptr, file);
  // Another client's rmdir and the Forget of its last user.
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  ASSERT_EQ(0, other->Rmdir(other_root, "p", 0, 0));
  ASSERT_EQ(0, ServerForget(p->ino));
  Inode* q = nullptr;
  ASSERT_EQ(0, other->Mkdir(other_root, "q", 0755, &st, 0, 0, &q));
  const uint64_t q_ino = q->ino;
  other->PutInode(q);
  ASSERT_EQ(p->ino, q_ino) << "the test needs the number reused";

  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"lookup", [&] { return LookUp(client.get(), p, "x", &st); }},
      {"mkdir",
       [&] {
         Inode* in = nullptr;
         return client->Mkdir(p, "d", 0755, &st, 0, 0, &in);
       }},
      {"mknod",
       [&] {
         Inode* in = nullptr;
         return client->Mknod(p, "n", S_IFIFO | 0644, 0, &st, 0, 0, &in);
       }},
      {"symlink",
       [&] {
         Inode* in = nullptr;
         return client->Symlink(p, "s", "t", &st, 0, 0, &in);
       }},
      {"create",
       [&] {
         Inode* in = nullptr;
         FileHandle* fh = nullptr;
         return client->Create(p, "c", 0644, O_CREAT | O_WRONLY, &st, 0, 0, &in, &fh);
       }},
      {"link into", [&] { return client->Link(file, p, "l", &st, 0, 0); }},
      {"rename into", [&] { return client->Rename(root, "f", p, "r", 0, 0); }},
      {"unlink", [&] { return client->Unlink(p, "x", 0, 0); }},
      {"rmdir", [&] { return client->Rmdir(p, "x", 0, 0); }},
      {"list",
       [&] {
         dir_result_t* dirp = nullptr;
         int r = client->Opendir(p, 0, 0, &dirp);
         if (r != 0) return r;
         r = client->ReaddirRCb(
             dirp, [](void*, struct dirent*, struct stat*, int, long) { return 0; }, nullptr);
         client->Releasedir(dirp);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case meets the server's answer itself, not what the record
    // learnt from the one before.
    p->stale = false;
    EXPECT_EQ(-ESTALE, c.call());
    EXPECT_TRUE(p->stale);
    EXPECT_FALSE(file->stale);
    EXPECT_FALSE(root->stale);
  }
  EXPECT_EQ((std::vector<std::string>{".", ".."}), ServerReaddir(q_ino));
  EXPECT_EQ(static_cast<int>(file->ino), ServerLookup(1, "f"));
  EXPECT_EQ("data", ReadBack(file));
  client->PutInode(file);
  client->PutInode(p);
  other->Unmount();
}

// A directory made by this client: its missing names are answered without
// the server while the directory's version says nobody else changed it.
TEST_F(NamespaceTest, MissingNamesOfADirectoryMadeHere) {
  client->SetNameCacheTime(0.3);
  struct stat st;
  auto lookup = [&](Inode* dir, const std::string& name) {
    return LookUp(client.get(), dir, name, &st);
  };
  auto server_lookups = [&] { return proxy().Calls("Lookup"); };

  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d", 0700, &st, 0, 0, &dir));
  Inode* in = nullptr;
  ASSERT_EQ(0, client->Mknod(dir, "a", S_IFREG | 0600, 0, &st, 0, 0, &in));
  ASSERT_EQ(0, client->Rename(dir, "a", dir, "b", 0, 0));
  ASSERT_EQ(0, client->Link(in, dir, "c", &st, 0, 0));
  ASSERT_EQ(0, client->Unlink(dir, "c", 0, 0));
  Inode* sub = nullptr;
  ASSERT_EQ(0, client->Mkdir(dir, "sub", 0700, &st, 0, 0, &sub));
  ASSERT_EQ(0, client->Rmdir(dir, "sub", 0, 0));

  // Missing names locally; names that exist from the server.
  int lookups = server_lookups();
  for (const char* name : {"a", "c", "sub", "never"}) {
    EXPECT_EQ(-ENOENT, lookup(dir, name)) << name;
  }
  EXPECT_EQ(lookups, server_lookups());
  EXPECT_EQ(0, lookup(dir, "b"));
  EXPECT_EQ(lookups + 1, server_lookups());

  // Past the cache time, one Getattr confirms that only this client's own
  // changes happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const int getattrs = proxy().Calls("Getattr");
  EXPECT_EQ(-ENOENT, lookup(dir, "a"));
  EXPECT_EQ(-ENOENT, lookup(dir, "never"));
  EXPECT_EQ(getattrs + 1, proxy().Calls("Getattr"));
  EXPECT_EQ(lookups + 1, server_lookups());

  // Another client's name shows once the cache time has passed, and the
  // directory's names are not known any more.
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  Inode* other_dir = nullptr;
  ASSERT_EQ(0, other->Lookup(other_root, "d", &st, 0, 0, &other_dir));
  Inode* x = nullptr;
  ASSERT_EQ(0, other->Mknod(other_dir, "x", S_IFREG | 0600, 0, &st, 0, 0, &x));
  EXPECT_TRUE(WaitUntil([&] { return lookup(dir, "x") == 0; }, std::chrono::seconds(5)));
  lookups = server_lookups();
  EXPECT_EQ(-ENOENT, lookup(dir, "never"));
  EXPECT_EQ(lookups + 1, server_lookups());
  other->Unmount();

  // A change whose outcome is unknown ends the knowledge at once.
  Inode* d2 = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d2", 0700, &st, 0, 0, &d2));
  lookups = server_lookups();
  EXPECT_EQ(-ENOENT, lookup(d2, "f"));
  EXPECT_EQ(lookups, server_lookups());
  proxy().FailWith("Mknod", -EIO);
  EXPECT_EQ(-EIO, client->Mknod(d2, "f", S_IFREG | 0600, 0, &st, 0, 0, &in));
  proxy().FailWith("Mknod", 0);
  EXPECT_EQ(-ENOENT, lookup(d2, "f"));
  EXPECT_EQ(lookups + 1, server_lookups());

  // Without a cache time every lookup asks the server.
  client->SetNameCacheTime(0);
  Inode* d3 = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d3", 0700, &st, 0, 0, &d3));
  EXPECT_EQ(-ENOENT, lookup(d3, "f"));
  EXPECT_EQ(lookups + 2, server_lookups());
}

// Lookups right after a listing (ls -l, rm -r) are answered from it, for as
// long as the cache time, unless this client changed what it said.
TEST_F(NamespaceTest, ListingsAnswerTheLookupsThatFollow) {
  client->SetNameCacheTime(30);
  struct stat st;
  auto server_lookups = [&] { return proxy().Calls("Lookup"); };

  // The tree is made by another client: this one has no record of it.
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  other->SetNameCacheTime(30);
  Inode* other_root = Root(other.get());
  Inode* odir = nullptr;
  ASSERT_EQ(0, other->Mkdir(other_root, "d", 0755, &st, 0, 0, &odir));
  Inode* f = NewFile("f", "hello", other.get(), odir);
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, other->Link(f, odir, "f2", &st, 0, 0));
  Inode* in = nullptr;
  for (const char* name : {"g", "h", "p", "q"}) {
    ASSERT_EQ(0, other->Mknod(odir, name, S_IFREG | 0644, 0, &st, 0, 0, &in));
  }
  ASSERT_EQ(0, other->Symlink(odir, "l", "f", &st, 0, 0, &in));
  ASSERT_EQ(0, other->Mkdir(odir, "s", 0700, &st, 0, 0, &in));

  const std::vector<std::string> names = {"f", "f2", "g", "l", "s"};
  std::vector<struct stat> server_st(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_EQ(0, LookUp(other.get(), odir, names[i], &server_st[i]));
  }

  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Lookup(root, "d", &st, 0, 0, &dir));
  ASSERT_EQ(0, List(client.get(), dir));

  // Every name answers without a call, with what the server holds.
  int lookups = server_lookups();
  for (size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    struct stat listed_st;
    ASSERT_EQ(0, LookUp(client.get(), dir, names[i], &listed_st));
    const struct stat& server = server_st[i];
    EXPECT_EQ(server.st_ino, listed_st.st_ino);
    EXPECT_EQ(server.st_mode, listed_st.st_mode);
    EXPECT_EQ(server.st_nlink, listed_st.st_nlink);
    EXPECT_EQ(server.st_size, listed_st.st_size);
    EXPECT_EQ(server.st_mtime, listed_st.st_mtime);
  }
  EXPECT_EQ(lookups, server_lookups());
  EXPECT_EQ(-ENOENT, LookUp(client.get(), dir, "never", &st));
  EXPECT_EQ(lookups + 1, server_lookups());

  // What this client changed since is not answered from the listing.
  struct {
    const char* what;
    std::function<void()> change;
    const char* name;
    std::function<void(int r, const struct stat&)> check;
  } cases[] = {
      {"chmod",
       [&] {
         Inode* g = nullptr;
         ASSERT_EQ(0, client->Lookup(dir, "g", &st, 0, 0, &g));
         st.st_mode = S_IFREG | 0600;
         ASSERT_EQ(0, client->Setattr(g, nullptr, &st, kSetMode, 0, 0));
         client->PutInode(g);
       },
       "g",
       [](int r, const struct stat& s) {
         ASSERT_EQ(0, r);
         EXPECT_EQ(S_IFREG | 0600u, s.st_mode);
       }},
      {"unlink of a name", [&] { ASSERT_EQ(0, client->Unlink(dir, "h", 0, 0)); }, "h",
       [](int r, const struct stat&) { EXPECT_EQ(-ENOENT, r); }},
      {"unlink of another link", [&] { ASSERT_EQ(0, client->Unlink(dir, "f2", 0, 0)); }, "f",
       [](int r, const struct stat& s) {
         ASSERT_EQ(0, r);
         EXPECT_EQ(1u, s.st_nlink);
       }},
      {"rename away", [&] { ASSERT_EQ(0, client->Rename(dir, "p", dir, "p2", 0, 0)); }, "p",
       [](int r, const struct stat&) { EXPECT_EQ(-ENOENT, r); }},
      {"rename over", [&] { ASSERT_EQ(0, client->Rename(dir, "l", dir, "q", 0, 0)); }, "q",
       [](int r, const struct stat& s) {
         ASSERT_EQ(0, r);
         EXPECT_TRUE(S_ISLNK(s.st_mode));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    struct stat after;
    memset(&after, 0, sizeof(after));
    c.check(LookUp(client.get(), dir, c.name, &after), after);
  }
  // A change inside a listed directory changes the directory's times: its
  // entry is asked of the server again.
  ASSERT_EQ(0, List(client.get(), root));
  lookups = server_lookups();
  ASSERT_EQ(0, LookUp(client.get(), root, "d", &st));
  EXPECT_EQ(lookups, server_lookups());
  ASSERT_EQ(0, client->Mknod(dir, "new", S_IFREG | 0644, 0, &st, 0, 0, &in));
  ASSERT_EQ(0, LookUp(client.get(), root, "d", &st));
  EXPECT_EQ(lookups + 1, server_lookups());

  // Another client's change shows once the cache time has passed.
  client->SetNameCacheTime(0.3);
  ASSERT_EQ(0, List(client.get(), dir));
  ASSERT_EQ(0, other->Unlink(odir, "g", 0, 0));
  EXPECT_EQ(0, LookUp(client.get(), dir, "g", &st));  // within the time: as listed
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(-ENOENT, LookUp(client.get(), dir, "g", &st));

  // Without a cache time every lookup asks the server.
  client->SetNameCacheTime(0);
  ASSERT_EQ(0, List(client.get(), dir));
  lookups = server_lookups();
  EXPECT_EQ(0, LookUp(client.get(), dir, "f", &st));
  EXPECT_EQ(lookups + 1, server_lookups());
  other->Unmount();
}

// Getattr answers from the record while the server's last answer is recent
// and nothing this client did since could have changed the attributes.
TEST_F(NamespaceTest, GetattrAnswersFromARecentAnswer) {
  client->SetNameCacheTime(30);
  struct stat st;
  auto getattrs = [&] { return proxy().Calls("Getattr"); };
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d", 0755, &st, 0, 0, &dir));
  Inode* f = nullptr;
  ASSERT_EQ(0, client->Mknod(dir, "f", S_IFREG | 0644, 0, &st, 0, 0, &f));

  struct Step {
    const char* what;
    std::function<void()> change;
    Inode* inode;
    bool asks_server;
    std::function<void(const struct stat&)> check;
  };
  const std::vector<Step> steps = {
      {"after the create", [] {}, f, false,
       [](const struct stat& s) { EXPECT_EQ(S_IFREG | 0644u, s.st_mode); }},
      {"after a chmod",
       [&] {
         st.st_mode = S_IFREG | 0600;
         ASSERT_EQ(0, client->Setattr(f, nullptr, &st, kSetMode, 0, 0));
       },
       f, false, [](const struct stat& s) { EXPECT_EQ(S_IFREG | 0600u, s.st_mode); }},
      {"after a link", [&] { ASSERT_EQ(0, client->Link(f, dir, "f2", &st, 0, 0)); }, f, false,
       [](const struct stat& s) { EXPECT_EQ(2u, s.st_nlink); }},
      // The directory's times changed with the new name.
      {"directory after the link", [] {}, dir, true, [](const struct stat&) {}},
      {"directory once asked", [] {}, dir, false, [](const struct stat&) {}},
      // An unlink by name may have been of any file's link.
      {"after an unlink", [&] { ASSERT_EQ(0, client->Unlink(dir, "f2", 0, 0)); }, f, true,
       [](const struct stat& s) { EXPECT_EQ(1u, s.st_nlink); }},
      {"after a rename", [&] { ASSERT_EQ(0, client->Rename(dir, "f", dir, "g", 0, 0)); }, f, true,
       [](const struct stat&) {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int before = getattrs();
    struct stat got;
    ASSERT_EQ(0, client->Getattr(step.inode, &got, 0, 0));
    EXPECT_EQ(before + (step.asks_server ? 1 : 0), getattrs());
    step.check(got);
  }

  // Another client's change shows once the time has passed.
  client->SetNameCacheTime(0.3);
  ASSERT_EQ(0, client->Getattr(f, &st, 0, 0));
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_dir = nullptr;
  ASSERT_EQ(0, other->Lookup(Root(other.get()), "d", &st, 0, 0, &other_dir));
  Inode* other_f = nullptr;
  ASSERT_EQ(0, other->Lookup(other_dir, "g", &st, 0, 0, &other_f));
  st.st_mode = S_IFREG | 0640;
  ASSERT_EQ(0, other->Setattr(other_f, nullptr, &st, kSetMode, 0, 0));
  EXPECT_TRUE(WaitUntil(
      [&] { return client->Getattr(f, &st, 0, 0) == 0 && st.st_mode == (S_IFREG | 0640u); },
      std::chrono::seconds(5)));
  other->Unmount();

  // Without a cache time every Getattr asks the server.
  client->SetNameCacheTime(0);
  const int before = getattrs();
  ASSERT_EQ(0, client->Getattr(f, &st, 0, 0));
  ASSERT_EQ(0, client->Getattr(f, &st, 0, 0));
  EXPECT_EQ(before + 2, getattrs());
}

// Random changes through a client that answers lookups from listings and
// Getattr from recent answers, each followed by lookups and Getattr that
// must answer exactly what a client without any cache time reads from the
// server: everything changes through the first client, so nothing it says
// may be late. Seeds 1, 2 and 7 (which once found the link count of a
// renamed file's other name answered late) and 200 steps each, unless
// ZELKFS_TEST_SEED and ZELKFS_TEST_STEPS say otherwise.
TEST_F(NamespaceTest, RandomChangesAnswerAsTheServerDoes) {
  const char* seed_env = getenv("ZELKFS_TEST_SEED");
  const char* steps_env = getenv("ZELKFS_TEST_STEPS");
  const std::vector<unsigned> seeds =
      seed_env != nullptr ? std::vector<unsigned>{static_cast<unsigned>(std::stoul(seed_env))}
                          : std::vector<unsigned>{1, 2, 7};
  const int steps = steps_env != nullptr ? std::stoi(steps_env) : 200;
  client->SetNameCacheTime(600);
  std::unique_ptr<Client> oracle = Mounted(kUrl, cache_root.Sub("oracle"));
  struct stat st;
  int round = 0;
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Two fixed directories per seed, and names that come and go in them.
    std::vector<Inode*> dirs;
    std::vector<Inode*> oracle_dirs;
    for (const char* d : {"x", "y"}) {
      const std::string name = std::string(d) + std::to_string(round);
      Inode* in = nullptr;
      ASSERT_EQ(0, client->Mkdir(root, name, 0755, &st, 0, 0, &in));
      dirs.push_back(in);
      ASSERT_EQ(0, oracle->Lookup(Root(oracle.get()), name, &st, 0, 0, &in));
      oracle_dirs.push_back(in);
    }
    round++;
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::deque<std::string> done;
    auto lookup = [](Client* c, Inode* dir, const std::string& name, struct stat* out, Inode** in) {
      *in = nullptr;
      memset(out, 0, sizeof(*out));
      return c->Lookup(dir, name, out, 0, 0, in);
    };
    auto same = [](const struct stat& a, const struct stat& b) {
      return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
             a.st_size == b.st_size && a.st_uid == b.st_uid && a.st_mtime == b.st_mtime &&
             a.st_ctime == b.st_ctime;
    };
    auto describe = [](const struct stat& a) {
      char text[160];
      snprintf(text, sizeof(text), "ino %lu mode %o nlink %lu size %ld mtime %ld ctime %ld",
               static_cast<unsigned long>(a.st_ino), a.st_mode,
               static_cast<unsigned long>(a.st_nlink), static_cast<long>(a.st_size),
               static_cast<long>(a.st_mtime), static_cast<long>(a.st_ctime));
      return std::string(text);
    };
    auto history = [&] {
      std::string text;
      for (const std::string& op : done) text += "\n  " + op;
      return text;
    };
    for (int step = 0; step < steps; step++) {
      const size_t di = pick(2), dj = pick(2);
      Inode* dir = dirs[di];
      const std::string name = names[pick(names.size())];
      const std::string other = names[pick(names.size())];
      Inode* in = nullptr;
      std::string op;
      int r = 0;
      switch (pick(10)) {
        case 0:
          op = "mknod";
          r = client->Mknod(dir, name, S_IFREG | 0644, 0, &st, 0, 0, &in);
          break;
        case 1:
          op = "mkdir";
          r = client->Mkdir(dir, name, 0755, &st, 0, 0, &in);
          break;
        case 2:
          op = "unlink";
          r = client->Unlink(dir, name, 0, 0);
          break;
        case 3:
          op = "rmdir";
          r = client->Rmdir(dir, name, 0, 0);
          break;
        case 4:
          op = "rename to " + std::to_string(dj) + "/" + other;
          r = client->Rename(dir, name, dirs[dj], other, 0, 0);
          break;
        case 5:
          op = "link to " + std::to_string(dj) + "/" + other;
          r = lookup(client.get(), dir, name, &st, &in);
          if (r == 0 && S_ISREG(st.st_mode)) r = client->Link(in, dirs[dj], other, &st, 0, 0);
          break;
        case 6:
          op = "chmod";
          r = lookup(client.get(), dir, name, &st, &in);
          if (r == 0) {
            st.st_mode = (st.st_mode & S_IFMT) | (pick(2) ? 0600 : 0640);
            r = client->Setattr(in, nullptr, &st, kSetMode, 0, 0);
          }
          break;
        case 7: {
          op = "write";
          FileHandle* fh = nullptr;
          r = client->Create(dir, name, S_IFREG | 0644, O_CREAT | O_WRONLY, &st, 0, 0, &in, &fh);
          if (r == 0) {
            const std::string data(1 + pick(100), 'w');
            r = client->Write(fh, data.data(), static_cast<off_t>(pick(50)), data.size());
            client->Release(fh);
          }
          break;
        }
        default:
          op = "list";
          r = List(client.get(), dir);
          break;
      }
      if (in != nullptr) client->PutInode(in);
      done.push_back(std::to_string(step) + ": " + std::to_string(di) + "/" + name + " " + op +
                     " -> " + std::to_string(r));
      if (done.size() > 12) done.pop_front();

      // Every name of both directories, and the directories themselves.
      bool mismatch = false;
      for (size_t d = 0; d < 2 && !mismatch; d++) {
        struct stat mine, truth;
        ASSERT_EQ(0, client->Getattr(dirs[d], &mine, 0, 0));
        ASSERT_EQ(0, oracle->Getattr(oracle_dirs[d], &truth, 0, 0));
        if (!same(mine, truth)) {
          ADD_FAILURE() << "directory " << d << ": " << describe(mine) << ", the server has "
                        << describe(truth) << history();
          mismatch = true;
        }
        for (const std::string& n : names) {
          Inode* a = nullptr;
          Inode* b = nullptr;
          const int ra = lookup(client.get(), dirs[d], n, &mine, &a);
          const int rb = lookup(oracle.get(), oracle_dirs[d], n, &truth, &b);
          if (ra == 0 && rb == 0) {
            struct stat again;
            ASSERT_EQ(0, client->Getattr(a, &again, 0, 0));
            if (!same(again, truth)) {
              ADD_FAILURE() << "Getattr of " << d << "/" << n << ": " << describe(again)
                            << ", the server has " << describe(truth) << history();
              mismatch = true;
            }
          }
          if (ra != rb || (ra == 0 && !same(mine, truth))) {
            ADD_FAILURE() << "lookup of " << d << "/" << n << ": " << ra << " " << describe(mine)
                          << ", the server has " << rb << " " << describe(truth) << history();
            mismatch = true;
          }
          if (a != nullptr) client->PutInode(a);
          if (b != nullptr) oracle->PutInode(b);
        }
      }
      if (mismatch) return;
    }
  }
  oracle->Unmount();
}

TEST_F(NamespaceTest, SetattrOfMetadata) {
  Inode* in = NewFile("f", "0123456789");
  ASSERT_NE(nullptr, in);
  const int64_t version = ServerVersion(in->ino);
  const uint64_t uploads = Uploads();
  const int flushes = proxy().Calls("Flush");

  struct stat st;
  memset(&st, 0, sizeof(st));
  st.st_mode = S_IFREG | 0600;
  st.st_uid = 11;
  st.st_gid = 12;
  st.st_mtim.tv_sec = 1000000;
  ASSERT_EQ(0, client->Setattr(in, nullptr, &st, kSetMode | kSetUid | kSetGid | kSetMtime, 0, 0));
  EXPECT_EQ(S_IFREG | 0600, static_cast<int>(st.st_mode));
  EXPECT_EQ(11u, st.st_uid);
  EXPECT_EQ(12u, st.st_gid);
  EXPECT_EQ(10, st.st_size);
  EXPECT_EQ(1000000, st.st_mtim.tv_sec);
  GetattrReply server = ServerGetattr(in->ino);
  EXPECT_EQ(S_IFREG | 0600, server.inode().mode());
  EXPECT_EQ(11, server.inode().uid());
  EXPECT_EQ(12, server.inode().gid());
  EXPECT_EQ(1000000, server.inode().mtime());
  // The contents are not touched.
  EXPECT_EQ(version, server.inode().version());
  EXPECT_EQ(uploads, Uploads());
  EXPECT_EQ(flushes, proxy().Calls("Flush"));
  EXPECT_EQ(1, proxy().Calls("Setattr"));
  EXPECT_TRUE(HasObject(in, "0123456789"));
}

// A size change through a handle is a change of the contents like a write:
// local until the handle's next sync. Without a handle (truncate by path) it
// is stored and published at once, the rest of the file streamed from the
// object when it is not cached.
TEST_F(NamespaceTest, SetattrOfTheSize) {
  const std::string original = "0123456789";
  struct Case {
    const char* name;
    bool handle;
    bool cold;       // done by a client that has nothing of the file cached
    int extra_mask;  // attributes changed along with the size
    off_t size;
  } cases[] = {
      {"handle, shorter", true, false, 0, 3},
      {"handle, longer", true, false, 0, 15},
      {"handle, to zero", true, false, 0, 0},
      {"handle, shorter, with the mode", true, false, kSetMode, 4},
      {"no handle, shorter", false, false, 0, 3},
      {"no handle, longer", false, false, 0, 15},
      {"no handle, shorter, nothing cached", false, true, 0, 3},
      {"no handle, longer, nothing cached", false, true, 0, 15},
      {"no handle, shorter, with the mode", false, false, kSetMode, 4},
  };
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    Inode* mine = NewFile(name, original);
    ASSERT_NE(nullptr, mine);
    Client* cl = client.get();
    Inode* in = mine;
    struct stat st;
    if (c.cold) {
      cl = other.get();
      ASSERT_EQ(0, other->Lookup(other_root, name, &st, 0, 0, &in));
    }
    const std::string object = ObjectName(in);
    std::string expected = original.substr(0, std::min<size_t>(c.size, original.size()));
    expected.resize(static_cast<size_t>(c.size), '\0');
    FileHandle* fh = nullptr;
    if (c.handle) {
      ASSERT_EQ(0, cl->Open(in, O_RDWR, 0, 0, 0, &fh));
    }
    const int64_t version = ServerVersion(in->ino);
    const uint64_t uploads = Uploads();
    const int flushes = proxy().Calls("Flush"), setattrs = proxy().Calls("Setattr");
    // Downloads made by the client's calls (the checks here download too).
    uint64_t downloads = 0;
    auto count = [&](const std::function<int()>& call) {
      const uint64_t before = Downloads();
      const int result = call();
      downloads += Downloads() - before;
      return result;
    };

    memset(&st, 0, sizeof(st));
    st.st_size = c.size;
    st.st_mode = S_IFREG | 0604;
    ASSERT_EQ(0, count([&] { return cl->Setattr(in, fh, &st, kSetSize | c.extra_mask, 0, 0); }));
    EXPECT_EQ(c.size, st.st_size);
    // Other attributes go to the server at once, the size never as one.
    EXPECT_EQ(setattrs + (c.extra_mask != 0 ? 1 : 0), proxy().Calls("Setattr"));
    EXPECT_EQ(c.extra_mask != 0 ? S_IFREG | 0604 : S_IFREG | 0644,
              ServerGetattr(in->ino).inode().mode());
    if (c.handle) {
      // Nothing stored or published yet; this client sees the new size.
      EXPECT_EQ(uploads, Uploads());
      EXPECT_EQ(flushes, proxy().Calls("Flush"));
      EXPECT_EQ(10, ServerSize(in->ino));
      EXPECT_EQ(version, ServerVersion(in->ino));
      EXPECT_TRUE(HasObject(object, original));
      ASSERT_EQ(0, cl->Getattr(in, &st, 0, 0));
      EXPECT_EQ(c.size, st.st_size);
      char buf[32];
      int got = count([&] { return cl->Read(fh, 0, sizeof(buf), buf); });
      ASSERT_GE(got, 0);
      EXPECT_EQ(expected, std::string(buf, static_cast<size_t>(got)));
      // The handle's sync stores and publishes it.
      ASSERT_EQ(0, count([&] { return cl->Flush(fh); }));
    }
    EXPECT_EQ(uploads + 1, Uploads());
    EXPECT_EQ(flushes + 1, proxy().Calls("Flush"));
    EXPECT_TRUE(HasObject(object, expected));
    EXPECT_EQ(c.size, ServerSize(in->ino));
    EXPECT_EQ(version + 1, ServerVersion(in->ino));
    // With the file cached nothing is read from the store; without, the
    // bytes kept are streamed from the previous object into the new one.
    EXPECT_EQ(c.cold, downloads > 0) << downloads;
    if (fh != nullptr) {
      EXPECT_EQ(0, cl->Release(fh));
    }
    EXPECT_EQ(uploads + 1, Uploads());
    EXPECT_EQ(expected, ReadBack(mine));
    if (c.cold) other->PutInode(in);
  }
  other->Unmount();
}

TEST_F(NamespaceTest, ReadlinkCopiesWhatFits) {
  struct stat st;
  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(root, "l", "abcdef", &st, 0, 0, &link));
  struct Case {
    size_t size;
    int result;
    const char* text;
  } cases[] = {{0, 0, ""}, {3, 3, "abc"}, {6, 6, "abcdef"}, {100, 6, "abcdef"}};
  // Answered from the record, without a call.
  int calls = proxy().TotalCalls();
  for (const Case& c : cases) {
    char buf[128];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(c.result, client->Readlink(link, buf, c.size, 0, 0)) << c.size;
    EXPECT_STREQ(c.text, buf) << c.size;
  }
  EXPECT_EQ(calls, proxy().TotalCalls());
  char buf[8];
  EXPECT_EQ(-EINVAL, client->Readlink(root, buf, 7, 0, 0));
}

TEST_F(NamespaceTest, StatfsFromContainerUsage) {
  ASSERT_EQ(0, PutObject("1000", std::string(5000, 'u')));
  // A filesystem whose container is missing: its usage is unknown.
  ASSERT_EQ(0, MkfsCall("NS/account/none"));
  struct Case {
    const char* name;
    std::string conf;
    const char* url;
    unsigned long blocks;
    unsigned long free;
    bool error;
  } cases[] = {
      {"quota above usage", "quota = 1048576\n", kUrl, 1024, (1048576 - 5000) / 1024, false},
      {"usage above quota", "quota = 4096\n", kUrl, 4, 0, false},
      {"usage unknown", "quota = 4096\n", "NS/account/none", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConf(c.conf);
    LogCapture capture;
    std::unique_ptr<Client> other = NewClient(c.url, "use-fixture", cache_root.Sub(c.name));
    ASSERT_EQ(0, other->Mount());
    Inode* other_root = nullptr;
    ASSERT_EQ(0, other->GetInode(1, &other_root));
    struct statvfs st;
    memset(&st, 0, sizeof(st));
    st.f_fsid = 77;
    st.f_flag = 88;
    EXPECT_EQ(0, other->Statfs(other_root, &st));
    EXPECT_EQ(1024u, st.f_bsize);
    EXPECT_EQ(1024u, st.f_frsize);
    EXPECT_EQ(c.blocks, st.f_blocks);
    EXPECT_EQ(c.free, st.f_bfree);
    EXPECT_EQ(c.free, st.f_bavail);
    EXPECT_EQ(1048576u, st.f_files);
    EXPECT_EQ(1048576u, st.f_ffree);
    EXPECT_EQ(1048576u, st.f_favail);
    EXPECT_EQ(255u, st.f_namemax);
    EXPECT_EQ(77u, st.f_fsid);
    EXPECT_EQ(88u, st.f_flag);
    EXPECT_EQ(c.error, capture.HasError("Statfs Failed to query container usage: "))
        << capture.Dump();
    other->PutInode(other_root);
    other->Unmount();
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
