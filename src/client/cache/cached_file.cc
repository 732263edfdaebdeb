#include "client/cache/cached_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <linux/falloc.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "client/cache/change_record.h"
#include "client/cache/file_cache.h"
#include "proto/wire.h"

namespace {

// Missing ranges of an upload are streamed from the store through a buffer
// of at most this size.
constexpr uint64_t kUploadFetchSize = 4 << 20;

// Zeros are handed out in pieces of this size.
constexpr size_t kZeroPiece = 65536;

int neg_errno(int err) { return err != 0 ? -err : -EIO; }

bool write_all(int fd, const unsigned char* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

using zelkfs::MutexLock;

CachedFile::CachedFile(FileCache* cache, uint64_t ino, uint32_t generation,
                       zelk::sds::Url object_url)
    : ino(ino),
      generation(generation),
      cache(cache),
      object_url(std::move(object_url)),
      pages(0, true) {}

CachedFile::~CachedFile() = default;

// ---- What the server holds ----------------------------------------------------

bool CachedFile::Opened(uint64_t size, int64_t version) {
  MutexLock lock(&io);
  // Close-to-open: cached contents stay only when they come from the
  // version the server holds now. Local changes are kept whatever the
  // server says: they replace its contents at the next sync. An answer
  // older than the cache (read before a sync of another thread that
  // finished first) changes nothing: versions only grow.
  drop_if_older(size, version);
  const bool keep_cache = kernel_version >= version;
  kernel_version = std::max(kernel_version, version);
  return keep_cache;
}

void CachedFile::Revalidate(uint64_t size, int64_t version) {
  MutexLock lock(&io);
  drop_if_older(size, version);
}

void CachedFile::drop_if_older(uint64_t size, int64_t version) {
  while (!modified && !unpublished && data_version < version) {
    if (loads > 0 || uploading) {
      changed.Wait(&io);
      continue;
    }
    reset(size, version);
  }
}

void CachedFile::Created(int64_t version) {
  MutexLock lock(&io);
  // A new file: no object yet, nothing cached, nothing to store until it
  // is written.
  if (data_version >= 0) return;
  wait_for_transfers(true);
  reset(0, version);
  kernel_version = version;
}

void CachedFile::reset(uint64_t size, int64_t version) {
  assert(!modified);
  VLOG(2) << "CacheReset ino=" << ino << " size=" << size << " version=" << version;
  if (fd.valid()) {
    // Dropping every byte: the cache file is cut to nothing and regrown as
    // a hole. A failure leaves the file as it is; its pages are unloaded
    // anyway, so nothing stale is ever read from it.
    if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      LOG(ERROR) << "Failed to reset cache file " << cache->CachePath(this) << ": "
                 << strerror(errno);
    }
  }
  pages.Init(size, size == 0);
  base_size = size;
  object_checked = false;
  data_version = version;
  unpublished = false;
  reset_count++;
  remove_changes();
  cache->forget_chunks(this);
  account();
}

void CachedFile::wait_for_transfers(bool upload) {
  while (loads > 0 || (upload && uploading)) changed.Wait(&io);
}

int CachedFile::ensure_open() {
  if (fd.valid()) return 0;
  if (forgotten || !cache->dir_fd.valid()) return -EBADF;
  const std::string name = FileCache::cache_name(ino, generation);
  // Never through a symbolic link, and never someone else's content: a new
  // record starts from an empty file.
  zelkfs::UniqueFd file(openat(cache->dir_fd.get(), name.c_str(),
                               O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) {
    int err = errno;
    LOG(ERROR) << "Failed to open cache file " << cache->user_dir << "/" << name << ": "
               << strerror(err);
    return neg_errno(err);
  }
  if (ftruncate(file.get(), static_cast<off_t>(pages.Size())) != 0) {
    int err = errno;
    LOG(ERROR) << "Failed to size cache file " << cache->user_dir << "/" << name << ": "
               << strerror(err);
    return neg_errno(err);
  }
  fd = std::move(file);
  return 0;
}

// ---- Reads ----------------------------------------------------------------------

ssize_t CachedFile::Read(char* buf, off_t offset, size_t size, FileMetadata* meta) {
  if (offset < 0) return -EINVAL;
  const uint64_t start = static_cast<uint64_t>(offset);
  MutexLock lock(&io);
  int r = ensure_open();
  if (r != 0) return r;
  bool loaded = false;  // a hit unless something had to be loaded first
  for (;;) {
    if (forgotten) return -EBADF;
    const uint64_t total = pages.Size();
    if (start >= total || size == 0) return 0;
    const uint64_t length = std::min<uint64_t>(size, total - start);
    if (pages.GetTotalUnloadedPageSize(offset, length) == 0) {
      ssize_t n;
      do {
        n = pread(fd.get(), buf, length, offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return neg_errno(errno);
      cache->touch(this, start, length);
      cache->count_read(!loaded);
      return n;
    }
    // Room is made with no lock held (eviction takes the `io` of the
    // files it drops from, this one's too); what was found missing is
    // looked at again afterwards.
    const uint64_t ahead_end = std::min(total, start + std::max(length, kReadAheadSize));
    const uint64_t ahead = pages.GetTotalUnloadedPageSize(offset, ahead_end - start);
    const uint64_t exact = pages.GetTotalUnloadedPageSize(offset, length);
    io.Unlock();
    uint64_t end = ahead_end;
    bool room = cache->reserve(this, ahead, start, end, false) == 0;
    if (!room) {
      end = start + length;
      room = cache->reserve(this, exact, start, end, false) == 0;
    }
    io.Lock();
    // No room even for the bytes asked for: serve them past the cache.
    if (!room) {
      const uint64_t now_total = pages.Size();
      if (start >= now_total) return 0;
      cache->count_read(false);
      return read_through(buf, start, std::min(length, now_total - start), meta);
    }
    r = load(start, end - start, meta);
    if (r != 0) return r;
    loaded = true;
  }
}

ssize_t CachedFile::read_through(char* buf, uint64_t offset, uint64_t size, FileMetadata* meta) {
  VLOG(2) << "ReadThrough ino=" << ino << " off=" << offset << " size=" << size;
  // Loaded pieces now, from the cache file; the others from the store
  // afterwards, without the lock.
  std::vector<std::pair<uint64_t, uint64_t>> missing;
  uint64_t pos = offset;
  const uint64_t end = offset + size;
  for (const fdpage* page : pages.Pages()) {
    const uint64_t page_start = static_cast<uint64_t>(page->offset);
    const uint64_t page_end = static_cast<uint64_t>(page->next());
    if (page_end <= pos) continue;
    if (page_start >= end) break;
    const uint64_t piece_end = std::min(page_end, end);
    if (page->loaded) {
      ssize_t n = pread(fd.get(), buf + (pos - offset), piece_end - pos, static_cast<off_t>(pos));
      if (n < 0 || static_cast<uint64_t>(n) != piece_end - pos) return -EIO;
    } else {
      missing.emplace_back(pos, piece_end - pos);
    }
    pos = piece_end;
  }
  if (missing.empty()) return static_cast<ssize_t>(pos - offset);
  loads++;
  publish_usage();
  io.Unlock();
  int r = 0;
  for (const auto& piece : missing) {
    char* out = buf + (piece.first - offset);
    r = fetch(piece.first, piece.second, meta, [&out](const unsigned char* data, size_t n) {
      memcpy(out, data, n);
      out += n;
      return 0;
    });
    if (r != 0) break;
  }
  io.Lock();
  loads--;
  publish_usage();
  changed.SignalAll();
  return r != 0 ? r : static_cast<ssize_t>(pos - offset);
}

int CachedFile::load(uint64_t start, uint64_t size, FileMetadata* meta) {
  PageRefs unloaded;
  std::unique_ptr<PageRefs, void (*)(PageRefs*)> release(&unloaded, PageList::FreeList);
  pages.GetUnloadedPages(&unloaded, static_cast<off_t>(start), size);
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const fdpage* run : unloaded) {
    runs.emplace_back(static_cast<uint64_t>(run->offset), run->length);
  }
  if (runs.empty()) return 0;
  const uint64_t resets = reset_count;
  const uint64_t base = base_size;
  const int file = fd.get();
  loads++;
  publish_usage();
  io.Unlock();

  int result = 0;
  size_t done = 0;
  for (const auto& run : runs) {
    const uint64_t offset = run.first;
    // Every unloaded byte lies below base_size; anything past it would be a
    // hole of the cache file, which reads as zeros already.
    const uint64_t fetch_end = std::min<uint64_t>(offset + run.second, base);
    VLOG(2) << "Load ino=" << ino << " off=" << offset << " size=" << run.second;
    if (fetch_end > offset) {
      uint64_t pos = offset;
      result = fetch(offset, fetch_end - offset, meta,
                     [file, &pos](const unsigned char* data, size_t n) {
                       if (!write_all(file, data, n, pos)) return -1;
                       pos += n;
                       return 0;
                     });
      if (result != 0) break;
    }
    done++;
  }

  io.Lock();
  loads--;
  changed.SignalAll();
  // A reset meanwhile dropped what these bytes were loaded for.
  if (reset_count == resets && !forgotten) {
    for (size_t i = 0; i < done; i++) {
      pages.SetPageLoadedStatus(static_cast<off_t>(runs[i].first), runs[i].second, true, true);
      cache->touch(this, runs[i].first, runs[i].second);
    }
    // A later write into what was loaded here must not be taken for a range
    // of the base object. The read itself needs no record: on failure the
    // next write tries again (change_record_stale).
    if (done > 0 && modified) (void)save_changes();
  }
  account();
  return result;
}

int CachedFile::fetch(uint64_t offset, uint64_t size, FileMetadata* meta,
                      const std::function<int(const unsigned char*, size_t)>& sink) {
  if (size == 0) return 0;
  const zelk::sds::Sink to_sink = [&sink](const unsigned char* data, size_t n) {
    return sink(data, n) == 0;
  };
  auto download = [&](uint64_t from, uint64_t length, int* code) -> uint64_t {
    uint64_t delivered = 0;
    const zelk::sds::Error err =
        cache->store.Download(object_url, from, length, to_sink, &delivered);
    cache->count_download(delivered);
    *code = err.Code();
    if (!err.ok()) {
      if (*code != ZELK_ERR_NOT_FOUND && *code != ZELK_ERR_RANGE) {
        LOG(ERROR) << "Failed to load data in range [" << from << ", " << from + length
                   << "]: " << err.Text();
      }
    } else if (delivered != length) {
      LOG(ERROR) << "Failed to load data in range [" << from << ", " << from + length << "]: got "
                 << delivered << " bytes";
      *code = ZELK_ERR_INTERNAL;
    }
    return delivered;
  };
  auto zeros = [&sink](uint64_t length) {
    static const unsigned char kZeros[kZeroPiece] = {};
    while (length > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, kZeroPiece));
      if (sink(kZeros, n) != 0) return -EIO;
      length -= n;
    }
    return 0;
  };

  int code = 0;
  const uint64_t delivered = download(offset, size, &code);
  if (code == 0) return 0;
  if (code == ZELK_ERR_NOT_FOUND || code == ZELK_ERR_RANGE) {
    bool checked;
    {
      MutexLock lock(&io);
      checked = object_checked;
    }
    if (!checked) {
      // Nothing was sent for a missing object or a range past its end.
      if (delivered != 0) return -EIO;
      // The inode may be gone, its object deleted: no zero is served before
      // the server said it is not.
      if (meta == nullptr) return -EIO;
      const int r = meta->ConfirmInode();
      if (r != 0) return r;
      MutexLock lock(&io);
      object_checked = true;
    }
  }
  if (code == ZELK_ERR_NOT_FOUND) {
    // The store holds nothing for this file (yet): its bytes read as zeros.
    LOG(WARNING) << "No object for inode " << ino << ": reading zeros in [" << offset << ", "
                 << offset + size << "]";
    return zeros(size);
  }
  if (code != ZELK_ERR_RANGE) return -EIO;
  // The object is shorter than the file: what it holds, then zeros.
  int64_t end = object_end(offset, offset + size);
  if (end < 0) return -EIO;
  LOG(WARNING) << "Object of inode " << ino << " ends at " << end << ": reading zeros up to "
               << offset + size;
  const uint64_t held = static_cast<uint64_t>(end) - offset;
  if (held > 0) {
    download(offset, held, &code);
    if (code != 0) return -EIO;
  }
  return zeros(size - held);
}

int64_t CachedFile::object_end(uint64_t start, uint64_t limit) {
  auto holds = [&](uint64_t pos, bool* yes) {
    const zelk::sds::Error err = cache->store.Download(
        object_url, pos, 1, [](const unsigned char*, size_t) { return true; });
    if (err.ok()) {
      *yes = true;
      return true;
    }
    const int code = err.Code();
    *yes = false;
    return code == ZELK_ERR_RANGE || code == ZELK_ERR_NOT_FOUND;
  };
  // The first missing byte lies in [start, limit): byte limit - 1 is past
  // the end, as the failed range showed.
  uint64_t lo = start;
  uint64_t hi = limit - 1;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    bool yes = false;
    if (!holds(mid, &yes)) return -1;
    if (yes) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int64_t>(lo);
}

// ---- Changes ----------------------------------------------------------------------

ssize_t CachedFile::Write(const char* buf, off_t offset, size_t size) {
  if (offset < 0) return -EINVAL;
  const uint64_t start = static_cast<uint64_t>(offset);
  // A file larger than the store or the metadata server can keep could not
  // be stored or published.
  if (!zelkfs::wire::fits_in_file(start, size, cache->MaxFileSize())) return -EFBIG;
  if (size == 0) {
    MutexLock lock(&io);
    return ensure_open();
  }
  // Room first, with no lock held (see file_cache.h).
  int r = cache->reserve(this, size, start, start + size, true);
  if (r != 0) return r;

  MutexLock lock(&io);
  wait_for_transfers(true);
  r = ensure_open();
  if (r != 0) return r;
  const uint64_t total = pages.Size();
  // The change record lists the unloaded ranges: it changes only when the
  // write fills some of them, or when it is the first change.
  const bool record_changes =
      !modified || mtime_set || change_record_stale ||
      (start < base_size && pages.GetTotalUnloadedPageSize(offset, size) != 0);
  // Bytes between the old end and the write are a hole: zeros, and local.
  if (start > total) pages.Resize(start, true);
  ssize_t n;
  do {
    n = pwrite(fd.get(), buf, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (start > total) pages.Resize(total, true);
    return neg_errno(err);
  }
  if (n > 0) pages.SetPageLoadedStatus(offset, static_cast<size_t>(n), true, true);
  modified = true;
  mtime_set = false;
  cache->touch(this, start, static_cast<uint64_t>(n));
  account();
  if (record_changes) {
    r = save_changes();
    if (r != 0) return r;
  }
  return n;
}

int CachedFile::Truncate(uint64_t size) {
  MutexLock lock(&io);
  wait_for_transfers(true);
  const uint64_t total = pages.Size();
  if (size > total && size > cache->MaxFileSize()) return -EFBIG;
  int r = ensure_open();
  if (r != 0) return r;
  VLOG(1) << "Truncate ino=" << ino << " size=" << size << " current=" << total;
  if (size == total) {
    // Nothing to cut, but it counts as a change of the contents for mtime.
    const bool was_set = mtime_set;
    mtime_set = false;
    return was_set && change_record ? save_changes() : 0;
  }
  if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    int err = errno;
    LOG(ERROR) << "Truncate ino=" << ino << " size=" << size << ": " << strerror(err);
    return neg_errno(err);
  }
  // Bytes cut off are gone for good: a later extension reads zeros there,
  // never the base object's old bytes.
  pages.Resize(size, true);
  base_size = std::min(base_size, size);
  modified = true;
  mtime_set = false;
  account();
  return save_changes();
}

int CachedFile::SetTimes(const std::function<int()>& set_times) {
  MutexLock lock(&io);
  // Between syncs: a publication under way would stamp its own time over
  // the one set, and the next one must know of it.
  while (syncing) changed.Wait(&io);
  syncing = true;
  io.Unlock();
  const int r = set_times();
  io.Lock();
  if (r == 0 && !mtime_set) {
    mtime_set = true;
    if (modified || unpublished) {
      // Not the caller's failure: the time is set at the server. A record
      // left without it makes a recovery stamp the time of the recovery.
      (void)save_changes();
    }
  }
  syncing = false;
  changed.SignalAll();
  return r;
}

// ---- Store and publish ------------------------------------------------------------

int CachedFile::Sync(FileMetadata* meta) {
  MutexLock lock(&io);
  while (syncing) changed.Wait(&io);
  if (!modified && !unpublished) return 0;
  VLOG(1) << "Sync ino=" << ino << " modified=" << modified << " unpublished=" << unpublished;
  syncing = true;
  const bool uploaded = modified;
  int r = modified ? upload(meta) : 0;
  if (r == 0) {
    const uint64_t size = stored_size;
    const bool keep_mtime = mtime_set;
    io.Unlock();
    int64_t version = -1;
    r = meta->PublishSize(size, keep_mtime, &version);
    if (r == -ESTALE && uploaded) {
      // The inode is gone: what was just stored under its object's name
      // belongs to no file. The name carries the generation, so it is no
      // other file's either. Ignored on purpose when it fails: the object
      // then only takes room, as no file names it.
      (void)cache->store.Delete(object_url);
    }
    io.Lock();
    if (r == -ESTALE && uploaded) {
      orphaned();
    } else if (r == 0) {
      published(version);
    }
  }
  syncing = false;
  changed.SignalAll();
  return r;
}

// The state of one upload's source, read by the storage layer's hook.
struct CachedFile::UploadSource {
  CachedFile* file;
  FileMetadata* meta;
  uint64_t pos;
  uint64_t total;
  std::vector<unsigned char> buffer;
  uint64_t buffer_start;
  int error;
};

size_t CachedFile::upload_read(UploadSource* s, unsigned char* out, size_t capacity) {
  if (s->pos >= s->total) return ZELK_READ_EOF;
  uint64_t run_end = 0;
  {
    // Loaded ranges come from the cache file. Writes and truncations wait
    // for the upload's end, so the page list only gains loaded ranges
    // meanwhile (loads), which hold the same bytes as the object.
    MutexLock lock(&io);
    for (const fdpage* page : pages.Pages()) {
      const uint64_t page_end = static_cast<uint64_t>(page->next());
      if (page_end <= s->pos) continue;
      const uint64_t n = std::min<uint64_t>(capacity, page_end - s->pos);
      if (page->loaded) {
        ssize_t got = pread(fd.get(), out, n, static_cast<off_t>(s->pos));
        if (got <= 0) {
          LOG(ERROR) << "Failed to read cache file of inode " << ino << ": "
                     << (got < 0 ? strerror(errno) : "short file");
          s->error = -EIO;
          return ZELK_READ_ERROR;
        }
        s->pos += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      run_end = page_end;
      break;
    }
  }
  if (run_end == 0) return ZELK_READ_EOF;
  // The others from the base object, through a bounded buffer.
  const uint64_t buffer_end = s->buffer_start + s->buffer.size();
  if (s->pos < s->buffer_start || s->pos >= buffer_end) {
    const uint64_t length = std::min(run_end - s->pos, kUploadFetchSize);
    s->buffer.clear();
    s->buffer_start = s->pos;
    int rc = fetch(s->pos, length, s->meta, [s](const unsigned char* data, size_t k) {
      s->buffer.insert(s->buffer.end(), data, data + k);
      return 0;
    });
    if (rc != 0 || s->buffer.size() != length) {
      s->error = rc != 0 ? rc : -EIO;
      return ZELK_READ_ERROR;
    }
  }
  const uint64_t k = std::min<uint64_t>(std::min<uint64_t>(capacity, run_end - s->pos),
                                        s->buffer_start + s->buffer.size() - s->pos);
  memcpy(out, s->buffer.data() + (s->pos - s->buffer_start), k);
  s->pos += k;
  return static_cast<size_t>(k);
}

int CachedFile::upload(FileMetadata* meta) {
  int r = ensure_open();
  if (r != 0) return r;
  const uint64_t total = pages.Size();
  VLOG(1) << "Upload ino=" << ino << " size=" << total;

  UploadSource source{this, meta, 0, total, {}, 0, 0};
  const zelk::sds::Source read = [&source](unsigned char* out, size_t capacity) {
    return source.file->upload_read(&source, out, capacity);
  };
  uploading = true;
  publish_usage();
  cache->upload_started();
  io.Unlock();
  // An object stored earlier for this file is replaced.
  const zelk::sds::Error err = cache->store.Upload(object_url, total, read, true);
  io.Lock();
  uploading = false;
  cache->upload_ended();
  changed.SignalAll();
  if (!err.ok()) {
    publish_usage();
    if (source.error != 0 && source.error != -EIO) return source.error;
    LOG(ERROR) << "upload error: " << err.Text();
    return -EIO;
  }
  cache->count_upload(total);
  modified = false;
  unpublished = true;
  stored_size = total;
  // On failure the record still says modified, which stays true to the
  // cache as long as no loaded range is dropped (change_record_stale): a
  // recovery would store the same bytes again.
  (void)save_changes();
  account();
  return 0;
}

void CachedFile::published(int64_t version) {
  unpublished = false;
  mtime_set = false;
  data_version = version;
  kernel_version = version;
  if (!modified) {
    // The stored object is the base now: every unloaded byte lies below
    // its end, which is the file's size.
    base_size = stored_size;
    remove_changes();
  } else {
    // Written since the upload: the unloaded bytes are the same in the
    // object just stored, which copied them from the base.
    (void)save_changes();
  }
  account();
}

void CachedFile::orphaned() {
  unpublished = false;
  if (!modified) {
    remove_changes();
  } else {
    (void)save_changes();
  }
  account();
}

// ---- Eviction and bookkeeping --------------------------------------------------------

ssize_t CachedFile::Evict(uint64_t offset, uint64_t size) {
  MutexLock lock(&io);
  if (!clean()) return -EBUSY;
  // Only what the base object holds can be read again.
  const uint64_t end = std::min<uint64_t>({offset + size, pages.Size(), base_size});
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (fd.valid()) {
    for (const fdpage* page : pages.Pages()) {
      const uint64_t s = std::max<uint64_t>(offset, static_cast<uint64_t>(page->offset));
      const uint64_t e = std::min<uint64_t>(end, static_cast<uint64_t>(page->next()));
      if (page->loaded && s < e) runs.emplace_back(s, e - s);
    }
  }
  uint64_t dropped = 0;
  for (const auto& run : runs) {
    if (fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(run.first), static_cast<off_t>(run.second)) != 0) {
      // The bytes stay on disk and loaded.
      LOG(ERROR) << "Failed to drop cached range of inode " << ino << ": " << strerror(errno);
      continue;
    }
    pages.SetPageLoadedStatus(static_cast<off_t>(run.first), run.second, false, true);
    dropped += run.second;
  }
  VLOG(2) << "Evict ino=" << ino << " off=" << offset << " runs=" << runs.size();
  account();
  return static_cast<ssize_t>(dropped);
}

bool CachedFile::clean() const {
  return !modified && !uploading && loads == 0 && !change_record_stale && !forgotten;
}

void CachedFile::publish_usage() { cache->set_usage(this, disk_bytes, clean(), modified); }

void CachedFile::account() {
  uint64_t bytes = 0;
  struct stat st;
  if (fd.valid() && fstat(fd.get(), &st) == 0) {
    bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  }
  disk_bytes = bytes;
  publish_usage();
  MutexLock lock(&mirror);
  local_changes = modified || unpublished;
  local_size = pages.Size();
}

bool CachedFile::LocalSize(uint64_t* size) {
  MutexLock lock(&mirror);
  *size = local_size;
  return local_changes;
}

bool CachedFile::HasLocalChanges() {
  MutexLock lock(&io);
  return modified || unpublished;
}

int CachedFile::DeleteObject() {
  const zelk::sds::Error err = cache->store.Delete(object_url);
  // 404: the file's content was never stored.
  if (!err.ok() && err.Code() != ZELK_ERR_NOT_FOUND) {
    LOG(ERROR) << "Failed to delete inode " << ino << ": " << err.Text();
    return -EIO;
  }
  return 0;
}

std::string CachedFile::ObjectName() const { return object_url.Object(); }

CachedState CachedFile::State() {
  MutexLock lock(&io);
  CachedState state;
  state.modified = modified;
  state.unpublished = unpublished;
  state.cache_file_open = fd.valid();
  state.change_record_stale = change_record_stale;
  state.data_version = data_version;
  state.size = pages.Size();
  state.base_size = base_size;
  state.stored_size = stored_size;
  state.loaded_bytes = disk_bytes;
  {
    MutexLock mirror_lock(&mirror);
    state.local_changes = local_changes;
    state.local_size = local_size;
  }
  for (const fdpage* p : pages.Pages()) {
    if (!state.pages.empty()) state.pages += " ";
    state.pages += "[" + std::to_string(p->offset) + "," + std::to_string(p->next() - 1) + "]" +
                   (p->loaded ? "L" : "u");
  }
  return state;
}

// ---- Change record ------------------------------------------------------------------

int CachedFile::describe_changes(ChangeRecord* out) {
  if (!object_url.HasObject()) return -EINVAL;
  out->object = object_url.Object();
  out->version = data_version;
  out->base_size = base_size;
  out->modified = modified;
  out->unpublished = unpublished;
  out->stored_size = stored_size;
  out->mtime_set = mtime_set;
  out->unloaded.clear();
  for (const fdpage* page : pages.Pages()) {
    if (page->loaded || page->length == 0) continue;
    const uint64_t start = static_cast<uint64_t>(page->offset);
    const uint64_t end = static_cast<uint64_t>(page->next());
    if (!out->unloaded.empty() && out->unloaded.back().second == start) {
      out->unloaded.back().second = end;
    } else {
      out->unloaded.emplace_back(start, end);
    }
  }
  return 0;
}

int CachedFile::save_changes() {
  ChangeRecord record;
  int r = describe_changes(&record);
  const int dir = cache->dir_fd.get();
  const std::string name = FileCache::record_name(ino, generation);
  const std::string temporary = name + ".new";
  int err = 0;
  if (r != 0) {
    err = -r;
  } else if (dir < 0) {
    err = EBADF;
  } else {
    const std::string text = record.Format();
    zelkfs::UniqueFd file(openat(dir, temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || !write_all(file.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), 0)) {
      err = errno;
    } else if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
      err = errno;
    }
    if (err != 0) (void)unlinkat(dir, temporary.c_str(), 0);  // may not exist
  }
  if (err != 0) {
    LOG(ERROR) << "Failed to record the changes of inode " << ino << " in " << cache->user_dir
               << "/" << name << ": " << strerror(err);
    change_record_stale = true;
    publish_usage();
    return neg_errno(err);
  }
  VLOG(2) << "RecordChanges ino=" << ino << " modified=" << record.modified
          << " unpublished=" << record.unpublished << " unloaded=" << record.unloaded.size();
  change_record = true;
  if (change_record_stale) {
    change_record_stale = false;
    publish_usage();
  }
  return 0;
}

void CachedFile::remove_changes() {
  const int dir = cache->dir_fd.get();
  if (!change_record || dir < 0) return;
  const std::string name = FileCache::record_name(ino, generation);
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    // A record left behind describes a version that is not the current one
    // any more: a later mount sets the cache file aside rather than store it.
    LOG(ERROR) << "Failed to remove change record " << cache->user_dir << "/" << name << ": "
               << strerror(errno);
    return;
  }
  change_record = false;
  change_record_stale = false;
}
