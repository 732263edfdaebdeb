// The file cache against the real local store of the storage layer: what is
// downloaded and uploaded (counted by the layer), what lands in the cache
// file and in the stored object, and what the cache keeps within its limits.
#include "client/cache/file_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/cache/change_record.h"
#include "client/inode/inode.h"
#include "proto/wire.h"
#include "tests/util/test_util.h"

namespace {

using zelkfs::testing::ReadFile;
using zelkfs::testing::RemoveTree;
using zelkfs::testing::TempDir;
using zelkfs::testing::WriteFile;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kBigIno = 100;
constexpr uint64_t kBigSize = 100 * kMiB;

// Content of the big object: no period that lines up with page or buffer sizes.
char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); }

std::string Pattern(uint64_t start, uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; i++) out[i] = PatternByte(start + i);
  return out;
}

// Upload source over a string, or over the pattern when `data` is null.
struct Source {
  const std::string* data;
  uint64_t size;
  uint64_t pos;
};

size_t SourceRead(Source* s, unsigned char* buf, size_t capacity) {
  if (s->pos == s->size) return ZELK_READ_EOF;
  size_t n = std::min<uint64_t>(capacity, s->size - s->pos);
  for (size_t i = 0; i < n; i++) {
    buf[i] = static_cast<unsigned char>(s->data ? (*s->data)[s->pos + i] : PatternByte(s->pos + i));
  }
  s->pos += n;
  return n;
}

struct Stats {
  uint64_t downloads, download_bytes, uploads, upload_bytes;
};

Stats GetStats() {
  const zelk_sds_stats_s s = zelk::sds::GetStats();
  return {s.downloads, s.download_bytes, s.uploads, s.upload_bytes};
}

// "downloads=1 (10485760 B), uploads=0 (0 B)"
std::string Render(const Stats& s) {
  return "downloads=" + std::to_string(s.downloads) + " (" + std::to_string(s.download_bytes) +
         " B), uploads=" + std::to_string(s.uploads) + " (" + std::to_string(s.upload_bytes) +
         " B)";
}

std::string Transfers(uint64_t downloads, uint64_t download_bytes, uint64_t uploads = 0,
                      uint64_t upload_bytes = 0) {
  return Render({downloads, download_bytes, uploads, upload_bytes});
}

}  // namespace

// Outside the anonymous namespace: the contents let it reach their upload
// and publication steps one at a time.
class FileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_dir = new TempDir("zelkfs-cache-store");
    WriteFile(env_dir->Sub("NS.conf"), "backend = local\nroot = " + env_dir->Sub("store") + "\n");
    setenv("ZELK_CONF_DIR", env_dir->path().c_str(), 1);
    zelk::sds::Error err = zelk::sds::Store::Open("NS", &store);
    ASSERT_TRUE(err.ok()) << err.Message();
    container = zelk::sds::Url::Parse("NS/acct/cont");
    ASSERT_TRUE(container);
    err = store.Create(container);
    ASSERT_TRUE(err.ok()) << err.Message();
    // One big object for the read-ahead cases.
    Source src{nullptr, kBigSize, 0};
    ASSERT_EQ("", UploadSource(kBigIno, &src));
  }

  static void TearDownTestSuite() {
    container = zelk::sds::Url();
    store = zelk::sds::Store();
    delete env_dir;
    env_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(store);
    cache_dir = std::make_unique<TempDir>("zelkfs-cache");
    OpenCache(CacheLimits());
  }

  void OpenCache(CacheLimits limits) {
    cache = std::make_unique<FileCache>(store, container, cache_dir->Sub("top"), limits);
    std::string error;
    ASSERT_EQ(0, cache->Open(&error)) << error;
  }

  static std::string UploadSource(uint64_t ino, Source* src) {
    const zelk::sds::Url url = Inode::MakeObjectUrl(container, ino, "");
    const zelk::sds::Error err = store.Upload(
        url, src->size,
        [src](unsigned char* buf, size_t capacity) { return SourceRead(src, buf, capacity); });
    return err.Message();
  }

  // Stores `content` as inode ino's object.
  static void Upload(uint64_t ino, const std::string& content) {
    Source src{&content, content.size(), 0};
    ASSERT_EQ("", UploadSource(ino, &src));
  }

  // Downloads [offset, offset + size) of inode ino's object; "error <code>"
  // when the download fails.
  static std::string Download(uint64_t ino, uint64_t offset, uint64_t size) {
    const zelk::sds::Url url = Inode::MakeObjectUrl(container, ino, "");
    std::string out;
    const zelk::sds::Error err =
        store.Download(url, offset, size, [&out](const unsigned char* data, size_t n) {
          out.append(reinterpret_cast<const char*>(data), n);
          return true;
        });
    return !err.ok() ? "error " + std::to_string(err.Code()) : out;
  }

  // The whole object, when it holds exactly `expected_size` bytes.
  static std::string Object(uint64_t ino, uint64_t expected_size) {
    std::string content = expected_size ? Download(ino, 0, expected_size) : "";
    std::string past_end = Download(ino, expected_size, 1);
    if (past_end != "error " + std::to_string(ZELK_ERR_RANGE)) {
      return "object is not " + std::to_string(expected_size) + " bytes: " + past_end;
    }
    return content;
  }

  static void DeleteObject(uint64_t ino) {
    const zelk::sds::Url url = Inode::MakeObjectUrl(container, ino, "");
    const zelk::sds::Error err = store.Delete(url);
    ASSERT_TRUE(err.ok());
  }

  // A fresh inode number, so that each test has objects of its own.
  static uint64_t NewIno() { return next_ino++; }

  // The contents of an inode mirroring an object of `size` bytes at
  // version 1, nothing loaded, as an open makes them.
  CachedFile* NewInode(uint64_t ino, uint64_t size) {
    CachedFile* in = cache->Attach(ino, 7, Inode::MakeObjectUrl(container, ino, ""));
    in->Opened(size, 1);
    return in;
  }

  std::string Read(CachedFile* in, off_t offset, size_t size) {
    std::string buf(size, '\0');
    ssize_t n = in->Read(&buf[0], offset, size, &meta);
    if (n < 0) return "error " + std::to_string(n);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  ssize_t Write(CachedFile* in, const std::string& data, off_t offset) {
    return in->Write(data.data(), offset, data.size());
  }
  int Truncate(CachedFile* in, uint64_t size) { return in->Truncate(size); }
  // Upload, then what the server's answer does: the stored object is the
  // base from now on.
  int Store(CachedFile* in) { return in->Sync(&meta); }
  // The upload alone, and the server's answer alone.
  int UploadOnly(CachedFile* in) {
    zelkfs::MutexLock lock(&in->io);
    return in->upload(&meta);
  }
  void PublishedOnly(CachedFile* in, int64_t version) {
    zelkfs::MutexLock lock(&in->io);
    in->published(version);
  }

  // The inode's change record, "" when there is none.
  std::string RecordPath(const CachedFile* in) const {
    return cache_dir->Sub("top") + "/cont/changes-" + std::to_string(in->ino) + "." +
           std::to_string(in->generation);
  }
  static std::string RecordTextAt(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? ReadFile(path) : "";
  }
  std::string RecordText(const CachedFile* in) const { return RecordTextAt(RecordPath(in)); }

  static TempDir* env_dir;
  static zelk::sds::Store store;
  static zelk::sds::Url container;
  static uint64_t next_ino;

  std::unique_ptr<TempDir> cache_dir;
  std::unique_ptr<FileCache> cache;
  // What the server answers the contents: the inode exists (or not, with
  // confirm_result -ESTALE); a publication gives the next version.
  struct Metadata : FileMetadata {
    int ConfirmInode() override {
      confirms++;
      return confirm_result;
    }
    int PublishSize(uint64_t, bool, int64_t* version) override {
      *version = ++last_version;
      return 0;
    }
    int confirm_result = 0;
    int confirms = 0;
    int64_t last_version = 1;
  } meta;
};

TempDir* FileCacheTest::env_dir = nullptr;
zelk::sds::Store FileCacheTest::store;
zelk::sds::Url FileCacheTest::container;
uint64_t FileCacheTest::next_ino = 1000;

namespace {

TEST_F(FileCacheTest, ReadAheadOnBigObject) {
  struct Step {
    off_t offset;
    size_t size;
    size_t returned;
    std::string transfers;  // for this read alone
  };
  const uint64_t window = FileCache::kReadAheadSize;
  const std::vector<Step> steps = {
      {0, 4096, 4096, Transfers(1, window)},
      {0, 4096, 4096, Transfers(0, 0)},
      {static_cast<off_t>(window - 100), 200, 200, Transfers(1, window - 100)},
      {static_cast<off_t>(kBigSize - 1000), 4096, 1000, Transfers(1, 1000)},
      {static_cast<off_t>(kBigSize), 4096, 0, Transfers(0, 0)},
      {static_cast<off_t>(kBigSize + 5), 10, 0, Transfers(0, 0)},
      {static_cast<off_t>(3 * window), 0, 0, Transfers(0, 0)},
  };
  CachedFile* in = NewInode(kBigIno, kBigSize);
  for (const Step& s : steps) {
    SCOPED_TRACE("read " + std::to_string(s.size) + " at " + std::to_string(s.offset));
    zelk::sds::ResetStats();
    std::string got = Read(in, s.offset, s.size);
    EXPECT_EQ(s.transfers, Render(GetStats()));
    ASSERT_EQ(s.returned, got.size()) << got.substr(0, 40);
    EXPECT_TRUE(got == Pattern(s.offset, s.returned)) << "bytes differ from the object";
  }
  const std::string loaded_end = std::to_string(2 * window - 100);
  EXPECT_EQ("[0," + std::to_string(2 * window - 101) + "]L [" + loaded_end +
                ",104856599]u [104856600,104857599]L",
            in->State().pages);
  EXPECT_FALSE(in->State().modified);
  EXPECT_FALSE(in->State().local_changes);

  // Reads only: nothing to store. A store of the whole file streams what is
  // not cached from the object, without caching it.
  const uint64_t cached = cache->UsedBytes();
  zelk::sds::ResetStats();
  EXPECT_EQ(0, UploadOnly(in));
  EXPECT_EQ(kBigSize, in->State().stored_size);
  EXPECT_EQ(kBigSize, GetStats().upload_bytes);
  EXPECT_EQ(kBigSize - 1000 - (2 * window - 100), GetStats().download_bytes);
  EXPECT_EQ(cached, cache->UsedBytes());
  EXPECT_TRUE(Download(kBigIno, kMiB * 50 - 3, 64) == Pattern(kMiB * 50 - 3, 64));
  EXPECT_EQ("error " + std::to_string(ZELK_ERR_RANGE), Download(kBigIno, kBigSize, 1));
}

TEST_F(FileCacheTest, WritesDownloadNothing) {
  struct Case {
    std::string name;
    off_t offset;
    std::string data;
    std::string pages;      // after the write
    std::string transfers;  // of the store
    std::string object;     // after the store
  };
  const std::string orig = Pattern(0, 1000);
  const std::vector<Case> cases = {
      {"at zero", 0, "xyz", "[0,2]L [3,999]u", Transfers(1, 997, 1, 1000), "xyz" + orig.substr(3)},
      {"inside", 500, "xyz", "[0,499]u [500,502]L [503,999]u", Transfers(2, 997, 1, 1000),
       orig.substr(0, 500) + "xyz" + orig.substr(503)},
      // The gap beyond the object's end is a hole of zeros, never fetched.
      {"past the end", 5000, "0123456789", "[0,999]u [1000,5009]L", Transfers(1, 1000, 1, 5010),
       orig + std::string(4000, '\0') + "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = NewIno();
    Upload(ino, orig);
    CachedFile* in = NewInode(ino, 1000);
    zelk::sds::ResetStats();
    EXPECT_EQ(static_cast<ssize_t>(c.data.size()), Write(in, c.data, c.offset));
    EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
    EXPECT_EQ(c.pages, in->State().pages);
    EXPECT_TRUE(in->State().modified);
    EXPECT_TRUE(in->State().local_changes);
    EXPECT_EQ(c.object.size(), in->State().local_size);

    zelk::sds::ResetStats();
    EXPECT_EQ(0, Store(in));
    EXPECT_EQ(c.transfers, Render(GetStats()));
    EXPECT_FALSE(in->State().modified);
    EXPECT_EQ(c.object.size(), in->State().stored_size);
    EXPECT_EQ(c.object, Object(ino, c.object.size()));
    // The new object is the base: what is not cached reads from it.
    EXPECT_EQ(c.object, Read(in, 0, c.object.size() + 10));
  }
}

// Bytes cut off by a truncation are gone: growing again, or writing past
// the new end, gives zeros there, never the base object's old bytes, and no
// download ever asks for bytes past the base object's end.
TEST_F(FileCacheTest, TruncationSequences) {
  struct Step {
    char op;  // 't' truncate, 'w' write 3 bytes "abc"
    uint64_t arg;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string orig = Pattern(0, 1000);
  const std::vector<Case> cases = {
      {"grow", {{'t', 3000}}},
      {"same size", {{'t', 1000}}},
      {"shrink", {{'t', 400}}},
      {"shrink to zero", {{'t', 0}}},
      {"shrink, grow", {{'t', 100}, {'t', 2000}}},
      {"shrink, write inside the cut part", {{'t', 100}, {'w', 500}}},
      {"shrink, write below, grow", {{'t', 300}, {'w', 50}, {'t', 900}}},
      {"grow, shrink below the object", {{'t', 5000}, {'t', 10}, {'t', 1500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = NewIno();
    Upload(ino, orig);
    CachedFile* in = NewInode(ino, 1000);
    std::string model = orig;
    zelk::sds::ResetStats();
    for (const Step& s : c.steps) {
      if (s.op == 't') {
        ASSERT_EQ(0, Truncate(in, s.arg));
        model.resize(s.arg, '\0');
      } else {
        ASSERT_EQ(3, Write(in, "abc", static_cast<off_t>(s.arg)));
        if (model.size() < s.arg + 3) model.resize(s.arg + 3, '\0');
        model.replace(s.arg, 3, "abc");
      }
    }
    EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
    struct stat st;
    ASSERT_EQ(0, stat(cache->CachePath(in).c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(model.size()), st.st_size);
    EXPECT_EQ(model, Read(in, 0, model.size() + 100));
    EXPECT_EQ(0, Store(in));
    EXPECT_EQ(model, Object(ino, model.size()));
  }
}

// The limit is the smaller of the store's largest object and what the
// server keeps: here the limit of a server that knows only 32-bit sizes.
TEST_F(FileCacheTest, SizeLimits) {
  const uint64_t max = zelkfs::wire::kMaxNarrowFileSize;        // 2^31 - 1
  EXPECT_EQ(zelkfs::wire::kMaxFileSize, cache->MaxFileSize());  // the local store's
  cache->SetServerFileLimit(max);
  EXPECT_EQ(max, cache->MaxFileSize());
  struct Case {
    std::string name;
    bool truncate;  // else write
    uint64_t offset_or_size;
    size_t write_size;
    long result;
  };
  const std::vector<Case> cases = {
      {"write ending at the limit", false, max - 2, 2, 2},
      {"write one byte beyond", false, max - 1, 2, -EFBIG},
      {"write starting at the limit", false, max, 1, -EFBIG},
      {"empty write beyond", false, max + 1, 0, -EFBIG},
      {"write far beyond", false, 1ull << 40, 1, -EFBIG},
      {"truncate to the limit", true, max, 0, 0},
      {"truncate beyond", true, max + 1, 0, -EFBIG},
      {"truncate to 2^40", true, 1ull << 40, 0, -EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedFile* in = NewInode(NewIno(), 0);
    zelk::sds::ResetStats();
    long rc = c.truncate ? Truncate(in, c.offset_or_size)
                         : Write(in, std::string("ab", c.write_size),
                                 static_cast<off_t>(c.offset_or_size));
    EXPECT_EQ(c.result, rc);
    EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
    if (c.result < 0) {
      // Nothing written, nothing marked.
      EXPECT_EQ(0u, in->State().size);
      EXPECT_FALSE(in->State().modified);
    } else {
      EXPECT_EQ(max, in->State().size);
      EXPECT_EQ(max, in->State().local_size);
      // Shrinking is always allowed.
      EXPECT_EQ(0, Truncate(in, 10));
      EXPECT_EQ(10u, in->State().local_size);
    }
  }
}

// With a server that keeps 64-bit sizes, files grow past 2 and 4 GiB,
// sparse in the cache as the store keeps them, up to the protocol's limit.
TEST_F(FileCacheTest, FilesPastFourGiB) {
  const uint64_t at = (4ull << 30) + (1ull << 29);
  CachedFile* in = NewInode(NewIno(), 0);
  ASSERT_EQ(1, Write(in, "x", static_cast<off_t>(at)));
  EXPECT_EQ(at + 1, in->State().size);
  EXPECT_EQ("x", Read(in, static_cast<off_t>(at), 10));
  EXPECT_EQ(std::string(4, '\0'), Read(in, static_cast<off_t>(4ull << 30) - 2, 4));
  struct stat st;
  ASSERT_EQ(0, stat(cache->CachePath(in).c_str(), &st));
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the cache file is not sparse";
  ASSERT_EQ(0, Store(in));
  EXPECT_EQ(std::string(3, '\0') + "x", Download(in->ino, at - 3, 4));
  // Up and down across 4 GiB.
  EXPECT_EQ(0, Truncate(in, (4ull << 30) - 1));
  EXPECT_EQ(0, Truncate(in, (5ull << 30)));
  EXPECT_EQ(std::string(10, '\0'), Read(in, static_cast<off_t>(at), 10));
  EXPECT_EQ(-EFBIG, Truncate(in, zelkfs::wire::kMaxFileSize + 1));
  EXPECT_EQ(-EFBIG, Write(in, "x", INT64_MAX));
  EXPECT_EQ(5ull << 30, in->State().size);
}

// An object shorter than the file, or missing: the server is asked whether
// the inode is still there before any zero is served, since it may be gone
// (the read then fails); once the server confirmed it, the missing bytes
// read as zeros.
TEST_F(FileCacheTest, ShortObjectNeedsTheServersWord) {
  struct Case {
    std::string name;
    bool stored;  // else no object at all
  };
  for (const Case& c : {Case{"object shorter than the file", true}, Case{"no object", false}}) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = NewIno();
    if (c.stored) Upload(ino, Pattern(0, 1000));
    CachedFile* in = NewInode(ino, 3000);
    meta.confirm_result = -ESTALE;
    meta.confirms = 0;
    EXPECT_EQ("error " + std::to_string(-ESTALE), Read(in, 0, 3000));
    EXPECT_EQ("error " + std::to_string(-ESTALE), Read(in, 2500, 10));
    EXPECT_EQ(2, meta.confirms);
    meta.confirm_result = 0;
    std::string want =
        (c.stored ? Pattern(0, 1000) : std::string(1000, '\0')) + std::string(2000, '\0');
    EXPECT_EQ(want, Read(in, 0, 3000));
    // A store writes the whole file, zeros included.
    ASSERT_EQ(3, Write(in, "abc", 0));
    EXPECT_EQ(0, Store(in));
    EXPECT_EQ("abc" + want.substr(3), Object(ino, 3000));
  }
}

TEST_F(FileCacheTest, FailedDownloadKeepsEarlierRuns) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 2000));
  CachedFile* in = NewInode(ino, 2000);
  EXPECT_EQ(Pattern(400, 100), Read(in, 400, 100));
  // Every run was fetched with the read-ahead: make a hole again.
  in->Evict(0, 400);
  EXPECT_EQ(1500, in->Evict(500, 1500));
  EXPECT_EQ("[0,399]u [400,499]L [500,1999]u", in->State().pages);

  // The object is gone: nothing more loads, what was loaded stays.
  DeleteObject(ino);
  meta.confirm_result = -ESTALE;
  EXPECT_EQ("error " + std::to_string(-ESTALE), Read(in, 0, 2000));
  meta.confirm_result = 0;
  EXPECT_EQ("[0,399]u [400,499]L [500,1999]u", in->State().pages);
  EXPECT_EQ(Pattern(400, 100), Read(in, 400, 100));

  // Once it is back, a retry fetches only what is missing.
  Upload(ino, Pattern(0, 2000));
  zelk::sds::ResetStats();
  EXPECT_EQ(Pattern(0, 2000), Read(in, 0, 2000));
  EXPECT_EQ(Transfers(2, 1900), Render(GetStats()));
}

TEST_F(FileCacheTest, CacheWriteFailureStopsDownload) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 100000));
  CachedFile* in = NewInode(ino, 100000);
  EXPECT_EQ("", Read(in, 0, 0));  // opens the cache file

  // A file size limit makes writes into the cache file fail, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 5000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  std::string got = Read(in, 0, 100);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ("error -5", got);
  EXPECT_EQ("[0,99999]u", in->State().pages);
  EXPECT_TRUE(Read(in, 0, 100) == Pattern(0, 100));
}

TEST_F(FileCacheTest, FailedUploadStaysModified) {
  const uint64_t ino = NewIno();
  // The object's container does not exist yet.
  const zelk::sds::Url missing = zelk::sds::Url::Parse("NS/acct/later");
  ASSERT_TRUE(missing);
  CachedFile* in = cache->Attach(ino, 7, Inode::MakeObjectUrl(missing, ino, ""));
  in->Opened(0, 1);

  EXPECT_EQ(5, Write(in, "hello", 0));
  zelk::sds::ResetStats();
  EXPECT_EQ(-EIO, Store(in));
  EXPECT_EQ(0u, GetStats().upload_bytes);
  EXPECT_TRUE(in->State().modified);
  EXPECT_FALSE(in->State().unpublished);

  const zelk::sds::Error err = store.Create(missing);
  ASSERT_TRUE(err.ok());
  zelk::sds::ResetStats();
  EXPECT_EQ(0, Store(in));
  EXPECT_EQ(Transfers(0, 0, 1, 5), Render(GetStats()));
  EXPECT_FALSE(in->State().modified);
}

TEST_F(FileCacheTest, ResetDropsWhatWasCached) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 1000));
  CachedFile* in = NewInode(ino, 1000);
  EXPECT_EQ(Pattern(0, 1000), Read(in, 0, 1000));
  EXPECT_EQ("[0,999]L", in->State().pages);

  // Another client stored a new version, shorter.
  Upload(ino, Pattern(9, 300));
  in->Opened(300, 2);
  EXPECT_EQ("[0,299]u", in->State().pages);
  EXPECT_EQ(2, in->State().data_version);
  EXPECT_EQ(300u, in->State().local_size);
  zelk::sds::ResetStats();
  EXPECT_EQ(Pattern(9, 300), Read(in, 0, 1000));
  EXPECT_EQ(Transfers(1, 300), Render(GetStats()));
}

TEST_F(FileCacheTest, CacheFilesAndTheirLifetime) {
  const uint64_t ino = NewIno();
  CachedFile* in = NewInode(ino, 0);
  const std::string path = cache_dir->Sub("top") + "/cont/inode-" + std::to_string(ino) + ".7";
  EXPECT_EQ(path, cache->CachePath(in));
  // Nothing touches the disk before the first use, which makes the file 0600.
  EXPECT_NE(0, access(path.c_str(), F_OK));
  ASSERT_EQ(3, Write(in, "abc", 0));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  cache->Forget(in, false);
  EXPECT_NE(0, access(path.c_str(), F_OK));

  // Kept: renamed beside, out of any later record's way.
  CachedFile* kept = NewInode(NewIno(), 0);
  ASSERT_EQ(3, Write(kept, "xyz", 0));
  std::string kept_path;
  // Gone with the Forget.
  const uint64_t kept_ino = kept->ino;
  const std::string kept_cache_path = cache->CachePath(kept);
  const std::string kept_record = RecordPath(kept);
  const time_t before = time(nullptr);
  cache->Forget(kept, true, &kept_path);
  const time_t after = time(nullptr);
  // "unstored-<ino>.<generation>-<seconds since the epoch>"
  const std::string prefix =
      cache_dir->Sub("top") + "/cont/unstored-" + std::to_string(kept_ino) + ".7-";
  ASSERT_EQ(prefix, kept_path.substr(0, prefix.size()));
  const std::string seconds = kept_path.substr(prefix.size());
  ASSERT_EQ(std::string::npos, seconds.find_first_not_of("0123456789")) << kept_path;
  EXPECT_LE(before, std::stoll(seconds));
  EXPECT_GE(after, std::stoll(seconds));
  EXPECT_EQ("xyz", ReadFile(kept_path));
  EXPECT_NE(0, access(kept_cache_path.c_str(), F_OK));
  EXPECT_EQ("", RecordTextAt(kept_record));
}

// While an inode holds changes, its change record tells exactly which
// ranges of the cache file are the base object's: after each step it is
// what the inode's state says, and it is rewritten only when that changes.
// Appends and writes into loaded ranges leave it alone.
TEST_F(FileCacheTest, ChangeRecordFollowsTheChanges) {
  const uint64_t ino = NewIno();
  const std::string orig = Pattern(0, 1000);
  Upload(ino, orig);
  CachedFile* in = NewInode(ino, 1000);
  struct Step {
    std::string name;
    std::function<int()> run;
    // "version base_size modified unpublished stored_size mtime_set |
    // unloaded ranges", or "" for no record.
    std::string record;
    bool rewritten;
  };
  const std::vector<Step> steps = {
      {"read from the middle: nothing to record",
       [&] { return Read(in, 400, 100) == Pattern(400, 100) ? 0 : -1; }, "", false},
      {"first write, into a loaded range", [&] { return Write(in, "abc", 600) == 3 ? 0 : -1; },
       "1 1000 1 0 0 0 | 0-400", true},
      {"write into the unloaded range", [&] { return Write(in, "xyz", 100) == 3 ? 0 : -1; },
       "1 1000 1 0 0 0 | 0-100 103-400", true},
      {"append", [&] { return Write(in, "end", 1000) == 3 ? 0 : -1; },
       "1 1000 1 0 0 0 | 0-100 103-400", false},
      {"write into a loaded range", [&] { return Write(in, "mno", 700) == 3 ? 0 : -1; },
       "1 1000 1 0 0 0 | 0-100 103-400", false},
      {"write past the end, leaving a hole", [&] { return Write(in, "far", 1500) == 3 ? 0 : -1; },
       "1 1000 1 0 0 0 | 0-100 103-400", false},
      {"shrink below the base's end", [&] { return Truncate(in, 300); },
       "1 300 1 0 0 0 | 0-100 103-300", true},
      {"grow", [&] { return Truncate(in, 2000); }, "1 300 1 0 0 0 | 0-100 103-300", true},
      {"time set", [&] { return in->SetTimes([] { return 0; }); }, "1 300 1 0 0 1 | 0-100 103-300",
       true},
      {"read loads the unloaded ranges", [&] { return Read(in, 0, 50).size() == 50 ? 0 : -1; },
       "1 300 1 0 0 1 |", true},
      {"upload", [&] { return UploadOnly(in); }, "1 300 0 1 2000 1 |", true},
      {"publication: nothing left to record",
       [&] {
         PublishedOnly(in, 2);
         return 0;
       },
       "", true},
      {"write after the publication", [&] { return Write(in, "new", 10) == 3 ? 0 : -1; },
       "2 2000 1 0 2000 0 |", true},
  };
  ino_t last_ino = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(0, step.run());
    std::string got;
    struct stat st;
    st.st_ino = 0;
    const std::string text = RecordText(in);
    if (!text.empty()) {
      ChangeRecord record;
      std::string why;
      ASSERT_TRUE(ChangeRecord::Parse(text, &record, &why)) << why << "\n" << text;
      EXPECT_EQ(std::to_string(ino), record.object);
      got = std::to_string(record.version) + " " + std::to_string(record.base_size) + " " +
            (record.modified ? "1" : "0") + " " + (record.unpublished ? "1" : "0") + " " +
            std::to_string(record.stored_size) + " " + (record.mtime_set ? "1" : "0") + " |";
      for (const auto& range : record.unloaded) {
        got += " " + std::to_string(range.first) + "-" + std::to_string(range.second);
      }
      ASSERT_EQ(0, stat(RecordPath(in).c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 07777);
    }
    EXPECT_EQ(step.record, got);
    // A rewrite is a new file renamed over the old one.
    EXPECT_EQ(step.rewritten, st.st_ino != last_ino);
    last_ino = st.st_ino;
  }
  // The text itself, as a later mount reads it.
  EXPECT_EQ("zelkfs-changes 1\nobject " + std::to_string(ino) +
                "\nversion 2\nbase_size 2000\nmodified 1\nunpublished 0\nstored_size 2000\n"
                "mtime_set 0\nunloaded\n",
            RecordText(in));
  const std::string record_path = RecordPath(in);
  cache->Forget(in, false);
  EXPECT_EQ("", RecordTextAt(record_path));
}

// A write returns only once the change record describes it: a record that
// cannot be written fails the write, and the next write tries again.
TEST_F(FileCacheTest, WriteFailsWhenItsChangeRecordCannotBeWritten) {
  const uint64_t ino = NewIno();
  CachedFile* in = NewInode(ino, 0);
  // A directory where the record goes: nothing can be renamed over it.
  ASSERT_EQ(0, mkdir(RecordPath(in).c_str(), 0700));
  EXPECT_GT(0, Write(in, "abc", 0));
  EXPECT_TRUE(in->State().change_record_stale);
  EXPECT_GT(0, Write(in, "def", 3));
  ASSERT_EQ(0, rmdir(RecordPath(in).c_str()));
  EXPECT_EQ(3, Write(in, "ghi", 6));
  EXPECT_FALSE(in->State().change_record_stale);
  EXPECT_NE(std::string::npos, RecordText(in).find("\nmodified 1\n"));
  EXPECT_EQ("abcdefghi", Read(in, 0, 100));
}

// A later mount stores what a record says: anything Format could not have
// written is refused, so that a damaged record never passes for a good one.
TEST(ChangeRecordTest, ParseIsStrict) {
  ChangeRecord good;
  good.object = "12.345";
  good.version = 7;
  good.base_size = 5000;
  good.modified = true;
  good.stored_size = 4000;
  good.unloaded = {{0, 100}, {200, 5000}};
  const std::string text = good.Format();
  EXPECT_EQ(
      "zelkfs-changes 1\nobject 12.345\nversion 7\nbase_size 5000\nmodified 1\n"
      "unpublished 0\nstored_size 4000\nmtime_set 0\nunloaded 0-100 200-5000\n",
      text);
  auto replace = [&text](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"no object name", replace("object 12.345", "object"), true},
      {"no unloaded range", replace("unloaded 0-100 200-5000", "unloaded"), true},
      {"only unpublished", replace("modified 1\nunpublished 0", "modified 0\nunpublished 1"), true},
      {"empty", "", false},
      {"cut short", text.substr(0, text.size() - 1), false},
      {"cut inside", text.substr(0, 40), false},
      {"another format version", replace("zelkfs-changes 1", "zelkfs-changes 2"), false},
      {"a line more", text + "extra 1\n", false},
      {"keys in another order", replace("version 7\nbase_size 5000", "base_size 5000\nversion 7"),
       false},
      {"unknown key", replace("mtime_set 0", "mtime 0"), false},
      {"key glued to its value", replace("version 7", "version7"), false},
      {"negative version", replace("version 7", "version -7"), false},
      {"number with a sign", replace("base_size 5000", "base_size +5000"), false},
      {"number with a leading zero", replace("base_size 5000", "base_size 05000"), false},
      {"number too large", replace("stored_size 4000", "stored_size 99999999999999999999"), false},
      {"flag of 2", replace("modified 1", "modified 2"), false},
      {"no changes at all", replace("modified 1", "modified 0"), false},
      {"range past base_size", replace("200-5000", "200-5001"), false},
      {"empty range", replace("0-100", "100-100"), false},
      {"ranges out of order", replace("0-100 200-5000", "200-5000 0-100"), false},
      {"ranges that touch", replace("0-100 200-5000", "0-100 100-5000"), false},
      {"range without an end", replace("0-100", "0-"), false},
      {"two spaces", replace("0-100 200", "0-100  200"), false},
      {"trailing space", replace("200-5000", "200-5000 "), false},
      {"carriage return", replace("version 7", "version 7\r"), false},
  };
  for (const Case& c : cases) {
    ChangeRecord record;
    std::string why;
    EXPECT_EQ(c.ok, ChangeRecord::Parse(c.text, &record, &why)) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(c.text, record.Format()) << c.name;
    } else {
      EXPECT_NE("", why) << c.name;
    }
  }
}

// The cache directory is ours alone: a directory of another user, one that
// others can write, or a symbolic link is refused; cache files and the lock
// are never opened through a symbolic link planted beforehand.
TEST_F(FileCacheTest, CacheDirectoryMustBePrivate) {
  struct Case {
    std::string name;
    std::function<void(const std::string& top)> prepare;
    int result;
  };
  const std::vector<Case> cases = {
      {"missing: made 0700", [](const std::string&) {}, 0},
      {"another owner",
       [](const std::string& top) {
         mkdir(top.c_str(), 0700);
         ASSERT_EQ(0, chown(top.c_str(), 12345, 12345));
       },
       -EPERM},
      {"writable by others",
       [](const std::string& top) {
         mkdir(top.c_str(), 0700);
         ASSERT_EQ(0, chmod(top.c_str(), 0777));
       },
       -EPERM},
      {"a symbolic link",
       [this](const std::string& top) {
         mkdir(cache_dir->Sub("elsewhere").c_str(), 0700);
         ASSERT_EQ(0, symlink(cache_dir->Sub("elsewhere").c_str(), top.c_str()));
       },
       -EPERM},
      {"container subdirectory of another owner",
       [](const std::string& top) {
         mkdir(top.c_str(), 0700);
         mkdir((top + "/cont").c_str(), 0700);
         ASSERT_EQ(0, chown((top + "/cont").c_str(), 12345, 12345));
       },
       -EPERM},
      {"lock file planted as a symbolic link",
       [this](const std::string& top) {
         mkdir(top.c_str(), 0700);
         mkdir((top + "/cont").c_str(), 0700);
         ASSERT_EQ(0, symlink(cache_dir->Sub("victim").c_str(), (top + "/cont/.lock").c_str()));
       },
       -ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.reset();
    RemoveTree(cache_dir->Sub("top"));
    c.prepare(cache_dir->Sub("top"));
    FileCache fc(store, container, cache_dir->Sub("top"), CacheLimits());
    std::string error;
    EXPECT_EQ(c.result, fc.Open(&error)) << error;
    if (c.result == -EPERM) {
      EXPECT_NE(std::string::npos, error.find(cache_dir->Sub("top")));
    }
    if (c.result == 0) {
      struct stat st;
      ASSERT_EQ(0, lstat(cache_dir->Sub("top").c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777);
    }
  }
  EXPECT_NE(0, access(cache_dir->Sub("victim").c_str(), F_OK));

  // A cache file planted as a link to a file of the victim's.
  cache.reset();
  RemoveTree(cache_dir->Sub("top"));
  OpenCache(CacheLimits());
  WriteFile(cache_dir->Sub("victim"), "precious");
  const uint64_t ino = NewIno();
  ASSERT_EQ(0,
            symlink(cache_dir->Sub("victim").c_str(),
                    (cache_dir->Sub("top") + "/cont/inode-" + std::to_string(ino) + ".7").c_str()));
  CachedFile* in = NewInode(ino, 0);
  EXPECT_EQ(-ELOOP, Write(in, "filesystem data", 0));
  EXPECT_EQ("precious", ReadFile(cache_dir->Sub("victim")));
}

// Reading more than the limit keeps the cache under it: clean ranges go,
// least recently used first and across files; ranges with changes not yet
// stored never go, and writes that find no room fail with ENOSPC.
TEST_F(FileCacheTest, EvictionKeepsTheLimit) {
  CacheLimits limits;
  limits.max_bytes = 24 * kMiB;
  OpenCache(limits);
  // The big object read from start to end, in reads of 1 MiB.
  CachedFile* big = NewInode(kBigIno, kBigSize);
  zelk::sds::ResetStats();
  for (uint64_t off = 0; off < kBigSize; off += kMiB) {
    ASSERT_TRUE(Read(big, off, kMiB) == Pattern(off, kMiB)) << off;
    ASSERT_LE(cache->UsedBytes(), limits.max_bytes + FileCache::kReadAheadSize) << off;
  }
  // Each byte came once: what was dropped was behind the reader.
  EXPECT_EQ(kBigSize, GetStats().download_bytes);

  // Changes not stored stay whatever the limit.
  CachedFile* dirty = NewInode(NewIno(), 0);
  uint64_t written = 0;
  ssize_t r = 0;
  while ((r = Write(dirty, Pattern(written + 5, kMiB), written)) > 0) written += r;
  EXPECT_EQ(-ENOSPC, r);
  EXPECT_GE(written, 16 * kMiB);
  EXPECT_LE(cache->UsedBytes(), limits.max_bytes + kMiB);
  // The big file was dropped to make room, the changes were not.
  EXPECT_LT(big->State().loaded_bytes, 8 * kMiB);
  EXPECT_TRUE(Read(dirty, 0, written) == Pattern(5, written));
  // Stored, they may go too: writing goes on.
  ASSERT_EQ(0, Store(dirty));
  EXPECT_EQ(static_cast<ssize_t>(kMiB), Write(NewInode(NewIno(), 0), Pattern(6, kMiB), 0));
}

}  // namespace
