// File handles against the real local store of the storage layer: what is
// downloaded and uploaded (counted by the layer), what lands in the cache
// file and in the stored object.
#include "file_cache/file_cache.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace {

using zelkfs::testing::ReadFile;
using zelkfs::testing::TempDir;
using zelkfs::testing::WriteFile;

constexpr uint64_t kMiB = 1048576;
// NewIno counts up from 1000, so no test's own object can overwrite the big one at 100.
constexpr uint64_t kBigIno = 100;
constexpr uint64_t kBigSize = 100 * kMiB;

// Content of the big object: no period that lines up with page or buffer sizes.
char PatternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); }

// Bytes depend on their absolute offset, so Pattern(start, size) equals the slice of a larger
// object at start, and a read from the middle can be checked without a copy of the whole.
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

// Upload callback: hands out at most capacity bytes and moves pos on. The end is reported by a
// separate call once pos equals size, so a source of size 0 reports it on the first call.
size_t SourceRead(void* ctx, unsigned char* buf, size_t capacity) {
  Source* s = static_cast<Source*>(ctx);
  if (s->pos == s->size) return ZELK_READ_EOF;
  size_t n = std::min<uint64_t>(capacity, s->size - s->pos);
  for (size_t i = 0; i < n; i++) {
    buf[i] = static_cast<unsigned char>(s->data ? (*s->data)[s->pos + i] : PatternByte(s->pos + i));
  }
  s->pos += n;
  return n;
}

int SinkWrite(void* ctx, const unsigned char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
  return 0;
}

struct Stats {
  uint64_t downloads, download_bytes, uploads, upload_bytes;
};

// The layer's counters keep adding up until zelk_sds_stats_reset, so tests reset them right before
// the step they measure.
Stats GetStats() {
  zelk_sds_stats_s s;
  zelk_sds_stats_get(&s);
  return {s.downloads, s.download_bytes, s.uploads, s.upload_bytes};
}

// "downloads=1 (10485760 B), uploads=0 (0 B)"
std::string Render(const Stats& s) {
  return "downloads=" + std::to_string(s.downloads) + " (" + std::to_string(s.download_bytes) +
         " B), uploads=" + std::to_string(s.uploads) + " (" + std::to_string(s.upload_bytes) +
         " B)";
}

// Expected text made by the same Render as the measured one, so a mismatch prints both in readable
// form. Transfers(1, 997, 1, 1000) means one download of 997 bytes and one upload of 1000.
std::string Transfers(uint64_t downloads, uint64_t download_bytes, uint64_t uploads = 0,
                      uint64_t upload_bytes = 0) {
  return Render({downloads, download_bytes, uploads, upload_bytes});
}

// Ranges are printed with inclusive ends: a loaded page at offset 0 whose next() is 3 gives
// [0,2]L. An empty page at 0 gives [0,-1]u, which differs from the empty string of a list without
// pages.
std::string RenderPages(const PageList& pl) {
  std::string out;
  for (const fdpage* p : pl.Pages()) {
    if (!out.empty()) out += " ";
    out += "[" + std::to_string(p->offset) + "," + std::to_string(p->next() - 1) + "]" +
           (p->loaded ? "L" : "u");
  }
  return out;
}

// The store, its container and the big object are made once for the suite; the cache directory and
// FileCache are new for each test. Tests therefore share stored objects but no cached data, and
// NewIno keeps their objects apart.
class FileCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_dir = new TempDir("zelkfs-cache-store");
    // The namespace file and ZELK_CONF_DIR must be in place before zelk_sds_init looks up NS.
    WriteFile(env_dir->Sub("NS.conf"), "backend = local\nroot = " + env_dir->Sub("store") + "\n");
    setenv("ZELK_CONF_DIR", env_dir->path().c_str(), 1);
    zelk_error_s* err = zelk_sds_init(&sds, "NS");
    ASSERT_EQ(nullptr, err) << zelk_error_message(err);
    container = zelk_url_init("NS/acct/cont");
    ASSERT_NE(nullptr, container);
    err = zelk_sds_create(sds, container);
    ASSERT_EQ(nullptr, err) << zelk_error_message(err);
    // One big object for the read-ahead cases.
    Source src{nullptr, kBigSize, 0};
    ASSERT_EQ("", UploadSource(kBigIno, &src));
  }

  static void TearDownTestSuite() {
    zelk_url_pclean(&container);
    zelk_sds_pfree(&sds);
    delete env_dir;
    env_dir = nullptr;
  }

  void SetUp() override {
    // A failed ASSERT in SetUpTestSuite leaves just that function; this stops a test from building
    // a FileCache on a client that was not opened.
    ASSERT_NE(nullptr, sds);
    cache_dir = std::make_unique<TempDir>("zelkfs-cache");
    cache = std::make_unique<FileCache>(sds, container, cache_dir->path());
  }

  // Returns the empty string on success and the error text otherwise. ASSERT macros need a void
  // function, so callers compare the result with "" to get the text into the failure message.
  static std::string UploadSource(uint64_t ino, Source* src) {
    zelk_url_s* url = Inode::MakeObjectUrl(container, ino);
    zelk_sds_ul_src_s ul_src = {};
    ul_src.type = ZELK_DST_HOOK;
    ul_src.data.cb = SourceRead;
    ul_src.data.ctx = src;
    ul_src.data.size = src->size;
    zelk_sds_ul_dst_s dst = {url, 1, 0, 0};
    zelk_error_s* err = zelk_sds_upload(sds, &ul_src, &dst);
    zelk_url_pclean(&url);
    if (err == nullptr) return "";
    std::string msg = zelk_error_message(err);
    zelk_error_pfree(&err);
    return msg;
  }

  // Stores `content` as inode ino's object.
  static void Upload(uint64_t ino, const std::string& content) {
    Source src{&content, content.size(), 0};
    ASSERT_EQ("", UploadSource(ino, &src));
  }

  // Downloads [offset, offset + size) of inode ino's object; "error <code>"
  // when the download fails.
  static std::string Download(uint64_t ino, uint64_t offset, uint64_t size) {
    zelk_url_s* url = Inode::MakeObjectUrl(container, ino);
    zelk_sds_range_s range = {offset, size};
    zelk_sds_range_s* ranges[] = {&range, nullptr};
    zelk_sds_dl_src_s src = {url, ranges};
    std::string out;
    zelk_sds_dl_dst_s dst = {};
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = SinkWrite;
    dst.data.ctx = &out;
    dst.data.length = size;
    zelk_error_s* err = zelk_sds_download(sds, &src, &dst);
    zelk_url_pclean(&url);
    if (err == nullptr) return out;
    // Replaces chunks that arrived before the failure, so partial data can't pass for a result.
    out = "error " + std::to_string(zelk_error_code(err));
    zelk_error_pfree(&err);
    return out;
  }

  // The whole object, when it holds exactly `expected_size` bytes.
  static std::string Object(uint64_t ino, uint64_t expected_size) {
    std::string content = expected_size ? Download(ino, 0, expected_size) : "";
    // A longer object would answer this probe with a byte instead of ZELK_ERR_RANGE. A shorter one
    // passes the probe, but then the download above has failed and content is its error text,
    // which does not match the caller's bytes.
    std::string past_end = Download(ino, expected_size, 1);
    if (past_end != "error " + std::to_string(ZELK_ERR_RANGE)) {
      return "object is not " + std::to_string(expected_size) + " bytes: " + past_end;
    }
    return content;
  }

  static void DeleteObject(uint64_t ino) {
    zelk_url_s* url = Inode::MakeObjectUrl(container, ino);
    zelk_error_s* err = zelk_sds_delete(sds, url);
    zelk_url_pclean(&url);
    ASSERT_EQ(nullptr, err);
  }

  // A fresh inode number, so that each test has objects of its own.
  static uint64_t NewIno() { return next_ino++; }

  // The size argument plays the server's report and nothing is uploaded here, so a test can make
  // it disagree with the stored object.
  Inode* NewInode(uint64_t ino, uint64_t size) {
    inodes.push_back(std::make_unique<Inode>(ino, Inode::MakeObjectUrl(container, ino)));
    inodes.back()->size = size;
    return inodes.back().get();
  }

  FileHandle* NewHandle(Inode* in) {
    handles.emplace_back(cache->CreateFileHandle(in, 0644));
    return handles.back().get();
  }

  std::string CachePath(const Inode* in) {
    std::string path;
    cache->MakeCachePath(in, &path);
    return path;
  }

  std::string Read(FileHandle* fh, off_t offset, size_t size) {
    std::string buf(size, '\0');
    ssize_t n = fh->Read(&buf[0], offset, size);
    if (n < 0) return "error " + std::to_string(n);
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  static TempDir* env_dir;
  static zelk_sds_s* sds;
  static zelk_url_s* container;
  static uint64_t next_ino;

  // Members die in reverse order, so the directory is still there while the handles and the cache
  // are torn down.
  std::unique_ptr<TempDir> cache_dir;
  std::unique_ptr<FileCache> cache;
  // Inodes outlive the handles that point to them (members die in reverse).
  std::vector<std::unique_ptr<Inode>> inodes;
  std::vector<std::unique_ptr<FileHandle>> handles;
};

TempDir* FileCacheTest::env_dir = nullptr;
zelk_sds_s* FileCacheTest::sds = nullptr;
zelk_url_s* FileCacheTest::container = nullptr;
uint64_t FileCacheTest::next_ino = 1000;

TEST_F(FileCacheTest, ReadAheadOnBigObject) {
  struct Step {
    off_t offset;
    size_t size;
    size_t returned;
    std::string transfers;  // for this read alone
  };
  const uint64_t k10 = 10 * kMiB;
  // A miss fetches up to 10 MiB from the read offset, less what is loaded and cut at the file's
  // end. The third row starts at 10485660; its window ends at 20971420 and its first 100 bytes are
  // loaded, so 10485660 are fetched. Near the end just 1000 bytes remain. Reads at or past the
  // end, and an empty read in an unloaded range, return 0 bytes and fetch nothing.
  const std::vector<Step> steps = {
      {0, 4096, 4096, Transfers(1, k10)},
      {0, 4096, 4096, Transfers(0, 0)},
      {static_cast<off_t>(k10 - 100), 200, 200, Transfers(1, k10 - 100)},
      {static_cast<off_t>(kBigSize - 1000), 4096, 1000, Transfers(1, 1000)},
      {static_cast<off_t>(kBigSize), 4096, 0, Transfers(0, 0)},
      {static_cast<off_t>(kBigSize + 5), 10, 0, Transfers(0, 0)},
      {static_cast<off_t>(3 * k10), 0, 0, Transfers(0, 0)},
  };
  Inode* in = NewInode(kBigIno, kBigSize);
  FileHandle* fh = NewHandle(in);
  for (const Step& s : steps) {
    SCOPED_TRACE("read " + std::to_string(s.size) + " at " + std::to_string(s.offset));
    zelk_sds_stats_reset();
    std::string got = Read(fh, s.offset, s.size);
    EXPECT_EQ(s.transfers, Render(GetStats()));
    ASSERT_EQ(s.returned, got.size()) << got.substr(0, 40);
    EXPECT_TRUE(got == Pattern(s.offset, s.returned)) << "bytes differ from the object";
  }
  EXPECT_EQ("[0,20971419]L [20971420,104856599]u [104856600,104857599]L", RenderPages(in->pages));
  EXPECT_FALSE(fh->is_modified);
  EXPECT_FALSE(in->dirty);

  // Reads only: a flush uploads nothing; a forced one fetches the rest and
  // stores the same bytes again.
  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(false));
  EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(true));
  // The one gap left is [20971420, 104856600), 83885180 bytes; the upload is the whole object and
  // not just the fetched part.
  EXPECT_EQ(Transfers(1, kBigSize - 1000 - 20971420, 1, kBigSize), Render(GetStats()));
  EXPECT_EQ(kBigSize, fh->flushed_size);
  EXPECT_EQ("[0,104857599]L", RenderPages(in->pages));
  EXPECT_TRUE(Download(kBigIno, k10 * 5 - 3, 64) == Pattern(k10 * 5 - 3, 64));
  EXPECT_EQ("error " + std::to_string(ZELK_ERR_RANGE), Download(kBigIno, kBigSize, 1));
}

TEST_F(FileCacheTest, WriteAtZeroDownloadsNothing) {
  const uint64_t ino = NewIno();
  const std::string orig = Pattern(0, 1000);
  Upload(ino, orig);
  Inode* in = NewInode(ino, 1000);
  FileHandle* fh = NewHandle(in);

  zelk_sds_stats_reset();
  // No bytes lie below offset 0, so nothing has to be fetched before the write. It ends at 3,
  // inside the file, and dirty_size stays 1000.
  EXPECT_EQ(3, fh->Write("xyz", 0, 3));
  EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
  EXPECT_EQ("[0,2]L [3,999]u", RenderPages(in->pages));
  EXPECT_TRUE(fh->is_modified);
  EXPECT_TRUE(in->dirty);
  EXPECT_EQ(1000u, in->dirty_size);

  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(false));
  // An upload replaces the whole object, so the missing bytes 3 to 999 are fetched first: 997
  // down, 1000 up. The fetch must leave the written xyz alone, which the object's content shows
  // below.
  EXPECT_EQ(Transfers(1, 997, 1, 1000), Render(GetStats()));
  EXPECT_FALSE(fh->is_modified);
  EXPECT_EQ(1000u, fh->flushed_size);
  EXPECT_EQ("xyz" + orig.substr(3), Object(ino, 1000));
}

TEST_F(FileCacheTest, WritePastTheEnd) {
  const uint64_t ino = NewIno();
  const std::string orig = Pattern(0, 1000);
  Upload(ino, orig);
  Inode* in = NewInode(ino, 1000);
  FileHandle* fh = NewHandle(in);

  // Everything below the write position is fetched first; the gap beyond the
  // object's end is not.
  zelk_sds_stats_reset();
  EXPECT_EQ(10, fh->Write("0123456789", 5000, 10));
  EXPECT_EQ(Transfers(1, 1000), Render(GetStats()));
  // The gap is listed as unloaded although the object has no bytes there. dirty_size is 5000 + 10.
  EXPECT_EQ("[0,999]L [1000,4999]u [5000,5009]L", RenderPages(in->pages));
  EXPECT_EQ(5010u, in->dirty_size);

  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(false));
  // The gap starts at in->size, 1000, so there is nothing to ask the store for; its 4000 bytes are
  // uploaded as zeros.
  EXPECT_EQ(Transfers(0, 0, 1, 5010), Render(GetStats()));
  EXPECT_EQ(5010u, fh->flushed_size);
  EXPECT_EQ(orig + std::string(4000, '\0') + "0123456789", Object(ino, 5010));
}

TEST_F(FileCacheTest, TruncateThenFlush) {
  struct Case {
    std::string name;
    size_t size;
    std::string pages;      // after the truncate
    std::string transfers;  // of the flush
  };
  // Bytes added by growing are known zeros and count as loaded; bytes kept stay unloaded until the
  // flush. Growing to 3000 therefore fetches 1000 and uploads 3000, shrinking to 400 fetches 400.
  // Truncating to the same size still marks the file modified, so it is uploaded again. Size 0
  // leaves no pages and uploads an empty object.
  const std::vector<Case> cases = {
      {"grow", 3000, "[0,999]u [1000,2999]L", Transfers(1, 1000, 1, 3000)},
      {"same size", 1000, "[0,999]u", Transfers(1, 1000, 1, 1000)},
      {"shrink", 400, "[0,399]u", Transfers(1, 400, 1, 400)},
      {"shrink to zero", 0, "", Transfers(0, 0, 1, 0)},
  };
  const std::string orig = Pattern(0, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = NewIno();
    Upload(ino, orig);
    Inode* in = NewInode(ino, 1000);
    FileHandle* fh = NewHandle(in);
    zelk_sds_stats_reset();
    EXPECT_EQ(0, fh->Truncate(c.size));
    EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
    EXPECT_EQ(c.pages, RenderPages(in->pages));
    EXPECT_TRUE(fh->is_modified);
    EXPECT_TRUE(in->dirty);
    EXPECT_EQ(c.size, in->dirty_size);
    struct stat st;
    ASSERT_EQ(0, stat(CachePath(in).c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(c.size), st.st_size);

    zelk_sds_stats_reset();
    EXPECT_EQ(0, fh->DataFlush(false));
    EXPECT_EQ(c.transfers, Render(GetStats()));
    std::string want = c.size > 1000 ? orig + std::string(c.size - 1000, '\0') : orig.substr(0, c.size);
    EXPECT_EQ(want, Object(ino, c.size));
  }
}

TEST_F(FileCacheTest, SizeLimits) {
  const uint64_t max = FileHandle::kMaxFileSize;  // 2^31 - 1
  struct Case {
    std::string name;
    bool truncate;  // else write
    uint64_t offset_or_size;
    size_t write_size;
    long result;
  };
  // The limit applies to where a write ends: max - 2 plus 2 bytes ends at max and passes, max - 1
  // plus 2 ends one beyond and fails. An empty write is refused too when its offset is beyond max.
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
    Inode* in = NewInode(NewIno(), 0);
    FileHandle* fh = NewHandle(in);
    zelk_sds_stats_reset();
    long rc = c.truncate ? fh->Truncate(c.offset_or_size)
                         : fh->Write("ab", static_cast<off_t>(c.offset_or_size), c.write_size);
    EXPECT_EQ(c.result, rc);
    EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
    struct stat st;
    ASSERT_EQ(0, stat(CachePath(in).c_str(), &st));
    if (c.result < 0) {
      // Nothing written, nothing marked.
      EXPECT_EQ(0, st.st_size);
      // This is the single empty page of a fresh inode. A list changed by Truncate(0) would print
      // as an empty string instead.
      EXPECT_EQ("[0,-1]u", RenderPages(in->pages));
      EXPECT_FALSE(fh->is_modified);
      EXPECT_FALSE(in->dirty);
    } else {
      EXPECT_EQ(static_cast<off_t>(max), st.st_size);
      EXPECT_EQ(max, in->pages.Size());
      EXPECT_EQ(max, in->dirty_size);
      // Shrinking is always allowed.
      EXPECT_EQ(0, fh->Truncate(10));
      EXPECT_EQ(10u, in->dirty_size);
    }
  }
}

TEST_F(FileCacheTest, FailedDownloadKeepsEarlierRuns) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 1000));
  // The server claims 2000 bytes; the object holds 1000.
  Inode* in = NewInode(ino, 2000);
  FileHandle* fh = NewHandle(in);
  // Load does not open the cache file itself; on an unopened handle it returns -EBADF, as
  // OpenFailure shows.
  ASSERT_EQ(0, fh->EnsureOpen());
  ASSERT_EQ(0, fh->Load(400, 100));
  EXPECT_EQ("[0,399]u [400,499]L [500,1999]u", RenderPages(in->pages));

  // First run [0, 400) arrives, the second reaches past the object's end.
  zelk_sds_stats_reset();
  // Load(0, 0) covers the whole file, skipping loaded ranges: the runs are [0, 400) and [500,
  // 2000). The second fails, yet it counts as a download, and the first stays marked loaded.
  EXPECT_EQ(-EIO, fh->Load(0, 0));
  EXPECT_EQ(2u, GetStats().downloads);
  EXPECT_EQ("[0,499]L [500,1999]u", RenderPages(in->pages));

  // Once the object is complete, a retry fetches only what is missing.
  Upload(ino, Pattern(0, 2000));
  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->Load(0, 0));
  EXPECT_EQ(Transfers(1, 1500), Render(GetStats()));
  EXPECT_TRUE(ReadFile(CachePath(in)) == Pattern(0, 2000));

  // A read whose download fails reports -EIO.
  const uint64_t gone = NewIno();
  Upload(gone, "abc");
  DeleteObject(gone);
  FileHandle* gone_fh = NewHandle(NewInode(gone, 3));
  EXPECT_EQ("error -5", Read(gone_fh, 0, 3));
  EXPECT_EQ("[0,2]u", RenderPages(gone_fh->inode->pages));
}

TEST_F(FileCacheTest, CacheWriteFailureStopsDownload) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 100000));
  Inode* in = NewInode(ino, 100000);
  FileHandle* fh = NewHandle(in);
  // Opened before the limit is set, so the failure below comes from storing downloaded data and
  // not from preparing the file.
  ASSERT_EQ(0, fh->EnsureOpen());

  // A file size limit makes writes into the cache file fail, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; with the signal
  // ignored the write returns an error instead.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Just the soft limit changes, so it can be raised back without privileges. The read asks for
  // 100 bytes, but the read-ahead fetches the whole 100000, which crosses 5000.
  limit.rlim_cur = 5000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  std::string got = Read(fh, 0, 100);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old_limit));
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ("error -5", got);
  // Bytes that did reach the file before the failure are not counted as loaded; the next read
  // fetches the run again.
  EXPECT_EQ("[0,99999]u", RenderPages(in->pages));
  EXPECT_TRUE(Read(fh, 0, 100) == Pattern(0, 100));
}

TEST_F(FileCacheTest, FailedUploadStaysModified) {
  const uint64_t ino = NewIno();
  // The object's container does not exist yet.
  zelk_url_s* missing = zelk_url_init("NS/acct/later");
  ASSERT_NE(nullptr, missing);
  Inode* in = NewInode(ino, 0);
  // The inode owns its URL, so the one from NewInode is freed before another takes its place.
  zelk_url_pclean(&in->url);
  in->url = Inode::MakeObjectUrl(missing, ino);
  FileHandle* fh = NewHandle(in);

  EXPECT_EQ(5, fh->Write("hello", 0, 5));
  zelk_sds_stats_reset();
  EXPECT_EQ(-EIO, fh->DataFlush(false));
  EXPECT_EQ(0u, GetStats().upload_bytes);
  EXPECT_TRUE(fh->is_modified);
  // flushed_size records the size of the attempt even when the upload failed; the result and
  // is_modified tell whether it succeeded.
  EXPECT_EQ(5u, fh->flushed_size);

  zelk_error_s* err = zelk_sds_create(sds, missing);
  ASSERT_EQ(nullptr, err);
  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(false));
  EXPECT_EQ(Transfers(0, 0, 1, 5), Render(GetStats()));
  EXPECT_FALSE(fh->is_modified);

  std::string content;
  {
    // Download() builds URLs in the shared container, so this object in the other one is read by
    // hand.
    zelk_url_s* url = Inode::MakeObjectUrl(missing, ino);
    zelk_sds_range_s range = {0, 5};
    zelk_sds_range_s* ranges[] = {&range, nullptr};
    zelk_sds_dl_src_s src = {url, ranges};
    zelk_sds_dl_dst_s dst = {};
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = SinkWrite;
    dst.data.ctx = &content;
    dst.data.length = 5;
    err = zelk_sds_download(sds, &src, &dst);
    EXPECT_EQ(nullptr, err);
    zelk_error_pfree(&err);
    zelk_url_pclean(&url);
  }
  EXPECT_EQ("hello", content);
  zelk_url_pclean(&missing);
}

TEST_F(FileCacheTest, TwoHandlesShareTheCache) {
  const uint64_t ino = NewIno();
  const std::string orig = Pattern(0, 5000);
  Upload(ino, orig);
  Inode* in = NewInode(ino, 5000);
  FileHandle* first = NewHandle(in);
  FileHandle* second = NewHandle(in);

  zelk_sds_stats_reset();
  EXPECT_TRUE(Read(first, 0, 100) == orig.substr(0, 100));
  // 5000 bytes fit in one read-ahead window, so the first read loads the whole file. The page list
  // sits in the inode, which is why the second handle finds it loaded.
  EXPECT_EQ(Transfers(1, 5000), Render(GetStats()));
  zelk_sds_stats_reset();
  EXPECT_TRUE(Read(second, 1000, 100) == orig.substr(1000, 100));
  EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
  EXPECT_NE(first->fd, second->fd);

  // The writer's change is seen through the other handle, but only the
  // writer uploads it.
  EXPECT_EQ(4, first->Write("WXYZ", 10, 4));
  EXPECT_EQ("WXYZ", Read(second, 10, 4));
  zelk_sds_stats_reset();
  // is_modified belongs to the handle, unlike dirty on the inode, so an unforced flush of the
  // reader has nothing to upload.
  EXPECT_EQ(0, second->DataFlush(false));
  EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
  EXPECT_EQ(0, first->DataFlush(false));
  EXPECT_EQ(Transfers(0, 0, 1, 5000), Render(GetStats()));
  EXPECT_EQ(orig.substr(0, 10) + "WXYZ" + orig.substr(14), Object(ino, 5000));
}

TEST_F(FileCacheTest, OpenFollowsTheServerSize) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 1000));
  Inode* in = NewInode(ino, 1000);
  FileHandle* fh = NewHandle(in);
  ASSERT_EQ(1000u, Read(fh, 0, 1000).size());
  // release() gives up ownership first, since Close frees the handle and the vector would free it
  // a second time.
  EXPECT_TRUE(cache->Close(handles.back().release()));

  // Another client shrank the file.
  Upload(ino, Pattern(0, 300));
  in->size = 300;
  fh = NewHandle(in);
  size_t size = 0;
  EXPECT_FALSE(fh->GetSize(&size));
  ASSERT_EQ(0, fh->EnsureOpen());
  ASSERT_TRUE(fh->GetSize(&size));
  EXPECT_EQ(300u, size);
  // Opening cuts the cache file and its page list from 1000 to 300 and keeps the loaded prefix, so
  // no download is needed.
  EXPECT_EQ("[0,299]L", RenderPages(in->pages));
  EXPECT_TRUE(ReadFile(CachePath(in)) == Pattern(0, 300));

  // ... and grew it: the new tail is unloaded.
  fh->Close();
  in->size = 700;
  ASSERT_EQ(0, fh->EnsureOpen());
  EXPECT_EQ("[0,299]L [300,699]u", RenderPages(in->pages));
  fh->Close();

  // Local changes win over the server's size.
  in->dirty = true;
  in->size = 100;
  ASSERT_EQ(0, fh->EnsureOpen());
  EXPECT_EQ("[0,299]L [300,699]u", RenderPages(in->pages));
  EXPECT_EQ(700u, ReadFile(CachePath(in)).size());
}

TEST_F(FileCacheTest, ZeroFillBeyondTheKnownSize) {
  const uint64_t ino = NewIno();
  Upload(ino, Pattern(0, 1000));
  Inode* in = NewInode(ino, 1000);
  FileHandle* fh = NewHandle(in);
  // Opening fixes the page list at 1000 bytes before the size changes; without it the list would
  // start at 600 and there would be no tail to fill.
  ASSERT_EQ(0, fh->EnsureOpen());

  // While the handle is open, another client cuts the file to 600 bytes.
  Upload(ino, Pattern(0, 600));
  in->size = 600;
  zelk_sds_stats_reset();
  // The download stops at in->size, 600; the 400 bytes after it are filled with zeros and marked
  // loaded, and the read still returns 1000 bytes.
  std::string got = Read(fh, 0, 1000);
  EXPECT_EQ(Transfers(1, 600), Render(GetStats()));
  EXPECT_TRUE(got == Pattern(0, 600) + std::string(400, '\0'));
  EXPECT_EQ("[0,999]L", RenderPages(in->pages));

  // The fill is no change of ours: flushing must not bring the old size back.
  EXPECT_FALSE(fh->is_modified);
  zelk_sds_stats_reset();
  EXPECT_EQ(0, fh->DataFlush(false));
  EXPECT_EQ(Transfers(0, 0), Render(GetStats()));
  EXPECT_TRUE(Object(ino, 600) == Pattern(0, 600));
}

TEST_F(FileCacheTest, CacheFilesAndHandleLifetime) {
  const uint64_t ino = NewIno();
  Inode* in = NewInode(ino, 0);
  const std::string path = cache_dir->path() + "/cont/inode-" + std::to_string(ino);
  EXPECT_EQ(path, CachePath(in));
  struct stat st;
  ASSERT_EQ(0, stat(cache_dir->Sub("cont").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A handle closed without use never touches the disk.
  FileHandle* fh = cache->CreateFileHandle(in, 0644);
  EXPECT_EQ(-1, fh->fd);
  EXPECT_TRUE(cache->Close(fh));
  EXPECT_NE(0, access(path.c_str(), F_OK));

  // The first use creates the cache file, mode 0600.
  fh = cache->CreateFileHandle(in, 0644);
  EXPECT_EQ(0, fh->Chmod(0600));
  EXPECT_EQ(0600u, fh->mode);
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(1, fh->refs);

  // Every user of the descriptor must close it before the handle goes.
  EXPECT_EQ(fh->fd, fh->Dup());
  EXPECT_EQ(0, fh->EnsureOpen());
  EXPECT_EQ(0, fh->Open());
  EXPECT_EQ(3, fh->refs);
  EXPECT_FALSE(cache->Close(fh));
  EXPECT_FALSE(cache->Close(fh));
  EXPECT_TRUE(cache->Close(fh));
  EXPECT_EQ(0, access(path.c_str(), F_OK));  // outlives its handles

  cache->Forget(in);
  EXPECT_NE(0, access(path.c_str(), F_OK));
  cache->Forget(in);  // nothing left to delete: harmless
}

TEST_F(FileCacheTest, NullInodeIsABug) {
  EXPECT_DEATH(cache->CreateFileHandle(nullptr, 0644), "nullptr != inode");
}

TEST_F(FileCacheTest, OpenFailure) {
  // The user subdirectory is missing (and cannot come back as a directory):
  // the cache file cannot be created.
  Inode* in = NewInode(NewIno(), 0);
  // The subdirectory was made when the cache was constructed, so it is replaced after SetUp. A
  // plain file in its place makes the path fail with ENOTDIR.
  zelkfs::testing::RemoveTree(cache_dir->Sub("cont"));
  WriteFile(cache_dir->Sub("cont"), "not a directory");
  FileHandle* fh = NewHandle(in);
  EXPECT_EQ(-ENOTDIR, fh->EnsureOpen());
  EXPECT_EQ(-1, fh->fd);
  EXPECT_EQ("error " + std::to_string(-ENOTDIR), Read(fh, 0, 1));
  EXPECT_EQ(-ENOTDIR, fh->Write("a", 0, 1));
  EXPECT_EQ(-ENOTDIR, fh->DataFlush(true));
  size_t size;
  EXPECT_FALSE(fh->GetSize(&size));
  EXPECT_EQ(-EBADF, fh->Load(0, 0));
}

}  // namespace
