// Namespace operations: lookups and their local answers, creation, removal,
// renaming and links checked on the server, name limits, symbolic links and
// filesystem statistics.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "meta/client/client_test_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

// Runs namespace operations through a mounted client and compares the outcome with the server's
// own view, read with ServerLookup, ServerGetattr and ServerReaddir. Call counts taken before and
// after an operation show whether the client answered by itself or asked the server. Several tests
// also check what a failure leaves in struct stat and the output pointers, and how many references
// an operation adds to the inode. The statfs test mounts further clients, because each of its
// cases needs its own quota setting or container.
class NamespaceTest : public MountedClientTest {
 protected:
  // Creates a regular file with the client; the handle is released.
  Inode* NewFile(Inode* dir, const std::string& name) {
    struct stat st;
    Inode* in = nullptr;
    FileHandle* fh = nullptr;
    EXPECT_EQ(0, client->Create(dir, name.c_str(), 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh));
    // A failed Create leaves no handle to release; callers check the returned inode for null
    // instead.
    if (fh != nullptr) client->Release(fh);
    return in;
  }

};

TEST_F(NamespaceTest, LookupAnswersDotAndDotDotLocally) {
  int lookups = proxy().Calls("Lookup");
  struct stat st;
  Inode* out = nullptr;
  // The fixture already holds the root, so the test compares with this starting count and not with
  // a fixed number.
  int refs = root->refcount;
  ASSERT_EQ(0, client->Lookup(root, ".", &st, 0, 0, &out));
  EXPECT_EQ(root, out);
  EXPECT_EQ(1u, st.st_ino);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Looking up "." takes a reference on the directory itself, which has to be given back like one
  // from a named lookup.
  EXPECT_EQ(refs + 1, root->refcount);

  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "sub", 0755, &st, 0, 0, &dir));
  // The answer is the same for the root and for a directory that does have a parent.
  for (Inode* parent : {root, dir}) {
    // A stale 99 would show if Lookup left st alone; on failure it has to set st_ino to 0.
    st.st_ino = 99;
    out = nullptr;
    EXPECT_EQ(-ENOENT, client->Lookup(parent, "..", &st, 0, 0, &out));
    EXPECT_EQ(0u, st.st_ino);
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(lookups, proxy().Calls("Lookup"));
}

TEST_F(NamespaceTest, LookupFindsNamesOnTheServer) {
  Inode* file = NewFile(root, "f");
  ASSERT_NE(nullptr, file);
  struct stat st;
  Inode* out = nullptr;
  ASSERT_EQ(0, client->Lookup(root, "f", &st, 0, 0, &out));
  EXPECT_EQ(file, out);  // one record per inode
  EXPECT_EQ(file->ino, st.st_ino);
  EXPECT_EQ(S_IFREG | 0644, static_cast<int>(st.st_mode));
  // One reference from NewFile and one from the Lookup above.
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
  Inode* file = NewFile(root, "target");
  ASSERT_NE(nullptr, file);
  const std::string max(255, 'n');
  const std::string over(256, 'o');
  struct Case {
    const char* name;
    const char* method;  // the call it makes
    // Runs the operation with the given name. It is called first with 256 bytes, then with 255.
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
         // The operations share the root, and Mkdir has already made the directory of 255 n's.
         // Replacing the first letter keeps the length and gives each later operation a free name;
         // otherwise it would find the name taken.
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
  // The order counts: Lookup comes before Mkdir, so its 255-byte name does not exist yet and the
  // server answers -ENOENT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = proxy().Calls(c.method);
    // One byte too many is refused by the client, so the call count must not move; at 255 bytes
    // exactly one call goes out.
    EXPECT_EQ(-ENAMETOOLONG, c.op(over));
    EXPECT_EQ(calls, proxy().Calls(c.method));
    EXPECT_EQ(c.result_at_max, c.op(max));
    EXPECT_EQ(calls + 1, proxy().Calls(c.method));
  }
  // Removal and renaming leave the length to the server.
  int unlinks = proxy().Calls("Unlink"), renames = proxy().Calls("Rename");
  // -ENOENT instead of -ENAMETOOLONG shows that the name was searched for and not measured.
  EXPECT_EQ(-ENOENT, client->Unlink(root, over, 0, 0));
  EXPECT_EQ(-ENOENT, client->Rename(root, over, root, "x", 0, 0));
  EXPECT_EQ(unlinks + 1, proxy().Calls("Unlink"));
  EXPECT_EQ(renames + 1, proxy().Calls("Rename"));
}

TEST_F(NamespaceTest, GetattrOfAnInodeTheServerDropped) {
  Inode* file = NewFile(root, "f");
  ASSERT_NE(nullptr, file);
  const uint64_t ino = file->ino;
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  // Unlink removes only the name, and the server keeps the inode until it is forgotten. Forgetting
  // it here bypasses the client, whose record now refers to nothing on the server.
  ASSERT_EQ(0, ServerForget(ino));  // gone from the store
  struct stat st;
  // The byte pattern reveals a write to st_ino. A failed Getattr leaves it alone, whereas a failed
  // Lookup sets it to 0.
  memset(&st, 0x5a, sizeof(st));
  EXPECT_EQ(-ENOENT, client->Getattr(file, &st, 0, 0));
  EXPECT_EQ(0x5a5a5a5a5a5a5a5aull, static_cast<unsigned long long>(st.st_ino));
  Inode* still = nullptr;
  // The -ENOENT does not drop the record: the test's reference still keeps it in the table.
  ASSERT_EQ(0, client->GetInode(ino, &still));
  client->PutInode(still);
}

TEST_F(NamespaceTest, CreateOfExistingAndMissingNames) {
  Inode* existing = NewFile(root, "exists");
  ASSERT_NE(nullptr, existing);
  struct Case {
    const char* name;
    const char* file;
    int flags;
    int result;
    bool create_call;
    // Whether Create hands out a file handle. Opening an existing name without O_CREAT succeeds
    // but gives none, so a result of 0 does not promise one.
    bool handle;
  } cases[] = {
      {"existing, O_CREAT", "exists", O_CREAT | O_RDWR, -EEXIST, false, false},
      {"existing, no O_CREAT", "exists", O_RDWR, 0, false, false},
      {"missing, O_CREAT", "new", O_CREAT | O_WRONLY, 0, true, true},
      {"missing, no O_CREAT", "other", O_WRONLY, -ENOENT, false, false},
      {"dot, O_CREAT", ".", O_CREAT | O_RDWR, -EEXIST, false, false},
      {"dot-dot, O_CREAT", "..", O_CREAT | O_RDWR, -ENOENT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // Tells the two kinds of failure apart: -EEXIST leaves the 99 in place, -ENOENT replaces it
    // with 0.
    st.st_ino = 99;
    Inode* out = nullptr;
    FileHandle* fh = nullptr;
    int creates = proxy().Calls("Create");
    int r = client->Create(root, c.file, 0640, c.flags, &st, 3, 4, &out, &fh);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(creates + (c.create_call ? 1 : 0), proxy().Calls("Create"));
    EXPECT_EQ(c.handle, fh != nullptr);
    if (r == 0) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(out->ino, st.st_ino);
      EXPECT_EQ(static_cast<int>(out->ino), ServerLookup(1, c.file));
      // The existing file already has NewFile's reference, so its count is higher than that of a
      // newly created one.
      EXPECT_GE(out->refcount, 1);
      if (c.create_call) {
        EXPECT_EQ(S_IFREG | 0640, static_cast<int>(st.st_mode));
        EXPECT_EQ(3u, st.st_uid);
        EXPECT_EQ(4u, st.st_gid);
      }
    } else if (c.result == -EEXIST) {
      EXPECT_EQ(99u, st.st_ino);  // untouched
    } else {
      EXPECT_EQ(0u, st.st_ino);
    }
    if (fh != nullptr) {
      EXPECT_EQ(out, fh->inode);
      EXPECT_EQ(-1, fh->fd);  // opened on first use
      client->Release(fh);
    }
  }
  // No entry named ".." was added besides the directory's own.
  std::vector<std::string> names = ServerReaddir(1);
  // The server lists ".." once by itself; a second one would mean that the "dot-dot" case had
  // created an entry.
  EXPECT_EQ(1, std::count(names.begin(), names.end(), ".."));
}

TEST_F(NamespaceTest, CreateWithoutPlaceForTheHandle) {
  int calls = proxy().TotalCalls();
  struct stat st;
  Inode* out = nullptr;
  // Refused before anything is sent, so no file appears on the server for a caller that could not
  // receive its handle.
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
  // A made-up non-null pointer shows that a failed Mkdir clears its output.
  Inode* again = reinterpret_cast<Inode*>(1);
  EXPECT_EQ(-EEXIST, client->Mkdir(root, "d", 0700, &st, 5, 6, &again));
  EXPECT_EQ(nullptr, again);

  Inode* node = nullptr;
  // The mode has no file type bits, and the result is a regular file. The device number is not
  // kept: makedev(1, 2) comes back as st_rdev 0.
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
  // Link adds a reference to the record besides the link on the server: one from Mknod, one from
  // Link.
  EXPECT_EQ(2, node->refcount);
  EXPECT_EQ(static_cast<int>(node->ino), ServerLookup(1, "hard"));

  ASSERT_EQ(0, client->Rename(root, "hard", dir, "moved", 0, 0));
  EXPECT_EQ(-ENOENT, ServerLookup(1, "hard"));
  EXPECT_EQ(static_cast<int>(node->ino), ServerLookup(dir->ino, "moved"));

  // "n", "s" and "moved" are still in the directory. The loop below removes them, after which the
  // same Rmdir succeeds.
  EXPECT_EQ(-ENOTEMPTY, client->Rmdir(root, "d", 0, 0));
  for (const char* name : {"n", "s", "moved"}) {
    EXPECT_EQ(0, client->Unlink(dir, name, 0, 0)) << name;
    EXPECT_EQ(-ENOENT, ServerLookup(dir->ino, name)) << name;
  }
  EXPECT_EQ(0, client->Rmdir(root, "d", 0, 0));
  EXPECT_EQ(-ENOENT, ServerLookup(1, "d"));
  EXPECT_EQ(-ENOENT, client->Rmdir(root, "d", 0, 0));
  // Removal leaves the records to their references.
  Inode* still = nullptr;
  // Both names of the node are gone, but its two references were not given back, so the record is
  // still found.
  ASSERT_EQ(0, client->GetInode(node->ino, &still));
  client->PutInode(still);
}

TEST_F(NamespaceTest, SetattrChangesMetadataOnly) {
  Inode* in = nullptr;
  FileHandle* fh = nullptr;
  struct stat st;
  ASSERT_EQ(0, client->Create(root, "f", 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh));
  ASSERT_EQ(10, client->Write(fh, "0123456789", 0, 10));
  ASSERT_EQ(0, client->Flush(fh));
  // A dirty inode reports its local size, here 10. Once clean, the server's size counts, so the 3
  // set below can show.
  client->ClearDirty(in);

  memset(&st, 0, sizeof(st));
  st.st_mode = S_IFREG | 0600;
  st.st_uid = 11;
  st.st_gid = 12;
  st.st_size = 3;
  st.st_mtim.tv_sec = 1000000;
  ASSERT_EQ(0, client->Setattr(in, &st, 1 | 2 | 4 | 8 | 32, 0, 0));
  EXPECT_EQ(S_IFREG | 0600, static_cast<int>(st.st_mode));
  EXPECT_EQ(11u, st.st_uid);
  EXPECT_EQ(12u, st.st_gid);
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ(1000000, st.st_mtim.tv_sec);
  // st was also the input, so it would hold these values even if nothing had been sent. Asking the
  // server proves that the change arrived.
  GetattrReply server = ServerGetattr(in->ino);
  EXPECT_EQ(3, server.inode().size());
  EXPECT_EQ(11, server.inode().uid());
  // The cache file is the caller's business.
  struct stat cache;
  ASSERT_EQ(0, stat(CacheFile(in->ino).c_str(), &cache));
  EXPECT_EQ(10, cache.st_size);
  client->Release(fh);
}

TEST_F(NamespaceTest, ReadlinkCopiesWhatFits) {
  struct stat st;
  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(root, "l", "abcdef", &st, 0, 0, &link));
  struct Case {
    size_t size;
    int result;
    // Covers no room, a cut target, an exact fit and room to spare. The result is the number of
    // bytes copied, so a cut is not reported as an error.
    const char* text;
  } cases[] = {{0, 0, ""}, {3, 3, "abc"}, {6, 6, "abcdef"}, {100, 6, "abcdef"}};
  // Answered from the record, without a call.
  int calls = proxy().TotalCalls();
  for (const Case& c : cases) {
    char buf[128];
    // With no zero bytes in the buffer, the string comparison passes only if Readlink writes the
    // terminator. For size 3 it lands in buf[3], so the buffer needs size + 1 bytes.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(c.result, client->Readlink(link, buf, c.size, 0, 0)) << c.size;
    EXPECT_STREQ(c.text, buf) << c.size;
  }
  EXPECT_EQ(calls, proxy().TotalCalls());
  char buf[8];
  // The root is not a symbolic link. The size is 7 for an 8-byte buffer, which leaves room for the
  // terminator.
  EXPECT_EQ(-EINVAL, client->Readlink(root, buf, 7, 0, 0));
}

TEST_F(NamespaceTest, StatfsFromContainerUsage) {
  // These 5000 bytes are the usage that the first two cases are measured against.
  ASSERT_EQ(0, PutObject(1000, std::string(5000, 'u')));
  struct Case {
    const char* name;
    std::string conf;
    const char* url;
    unsigned long blocks;
    // Counted in 1024-byte blocks, rounded down: (1048576 - 5000) / 1024 is 1019. With a quota of
    // 4096 the usage is larger, and the free count stops at 0 instead of wrapping around.
    unsigned long free;
    bool error;
  } cases[] = {
      {"quota above usage", "quota = 1048576\n", kUrl, 1024, (1048576 - 5000) / 1024, false},
      {"usage above quota", "quota = 4096\n", kUrl, 4, 0, false},
      {"usage unknown", "quota = 4096\n", "NS/account/none", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the client is made, so that it mounts with this case's quota.
    WriteConf(c.conf);
    LogCapture capture;
    // A cache directory of its own for each case: a second mount of the same container on the same
    // directory would fail with -EBUSY.
    std::unique_ptr<Client> other = NewClient(c.url, "use-fixture", cache_root.Sub(c.name));
    ASSERT_EQ(0, other->Mount());
    Inode* other_root = nullptr;
    ASSERT_EQ(0, other->GetInode(1, &other_root));
    struct statvfs st;
    memset(&st, 0, sizeof(st));
    // Marks two fields that Statfs must leave as the caller set them.
    st.f_fsid = 77;
    st.f_flag = 88;
    // Succeeds even when the usage cannot be read. The failure shows only in the log and in block
    // counts of 0, although the quota is 4096.
    EXPECT_EQ(0, other->Statfs(other_root, &st));
    EXPECT_EQ(1024u, st.f_bsize);
    EXPECT_EQ(1024u, st.f_frsize);
    EXPECT_EQ(c.blocks, st.f_blocks);
    EXPECT_EQ(c.free, st.f_bfree);
    EXPECT_EQ(c.free, st.f_bavail);
    // The file counts are fixed and do not follow the quota: they are the same with 4096 as with
    // 1048576.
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
