// The client's inode table: references, dropping inodes (Forget, object and
// cache file deletion), unmounting, and the struct stat it reports.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/setattr_mask.h"
#include "tests/util/client_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

// The names in a directory, "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& path) {
  struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, DirClose> dir(opendir(path.c_str()));
  std::vector<std::string> names;
  if (!dir) return names;
  while (struct dirent* de = readdir(dir.get())) {
    const std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

class InodeTableTest : public MountedClientTest {
 protected:
  // Takes `n` more references through Lookup.
  void Lookups(const std::string& name, int n) {
    for (int i = 0; i < n; i++) {
      struct stat st;
      Inode* in = nullptr;
      EXPECT_EQ(0, client->Lookup(root, name, &st, 0, 0, &in));
    }
  }

  bool InTable(uint64_t nodeid) { return ClientTest::InTable(client.get(), nodeid); }
};

TEST_F(InodeTableTest, ForgetGivesBackReferences) {
  Inode* in = NewFile("f");
  ASSERT_NE(nullptr, in);
  Lookups("f", 4);
  ASSERT_EQ(5, in->refcount);
  const uint64_t ino = in->ino;
  const uint64_t nodeid = Client::NodeId(in);
  int forgets = proxy().Calls("Forget");

  EXPECT_FALSE(client->ForgetInode(in, 3));
  EXPECT_EQ(2, in->refcount);
  EXPECT_EQ(forgets, proxy().Calls("Forget"));
  EXPECT_TRUE(InTable(nodeid));  // GetInode + PutInode: still 2
  EXPECT_EQ(2, in->refcount);

  EXPECT_TRUE(client->ForgetInode(in, 2));
  EXPECT_EQ(forgets + 1, proxy().Calls("Forget"));
  EXPECT_FALSE(InTable(nodeid));
  // Still linked: the server keeps it.
  EXPECT_EQ(0, ServerGetattr(ino).result());
}

TEST_F(InodeTableTest, ForgetOfMoreThanHeldDropsTheInode) {
  Inode* in = NewFile("f");
  ASSERT_NE(nullptr, in);
  Lookups("f", 1);
  const uint64_t ino = in->ino;
  const uint64_t nodeid = Client::NodeId(in);
  EXPECT_TRUE(client->ForgetInode(in, 4));
  EXPECT_TRUE(
      log.HasError("ForgetInode on ino " + std::to_string(ino) + " count 4 with refcount=2"))
      << log.Dump();
  EXPECT_FALSE(InTable(nodeid));
}

TEST_F(InodeTableTest, PutInodeReportsTheDrop) {
  Inode* in = NewFile("f");
  ASSERT_NE(nullptr, in);
  Lookups("f", 1);
  EXPECT_FALSE(client->PutInode(in));
  EXPECT_TRUE(client->PutInode(in));
}

TEST_F(InodeTableTest, RootIsNeverForgotten) {
  Inode* in = nullptr;
  ASSERT_EQ(0, client->GetInode(1, &in));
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
    const std::string name = std::string("file-") + std::to_string(&c - cases);
    Inode* in = NewFile(name, "content of " + name);
    ASSERT_NE(nullptr, in);
    const uint64_t ino = in->ino;
    const uint64_t nodeid = Client::NodeId(in);
    const std::string object = ObjectName(in);
    const std::string cache_file = CacheFile(in);
    // The name the server gave the object: the number and the generation.
    ASSERT_EQ(ObjectName(ino), object);
    ASSERT_EQ(std::to_string(ino) + "." + std::to_string(in->generation), object);
    ASSERT_TRUE(HasObject(object, "content of " + name));
    ASSERT_EQ(0, access(cache_file.c_str(), F_OK));
    int refs = 1;
    for (int i = 0; i < c.extra_links; i++) {
      struct stat st;
      ASSERT_EQ(0, client->Link(in, root, name + "-link" + std::to_string(i), &st, 0, 0));
      refs++;
    }
    if (c.unlink) {
      ASSERT_EQ(0, client->Unlink(root, name, 0, 0));
    }
    EXPECT_TRUE(InTable(nodeid));  // unlinking leaves the record

    EXPECT_TRUE(client->ForgetInode(in, refs));
    EXPECT_FALSE(InTable(nodeid));
    EXPECT_NE(0, access(cache_file.c_str(), F_OK));
    EXPECT_EQ(!c.object_deleted, ObjectExists(object));
    EXPECT_EQ(c.object_deleted ? -ENOENT : 0, ServerGetattr(ino).result());
  }
  EXPECT_EQ(0, log.ErrorCount()) << log.Dump();
}

TEST_F(InodeTableTest, DroppingAnUnlinkedFileWithoutObject) {
  // Never uploaded: the missing object is not an error.
  Inode* in = NewFile("empty");
  ASSERT_NE(nullptr, in);
  ASSERT_EQ(0, client->Unlink(root, "empty", 0, 0));
  EXPECT_TRUE(client->ForgetInode(in, 1));
  EXPECT_EQ(0, log.ErrorCount()) << log.Dump();
}

TEST_F(InodeTableTest, FailedForgetDropsOnlyTheRecord) {
  Inode* in = NewFile("f", "data");
  ASSERT_NE(nullptr, in);
  const uint64_t ino = in->ino;
  const uint64_t nodeid = Client::NodeId(in);
  const std::string object = ObjectName(in);
  const std::string cache_file = CacheFile(in);
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  proxy().FailTransport("Forget", true);
  EXPECT_TRUE(client->ForgetInode(in, 1));
  EXPECT_FALSE(InTable(nodeid));
  EXPECT_NE(0, access(cache_file.c_str(), F_OK));
  // The server keeps the inode, so the object must stay.
  EXPECT_TRUE(HasObject(object, "data"));
  EXPECT_EQ(0, ServerGetattr(ino).result());
}

TEST_F(InodeTableTest, UnmountDropsEverything) {
  Inode* kept = NewFile("kept", "kept data");
  Inode* removed = NewFile("removed", "removed data");
  ASSERT_NE(nullptr, kept);
  ASSERT_NE(nullptr, removed);
  Lookups("kept", 2);  // references still held
  struct stat st;
  Inode* dir = nullptr;
  ASSERT_EQ(0, client->Mkdir(root, "dir", 0755, &st, 0, 0, &dir));
  ASSERT_EQ(0, client->Unlink(root, "removed", 0, 0));
  const uint64_t kept_node = Client::NodeId(kept);
  const std::string kept_object = ObjectName(kept), removed_object = ObjectName(removed);
  const std::string kept_cache = CacheFile(kept), removed_cache = CacheFile(removed);
  int forgets = proxy().Calls("Forget");

  client->Unmount();
  EXPECT_EQ(forgets + 3, proxy().Calls("Forget"));  // every inode but the root
  EXPECT_FALSE(InTable(1));
  EXPECT_FALSE(InTable(kept_node));
  EXPECT_TRUE(HasObject(kept_object, "kept data"));
  EXPECT_FALSE(ObjectExists(removed_object));
  EXPECT_NE(0, access(kept_cache.c_str(), F_OK));
  EXPECT_NE(0, access(removed_cache.c_str(), F_OK));
  EXPECT_GT(ServerLookup(1, "dir"), 0);  // directories are only forgotten
  client.reset();
}

TEST_F(InodeTableTest, GetInodeOfUnknownNodeId) {
  Inode* in = reinterpret_cast<Inode*>(1);
  EXPECT_EQ(-ENOENT, client->GetInode(12345, &in));
  EXPECT_EQ(nullptr, in);
  // A record is found by its node id, not by its bare inode number.
  Inode* file = NewFile("f");
  ASSERT_NE(nullptr, file);
  ASSERT_NE(file->ino, Client::NodeId(file));
  EXPECT_EQ(-ENOENT, client->GetInode(file->ino, &in));
  ASSERT_EQ(0, client->GetInode(Client::NodeId(file), &in));
  EXPECT_EQ(file, in);
  client->PutInode(in);
}

// Another client removes a file this client still holds a record of, and
// may give its number to a new file. The old record then answers ESTALE for
// whatever it is asked, asks nothing more of the server once it knows, and
// never touches the new file; the new file gets a record of its own under
// another node id.
TEST_F(InodeTableTest, RecordOfAnInodeRemovedByAnotherClient) {
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  ASSERT_NE(nullptr, other);
  Inode* other_root = Root(other.get());
  ASSERT_NE(nullptr, other_root);

  struct Op {
    const char* name;
    // Runs the operation on the stale record `in`; `fh` is a handle opened
    // on it before the removal, with unstored writes.
    std::function<int(Inode* in, FileHandle* fh)> run;
  };
  const Op ops[] = {
      {"getattr",
       [&](Inode* in, FileHandle*) {
         struct stat st;
         return client->Getattr(in, &st, 0, 0);
       }},
      {"open",
       [&](Inode* in, FileHandle*) {
         FileHandle* fh = nullptr;
         int r = client->Open(in, O_RDONLY, 0, 0, 0, &fh);
         if (fh != nullptr) client->Release(fh);
         return r;
       }},
      {"chmod",
       [&](Inode* in, FileHandle*) {
         struct stat st;
         memset(&st, 0, sizeof(st));
         st.st_mode = S_IFREG | 0600;
         return client->Setattr(in, nullptr, &st, kSetMode, 0, 0);
       }},
      {"truncate by path",
       [&](Inode* in, FileHandle*) {
         struct stat st;
         memset(&st, 0, sizeof(st));
         st.st_size = 2;
         return client->Setattr(in, nullptr, &st, kSetSize, 0, 0);
       }},
      {"link",
       [&](Inode* in, FileHandle*) {
         struct stat st;
         return client->Link(in, root, "link", &st, 0, 0);
       }},
      {"flush of unstored writes", [&](Inode*, FileHandle* fh) { return client->Flush(fh); }},
  };
  struct Reuse {
    const char* name;
    bool reused;  // the other client makes a new file, which gets the number
  } reuses[] = {{"number free", false}, {"number reused", true}};

  int n = 0;
  for (const Reuse& reuse : reuses) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(reuse.name) + ", " + op.name);
      const std::string name = "f" + std::to_string(n++);
      Inode* in = NewFile(name, "old data");
      ASSERT_NE(nullptr, in);
      const uint64_t ino = in->ino;
      const uint64_t nodeid = Client::NodeId(in);
      const std::string old_object = ObjectName(in);
      FileHandle* fh = nullptr;
      ASSERT_EQ(0, client->Open(in, O_RDWR, 0, 0, 0, &fh));
      ASSERT_EQ(8, client->Write(fh, "new data", 0, 8));

      // The other client removes the file; dropping its record removes the
      // inode at the server and deletes its object.
      struct stat st;
      Inode* theirs = nullptr;
      ASSERT_EQ(0, other->Lookup(other_root, name, &st, 0, 0, &theirs));
      ASSERT_EQ(0, other->Unlink(other_root, name, 0, 0));
      EXPECT_TRUE(other->ForgetInode(theirs, 1));
      ASSERT_EQ(-ENOENT, ServerGetattr(ino).result());
      ASSERT_FALSE(ObjectExists(old_object));
      std::string new_object;
      if (reuse.reused) {
        Inode* successor = NewFile("g" + name, "successor", other.get(), other_root);
        ASSERT_NE(nullptr, successor);
        ASSERT_EQ(ino, successor->ino);
        ASSERT_NE(in->generation, successor->generation);
        new_object = ObjectName(successor);
        other->PutInode(successor);
      }
      const GetattrReply before = ServerGetattr(ino);

      EXPECT_EQ(-ESTALE, op.run(in, fh));
      EXPECT_TRUE(in->stale);
      // Once known stale, nothing is asked of the server any more.
      const int calls = proxy().TotalCalls();
      EXPECT_EQ(-ESTALE, client->Getattr(in, &st, 0, 0));
      EXPECT_EQ(-ESTALE, client->Write(fh, "x", 0, 1));
      EXPECT_EQ(-ESTALE, client->Flush(fh));
      EXPECT_EQ(calls, proxy().TotalCalls());
      EXPECT_EQ(0, client->Release(fh));
      EXPECT_EQ(calls, proxy().TotalCalls());

      // Nothing of the removed file came back, and the number's new owner
      // is untouched.
      EXPECT_FALSE(ObjectExists(old_object));
      EXPECT_EQ(-ENOENT, ServerLookup(1, "link"));
      const GetattrReply after = ServerGetattr(ino);
      EXPECT_EQ(before.SerializeAsString(), after.SerializeAsString());
      EXPECT_TRUE(InTable(nodeid));
      if (reuse.reused) {
        EXPECT_TRUE(HasObject(new_object, "successor"));
        Inode* found = nullptr;
        ASSERT_EQ(0, client->Lookup(root, "g" + name, &st, 0, 0, &found));
        EXPECT_NE(in, found);
        EXPECT_EQ(ino, found->ino);
        EXPECT_NE(nodeid, Client::NodeId(found));
        EXPECT_FALSE(found->stale);
        EXPECT_EQ("successor", ReadBack(found));
        client->PutInode(found);
      }
      // Dropping the stale record sends nothing either.
      const int forgets = proxy().Calls("Forget");
      EXPECT_TRUE(client->ForgetInode(in, 1));
      EXPECT_EQ(forgets, proxy().Calls("Forget"));
      EXPECT_FALSE(InTable(nodeid));
      if (reuse.reused) {
        EXPECT_TRUE(HasObject(new_object, "successor"));
      }
    }
  }
  other->Unmount();
}

// Unmount stores what the releases could not, and a file whose changes still
// cannot be stored keeps them in a cache file set aside under a name no
// later mount takes for its own.
TEST_F(InodeTableTest, UnmountStoresWhatIsLeft) {
  struct Case {
    const char* name;
    // Breaks the store or the server before the release.
    std::function<void()> fault;
    // Repairs them before the unmount, or not.
    std::function<void()> repair;
    bool stored;
  } cases[] = {
      {"upload failed at the release", [&] { RemoveTree(ContainerDir()); },
       [&] { ASSERT_EQ(0, CreateContainer(kUrl)); }, true},
      {"publication failed at the release", [&] { proxy().FailWith("Flush", -EIO); },
       [&] { proxy().FailWith("Flush", 0); }, true},
      {"store still down at the unmount", [&] { RemoveTree(ContainerDir()); }, [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ASSERT_EQ(0, client->Mount());  // again after the previous case's unmount
    root = Root(client.get());
    Inode* in = nullptr;
    FileHandle* fh = nullptr;
    struct stat st;
    ASSERT_EQ(0, client->Create(root, c.name, 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh));
    const std::string data = std::string("changes of ") + c.name;
    ASSERT_EQ(static_cast<int>(data.size()), client->Write(fh, data.data(), 0, data.size()));
    const uint64_t ino = in->ino;
    const std::string object = ObjectName(in);
    const std::string cache_file = CacheFile(in);
    c.fault();
    EXPECT_EQ(0, client->Release(fh));  // failures are not the release's
    EXPECT_NE(static_cast<int>(data.size()), ServerSize(ino));
    c.repair();

    client->Unmount();
    EXPECT_EQ(c.stored, HasObject(object, data));
    EXPECT_EQ(c.stored ? static_cast<int>(data.size()) : 0, ServerSize(ino));
    EXPECT_NE(0, access(cache_file.c_str(), F_OK));
    // The changes that could not be stored are kept, and named in the log.
    std::vector<std::string> kept;
    for (const std::string& name : ListDirectory(cache_dir() + "/1")) {
      if (name.rfind("unstored-" + std::to_string(ino) + ".", 0) == 0) kept.push_back(name);
    }
    if (c.stored) {
      EXPECT_TRUE(kept.empty());
      EXPECT_FALSE(capture.Has("could not be stored")) << capture.Dump();
    } else {
      ASSERT_EQ(1u, kept.size());
      EXPECT_EQ(data, ReadFile(cache_dir() + "/1/" + kept[0]));
      EXPECT_TRUE(capture.HasError("Changes of inode " + std::to_string(ino) +
                                   " could not be stored; they are kept in " + cache_dir() + "/1/" +
                                   kept[0]))
          << capture.Dump();
      // A later mount leaves them where they are.
      client.reset();
      ASSERT_EQ(0, CreateContainer(kUrl));
      client = Mounted();
      root = Root(client.get());
      EXPECT_EQ(data, ReadFile(cache_dir() + "/1/" + kept[0]));
    }
  }
}

TEST(NodeId, GenerationAboveNumber) {
  struct Case {
    uint64_t ino;
    uint32_t generation;
    uint64_t nodeid;
  } cases[] = {
      {1, 0, 1},  // the root is 1 whatever its generation
      {1, 77, 1},
      {2, 1, (1ull << 32) | 2},
      {2, 2, (2ull << 32) | 2},
      {12345, 0xffffffffu, (0xffffffffull << 32) | 12345},
  };
  for (const Case& c : cases) {
    Inode in(c.ino, c.generation);
    EXPECT_EQ(c.nodeid, Client::NodeId(&in)) << "ino=" << c.ino << " generation=" << c.generation;
  }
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
  EXPECT_EQ(131072, st.st_blksize);
  // The server's times, to the nanosecond.
  const InodeStat server = ServerGetattr(dir->ino).inode();
  EXPECT_NE(0, st.st_mtim.tv_sec);
  EXPECT_EQ(server.mtime_sec(), st.st_mtim.tv_sec);
  EXPECT_EQ(server.mtime_nsec(), st.st_mtim.tv_nsec);

  Inode* link = nullptr;
  ASSERT_EQ(0, client->Symlink(root, "l", "some/target", &st, 0, 0, &link));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(11, st.st_size);  // the target's length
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
  EXPECT_EQ(0, ServerSize(in->ino));
  EXPECT_EQ(1000, st.st_size);
  EXPECT_EQ(2, st.st_blocks);
  EXPECT_EQ(1, static_cast<int>(st.st_nlink));
  // Local until the changes are stored and published; then the server's
  // size counts.
  EXPECT_TRUE(in->contents->State().local_changes);
  EXPECT_EQ(1000u, in->contents->State().local_size);
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_FALSE(in->contents->State().local_changes);
  redis().Command({"HSET", std::string(kUrl) + ":inode:" + std::to_string(in->ino), "size", "7"});
  ASSERT_EQ(0, client->Getattr(in, &st, 0, 0));
  EXPECT_EQ(7, st.st_size);
  EXPECT_EQ(0, client->Release(fh));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
