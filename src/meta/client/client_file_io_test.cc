// File I/O: opening, writing, flushing and syncing, with the object's bytes
// checked in the store and the size on the server; upload and publication
// failures; reading back through a cold cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "meta/setattr_mask.h"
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
    EXPECT_FALSE(file->modified || file->unpublished);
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
  EXPECT_TRUE(in->modified);
  EXPECT_EQ(0, proxy().Calls("Flush"));  // writing stays local
  uint64_t uploads = Uploads();
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in, "0123456789"));
  EXPECT_EQ(10, ServerSize(in->ino));
  EXPECT_EQ(10u, in->size);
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
  EXPECT_TRUE(in->modified);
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
      EXPECT_TRUE(file->unpublished);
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
      EXPECT_FALSE(file->unpublished);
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
  EXPECT_TRUE(in->modified);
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

TEST_F(FileIoTest, SizesTheProtocolCannotCarry) {
  Create();
  const off_t limit = 2147483647;  // the largest size on the wire
  EXPECT_EQ(-EFBIG, Write("x", limit));
  EXPECT_EQ(-EFBIG, Write("0123456789", limit - 5));
  EXPECT_EQ(-EFBIG, Truncate(limit + 1));
  EXPECT_EQ(0, ServerSize(in->ino));
  // Nothing changed, so nothing is sent.
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads, Uploads());
  EXPECT_EQ(0, proxy().Calls("Flush"));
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
  EXPECT_FALSE(in->fd.valid());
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
  EXPECT_FALSE(in->modified || in->unpublished);
  EXPECT_TRUE(HasObject(in, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));
  EXPECT_EQ(version + 1, ServerVersion(in->ino));

  // A failed upload keeps them too, until an upload succeeds.
  ASSERT_EQ(6, Write(" world", 5));
  RemoveTree(ContainerDir());
  EXPECT_EQ(-EIO, client->Flush(other));
  EXPECT_TRUE(in->modified);
  ASSERT_EQ(0, client->Open(in, O_RDONLY, 0, 0, 0, &reader));
  ASSERT_EQ(11, client->Read(reader, 0, sizeof(buf), buf));
  EXPECT_EQ("hello world", std::string(buf, 11));
  ASSERT_EQ(0, client->Release(reader));
  ASSERT_EQ(0, CreateContainer(kUrl));
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_FALSE(in->modified);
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

TEST_F(FileIoTest, GenerationUnderTheLock) {
  Create();
  EXPECT_EQ(in->generation, client->GetGeneration(in));
  EXPECT_NE(0u, client->GetGeneration(in));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
