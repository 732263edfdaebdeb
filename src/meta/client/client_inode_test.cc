// The client's inode table: references, dropping inodes (Forget, object and
// cache file deletion), unmounting, and the struct stat it reports.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "meta/client/client_test_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

// Follows a client inode record from creation until its last reference goes, comparing the
// client's table, the Forget calls sent, the stored object and the cache file. CreateFile leaves a
// test with one reference, Lookups adds more, and ForgetInode, PutInode or Unmount gives them
// back. Tests that look at an inode after its drop copy the number first and then ask by number,
// through InTable, ServerGetattr and the object and cache file helpers. The last test checks which
// size struct stat reports while local changes are pending and after they are stored.
class InodeTableTest : public MountedClientTest {
 protected:
  // Creates `name` in the root with `data` written and flushed (so its
  // object exists); the handle is released. One reference is held.
  Inode* CreateFile(const std::string& name, const std::string& data) {
    struct stat st;
    Inode* in = nullptr;
    FileHandle* fh = nullptr;
    EXPECT_EQ(0, client->Create(root, name.c_str(), 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh));
    // ASSERT macros cannot be used in a function that returns a value, so the null return lets the
    // caller's ASSERT_NE end the test before fh is used.
    if (in == nullptr) return nullptr;
    if (!data.empty()) {
      EXPECT_EQ(static_cast<int>(data.size()), client->Write(fh, data.data(), 0, data.size()));
      EXPECT_EQ(0, client->Flush(fh));
      // Has to follow the flush: an inode whose changes are not stored yet stays dirty.
      client->ClearDirty(in);
    }
    EXPECT_EQ(0, client->Release(fh));
    return in;
  }

  // Takes `n` more references through Lookup.
  void Lookups(const std::string& name, int n) {
    // The pointers are discarded, so the caller gives the references back by count. After
    // CreateFile, n = 4 makes the refcount 5.
    for (int i = 0; i < n; i++) {
      struct stat st;
      Inode* in = nullptr;
      EXPECT_EQ(0, client->Lookup(root, name, &st, 0, 0, &in));
    }
  }

  // Leaves the refcount as it was: GetInode takes one reference on success and PutInode returns
  // it.
  bool InTable(uint64_t ino) {
    Inode* in = nullptr;
    if (client->GetInode(ino, &in) != 0) {
      EXPECT_EQ(nullptr, in);
      return false;
    }
    client->PutInode(in);
    return true;
  }

};

TEST_F(InodeTableTest, ForgetGivesBackReferences) {
  Inode* in = CreateFile("f", "");
  ASSERT_NE(nullptr, in);
  Lookups("f", 4);
  ASSERT_EQ(5, in->refcount);
  const uint64_t ino = in->ino;
  int forgets = proxy().Calls("Forget");

  // 5 - 3 leaves 2 references, so the record stays, the result is false and no call goes out.
  EXPECT_FALSE(client->ForgetInode(in, 3));
  EXPECT_EQ(2, in->refcount);
  EXPECT_EQ(forgets, proxy().Calls("Forget"));
  EXPECT_TRUE(InTable(ino));  // GetInode + PutInode: still 2
  EXPECT_EQ(2, in->refcount);

  // The last two references go: the count reaches zero, the record is dropped and the server gets
  // a single Forget for all five.
  EXPECT_TRUE(client->ForgetInode(in, 2));
  EXPECT_EQ(forgets + 1, proxy().Calls("Forget"));
  EXPECT_FALSE(InTable(ino));
  // Still linked: the server keeps it.
  EXPECT_EQ(0, ServerGetattr(ino).result());
}

TEST_F(InodeTableTest, ForgetOfMoreThanHeldDropsTheInode) {
  Inode* in = CreateFile("f", "");
  ASSERT_NE(nullptr, in);
  Lookups("f", 1);
  const uint64_t ino = in->ino;
  // Two references are held, one from creation and one from Lookup. Giving back four logs the
  // mismatch and still drops the record.
  EXPECT_TRUE(client->ForgetInode(in, 4));
  EXPECT_TRUE(
      log.HasError("ForgetInode on ino " + std::to_string(ino) + " count 4 with refcount=2"))
      << log.Dump();
  EXPECT_FALSE(InTable(ino));
}

TEST_F(InodeTableTest, PutInodeReportsTheDrop) {
  Inode* in = CreateFile("f", "");
  ASSERT_NE(nullptr, in);
  Lookups("f", 1);
  // One reference goes per call: 2 to 1 returns 0, then 1 to 0 returns 1 for the drop.
  EXPECT_EQ(0, client->PutInode(in));
  EXPECT_EQ(1, client->PutInode(in));
}

TEST_F(InodeTableTest, RootIsNeverForgotten) {
  Inode* in = nullptr;
  ASSERT_EQ(0, client->GetInode(1, &in));
  // For the root the result is true although the record stays, so true alone does not prove that
  // an inode left the table.
  EXPECT_TRUE(client->ForgetInode(in, 5));
  EXPECT_TRUE(client->ForgetInode(in, 1));
  EXPECT_TRUE(InTable(1));
  EXPECT_EQ(0, proxy().Calls("Forget"));
  client->Unmount();
  EXPECT_EQ(0, proxy().Calls("Forget"));  // not even when unmounting
  client.reset();
}

TEST_F(InodeTableTest, DroppingAFile) {
  struct Case {
    const char* name;
    bool unlink;
    int extra_links;
    bool object_deleted;
  } cases[] = {
      {"unlinked", true, 0, true},
      {"still linked", false, 0, false},
      {"linked twice", false, 1, false},
      {"unlinked, another name left", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the subtraction yields the case's index. Names such as
    // "file-2" keep cases apart, since some leave their file linked.
    const std::string name = std::string("file-") + std::to_string(&c - cases);
    Inode* in = CreateFile(name, "content of " + name);
    ASSERT_NE(nullptr, in);
    const uint64_t ino = in->ino;
    ASSERT_TRUE(HasObject(ino, "content of " + name));
    ASSERT_EQ(0, access(CacheFile(ino).c_str(), F_OK));
    // Creation gives one reference and each Link adds another, so the "linked twice" case must
    // give back 2 to drop the record.
    int refs = 1;
    for (int i = 0; i < c.extra_links; i++) {
      struct stat st;
      ASSERT_EQ(0, client->Link(in, root, name + "-link" + std::to_string(i), &st, 0, 0));
      refs++;
    }
    if (c.unlink) {
      ASSERT_EQ(0, client->Unlink(root, name, 0, 0));
    }
    EXPECT_TRUE(InTable(ino));  // unlinking leaves the record

    EXPECT_TRUE(client->ForgetInode(in, refs));
    EXPECT_FALSE(InTable(ino));
    // The cache file goes in all four cases; the object goes only when no name is left and the
    // server has let go of the inode.
    EXPECT_NE(0, access(CacheFile(ino).c_str(), F_OK));
    EXPECT_EQ(!c.object_deleted, ObjectExists(ino));
    EXPECT_EQ(c.object_deleted ? -ENOENT : 0, ServerGetattr(ino).result());
  }
  EXPECT_EQ(0, log.ErrorCount()) << log.Dump();
}

TEST_F(InodeTableTest, DroppingAnUnlinkedFileWithoutObject) {
  // Never uploaded: the missing object is not an error.
  Inode* in = CreateFile("empty", "");
  ASSERT_NE(nullptr, in);
  ASSERT_EQ(0, client->Unlink(root, "empty", 0, 0));
  EXPECT_TRUE(client->ForgetInode(in, 1));
  EXPECT_EQ(0, log.ErrorCount()) << log.Dump();
}

TEST_F(InodeTableTest, FailedForgetDropsOnlyTheRecord) {
  Inode* in = CreateFile("f", "data");
  ASSERT_NE(nullptr, in);
  const uint64_t ino = in->ino;
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  proxy().FailTransport("Forget", true);
  // The result speaks of the local record alone, so it is true even though the call failed.
  EXPECT_TRUE(client->ForgetInode(in, 1));
  EXPECT_FALSE(InTable(ino));
  EXPECT_NE(0, access(CacheFile(ino).c_str(), F_OK));
  // The server keeps the inode, so the object must stay.
  EXPECT_TRUE(HasObject(ino, "data"));
  EXPECT_EQ(0, ServerGetattr(ino).result());
}

TEST_F(InodeTableTest, UnmountDropsEverything) {
  Inode* kept = CreateFile("kept", "kept data");
  Inode* removed = CreateFile("removed", "removed data");
  ASSERT_NE(nullptr, kept);
  ASSERT_NE(nullptr, removed);
  Lookups("kept", 2);  // references still held
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "dir", 0755, &st, 0, 0, &dir));
  ASSERT_EQ(0, client->Unlink(root, "removed", 0, 0));
  const uint64_t kept_ino = kept->ino, removed_ino = removed->ino;
  int forgets = proxy().Calls("Forget");

  client->Unmount();
  // kept, removed and dir make three. The three references on kept still cost one call.
  EXPECT_EQ(forgets + 3, proxy().Calls("Forget"));  // every inode but the root
  // Unlike ForgetInode, Unmount takes the root out of the table too.
  EXPECT_FALSE(InTable(1));
  EXPECT_FALSE(InTable(kept_ino));
  EXPECT_TRUE(HasObject(kept_ino, "kept data"));
  EXPECT_FALSE(ObjectExists(removed_ino));
  EXPECT_NE(0, access(CacheFile(kept_ino).c_str(), F_OK));
  EXPECT_NE(0, access(CacheFile(removed_ino).c_str(), F_OK));
  EXPECT_GT(ServerLookup(1, "dir"), 0);  // directories are only forgotten
  client.reset();
}

TEST_F(InodeTableTest, GetInodeOfUnknownNumber) {
  // A non-null start value shows that GetInode itself clears the pointer on failure.
  Inode* in = reinterpret_cast<Inode*>(1);
  EXPECT_EQ(-1, client->GetInode(12345, &in));
  EXPECT_EQ(nullptr, in);
}

TEST_F(InodeTableTest, StatOfDirectoriesFilesAndLinks) {
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "d", 0750, &st, 7, 8, &dir));
  EXPECT_EQ(S_IFDIR | 0750, static_cast<int>(st.st_mode));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0, st.st_blocks);
  EXPECT_EQ(7u, st.st_uid);
  EXPECT_EQ(8u, st.st_gid);
  EXPECT_EQ(dir->ino, st.st_ino);
  EXPECT_EQ(0, st.st_blksize);
  EXPECT_NE(0, st.st_mtim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);

  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(root, "l", "some/target", &st, 0, 0, &link));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(11, st.st_size);  // the target's length
  // Blocks are 512-byte units, rounded up: 11 bytes take 1, and the 1000 bytes written below take
  // 2.
  EXPECT_EQ(1, st.st_blocks);

  // A file with local changes reports its local size, also after a newer
  // server reply; its blocks follow.
  Inode* in = nullptr;
  FileHandle* fh = nullptr;
  ASSERT_EQ(0, client->Create(root, "f", 0600, O_CREAT | O_WRONLY, &st, 0, 0, &in, &fh));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0, st.st_blocks);
  std::string data(1000, 'x');
  ASSERT_EQ(1000, client->Write(fh, data.data(), 0, data.size()));
  ASSERT_EQ(0, client->Getattr(in, &st, 0, 0));
  // Nothing is flushed yet, so the server still says 0 and the 1000 reported can only be the local
  // size.
  EXPECT_EQ(0, ServerSize(in->ino));
  EXPECT_EQ(1000, st.st_size);
  EXPECT_EQ(2, st.st_blocks);
  EXPECT_EQ(1, static_cast<int>(st.st_nlink));
  // Dirty until the changes are stored; once clean, the server's size counts.
  client->ClearDirty(in);
  EXPECT_TRUE(in->dirty);
  ASSERT_EQ(0, client->Flush(fh));
  client->ClearDirty(in);
  EXPECT_FALSE(in->dirty);
  // Sets the size directly in the server's store. The client never wrote 7 bytes, so seeing 7
  // proves that the reply was used.
  redis().Command({"HSET", std::string(kUrl) + ":inode:" + std::to_string(in->ino), "size", "7"});
  ASSERT_EQ(0, client->Getattr(in, &st, 0, 0));
  EXPECT_EQ(7, st.st_size);
  EXPECT_EQ(0, client->Release(fh));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
