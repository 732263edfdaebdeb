// File I/O: opening, writing, flushing and syncing, with the object's bytes
// checked in the store and the size on the server; upload and publication
// failures; reading back through a cold cache.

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

class FileIoTest : public MountedClientTest {
 protected:
  void TearDown() override {
    if (fh != nullptr) client->Release(fh);
    MountedClientTest::TearDown();
  }

  // Creates "f" with a handle in `fh`.
  void Create() {
    struct stat st;
    ASSERT_EQ(0, client->Create(root, "f", 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh));
    ASSERT_NE(nullptr, fh);
  }

  int Write(const std::string& data, off_t offset) {
    return client->Write(fh, data.data(), offset, data.size());
  }

  int Truncate(off_t size) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_size = size;
    return client->Setattr(in, fh, &st, kSetSize, 0, 0);
  }

  Inode* in = nullptr;
  FileHandle* fh = nullptr;
};

// A new file is known to be empty: whatever its handle does before it is
// closed, without a write nothing is stored, published or left behind.
TEST_F(FileIoTest, NewEmptyFileNeedsNoObject) {
  struct Case {
    const char* name;
    std::function<int(FileHandle*)> before_close;
  } cases[] = {
      {"closed at once", [](FileHandle*) { return 0; }},
      {"flushed", [&](FileHandle* h) { return client->Flush(h); }},
      {"fsynced", [&](FileHandle* h) { return client->Fsync(h, 0); }},
      {"fdatasynced", [&](FileHandle* h) { return client->Fsync(h, 1); }},
      {"read",
       [&](FileHandle* h) {
         char buf[8];
         return client->Read(h, 0, sizeof(buf), buf);
       }},
      {"truncated to its size",
       [&](FileHandle* h) {
         struct stat st;
         memset(&st, 0, sizeof(st));
         return client->Setattr(h->inode, h, &st, kSetSize, 0, 0);
       }},
  };
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const uint64_t uploads = Uploads();
    const int calls = proxy().TotalCalls();
    struct stat st;
    Inode* file = nullptr;
    FileHandle* handle = nullptr;
    ASSERT_EQ(0, client->Create(root, c.name, 0644, O_CREAT | O_RDWR, &st, 0, 0, &file, &handle));
    EXPECT_EQ(0, c.before_close(handle));
    EXPECT_EQ(0, client->Release(handle));
    // One call, the Create: no Flush, no upload, no object.
    EXPECT_EQ(calls + 1, proxy().TotalCalls());
    EXPECT_EQ(uploads, Uploads());
    EXPECT_FALSE(ObjectExists(file));
    EXPECT_EQ(0, ServerSize(file->ino));
    EXPECT_FALSE(file->contents->State().modified || file->contents->State().unpublished);
    // Another client reads it as empty, without an error.
    Inode* theirs = nullptr;
    ASSERT_EQ(0, other->Lookup(other_root, c.name, &st, 0, 0, &theirs));
    EXPECT_EQ("", ReadBack(theirs, other.get()));
    other->PutInode(theirs);
    // Dropping the record leaves nothing either.
    const std::string cache_file = CacheFile(file);
    EXPECT_TRUE(client->ForgetInode(file, 1));
    EXPECT_NE(0, access(cache_file.c_str(), F_OK));
    EXPECT_EQ(uploads, Uploads());
    EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
  }
  other->Unmount();
}

TEST_F(FileIoTest, FlushUploadsAndPublishesTheSize) {
  Create();
  ASSERT_EQ(10, Write("0123456789", 0));
  EXPECT_TRUE(in->contents->State().modified);
  EXPECT_EQ(0, proxy().Calls("Flush"));  // writing stays local
  // The changes are described on disk until they are published.
  const std::string record =
      cache_dir() + "/1/changes-" + std::to_string(in->ino) + "." + std::to_string(in->generation);
  EXPECT_EQ(0, access(record.c_str(), F_OK));
  uint64_t uploads = Uploads();
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "0123456789"));
  EXPECT_EQ(10, ServerSize(in->ino));
  EXPECT_EQ(10u, in->size);
  EXPECT_NE(0, access(record.c_str(), F_OK));
  // Nothing new: a second flush does nothing.
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
}

// Other clients learn of new contents only through the server (the version
// rises with each publication), so every sync that stored something
// publishes, a data-only one too, whether the size changed or not.
TEST_F(FileIoTest, DataSyncPublishes) {
  Create();
  ASSERT_EQ(10, Write("0123456789", 0));
  ASSERT_EQ(0, client->Flush(fh));
  const int64_t version = ServerVersion(in->ino);

  // Same size.
  ASSERT_EQ(10, Write("abcdefghij", 0));
  uint64_t uploads = Uploads();
  ASSERT_EQ(0, client->Fsync(fh, 1));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(2, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "abcdefghij"));
  EXPECT_EQ(10, ServerSize(in->ino));
  EXPECT_EQ(version + 1, ServerVersion(in->ino));

  // Grown.
  ASSERT_EQ(5, Write("KLMNO", 10));
  ASSERT_EQ(0, client->Fsync(fh, 1));
  EXPECT_EQ(uploads + 2, Uploads());
  EXPECT_EQ(3, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "abcdefghijKLMNO"));
  EXPECT_EQ(15, ServerSize(in->ino));
  EXPECT_EQ(version + 2, ServerVersion(in->ino));

  // Nothing new: nothing stored, nothing published.
  ASSERT_EQ(0, client->Fsync(fh, 1));
  EXPECT_EQ(uploads + 2, Uploads());
  EXPECT_EQ(3, proxy().Calls("Flush"));

  // Read back by another mount, through a cold cache.
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  client->Unmount();
  client.reset();
  client = Mounted();
  root = Root(client.get());
  struct stat st;
  ASSERT_EQ(0, client->Lookup(root, "f", &st, 0, 0, &in));
  EXPECT_EQ(15, st.st_size);
  ASSERT_EQ(0, client->Open(in, O_RDONLY, 0, 0, 0, &fh));
  uint64_t downloads = Downloads();
  char buf[64];
  ASSERT_EQ(15, client->Read(fh, 0, sizeof(buf), buf));
  EXPECT_EQ("abcdefghijKLMNO", std::string(buf, 15));
  EXPECT_EQ(downloads + 1, Downloads());
}

TEST_F(FileIoTest, FullSyncPublishesAlways) {
  Create();
  ASSERT_EQ(3, Write("abc", 0));
  ASSERT_EQ(0, client->Flush(fh));
  ASSERT_EQ(3, Write("xyz", 0));
  ASSERT_EQ(0, client->Fsync(fh, 0));
  EXPECT_EQ(2, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "xyz"));
}

TEST_F(FileIoTest, FlushAfterAFailedUploadUploadsAgain) {
  Create();
  ASSERT_EQ(4, Write("data", 0));
  // Without its container the store refuses the upload.
  RemoveTree(ContainerDir());
  uint64_t uploads = Uploads();
  EXPECT_EQ(-EIO, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(0, proxy().Calls("Flush"));
  EXPECT_TRUE(in->contents->State().modified);
  EXPECT_TRUE(log.HasError("upload error: (404) ")) << log.Dump();

  ASSERT_EQ(0, CreateContainer(kUrl));
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 2, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "data"));
  EXPECT_EQ(4, ServerSize(in->ino));
}

// Stored contents are of no use to others until the server takes their size:
// a publication that fails is made by the next sync, whichever it is,
// without storing the contents again.
TEST_F(FileIoTest, FailedPublicationIsMadeByTheNextSync) {
  struct Fault {
    const char* name;
    bool transport;  // the call fails, or the server refuses
    int result;
  } faults[] = {{"server refuses", false, -EAGAIN}, {"call fails", true, -EIO}};
  struct Sync {
    const char* name;
    std::function<int(FileHandle*)> run;
    bool releases;
  } syncs[] = {
      {"flush", [&](FileHandle* h) { return client->Flush(h); }, false},
      {"fdatasync", [&](FileHandle* h) { return client->Fsync(h, 1); }, false},
      {"release", [&](FileHandle* h) { return client->Release(h); }, true},
  };
  int n = 0;
  for (const Fault& f : faults) {
    for (const Sync& sync : syncs) {
      SCOPED_TRACE(std::string(f.name) + ", then " + sync.name);
      Inode* file = NewFile("f" + std::to_string(n++), "old contents");
      ASSERT_NE(nullptr, file);
      FileHandle* handle = nullptr;
      ASSERT_EQ(0, client->Open(file, O_RDWR, 0, 0, 0, &handle));
      const std::string data = std::string("contents: ") + f.name;
      ASSERT_EQ(static_cast<int>(data.size()), client->Write(handle, data.data(), 0, data.size()));
      if (f.transport) {
        proxy().FailTransport("Flush", true);
      } else {
        proxy().FailWith("Flush", f.result);
      }
      const int64_t version = ServerVersion(file->ino);
      const uint64_t uploads = Uploads();
      EXPECT_EQ(f.result, client->Flush(handle));
      EXPECT_EQ(uploads + 1, Uploads());
      EXPECT_TRUE(HasObject(file, data));
      EXPECT_EQ(12, ServerSize(file->ino));
      EXPECT_EQ(version, ServerVersion(file->ino));
      EXPECT_TRUE(file->contents->State().unpublished);
      // This client goes on seeing its own size.
      struct stat st;
      ASSERT_EQ(0, client->Getattr(file, &st, 0, 0));
      EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);

      proxy().FailTransport("Flush", false);
      proxy().FailWith("Flush", 0);
      const int flushes = proxy().Calls("Flush");
      EXPECT_EQ(0, sync.run(handle));
      EXPECT_EQ(uploads + 1, Uploads());
      EXPECT_EQ(flushes + 1, proxy().Calls("Flush"));
      EXPECT_EQ(static_cast<int>(data.size()), ServerSize(file->ino));
      EXPECT_EQ(version + 1, ServerVersion(file->ino));
      EXPECT_FALSE(file->contents->State().unpublished);
      // Then it rests.
      if (!sync.releases) {
        EXPECT_EQ(0, client->Flush(handle));
        EXPECT_EQ(0, client->Release(handle));
      }
      EXPECT_EQ(flushes + 1, proxy().Calls("Flush"));
      EXPECT_EQ(uploads + 1, Uploads());
      EXPECT_TRUE(HasObject(file, data));
      client->PutInode(file);
    }
  }
}

// The contents of an inode that is gone belong to no file: what the flush
// stored is deleted again.
TEST_F(FileIoTest, FlushOfAFileTheServerDropped) {
  Create();
  ASSERT_EQ(2, Write("hi", 0));
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  ASSERT_EQ(0, ServerForget(in->ino));
  const uint64_t uploads = Uploads();
  EXPECT_EQ(-ESTALE, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_FALSE(ObjectExists(in));
  EXPECT_TRUE(in->stale);
}

TEST_F(FileIoTest, ReleaseOfADirtyInodeSyncs) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_TRUE(HasObject(in, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));
}

TEST_F(FileIoTest, ReleaseOfACleanInodeUploadsNothing) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  ASSERT_EQ(0, client->Flush(fh));
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads, Uploads());
  EXPECT_TRUE(HasObject(in, "hello"));
}

// Changes whose upload failed at a flush keep the inode modified, so the
// release tries once more instead of dropping them.
TEST_F(FileIoTest, ReleaseAfterAFailedFlushStoresTheChanges) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  RemoveTree(ContainerDir());
  EXPECT_EQ(-EIO, client->Flush(fh));
  EXPECT_TRUE(in->contents->State().modified);
  ASSERT_EQ(0, CreateContainer(kUrl));
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_TRUE(HasObject(in, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));
}

TEST_F(FileIoTest, ReleaseReportsNoSyncFailure) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  RemoveTree(ContainerDir());
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
}

TEST_F(FileIoTest, FallocateIsNotSupported) {
  Create();
  EXPECT_EQ(-EOPNOTSUPP, client->Fallocate(fh, 0, 0, 4096));
  EXPECT_EQ(-EOPNOTSUPP, client->Fallocate(fh, 1, 100, 0));
}

// Past the 32-bit sizes of the first protocol: the server keeps the whole
// size, and the int32 field that old clients read holds it clamped.
// Beyond the protocol's own limit, nothing is written and nothing sent.
TEST_F(FileIoTest, SizesPastTwoGiB) {
  Create();
  const off_t past = (4ll << 30) + 7;
  EXPECT_EQ(-EFBIG, Write("x", INT64_MAX));
  EXPECT_EQ(-EFBIG, Truncate(INT64_MAX));
  EXPECT_EQ(0, proxy().Calls("Flush"));
  ASSERT_EQ(1, Write("x", past - 1));
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(1, proxy().Calls("Flush"));
  const InodeStat stored = ServerGetattr(in->ino).inode();
  EXPECT_EQ(past, stored.size64());
  EXPECT_EQ(2147483647, stored.size());
  EXPECT_EQ(std::string(4, '\0') + "x", ObjectRange(in, past - 5, 5));
}

TEST_F(FileIoTest, OpenMakesAClosedHandle) {
  Create();
  ASSERT_EQ(3, Write("abc", 0));
  ASSERT_EQ(0, client->Flush(fh));
  ASSERT_EQ(0, client->Release(fh));
  fh = nullptr;
  // A new inode record and cache: unmount and mount again.
  client->Unmount();
  ASSERT_EQ(0, client->Mount());
  root = Root(client.get());
  struct stat st;
  ASSERT_EQ(0, client->Lookup(root, "f", &st, 0, 0, &in));

  int opens = proxy().Calls("Open");
  ASSERT_EQ(0, client->Open(in, O_RDWR | O_TRUNC, 0644, 0, 0, &fh));
  EXPECT_EQ(opens + 1, proxy().Calls("Open"));
  ASSERT_NE(nullptr, fh);
  EXPECT_FALSE(in->contents->State().cache_file_open);
  EXPECT_NE(0, access(CacheFile(in).c_str(), F_OK));
  char buf[8];
  ASSERT_EQ(3, client->Read(fh, 0, sizeof(buf), buf));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(0, access(CacheFile(in).c_str(), F_OK));
  EXPECT_EQ(0, client->Read(fh, 3, sizeof(buf), buf));

  // A call that does not get through makes no handle.
  proxy().FailTransport("Open", true);
  FileHandle* other = nullptr;
  EXPECT_EQ(-EIO, client->Open(in, O_RDONLY, 0, 0, 0, &other));
  EXPECT_EQ(nullptr, other);
}

// Changes belong to the inode, not to the handle that made them: a sync
// through any handle stores them, and an open never drops them, even when
// the server holds a newer version meanwhile; a failed upload keeps them
// until one succeeds.
TEST_F(FileIoTest, ChangesBelongToTheInode) {
  Create();
  ASSERT_EQ(0, client->Flush(fh));
  FileHandle* other = nullptr;
  ASSERT_EQ(0, client->Open(in, O_RDWR, 0, 0, 0, &other));
  ASSERT_EQ(5, Write("hello", 0));

  // Another client stores the file meanwhile: the version moves on.
  std::unique_ptr<Client> second = Mounted(kUrl, cache_root.Sub("second"));
  Inode* theirs = NewFile("f", "theirs", second.get());  // opens the existing name
  ASSERT_NE(nullptr, theirs);
  second->PutInode(theirs);
  second->Unmount();
  const int64_t version = ServerVersion(in->ino);

  // An open keeps the unstored bytes (they replace the server's contents
  // at the next sync), and any handle reads them.
  FileHandle* reader = nullptr;
  ASSERT_EQ(0, client->Open(in, O_RDONLY, 0, 0, 0, &reader));
  EXPECT_FALSE(reader->keep_cache);
  char buf[16];
  ASSERT_EQ(5, client->Read(reader, 0, sizeof(buf), buf));
  EXPECT_EQ("hello", std::string(buf, 5));
  ASSERT_EQ(0, client->Release(reader));

  // The other handle's flush stores the writer's bytes.
  ASSERT_EQ(0, client->Flush(other));
  EXPECT_FALSE(in->contents->State().modified || in->contents->State().unpublished);
  EXPECT_TRUE(HasObject(in, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));
  EXPECT_EQ(version + 1, ServerVersion(in->ino));

  // A failed upload keeps them too, until an upload succeeds.
  ASSERT_EQ(6, Write(" world", 5));
  RemoveTree(ContainerDir());
  EXPECT_EQ(-EIO, client->Flush(other));
  EXPECT_TRUE(in->contents->State().modified);
  ASSERT_EQ(0, client->Open(in, O_RDONLY, 0, 0, 0, &reader));
  ASSERT_EQ(11, client->Read(reader, 0, sizeof(buf), buf));
  EXPECT_EQ("hello world", std::string(buf, 11));
  ASSERT_EQ(0, client->Release(reader));
  ASSERT_EQ(0, CreateContainer(kUrl));
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_FALSE(in->contents->State().modified);
  EXPECT_TRUE(HasObject(in, "hello world"));
  EXPECT_EQ(0, client->Release(other));
}

// Close-to-open: an open asks the server for the file's version and keeps
// what is cached only when it is the version the cache holds; keep_cache
// tells the kernel whether its own page cache may stay.
TEST_F(FileIoTest, OpenKeepsOrDropsCachedContents) {
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  // Changes another client makes to the file, through a handle or not.
  auto store = [&](const std::string& name, const std::string& data) {
    struct stat st;
    Inode* theirs = nullptr;
    FileHandle* h = nullptr;
    ASSERT_EQ(0, other->Create(other_root, name, 0644, O_CREAT | O_RDWR, &st, 0, 0, &theirs, &h));
    ASSERT_EQ(0, other->Setattr(theirs, h, &st, kSetSize, 0, 0));  // st_size 0 from Create
    ASSERT_EQ(static_cast<int>(data.size()), other->Write(h, data.data(), 0, data.size()));
    ASSERT_EQ(0, other->Release(h));
    other->PutInode(theirs);
  };
  auto truncate = [&](const std::string& name, off_t size) {
    struct stat st;
    Inode* theirs = nullptr;
    ASSERT_EQ(0, other->Lookup(other_root, name, &st, 0, 0, &theirs));
    st.st_size = size;
    ASSERT_EQ(0, other->Setattr(theirs, nullptr, &st, kSetSize, 0, 0));
    other->PutInode(theirs);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& name)> change;
    const char* local;  // written by this client before the change, unstored
    bool keep_cache;
    bool downloads;  // the read after the open fetches from the store
    const char* content;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, nullptr, true, false, "version one"},
      {"stored by this client",
       [&](const std::string& name) {
         FileHandle* h = nullptr;
         Inode* mine = nullptr;
         struct stat st;
         ASSERT_EQ(0, client->Lookup(root, name, &st, 0, 0, &mine));
         ASSERT_EQ(0, client->Open(mine, O_RDWR, 0, 0, 0, &h));
         ASSERT_EQ(3, client->Write(h, "VER", 0, 3));
         ASSERT_EQ(0, client->Release(h));
         client->PutInode(mine);
       },
       nullptr, true, false, "VERsion one"},
      {"rewritten by another client", [&](const std::string& name) { store(name, "version two!"); },
       nullptr, false, true, "version two!"},
      {"rewritten, same size", [&](const std::string& name) { store(name, "version uno"); },
       nullptr, false, true, "version uno"},
      {"truncated by another client", [&](const std::string& name) { truncate(name, 3); }, nullptr,
       false, true, "ver"},
      {"rewritten while this client holds changes",
       [&](const std::string& name) { store(name, "version two!"); }, "LOCAL", false, false,
       "LOCALon one"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    Inode* file = NewFile(name, "version one");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ("version one", ReadBack(file));  // all of it cached
    FileHandle* writer = nullptr;
    if (c.local != nullptr) {
      ASSERT_EQ(0, client->Open(file, O_RDWR, 0, 0, 0, &writer));
      ASSERT_EQ(static_cast<int>(strlen(c.local)),
                client->Write(writer, c.local, 0, strlen(c.local)));
    }
    c.change(name);

    FileHandle* handle = nullptr;
    ASSERT_EQ(0, client->Open(file, O_RDONLY, 0, 0, 0, &handle));
    EXPECT_EQ(c.keep_cache, handle->keep_cache);
    const uint64_t downloads = Downloads();
    char buf[32];
    int got = client->Read(handle, 0, sizeof(buf), buf);
    ASSERT_GE(got, 0);
    EXPECT_EQ(c.content, std::string(buf, static_cast<size_t>(got)));
    EXPECT_EQ(c.downloads, Downloads() > downloads);
    // A second open sees nothing new: everything may stay.
    FileHandle* again = nullptr;
    ASSERT_EQ(0, client->Open(file, O_RDONLY, 0, 0, 0, &again));
    EXPECT_TRUE(again->keep_cache);
    EXPECT_EQ(0, client->Release(again));
    EXPECT_EQ(0, client->Release(handle));
    if (writer != nullptr) {
      // The local changes replace the other client's contents.
      EXPECT_EQ(0, client->Release(writer));
      EXPECT_TRUE(HasObject(file, c.content));
    }
    client->PutInode(file);
  }
  other->Unmount();
}

// ---- A client killed with changes not yet stored ---------------------------

// Bytes of a file's contents: no period that lines up with the cache's
// ranges.
std::string Contents(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++)
    out[i] = static_cast<char>('a' + (i * 7 + i / 1013 + seed) % 26);
  return out;
}

class KilledClientTest : public FileIoTest {
 protected:
  // The client stops as a killed mount does: destroyed without unmounting,
  // it sends nothing and leaves its cache directory as it is. Its handles
  // go with it.
  void Kill(const std::vector<FileHandle*>& handles) {
    for (FileHandle* handle : handles) delete handle;
    client.reset();
    root = nullptr;
  }
  // A new client on the same cache directory.
  void MountAgain() {
    client = Mounted();
    root = Root(client.get());
  }
  // The file `name` of the root, opened for writing through the client.
  FileHandle* OpenFile(const std::string& name, Inode** out) {
    struct stat st;
    FileHandle* handle = nullptr;
    EXPECT_EQ(0, client->Create(root, name, 0644, O_CREAT | O_RDWR, &st, 0, 0, out, &handle));
    return handle;
  }
  std::string CacheSub() const { return cache_dir() + "/1"; }
  // The names in the cache directory that belong to inode `ino`.
  std::vector<std::string> CacheNames(uint64_t ino) const {
    std::vector<std::string> names;
    DIR* dir = opendir(CacheSub().c_str());
    if (dir == nullptr) return names;
    const std::string number = std::to_string(ino) + ".";
    while (struct dirent* de = readdir(dir)) {
      const std::string name = de->d_name;
      for (const char* kind : {"changes-", "inode-", "unstored-"}) {
        if (name.rfind(kind + number, 0) == 0) names.push_back(name);
      }
    }
    closedir(dir);
    return names;
  }
};

// Changes that a killed client held are stored and published by the next
// mount on its cache directory, whatever state they were in: never stored,
// stored but not published, with ranges that only the base object holds.
TEST_F(KilledClientTest, ChangesAreStoredAtTheNextMount) {
  const std::string base = Contents(200000, 1);
  struct Case {
    const char* name;
    bool existing;  // `base` was stored before, by another mount
    std::function<void(Inode*, FileHandle*)> change;
    std::string want;
    bool uploads;   // the recovery stores the contents (else it only publishes)
    int32_t mtime;  // kept by the publication; 0: any
  };
  auto write = [this](FileHandle* h, const std::string& data, off_t offset) {
    ASSERT_EQ(static_cast<int>(data.size()), client->Write(h, data.data(), offset, data.size()));
  };
  auto truncate = [this](Inode* in, FileHandle* h, off_t size) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_size = size;
    ASSERT_EQ(0, client->Setattr(in, h, &st, kSetSize, 0, 0));
  };
  std::string cut = base.substr(0, 180000) + std::string(10000, '\0');
  cut.replace(160000, 3, "abc");
  cut.replace(1000, 3, "def");
  const std::vector<Case> cases = {
      {"a new file", false, [&](Inode*, FileHandle* h) { write(h, "fresh bytes", 0); },
       "fresh bytes", true, 0},
      {"writes into a file never read", true,
       [&](Inode*, FileHandle* h) { write(h, "XYZ", 100000); },
       base.substr(0, 100000) + "XYZ" + base.substr(100003), true, 0},
      {"a read, writes inside and outside of it, a cut, a growth", true,
       [&](Inode* in, FileHandle* h) {
         char buf[10];
         ASSERT_EQ(10, client->Read(h, 150000, sizeof(buf), buf));
         write(h, "abc", 160000);
         write(h, "def", 1000);
         truncate(in, h, 180000);
         truncate(in, h, 190000);
       },
       cut, true, 0},
      {"the upload failed", true,
       [&](Inode*, FileHandle* h) {
         write(h, "failed upload", 5000);
         ASSERT_EQ(0, rename(ContainerDir().c_str(), (ContainerDir() + ".away").c_str()));
         EXPECT_EQ(-EIO, client->Flush(h));
         ASSERT_EQ(0, rename((ContainerDir() + ".away").c_str(), ContainerDir().c_str()));
       },
       base.substr(0, 5000) + "failed upload" + base.substr(5013), true, 0},
      {"the publication failed", true,
       [&](Inode*, FileHandle* h) {
         write(h, "unpublished", 7);
         proxy().FailWith("Flush", -EAGAIN);
         EXPECT_EQ(-EAGAIN, client->Flush(h));
         proxy().FailWith("Flush", 0);
       },
       base.substr(0, 7) + "unpublished" + base.substr(18), false, 0},
      {"the publication failed, more writes", true,
       [&](Inode*, FileHandle* h) {
         write(h, "one", 0);
         proxy().FailWith("Flush", -EAGAIN);
         EXPECT_EQ(-EAGAIN, client->Flush(h));
         proxy().FailWith("Flush", 0);
         write(h, "two", 50000);
       },
       "one" + base.substr(3, 49997) + "two" + base.substr(50003), true, 0},
      {"a time set after the writes", true,
       [&](Inode* in, FileHandle* h) {
         write(h, "timed", 0);
         struct stat st;
         memset(&st, 0, sizeof(st));
         st.st_mtim.tv_sec = 12345;
         ASSERT_EQ(0, client->Setattr(in, h, &st, kSetMtime, 0, 0));
       },
       "timed" + base.substr(5), true, 12345},
  };
  // The stored files come from a mount that is gone: this one starts cold.
  for (size_t i = 0; i < cases.size(); i++) {
    if (!cases[i].existing) continue;
    Inode* file = NewFile("f" + std::to_string(i), base);
    ASSERT_NE(nullptr, file);
    client->PutInode(file);
  }
  client->Unmount();
  ASSERT_EQ(0, client->Mount());
  root = Root(client.get());

  std::vector<FileHandle*> handles;
  std::vector<uint64_t> inos;
  std::vector<std::string> objects;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    Inode* file = nullptr;
    FileHandle* handle = OpenFile("f" + std::to_string(i), &file);
    ASSERT_NE(nullptr, handle);
    handles.push_back(handle);
    inos.push_back(file->ino);
    objects.push_back(ObjectName(file));
    cases[i].change(file, handle);
    // The change record is there while the changes are.
    EXPECT_EQ(0, access((CacheSub() + "/changes-" + std::to_string(file->ino) + "." +
                         std::to_string(file->generation))
                            .c_str(),
                        F_OK));
  }
  // What else a mount may leave: a cache file without changes, a record
  // half written, and changes set aside earlier.
  WriteFile(CacheSub() + "/inode-99999.1", "stored already");
  WriteFile(CacheSub() + "/changes-99998.1.new", "zelkfs-chan");
  WriteFile(CacheSub() + "/unstored-99997.1-1700000000", "for the operator");

  Kill(handles);
  const uint64_t uploads = Uploads();
  LogCapture capture;
  MountAgain();
  int stores = 0;
  for (const Case& c : cases) stores += c.uploads ? 1 : 0;
  EXPECT_EQ(uploads + stores, Uploads());
  EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
  EXPECT_NE(0, access((CacheSub() + "/inode-99999.1").c_str(), F_OK));
  EXPECT_NE(0, access((CacheSub() + "/changes-99998.1.new").c_str(), F_OK));
  EXPECT_EQ("for the operator", ReadFile(CacheSub() + "/unstored-99997.1-1700000000"));

  // Read back through another mount, with a cold cache.
  std::unique_ptr<Client> reader = Mounted(kUrl, cache_root.Sub("reader"));
  Inode* reader_root = Root(reader.get());
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(capture.Has("Stored the changes of inode " + std::to_string(inos[i]) +
                            " left by a mount that stopped without unmounting"))
        << capture.Dump();
    EXPECT_EQ(std::vector<std::string>(), CacheNames(inos[i]));
    EXPECT_TRUE(HasObject(objects[i], c.want));
    EXPECT_EQ(static_cast<int>(c.want.size()), ServerSize(inos[i]));
    if (c.mtime != 0) {
      EXPECT_EQ(c.mtime, ServerGetattr(inos[i]).inode().mtime());
    }
    struct stat st;
    Inode* theirs = nullptr;
    ASSERT_EQ(0, reader->Lookup(reader_root, "f" + std::to_string(i), &st, 0, 0, &theirs));
    EXPECT_TRUE(ReadBack(theirs, reader.get()) == c.want);
    reader->PutInode(theirs);
  }
  reader->Unmount();
}

// Changes that cannot be stored as they were made are never stored over
// something newer, nor lost: the cache file is set aside as
// "unstored-INO.GEN-TIME", an error line names it, and the server and the
// store keep what they hold.
TEST_F(KilledClientTest, ChangesThatCannotBeStoredAreSetAside) {
  std::unique_ptr<Client> other = Mounted(kUrl, cache_root.Sub("other"));
  Inode* other_root = Root(other.get());
  auto write = [this](FileHandle* h, const std::string& data, off_t offset) {
    ASSERT_EQ(static_cast<int>(data.size()), client->Write(h, data.data(), offset, data.size()));
  };
  auto other_writes = [&](const std::string& name, const std::string& data) {
    Inode* theirs = NewFile(name, data, other.get(), other_root);
    ASSERT_NE(nullptr, theirs);
    other->PutInode(theirs);
  };
  struct Case {
    const char* name;
    std::string base;
    // With the file open: makes changes and whatever keeps them from
    // being stored.
    std::function<void(const std::string& name, Inode*, FileHandle*)> change;
    // After the kill, before the next mount.
    std::function<void(const std::string& cache_file, const std::string& record)> after;
    std::string kept;    // the cache file set aside
    std::string reason;  // in the error line
  };
  const std::vector<Case> cases = {
      {"another mount published since", "version one",
       [&](const std::string& name, Inode*, FileHandle* h) {
         write(h, "LOCAL", 0);
         other_writes(name, "version two!");
       },
       [](const std::string&, const std::string&) {}, std::string("LOCAL\0\0\0\0\0\0", 11),
       "another mount published version"},
      {"stored, then another mount published first", "version one",
       [&](const std::string& name, Inode*, FileHandle* h) {
         write(h, "mine", 0);
         proxy().FailWith("Flush", -EAGAIN);
         EXPECT_EQ(-EAGAIN, client->Flush(h));
         proxy().FailWith("Flush", 0);
         other_writes(name, "theirs");
       },
       [](const std::string&, const std::string&) {}, std::string("mine\0\0\0\0\0\0\0", 11),
       "another mount published version"},
      {"the file was removed", "to be removed",
       [&](const std::string& name, Inode* in, FileHandle* h) {
         write(h, "gone", 0);
         ASSERT_EQ(0, ServerUnlink(1, name));
         ASSERT_EQ(0, ServerForget(in->ino));
       },
       [](const std::string&, const std::string&) {}, std::string("gone\0\0\0\0\0\0\0\0\0", 13),
       "the file is gone"},
      {"a damaged change record", "damaged record",
       [&](const std::string&, Inode*, FileHandle* h) { write(h, "DAMAGED", 0); },
       [](const std::string&, const std::string& record) {
         WriteFile(record, "zelkfs-changes 1\nobject");
       },
       std::string("DAMAGED\0\0\0\0\0\0\0", 14), "is unusable: it is incomplete"},
      {"a cache file shorter than the record says", std::string(1000, 'b'),
       [&](const std::string&, Inode*, FileHandle* h) { write(h, "x", 500); },
       [](const std::string& cache_file, const std::string&) {
         ASSERT_EQ(0, truncate(cache_file.c_str(), 100));
       },
       std::string(100, '\0'), "does not match the change record"},
  };
  struct File {
    uint64_t ino;
    uint32_t generation;
    std::string object;
    int64_t version;
  };
  std::vector<File> files;
  std::vector<std::string> contents;  // as the server and store hold them before the kill
  std::vector<FileHandle*> handles;
  for (size_t i = 0; i < cases.size(); i++) {
    Inode* file = NewFile("g" + std::to_string(i), cases[i].base);
    ASSERT_NE(nullptr, file);
    client->PutInode(file);
  }
  client->Unmount();
  ASSERT_EQ(0, client->Mount());
  root = Root(client.get());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string name = "g" + std::to_string(i);
    Inode* file = nullptr;
    FileHandle* handle = OpenFile(name, &file);
    ASSERT_NE(nullptr, handle);
    handles.push_back(handle);
    cases[i].change(name, file, handle);
    files.push_back({file->ino, file->generation, ObjectName(file), 0});
    files.back().version = ServerVersion(file->ino);
    Inode* theirs = nullptr;
    struct stat st;
    contents.push_back(other->Lookup(other_root, name, &st, 0, 0, &theirs) == 0
                           ? ReadBack(theirs, other.get())
                           : "(removed)");
    if (theirs != nullptr) other->PutInode(theirs);
  }
  Kill(handles);
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string suffix =
        std::to_string(files[i].ino) + "." + std::to_string(files[i].generation);
    cases[i].after(CacheSub() + "/inode-" + suffix, CacheSub() + "/changes-" + suffix);
  }
  const uint64_t uploads = Uploads();
  LogCapture capture;
  MountAgain();
  EXPECT_EQ(uploads, Uploads());

  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const File& f = files[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = CacheNames(f.ino);
    ASSERT_EQ(1u, names.size()) << ::testing::PrintToString(names);
    const std::string prefix =
        "unstored-" + std::to_string(f.ino) + "." + std::to_string(f.generation) + "-";
    ASSERT_EQ(prefix, names[0].substr(0, prefix.size()));
    EXPECT_EQ(std::string::npos, names[0].find_first_not_of("0123456789", prefix.size()));
    const std::string kept = CacheSub() + "/" + names[0];
    EXPECT_TRUE(ReadFile(kept) == c.kept);
    EXPECT_TRUE(capture.HasError("Changes of inode " + std::to_string(f.ino) +
                                 " left by a mount that stopped without unmounting could not "
                                 "be stored: "))
        << capture.Dump();
    EXPECT_TRUE(capture.HasError(c.reason)) << capture.Dump();
    EXPECT_TRUE(capture.HasError("they are kept in " + kept)) << capture.Dump();
    // Nothing was published, and the newer contents are as they were.
    EXPECT_EQ(f.version, ServerVersion(f.ino));
    if (contents[i] != "(removed)") {
      EXPECT_TRUE(HasObject(f.object, contents[i]));
    }
  }
  other->Unmount();
}

TEST_F(FileIoTest, GenerationUnderTheLock) {
  Create();
  EXPECT_EQ(in->generation, client->GetGeneration(in));
  EXPECT_NE(0u, client->GetGeneration(in));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
