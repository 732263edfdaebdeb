#include "file_cache/file_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

namespace {

// Read-ahead: a read that needs data fetches at least this much from its
// start, so sequential reading costs one download per 10 MiB.
constexpr size_t kReadAheadSize = 10485760;

// Zero fills go through one buffer of this size.
constexpr size_t kFillBufferSize = 65536;

// errno as a negated result; -EIO when a failing call left errno at 0.
int neg_errno(int err) { return err != 0 ? -err : -EIO; }

}  // namespace

// ---- FileHandle -------------------------------------------------------------

FileHandle::FileHandle(struct zelk_sds_s* sds, struct zelk_url_s* url, const std::string& path)
    : pages(nullptr),
      inode(nullptr),
      mode(0),
      fd(-1),
      file(nullptr),
      refs(0),
      is_modified(false),
      sds(sds),
      url(url),
      path(path),
      flushed_size(0) {}

FileHandle::~FileHandle() {
  Clear();
  zelk_url_pclean(&url);
}

int FileHandle::Open() {
  assert(inode != nullptr && pages != nullptr);
  VLOG(1) << "int FileHandle::Open()" << ", ino=" << inode->ino << " fd=" << fd;
  if (fd != -1) {
    Dup();
    return 0;
  }

  int newfd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  FILE* stream = newfd == -1 ? nullptr : fdopen(newfd, "r+");
  if (stream == nullptr) {
    int err = errno;
    LOG(ERROR) << "failed to open cache file [" << path << "]: " << strerror(err);
    if (newfd != -1) close(newfd);
    fd = -1;
    return neg_errno(err);
  }

  if (!inode->dirty) {
    // No local changes: the cache file takes the server's size. A longer file
    // gets an unloaded tail; a shorter one loses its tail.
    const uint64_t size = inode->size;
    pages->Resize(size, false);
    VLOG(2) << "int FileHandle::Open()" << " ftruncate(fd=" << newfd << ", " << size << ")";
    if (ftruncate(newfd, static_cast<off_t>(size)) != 0 || fsync(newfd) != 0) {
      int err = errno;
      LOG(ERROR) << "ftruncate/fsync failed (" << path << "): " << strerror(err);
      fclose(stream);
      fd = -1;
      return neg_errno(err);
    }
  }

  fd = newfd;
  file = stream;
  refs = 1;
  is_modified = false;
  return 0;
}

int FileHandle::EnsureOpen() {
  VLOG(1) << "int FileHandle::EnsureOpen()" << " ino=" << (inode ? inode->ino : 0)
          << ", fd=" << fd;
  if (fd != -1) return 0;
  int rc = Open();
  if (rc != 0) return rc;
  return fd != -1 ? 0 : -EBADF;
}

int FileHandle::Dup() {
  if (fd != -1) refs++;
  return fd;
}

void FileHandle::Close() {
  if (fd == -1) return;
  if (refs > 0) refs--;
  if (refs == 0) Clear();
}

void FileHandle::Clear() {
  if (file != nullptr) {
    fclose(file);  // closes fd as well
  } else if (fd != -1) {
    close(fd);
  }
  file = nullptr;
  fd = -1;
  refs = 0;
}

int FileHandle::Load(off_t start, size_t size) {
  VLOG(1) << "int FileHandle::Load(off_t, size_t)" << " fd=" << fd << ", offset=" << start
          << ", size=" << size;
  if (fd == -1) return -EBADF;

  fdpage_list_t runs;
  std::unique_ptr<fdpage_list_t, void (*)(fdpage_list_t*)> release(&runs, PageList::FreeList);
  pages->GetUnloadedPages(&runs, start, size);

  const uint64_t known_size = inode->size;
  for (const fdpage* run : runs) {
    const uint64_t offset = static_cast<uint64_t>(run->offset);
    // This run and every later one lie beyond the object's known end.
    if (offset >= known_size) break;
    const uint64_t run_end = offset + run->length;
    const uint64_t download_length = std::min(run_end, known_size) - offset;
    const uint64_t fill_length = run_end - offset - download_length;

    if (lseek(fd, run->offset, SEEK_SET) == -1) return neg_errno(errno);
    VLOG(2) << "int FileHandle::Load(off_t, size_t)" << " fd=" << fd << ", offset=" << start
            << ", size=" << size << " downloading [" << offset << ", "
            << offset + download_length << "]";

    struct zelk_sds_range_s range = {offset, download_length};
    struct zelk_sds_range_s* ranges[] = {&range, nullptr};
    struct zelk_sds_dl_src_s src = {url, ranges};
    struct zelk_sds_dl_dst_s dst = {};
    dst.out_size = 0;
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = CacheWriteHook;
    dst.data.ctx = &fd;
    dst.data.length = download_length;
    struct zelk_error_s* err = zelk_sds_download(sds, &src, &dst);
    if (err != nullptr) {
      LOG(ERROR) << "Failed to load data in range [" << offset << ", "
                 << offset + download_length << "]: " << zelk_error_message(err);
      zelk_error_pfree(&err);
      return -EIO;
    }
    if (dst.out_size != download_length) {
      // Never mark as loaded what did not arrive.
      LOG(ERROR) << "Failed to load data in range [" << offset << ", "
                 << offset + download_length << "]: got " << dst.out_size << " bytes";
      return -EIO;
    }

    if (fill_length != 0) {
      int rc = FillFile(fd, 0, fill_length, static_cast<off_t>(offset + download_length));
      if (rc != 0) {
        LOG(ERROR) << "failed to fill file fd(" << fd << "): " << strerror(-rc);
        return rc;
      }
      // The zero fill leaves is_modified as it is. It happens when the server
      // reported a smaller size than the page list still covers (for instance
      // another client shrank the file); the zeros only mirror that nothing
      // is there. Marking the handle modified would make the next flush of a
      // handle that changed nothing upload the whole cache file at its old,
      // larger size and so undo the other client's truncation. A handle that
      // did write is modified already and uploads anyway.
    }
    pages->SetPageLoadedStatus(run->offset, run->length, true, true);
  }
  return 0;
}

int FileHandle::CacheWriteHook(void* context, const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const int fd = *static_cast<const int*>(context);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int FileHandle::FillFile(int fd, unsigned char byte, size_t size, off_t start) {
  if (size == 0) return 0;
  const size_t buffer_size = std::min(size, kFillBufferSize);
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  memset(buffer.get(), byte, buffer_size);
  size_t done = 0;
  while (done < size) {
    size_t piece = std::min(size - done, buffer_size);
    ssize_t n = pwrite(fd, buffer.get(), piece, start + static_cast<off_t>(done));
    if (n == -1) {
      if (errno == EINTR) continue;
      return neg_errno(errno);
    }
    if (n == 0) return -EIO;  // no progress; never loop forever
    done += static_cast<size_t>(n);
  }
  return 0;
}

ssize_t FileHandle::Read(char* buf, off_t start, size_t size, bool forced) {
  VLOG(1) << "ssize_t FileHandle::Read(char*, off_t, size_t, bool)" << " fd=" << fd
          << ", offset=" << start << ", size=" << size << " forced=" << (forced ? 1 : 0);
  int rc = EnsureOpen();
  if (rc != 0) return rc;
  if (start < 0) return -EINVAL;

  if (forced) pages->SetPageLoadedStatus(start, size, false, true);

  if (pages->GetTotalUnloadedPageSize(start, size) != 0) {
    if (!FileCache::IsSafeDiskSpace(size)) return -ENOSPC;
    const uint64_t list_size = pages->Size();
    const uint64_t ustart = static_cast<uint64_t>(start);
    size_t length = size;
    if (ustart + size < list_size) {
      length = std::max(size, kReadAheadSize);
      if (ustart + length >= list_size) length = list_size - ustart;
    }
    if (size != 0 && Load(start, length) != 0) return -EIO;
  }

  ssize_t n = pread(fd, buf, size, start);
  if (n == -1) return neg_errno(errno);
  return n;
}

ssize_t FileHandle::Write(const char* buf, off_t start, size_t size) {
  int rc = EnsureOpen();
  if (rc != 0) return rc;
  VLOG(1) << "ssize_t FileHandle::Write(const char*, off_t, size_t)" << " fd=" << fd
          << ", offset=" << start << ", size=" << size;
  if (start < 0) return -EINVAL;
  // The metadata protocol carries sizes as signed 32-bit numbers: a larger
  // file could not be published without corrupting its metadata.
  if (static_cast<uint64_t>(start) > kMaxFileSize || size > kMaxFileSize - start) return -EFBIG;

  if (!FileCache::IsSafeDiskSpace(size + pages->GetTotalUnloadedPageSize(0, start))) {
    return -ENOSPC;
  }
  if (start > 0) {
    // Everything before the write position must be present before the whole
    // file can be uploaded again.
    rc = Load(0, start);
    if (rc != 0) return rc;
  }

  ssize_t n = pwrite(fd, buf, size, start);
  if (n == -1) return neg_errno(errno);

  is_modified = true;
  if (n > 0) pages->SetPageLoadedStatus(start, static_cast<size_t>(n), true, true);
  inode->dirty = true;
  inode->dirty_size = pages->Size();
  return n;
}

int FileHandle::Truncate(size_t size) {
  int rc = EnsureOpen();
  if (rc != 0) return rc;
  const size_t current = pages->Size();
  VLOG(1) << "int FileHandle::Truncate(size_t)" << " fd=" << fd << ", size=" << size
          << ", current_size=" << current;
  // Shrinking is always allowed; growing stops where the metadata protocol's
  // signed 32-bit size ends.
  if (size > current && size > kMaxFileSize) return -EFBIG;

  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int err = errno;
    LOG(ERROR) << "Truncate" << " fd=" << fd << ", size=" << size << ", errno=" << err << " "
               << strerror(err);
    return neg_errno(err);
  }
  // Bytes added by extension are zeros: nothing to fetch for them.
  pages->Resize(size, true);
  is_modified = true;
  inode->dirty = true;
  inode->dirty_size = size;
  return 0;
}

int FileHandle::DataFlush(bool force) {
  int rc = EnsureOpen();
  if (rc != 0) return rc;
  VLOG(1) << "int FileHandle::DataFlush(bool)" << " fd=" << fd
          << ", is_modified=" << (is_modified ? 1 : 0);
  if (!force && !is_modified) return 0;

  // The object is replaced whole: fetch whatever of it is still missing.
  const size_t missing = pages->GetTotalUnloadedPageSize(0, 0);
  if (missing != 0) {
    if (!FileCache::IsSafeDiskSpace(missing)) {
      LOG(ERROR) << "failed to upload (no disk space available)";
      return -ENOSPC;
    }
    rc = Load(0, 0);
    if (rc != 0) {
      LOG(ERROR) << "failed to upload: " << strerror(-rc);
      return rc;
    }
  }

  if (lseek(fd, 0, SEEK_SET) != 0) {
    int err = errno;
    LOG(ERROR) << "lseek error: " << strerror(err);
    return neg_errno(err);
  }

  // A stream of our own over a duplicate descriptor, so that closing it
  // leaves the handle's descriptor open.
  int dupfd = dup(fd);
  if (dupfd == -1) return neg_errno(errno);
  struct stat st;
  FILE* stream = nullptr;
  if (fstat(dupfd, &st) != 0 || lseek(dupfd, 0, SEEK_SET) != 0 ||
      (stream = fdopen(dupfd, "rb")) == nullptr) {
    int err = errno;
    close(dupfd);
    return neg_errno(err);
  }

  flushed_size = static_cast<uint64_t>(st.st_size);

  struct zelk_sds_ul_src_s src = {};
  src.type = ZELK_DST_HOOK;
  src.data.cb = CacheReadHook;
  src.data.ctx = stream;
  src.data.size = static_cast<uint64_t>(st.st_size);
  struct zelk_sds_ul_dst_s dst = {url, 1, 0, 0};
  struct zelk_error_s* err = zelk_sds_upload(sds, &src, &dst);
  const bool failed = err != nullptr;
  if (failed) {
    LOG(ERROR) << "upload error: (" << zelk_error_code(err) << ") " << zelk_error_message(err);
    zelk_error_pfree(&err);
  }
  fclose(stream);  // closes dupfd
  // A failed upload leaves is_modified set, so the next flush tries again.
  if (failed) return -EIO;

  if (lseek(fd, 0, SEEK_SET) == -1) {
    int e = errno;
    LOG(ERROR) << "lseek error: " << strerror(e);
    return neg_errno(e);
  }
  is_modified = false;
  return 0;
}

size_t FileHandle::CacheReadHook(void* context, unsigned char* buffer, size_t capacity) {
  FILE* stream = static_cast<FILE*>(context);
  if (ferror(stream)) return ZELK_READ_ERROR;
  if (feof(stream)) return ZELK_READ_EOF;
  return fread(buffer, 1, capacity, stream);
}

bool FileHandle::GetSize(size_t* size) const {
  if (fd == -1) return false;
  *size = pages->Size();
  return true;
}

int FileHandle::Chmod(mode_t new_mode) {
  mode = new_mode;
  return EnsureOpen();
}

// ---- FileCache --------------------------------------------------------------

FileCache::FileCache(struct zelk_sds_s* sds, struct zelk_url_s* url, const std::string& cache_dir)
    : sds(sds), url(url), cache_dir(cache_dir) {
  const char* name = zelk_url_get(url, ZELKURL_USER);
  user = name != nullptr ? name : "";
  // Ignored on purpose: an existing directory is fine, and any other failure
  // shows as an error when the first cache file is opened.
  (void)mkdir((cache_dir + "/" + user).c_str(), 0755);
}

FileCache::~FileCache() {
  // Closing the descriptor releases the lock.
  if (lock_fd >= 0) close(lock_fd);
}

void FileCache::MakeCachePath(const Inode* inode, std::string* path) const {
  *path = cache_dir + "/" + user + "/inode-" + std::to_string(inode->ino);
}

FileHandle* FileCache::CreateFileHandle(Inode* inode, mode_t mode) {
  assert(nullptr != inode);
  std::string path;
  MakeCachePath(inode, &path);
  FileHandle* fh = new FileHandle(sds, zelk_url_dup(inode->url), path);
  fh->inode = inode;
  fh->mode = mode;
  fh->pages = &inode->pages;
  return fh;
}

bool FileCache::Close(FileHandle* fh) {
  assert(nullptr != fh);
  fh->Close();
  if (fh->fd != -1) return false;
  delete fh;
  return true;
}

void FileCache::Forget(const Inode* inode) {
  std::string path;
  MakeCachePath(inode, &path);
  VLOG(1) << "void FileCache::Forget(Inode*)" << " ino=" << inode->ino << ", path=" << path;
  // Ignored on purpose: the file may never have been created.
  (void)unlink(path.c_str());
}

bool FileCache::IsSafeDiskSpace(size_t /*bytes*/) {
  // No free-space rule: the static call knows no cache directory to measure,
  // and a full disk shows anyway as the errno of the failing write.
  return true;
}

int FileCache::Lock() {
  if (lock_fd >= 0) return 0;
  std::string path = cache_dir + "/" + user + "/.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno != 0 ? -errno : -EIO;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? -EBUSY : -error;
  }
  lock_fd = fd;
  return 0;
}
