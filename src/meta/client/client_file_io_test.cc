// File I/O: opening, writing, flushing and syncing, with the object's bytes
// checked in the store and the size on the server; upload and publication
// failures; reading back through a cold cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "meta/client/client_test_fixture.h"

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

  // What a mount daemon does around a flush: the inode is clean afterwards.
  int FlushAsDaemon() {
    int r = client->Flush(fh);
    client->ClearDirty(in);
    return r;
  }

  uint64_t Uploads() const { return Stats().uploads; }
  uint64_t Downloads() const { return Stats().downloads; }

  Inode* in = nullptr;
  FileHandle* fh = nullptr;
};

TEST_F(FileIoTest, FlushWithoutWritesUploadsNothing) {
  Create();
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads, Uploads());
  EXPECT_EQ(0, proxy().Calls("Flush"));
  EXPECT_NE(-1, fh->fd);  // the cache file was opened
  EXPECT_EQ(0, access(CacheFile(in->ino).c_str(), F_OK));
  EXPECT_FALSE(ObjectExists(in->ino));
}

TEST_F(FileIoTest, FlushUploadsAndPublishesTheSize) {
  Create();
  ASSERT_EQ(10, Write("0123456789", 0));
  EXPECT_TRUE(in->dirty);
  EXPECT_EQ(0, proxy().Calls("Flush"));  // writing stays local
  uint64_t uploads = Uploads();
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in->ino, "0123456789"));
  EXPECT_EQ(10, ServerSize(in->ino));
  EXPECT_EQ(10u, in->size);
  // Nothing new: a second flush does nothing.
  ASSERT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
}

TEST_F(FileIoTest, DataSyncPublishesOnlyAChangedSize) {
  Create();
  ASSERT_EQ(10, Write("0123456789", 0));
  ASSERT_EQ(0, FlushAsDaemon());

  // Same size: the data is stored, the server is not asked.
  ASSERT_EQ(10, Write("abcdefghij", 0));
  uint64_t uploads = Uploads();
  ASSERT_EQ(0, client->Fsync(fh, 1));
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in->ino, "abcdefghij"));
  EXPECT_EQ(10, ServerSize(in->ino));

  // Grown: the size is needed to read the new bytes back.
  ASSERT_EQ(5, Write("KLMNO", 10));
  ASSERT_EQ(0, client->Fsync(fh, 1));
  EXPECT_EQ(uploads + 2, Uploads());
  EXPECT_EQ(2, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in->ino, "abcdefghijKLMNO"));
  EXPECT_EQ(15, ServerSize(in->ino));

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
  ASSERT_EQ(0, FlushAsDaemon());
  ASSERT_EQ(3, Write("xyz", 0));
  ASSERT_EQ(0, client->Fsync(fh, 0));
  EXPECT_EQ(2, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in->ino, "xyz"));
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
  EXPECT_TRUE(fh->is_modified);
  EXPECT_TRUE(log.HasError("upload error: (404) ")) << log.Dump();

  ASSERT_EQ(0, CreateContainer(kUrl));
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads + 2, Uploads());
  EXPECT_EQ(1, proxy().Calls("Flush"));
  EXPECT_TRUE(HasObject(in->ino, "data"));
  EXPECT_EQ(4, ServerSize(in->ino));
}

TEST_F(FileIoTest, FlushAfterAFailedPublicationPublishesAgain) {
  struct Case {
    const char* name;
    bool transport;
  } cases[] = {{"server refuses", false}, {"call fails", true}};
  Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string("contents: ") + c.name;
    ASSERT_EQ(0, client->FileHandleTruncate(fh, 0));
    ASSERT_EQ(static_cast<int>(data.size()), Write(data, 0));
    if (c.transport) {
      proxy().FailTransport("Flush", true);
    } else {
      proxy().FailWith("Flush", -EAGAIN);
    }
    uint64_t uploads = Uploads();
    EXPECT_EQ(c.transport ? -EIO : -EAGAIN, client->Flush(fh));
    EXPECT_EQ(uploads + 1, Uploads());
    EXPECT_TRUE(HasObject(in->ino, data));
    EXPECT_NE(static_cast<int>(data.size()), ServerSize(in->ino));

    // The stored contents are useless without their size: the next flush
    // publishes it, without uploading again, and then rests.
    proxy().FailTransport("Flush", false);
    proxy().FailWith("Flush", 0);
    int flushes = proxy().Calls("Flush");
    EXPECT_EQ(0, client->Flush(fh));
    EXPECT_EQ(uploads + 1, Uploads());
    EXPECT_EQ(flushes + 1, proxy().Calls("Flush"));
    EXPECT_EQ(static_cast<int>(data.size()), ServerSize(in->ino));
    EXPECT_EQ(0, client->Flush(fh));
    EXPECT_EQ(flushes + 1, proxy().Calls("Flush"));
    client->ClearDirty(in);
  }
}

TEST_F(FileIoTest, FlushOfAFileTheServerDropped) {
  Create();
  ASSERT_EQ(2, Write("hi", 0));
  ASSERT_EQ(0, client->Unlink(root, "f", 0, 0));
  ASSERT_EQ(0, ServerForget(in->ino));
  EXPECT_EQ(-ENOENT, client->Flush(fh));
}

TEST_F(FileIoTest, ReleaseOfADirtyInodeSyncs) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_TRUE(HasObject(in->ino, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));
}

TEST_F(FileIoTest, ReleaseOfACleanInodeUploadsNothing) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  ASSERT_EQ(0, FlushAsDaemon());
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads, Uploads());
  EXPECT_TRUE(HasObject(in->ino, "hello"));
}

// Changes whose upload failed at a flush keep the inode dirty, so the
// release tries once more instead of dropping them.
TEST_F(FileIoTest, ReleaseAfterAFailedFlushStoresTheChanges) {
  Create();
  ASSERT_EQ(5, Write("hello", 0));
  RemoveTree(ContainerDir());
  EXPECT_EQ(-EIO, FlushAsDaemon());
  EXPECT_TRUE(in->dirty);
  ASSERT_EQ(0, CreateContainer(kUrl));
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Release(fh));
  fh = nullptr;
  EXPECT_EQ(uploads + 1, Uploads());
  EXPECT_TRUE(HasObject(in->ino, "hello"));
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
  EXPECT_EQ(-EFBIG, client->FileHandleTruncate(fh, static_cast<size_t>(limit) + 1));
  // Nothing changed, so nothing is sent.
  uint64_t uploads = Uploads();
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_EQ(uploads, Uploads());
  EXPECT_EQ(0, proxy().Calls("Flush"));
}

TEST_F(FileIoTest, OpenMakesAClosedHandle) {
  Create();
  ASSERT_EQ(3, Write("abc", 0));
  ASSERT_EQ(0, FlushAsDaemon());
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
  EXPECT_EQ(-1, fh->fd);
  EXPECT_NE(0, access(CacheFile(in->ino).c_str(), F_OK));
  char buf[8];
  ASSERT_EQ(3, client->Read(fh, 0, sizeof(buf), buf));
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(0, access(CacheFile(in->ino).c_str(), F_OK));
  EXPECT_EQ(0, client->Read(fh, 3, sizeof(buf), buf));

  // A call that does not get through makes no handle.
  proxy().FailTransport("Open", true);
  FileHandle* other = nullptr;
  EXPECT_EQ(-EIO, client->Open(in, O_RDONLY, 0, 0, 0, &other));
  EXPECT_EQ(nullptr, other);
}

TEST_F(FileIoTest, LockedHandleAccessForTheDaemon) {
  Create();
  size_t size = 99;
  EXPECT_FALSE(client->FileHandleGetSize(fh, &size));  // not open yet
  EXPECT_EQ(0, client->FileHandleEnsureOpen(fh));
  EXPECT_NE(-1, fh->fd);
  ASSERT_EQ(10, Write("0123456789", 0));
  EXPECT_TRUE(client->FileHandleGetSize(fh, &size));
  EXPECT_EQ(10u, size);
  EXPECT_EQ(0, client->FileHandleTruncate(fh, 4));
  EXPECT_EQ(0, client->FileHandleChmod(fh, 0600));
  EXPECT_EQ(0600u, fh->mode);
  EXPECT_EQ(0, client->Flush(fh));
  EXPECT_TRUE(HasObject(in->ino, "0123"));
  EXPECT_EQ(4, ServerSize(in->ino));
  EXPECT_TRUE(in->dirty);
  client->ClearDirty(in);
  EXPECT_FALSE(in->dirty);
}

// A flush through one handle must not let the next open cut away what another
// handle wrote and has not stored yet, nor what a failed upload left behind.
TEST_F(FileIoTest, FlushKeepsTheInodeDirtyWhileAHandleHoldsChanges) {
  Create();
  ASSERT_EQ(0, FlushAsDaemon());  // an empty file, stored and published
  FileHandle* other = nullptr;
  ASSERT_EQ(0, client->Open(in, O_RDWR, 0, 0, 0, &other));
  ASSERT_EQ(5, Write("hello", 0));

  // The other handle closes: nothing of its own to store.
  ASSERT_EQ(0, client->Flush(other));
  client->ClearDirty(in);
  EXPECT_TRUE(in->dirty);
  ASSERT_EQ(0, client->Release(other));

  // A new open keeps the written bytes, and the writer's flush stores them.
  ASSERT_EQ(0, client->Open(in, O_RDONLY, 0, 0, 0, &other));
  char buf[8];
  ASSERT_EQ(5, client->Read(other, 0, sizeof(buf), buf));
  EXPECT_EQ("hello", std::string(buf, 5));
  ASSERT_EQ(0, FlushAsDaemon());
  EXPECT_FALSE(in->dirty);
  EXPECT_TRUE(HasObject(in->ino, "hello"));
  EXPECT_EQ(5, ServerSize(in->ino));

  // A failed upload keeps it dirty too, until an upload succeeds.
  ASSERT_EQ(6, Write(" world", 5));
  RemoveTree(ContainerDir());
  EXPECT_EQ(-EIO, FlushAsDaemon());
  EXPECT_TRUE(in->dirty);
  ASSERT_EQ(0, CreateContainer(kUrl));
  ASSERT_EQ(0, FlushAsDaemon());
  EXPECT_FALSE(in->dirty);
  EXPECT_TRUE(HasObject(in->ino, "hello world"));
  EXPECT_EQ(0, client->Release(other));
}

TEST_F(FileIoTest, GenerationUnderTheLock) {
  Create();
  EXPECT_EQ(in->generation, client->GetGeneration(in));
  EXPECT_NE(0u, client->GetGeneration(in));
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
