#include "client/cache/file_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "client/cache/change_record.h"

namespace {

// Missing ranges of an upload are streamed from the store through a buffer
// of at most this size.
constexpr uint64_t kUploadFetchSize = 4 << 20;

// Zeros are handed out in pieces of this size.
constexpr size_t kZeroPiece = 65536;

// How long a writer waits for uploads under way to make room.
constexpr std::chrono::seconds kRoomWait(30);

// How often a full cache is logged.
constexpr std::chrono::seconds kFullLogInterval(10);

int neg_errno(int err) { return err != 0 ? -err : -EIO; }

// The checks that make a directory ours: a directory (not a symbolic link),
// owned by us, writable by nobody else. Empty when it passes, otherwise why.
std::string check_private_dir(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string("cannot stat it: ") + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (st.st_uid != geteuid()) return "it is owned by user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write in it";
  return std::string();
}

// Opens directory `name` (relative to `at`, or absolute) without following a
// symbolic link, making it with mode 0700 when it is missing. -errno.
int open_private_dir(int at, const std::string& name) {
  int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : -errno;
  if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
  fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// Makes the missing directories of `path` below the first one that exists,
// each with mode 0700 (as `mkdir -p -m 0700` would for new ones).
void make_parents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // Ignored on purpose: an existing directory is fine, and a real failure
    // shows when the directory itself is opened.
    (void)mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

// The numbers of a name "<prefix><ino>.<generation>" exactly as this cache
// writes it (no sign, no leading zero, nothing after).
bool parse_inode_name(const std::string& name, const std::string& prefix, uint64_t* ino,
                      uint32_t* generation) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 19 || rest.size() - dot - 1 > 10) return false;
  const uint64_t number = strtoull(rest.substr(0, dot).c_str(), nullptr, 10);
  const uint64_t gen = strtoull(rest.substr(dot + 1).c_str(), nullptr, 10);
  if (gen > UINT32_MAX || rest != std::to_string(number) + "." + std::to_string(gen)) {
    return false;
  }
  *ino = number;
  *generation = static_cast<uint32_t>(gen);
  return true;
}

// The change record that describes the inode's cached contents now.
// -EINVAL when the inode has no object to name.
int describe_changes(const Inode* in, ChangeRecord* out) {
  const char* object = in->object_url ? zelk_url_get(in->object_url.get(), ZELKURL_PATH) : nullptr;
  if (object == nullptr) return -EINVAL;
  out->object = object;
  out->version = in->data_version;
  out->base_size = in->base_size;
  out->modified = in->modified;
  out->unpublished = in->unpublished;
  out->stored_size = in->stored_size;
  out->mtime_set = in->mtime_set;
  out->unloaded.clear();
  for (const fdpage* page : in->pages.Pages()) {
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

FileCache::FileCache(zelk_sds_s* sds, const zelk_url_s* container_url, std::string cache_dir,
                     CacheLimits limits)
    : sds(sds), container_url(container_url), cache_dir(std::move(cache_dir)), limits_(limits) {
  const char* name = zelk_url_get(container_url, ZELKURL_USER);
  user = name != nullptr ? name : "";
  user_dir = this->cache_dir + "/" + user;
}

FileCache::~FileCache() = default;

int FileCache::Open(std::string* error) {
  if (lock_fd.valid()) return 0;
  make_parents(cache_dir);
  zelkfs::UniqueFd top(open_private_dir(AT_FDCWD, cache_dir));
  if (!top.valid()) {
    int err = -top.Release();
    *error = "Cannot use cache directory " + cache_dir + ": " +
             (err == ELOOP || err == ENOTDIR ? std::string("it is not a directory")
                                             : std::string(strerror(err)));
    return err == ELOOP || err == ENOTDIR ? -EPERM : -err;
  }
  std::string why = check_private_dir(top.get());
  if (!why.empty()) {
    *error = "Refusing cache directory " + cache_dir + ": " + why;
    return -EPERM;
  }
  zelkfs::UniqueFd sub(open_private_dir(top.get(), user));
  if (!sub.valid()) {
    int err = -sub.Release();
    *error = "Cannot use cache directory " + user_dir + ": " +
             (err == ELOOP || err == ENOTDIR ? std::string("it is not a directory")
                                             : std::string(strerror(err)));
    return err == ELOOP || err == ENOTDIR ? -EPERM : -err;
  }
  why = check_private_dir(sub.get());
  if (!why.empty()) {
    *error = "Refusing cache directory " + user_dir + ": " + why;
    return -EPERM;
  }

  zelkfs::UniqueFd lock(
      openat(sub.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    int err = errno;
    *error = "Failed to lock cache directory " + user_dir + ": " + strerror(err);
    return neg_errno(err);
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      *error = "Cache directory " + user_dir + " is in use by another mount";
      return -EBUSY;
    }
    *error = "Failed to lock cache directory " + user_dir + ": " + strerror(err);
    return neg_errno(err);
  }

  // Defaults that need the cache's filesystem: a size limit of half of it,
  // so that a mount alone can never fill it.
  struct statvfs vfs;
  if (limits_.max_bytes == 0 && fstatvfs(sub.get(), &vfs) == 0) {
    limits_.max_bytes =
        std::max<uint64_t>(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 2, 256ull << 20);
  }
  dir_fd = std::move(sub);
  lock_fd = std::move(lock);
  return 0;
}

int FileCache::RecoverLeftovers(const RecoveryCalls& calls) {
  assert(dir_fd.valid());
  zelkfs::UniqueFd dup_fd(fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup_fd.valid()) {
    LOG(ERROR) << "Failed to list cache directory " << user_dir << ": " << strerror(errno);
    return 0;
  }
  DIR* dir = fdopendir(dup_fd.get());
  if (dir == nullptr) {
    LOG(ERROR) << "Failed to list cache directory " << user_dir << ": " << strerror(errno);
    return 0;
  }
  dup_fd.Release();  // closed with `dir`
  std::set<std::pair<uint64_t, uint32_t>> records;
  std::set<std::string> cache_files;
  std::vector<std::string> temporaries;
  while (struct dirent* de = readdir(dir)) {
    const std::string name = de->d_name;
    uint64_t ino = 0;
    uint32_t generation = 0;
    if (parse_inode_name(name, "changes-", &ino, &generation)) {
      records.emplace(ino, generation);
    } else if (name.compare(0, 8, "changes-") == 0 && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".new") == 0) {
      temporaries.push_back(name);
    } else if (name.compare(0, 6, "inode-") == 0) {
      cache_files.insert(name);
    }
  }
  closedir(dir);

  // A record half written when the mount stopped: the record it was to
  // replace is still there.
  for (const std::string& name : temporaries) {
    if (unlinkat(dir_fd.get(), name.c_str(), 0) != 0) {
      LOG(ERROR) << "Failed to remove " << user_dir << "/" << name << ": " << strerror(errno);
    }
  }
  int stored = 0;
  for (const auto& record : records) {
    if (recover(record.first, record.second, calls)) stored++;
    cache_files.erase(cache_name(record.first, record.second));
  }
  // Without a record, a cache file held nothing that was not stored: what
  // it held can be read from the store again.
  for (const std::string& name : cache_files) {
    if (unlinkat(dir_fd.get(), name.c_str(), 0) != 0) {
      LOG(ERROR) << "Failed to remove cache file " << user_dir << "/" << name << ": "
                 << strerror(errno);
    }
  }
  if (!cache_files.empty()) {
    LOG(INFO) << "Removed " << cache_files.size() << " cache files in " << user_dir
              << " left by a mount that did not unmount";
  }
  return stored;
}

bool FileCache::recover(uint64_t ino, uint32_t generation, const RecoveryCalls& calls) {
  const std::string name = cache_name(ino, generation);
  const std::string record_path = user_dir + "/" + record_name(ino, generation);
  // A stand-in record of the inode, for the upload and for the cleanup:
  // Forget removes the change record and deletes or sets aside the cache
  // file.
  Inode in(ino, generation, nullptr);
  std::lock_guard<std::mutex> io(in.io);
  in.change_record = true;
  auto give_up = [&](const std::string& why) {
    std::string kept;
    Forget(&in, true, &kept);
    LOG(ERROR) << "Changes of inode " << ino << " left by a mount that stopped without "
               << "unmounting could not be stored: " << why << "; "
               << (kept.empty() ? "no cache file was left" : "they are kept in " + kept);
    return false;
  };

  std::string text;
  {
    zelkfs::UniqueFd fd(openat(dir_fd.get(), record_name(ino, generation).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return give_up("cannot open " + record_path + ": " + strerror(errno));
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    if (n < 0) return give_up("cannot read " + record_path + ": " + strerror(errno));
  }
  ChangeRecord record;
  std::string why;
  if (!ChangeRecord::Parse(text, &record, &why)) {
    return give_up("change record " + record_path + " is unusable: " + why);
  }

  if (record.modified) {
    // The cache file as it is, never cut: the file's size is its size.
    in.fd.Reset(openat(dir_fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!in.fd.valid()) {
      return give_up("cannot open its cache file: " + std::string(strerror(errno)));
    }
    struct stat st;
    if (fstat(in.fd.get(), &st) != 0) {
      return give_up("cannot stat its cache file: " + std::string(strerror(errno)));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size < record.base_size || size > kMaxFileSize) {
      return give_up("its cache file of " + std::to_string(size) +
                     " bytes does not match the change record (base of " +
                     std::to_string(record.base_size) + " bytes)");
    }
    in.object_url = Inode::MakeObjectUrl(container_url, ino, record.object);
    if (!in.object_url) return give_up("object name \"" + record.object + "\" is not usable");
    in.pages.Init(size, true);
    for (const auto& range : record.unloaded) {
      in.pages.SetPageLoadedStatus(static_cast<off_t>(range.first), range.second - range.first,
                                   false, true);
    }
    in.base_size = record.base_size;
  }
  in.data_version = record.version;
  in.modified = record.modified;
  in.unpublished = record.unpublished;
  in.stored_size = record.stored_size;
  in.mtime_set = record.mtime_set;

  int64_t version = -1;
  int r = calls.version(ino, generation, &version);
  if (r == -ESTALE || r == -ENOENT) return give_up("the file is gone");
  if (r != 0) return give_up("the server did not answer: " + std::string(strerror(-r)));
  if (version != record.version) {
    return give_up("another mount published version " + std::to_string(version) +
                   " of the file since version " + std::to_string(record.version) +
                   " they are based on");
  }
  // The server knows the inode: bytes its base object lacks read as zeros.
  in.object_checked = true;
  if (in.modified) {
    uint64_t size = 0;
    r = Upload(&in, &size);
    if (r != 0) return give_up("the upload failed: " + std::string(strerror(-r)));
  }
  r = calls.publish(ino, generation, in.stored_size, in.mtime_set, record.version);
  if (r == -ESTALE) {
    return give_up("the file changed meanwhile (published by another mount, or removed)");
  }
  if (r != 0) return give_up("the publication failed: " + std::string(strerror(-r)));
  Forget(&in, false);
  LOG(INFO) << "Stored the changes of inode " << ino
            << " left by a mount that stopped without unmounting";
  return true;
}

uint64_t FileCache::UsedBytes() {
  std::lock_guard<std::mutex> lock(lru_mutex);
  return used;
}

std::string FileCache::CachePath(const Inode* in) const {
  return user_dir + "/" + cache_name(in->ino, in->generation);
}

std::string FileCache::cache_name(uint64_t ino, uint32_t generation) {
  return "inode-" + std::to_string(ino) + "." + std::to_string(generation);
}

std::string FileCache::record_name(uint64_t ino, uint32_t generation) {
  return "changes-" + std::to_string(ino) + "." + std::to_string(generation);
}

int FileCache::ensure_open(Inode* in) {
  if (in->fd.valid()) return 0;
  if (!dir_fd.valid()) return -EBADF;
  const std::string name = cache_name(in->ino, in->generation);
  // Never through a symbolic link, and never someone else's content: a new
  // record starts from an empty file.
  zelkfs::UniqueFd fd(openat(dir_fd.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    int err = errno;
    LOG(ERROR) << "Failed to open cache file " << user_dir << "/" << name << ": " << strerror(err);
    return neg_errno(err);
  }
  if (ftruncate(fd.get(), static_cast<off_t>(in->pages.Size())) != 0) {
    int err = errno;
    LOG(ERROR) << "Failed to size cache file " << user_dir << "/" << name << ": " << strerror(err);
    return neg_errno(err);
  }
  in->fd = std::move(fd);
  return 0;
}

void FileCache::Reset(Inode* in, uint64_t size, int64_t version) {
  assert(!in->modified);
  VLOG(2) << "CacheReset ino=" << in->ino << " size=" << size << " version=" << version;
  if (in->fd.valid()) {
    // Dropping every byte: the cache file is cut to nothing and regrown as
    // a hole. A failure leaves the file as it is; its pages are unloaded
    // anyway, so nothing stale is ever read from it.
    if (ftruncate(in->fd.get(), 0) != 0 || ftruncate(in->fd.get(), static_cast<off_t>(size)) != 0) {
      LOG(ERROR) << "Failed to reset cache file " << CachePath(in) << ": " << strerror(errno);
    }
  }
  in->pages.Init(size, size == 0);
  in->base_size = size;
  in->object_checked = false;
  in->data_version = version;
  in->unpublished = false;
  remove_changes(in);
  {
    std::lock_guard<std::mutex> lock(lru_mutex);
    forget_chunks(in);
  }
  account(in);
}

ssize_t FileCache::Read(Inode* in, char* buf, off_t offset, size_t size) {
  if (offset < 0) return -EINVAL;
  int r = ensure_open(in);
  if (r != 0) return r;
  const uint64_t total = in->pages.Size();
  const uint64_t start = static_cast<uint64_t>(offset);
  if (start >= total || size == 0) return 0;
  const uint64_t length = std::min<uint64_t>(size, total - start);

  if (in->pages.GetTotalUnloadedPageSize(offset, length) != 0) {
    uint64_t end = std::min(total, start + std::max(length, kReadAheadSize));
    uint64_t missing = in->pages.GetTotalUnloadedPageSize(offset, end - start);
    if (reserve(in, missing, start, end, false) != 0) {
      end = start + length;
      missing = in->pages.GetTotalUnloadedPageSize(offset, length);
      // No room even for the bytes asked for: serve them past the cache.
      if (reserve(in, missing, start, end, false) != 0) {
        return read_through(in, buf, start, length);
      }
    }
    r = load(in, start, end - start);
    if (r != 0) return r;
  }

  ssize_t n;
  do {
    n = pread(in->fd.get(), buf, length, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return neg_errno(errno);
  touch(in, start, length);
  return n;
}

ssize_t FileCache::read_through(Inode* in, char* buf, uint64_t offset, uint64_t size) {
  VLOG(2) << "ReadThrough ino=" << in->ino << " off=" << offset << " size=" << size;
  uint64_t pos = offset;
  const uint64_t end = offset + size;
  for (const fdpage* page : in->pages.Pages()) {
    const uint64_t page_start = static_cast<uint64_t>(page->offset);
    const uint64_t page_end = static_cast<uint64_t>(page->next());
    if (page_end <= pos) continue;
    if (page_start >= end) break;
    const uint64_t piece_end = std::min(page_end, end);
    if (page->loaded) {
      ssize_t n =
          pread(in->fd.get(), buf + (pos - offset), piece_end - pos, static_cast<off_t>(pos));
      if (n < 0 || static_cast<uint64_t>(n) != piece_end - pos) return -EIO;
    } else {
      char* out = buf + (pos - offset);
      int r = fetch(in, pos, piece_end - pos, [&out](const unsigned char* data, size_t n) {
        memcpy(out, data, n);
        out += n;
        return 0;
      });
      if (r != 0) return r;
    }
    pos = piece_end;
  }
  return static_cast<ssize_t>(pos - offset);
}

int FileCache::load(Inode* in, uint64_t start, uint64_t size) {
  fdpage_list_t runs;
  std::unique_ptr<fdpage_list_t, void (*)(fdpage_list_t*)> release(&runs, PageList::FreeList);
  in->pages.GetUnloadedPages(&runs, static_cast<off_t>(start), size);
  int result = 0;
  bool loaded = false;
  for (const fdpage* run : runs) {
    const uint64_t offset = static_cast<uint64_t>(run->offset);
    // Every unloaded byte lies below base_size; anything past it would be a
    // hole of the cache file, which reads as zeros already.
    const uint64_t fetch_end = std::min<uint64_t>(offset + run->length, in->base_size);
    VLOG(2) << "Load ino=" << in->ino << " off=" << offset << " size=" << run->length;
    if (fetch_end > offset) {
      uint64_t pos = offset;
      const int fd = in->fd.get();
      result =
          fetch(in, offset, fetch_end - offset, [fd, &pos](const unsigned char* data, size_t n) {
            if (!write_all(fd, data, n, pos)) return -1;
            pos += n;
            return 0;
          });
      if (result != 0) break;
    }
    in->pages.SetPageLoadedStatus(run->offset, run->length, true, true);
    loaded = true;
    touch(in, offset, run->length);
  }
  // A later write into what was loaded here must not be taken for a range
  // of the base object. The read itself needs no record: on failure the
  // next write tries again (change_record_stale).
  if (loaded && in->modified) (void)save_changes(in);
  account(in);
  return result;
}

int FileCache::fetch(Inode* in, uint64_t offset, uint64_t size,
                     const std::function<int(const unsigned char*, size_t)>& sink) {
  if (size == 0) return 0;
  struct Context {
    const std::function<int(const unsigned char*, size_t)>* sink;
  } context{&sink};
  auto hook = [](void* ctx, const unsigned char* data, size_t n) -> int {
    return (*static_cast<Context*>(ctx)->sink)(data, n) == 0 ? 0 : -1;
  };
  auto download = [&](uint64_t from, uint64_t length, int* code) -> uint64_t {
    zelk_sds_range_s range = {from, length};
    zelk_sds_range_s* ranges[] = {&range, nullptr};
    zelk_sds_dl_src_s src = {in->object_url.get(), ranges};
    zelk_sds_dl_dst_s dst = {};
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = hook;
    dst.data.ctx = &context;
    dst.data.length = length;
    zelkfs::SdsErrorPtr err(zelk_sds_download(sds, &src, &dst));
    *code = 0;
    if (err) {
      *code = zelk_error_code(err.get());
      if (*code != ZELK_ERR_NOT_FOUND && *code != ZELK_ERR_RANGE) {
        LOG(ERROR) << "Failed to load data in range [" << from << ", " << from + length << "]: ("
                   << *code << ") " << zelk_error_message(err.get());
      }
    } else if (dst.out_size != length) {
      LOG(ERROR) << "Failed to load data in range [" << from << ", " << from + length << "]: got "
                 << dst.out_size << " bytes";
      *code = ZELK_ERR_INTERNAL;
    }
    return dst.out_size;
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
  if ((code == ZELK_ERR_NOT_FOUND || code == ZELK_ERR_RANGE) && !in->object_checked) {
    // Nothing was sent for a missing object or a range past its end.
    return delivered == 0 ? -ENODATA : -EIO;
  }
  if (code == ZELK_ERR_NOT_FOUND) {
    // The store holds nothing for this file (yet): its bytes read as zeros.
    LOG(WARNING) << "No object for inode " << in->ino << ": reading zeros in [" << offset << ", "
                 << offset + size << "]";
    return zeros(size);
  }
  if (code != ZELK_ERR_RANGE) return -EIO;
  // The object is shorter than the file: what it holds, then zeros.
  int64_t end = object_end(in, offset, offset + size);
  if (end < 0) return -EIO;
  LOG(WARNING) << "Object of inode " << in->ino << " ends at " << end << ": reading zeros up to "
               << offset + size;
  const uint64_t held = static_cast<uint64_t>(end) - offset;
  if (held > 0) {
    download(offset, held, &code);
    if (code != 0) return -EIO;
  }
  return zeros(size - held);
}

int64_t FileCache::object_end(Inode* in, uint64_t start, uint64_t limit) {
  auto holds = [&](uint64_t pos, bool* yes) {
    zelk_sds_range_s range = {pos, 1};
    zelk_sds_range_s* ranges[] = {&range, nullptr};
    zelk_sds_dl_src_s src = {in->object_url.get(), ranges};
    zelk_sds_dl_dst_s dst = {};
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = [](void*, const unsigned char*, size_t) { return 0; };
    dst.data.length = 1;
    zelkfs::SdsErrorPtr err(zelk_sds_download(sds, &src, &dst));
    if (!err) {
      *yes = true;
      return true;
    }
    const int code = zelk_error_code(err.get());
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

ssize_t FileCache::Write(Inode* in, const char* buf, off_t offset, size_t size) {
  if (offset < 0) return -EINVAL;
  const uint64_t start = static_cast<uint64_t>(offset);
  // The metadata protocol carries sizes as signed 32-bit numbers: a larger
  // file could not be published without corrupting its metadata.
  if (start > kMaxFileSize || size > kMaxFileSize - start) return -EFBIG;
  int r = ensure_open(in);
  if (r != 0) return r;
  if (size == 0) return 0;
  r = reserve(in, size, start, start + size, true);
  if (r != 0) return r;

  const uint64_t total = in->pages.Size();
  // The change record lists the unloaded ranges: it changes only when the
  // write fills some of them, or when it is the first change.
  const bool record_changes =
      !in->modified || in->mtime_set || in->change_record_stale ||
      (start < in->base_size && in->pages.GetTotalUnloadedPageSize(offset, size) != 0);
  // Bytes between the old end and the write are a hole: zeros, and local.
  if (start > total) in->pages.Resize(start, true);
  ssize_t n;
  do {
    n = pwrite(in->fd.get(), buf, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (start > total) in->pages.Resize(total, true);
    return neg_errno(err);
  }
  if (n > 0) in->pages.SetPageLoadedStatus(offset, static_cast<size_t>(n), true, true);
  in->modified = true;
  in->mtime_set = false;
  touch(in, start, static_cast<uint64_t>(n));
  account(in);
  if (record_changes) {
    r = save_changes(in);
    if (r != 0) return r;
  }
  return n;
}

int FileCache::Truncate(Inode* in, uint64_t size) {
  const uint64_t total = in->pages.Size();
  if (size > total && size > kMaxFileSize) return -EFBIG;
  int r = ensure_open(in);
  if (r != 0) return r;
  VLOG(1) << "Truncate ino=" << in->ino << " size=" << size << " current=" << total;
  if (size == total) {
    // Nothing to cut, but it counts as a change of the contents for mtime.
    const bool was_set = in->mtime_set;
    in->mtime_set = false;
    return was_set && in->change_record ? save_changes(in) : 0;
  }
  if (ftruncate(in->fd.get(), static_cast<off_t>(size)) != 0) {
    int err = errno;
    LOG(ERROR) << "Truncate ino=" << in->ino << " size=" << size << ": " << strerror(err);
    return neg_errno(err);
  }
  // Bytes cut off are gone for good: a later extension reads zeros there,
  // never the base object's old bytes.
  in->pages.Resize(size, true);
  in->base_size = std::min(in->base_size, size);
  in->modified = true;
  in->mtime_set = false;
  account(in);
  return save_changes(in);
}

void FileCache::MtimeSet(Inode* in) {
  if (in->mtime_set) return;
  in->mtime_set = true;
  if (in->modified || in->unpublished) {
    // Not the caller's failure: the time is set at the server. A record
    // left without it makes a recovery stamp the time of the recovery.
    (void)save_changes(in);
  }
}

int FileCache::Upload(Inode* in, uint64_t* size) {
  int r = ensure_open(in);
  if (r != 0) return r;
  const uint64_t total = in->pages.Size();
  VLOG(1) << "Upload ino=" << in->ino << " size=" << total;

  // The upload source: loaded ranges from the cache file, the others from
  // the base object through a bounded buffer. The page list cannot change
  // meanwhile: the caller holds in->io.
  struct Source {
    FileCache* cache;
    Inode* in;
    uint64_t pos;
    uint64_t total;
    std::vector<unsigned char> buffer;
    uint64_t buffer_start;
    int error;
  } source{this, in, 0, total, {}, 0, 0};
  auto read_hook = [](void* ctx, unsigned char* out, size_t capacity) -> size_t {
    Source* s = static_cast<Source*>(ctx);
    if (s->pos >= s->total) return ZELK_READ_EOF;
    for (const fdpage* page : s->in->pages.Pages()) {
      const uint64_t page_end = static_cast<uint64_t>(page->next());
      if (page_end <= s->pos) continue;
      const uint64_t n = std::min<uint64_t>(capacity, page_end - s->pos);
      if (page->loaded) {
        ssize_t got = pread(s->in->fd.get(), out, n, static_cast<off_t>(s->pos));
        if (got <= 0) {
          LOG(ERROR) << "Failed to read cache file of inode " << s->in->ino << ": "
                     << (got < 0 ? strerror(errno) : "short file");
          s->error = -EIO;
          return ZELK_READ_ERROR;
        }
        s->pos += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
      }
      const uint64_t buffer_end = s->buffer_start + s->buffer.size();
      if (s->pos < s->buffer_start || s->pos >= buffer_end) {
        const uint64_t length = std::min(page_end - s->pos, kUploadFetchSize);
        s->buffer.clear();
        s->buffer_start = s->pos;
        int rc = s->cache->fetch(s->in, s->pos, length, [s](const unsigned char* data, size_t k) {
          s->buffer.insert(s->buffer.end(), data, data + k);
          return 0;
        });
        if (rc != 0 || s->buffer.size() != length) {
          s->error = rc != 0 ? rc : -EIO;
          return ZELK_READ_ERROR;
        }
      }
      const uint64_t k = std::min<uint64_t>(n, s->buffer_start + s->buffer.size() - s->pos);
      memcpy(out, s->buffer.data() + (s->pos - s->buffer_start), k);
      s->pos += k;
      return static_cast<size_t>(k);
    }
    return ZELK_READ_EOF;
  };

  zelk_sds_ul_src_s src = {};
  src.type = ZELK_DST_HOOK;
  src.data.cb = read_hook;
  src.data.ctx = &source;
  src.data.size = total;
  zelk_sds_ul_dst_s dst = {in->object_url.get(), 1, 0, 0};
  {
    std::lock_guard<std::mutex> lock(lru_mutex);
    uploads++;
  }
  in->transferring = true;
  zelkfs::SdsErrorPtr err(zelk_sds_upload(sds, &src, &dst));
  in->transferring = false;
  {
    std::lock_guard<std::mutex> lock(lru_mutex);
    uploads--;
  }
  uploads_done.notify_all();
  if (err) {
    if (source.error == -ENODATA) return -ENODATA;
    LOG(ERROR) << "upload error: (" << zelk_error_code(err.get()) << ") "
               << zelk_error_message(err.get());
    return -EIO;
  }
  in->modified = false;
  in->unpublished = true;
  in->stored_size = total;
  *size = total;
  // On failure the record still says modified, which stays true to the
  // cache as long as no loaded range is dropped (change_record_stale): a
  // recovery would store the same bytes again.
  (void)save_changes(in);
  account(in);
  return 0;
}

void FileCache::Published(Inode* in, int64_t version) {
  in->unpublished = false;
  in->mtime_set = false;
  in->data_version = version;
  in->kernel_version = version;
  if (!in->modified) {
    // The stored object is the base now: every unloaded byte lies below
    // its end, which is the file's size.
    in->base_size = in->stored_size;
    remove_changes(in);
  } else {
    (void)save_changes(in);
  }
  account(in);
}

void FileCache::Orphaned(Inode* in) {
  in->unpublished = false;
  if (!in->modified) {
    remove_changes(in);
  } else {
    (void)save_changes(in);
  }
  account(in);
}

void FileCache::Forget(Inode* in, bool keep, std::string* kept_path) {
  {
    std::lock_guard<std::mutex> lock(lru_mutex);
    forget_chunks(in);
    used -= std::min(used, in->loaded_bytes);
    in->loaded_bytes = 0;
  }
  in->fd.Reset();
  if (!dir_fd.valid()) return;
  const std::string name = cache_name(in->ino, in->generation);
  VLOG(1) << "CacheForget ino=" << in->ino << " keep=" << keep;
  // In this order, so that a mount killed in between leaves no cache file
  // with changes and without its record, which the next mount would delete.
  if (keep) {
    std::string kept;
    int r = set_aside(name, &kept);
    if (kept_path != nullptr) *kept_path = kept;
    if (r != 0 && r != -ENOENT) {
      // The record stays with the file: the next mount tries again.
      LOG(ERROR) << "Failed to set aside cache file " << user_dir << "/" << name << ": "
                 << strerror(-r);
      if (kept_path != nullptr) *kept_path = user_dir + "/" + name;
      return;
    }
    remove_changes(in);
  } else {
    remove_changes(in);
    // Ignored on purpose: the file may never have been created.
    (void)unlinkat(dir_fd.get(), name.c_str(), 0);
  }
}

int FileCache::save_changes(Inode* in) {
  ChangeRecord record;
  int r = describe_changes(in, &record);
  const std::string name = record_name(in->ino, in->generation);
  const std::string temporary = name + ".new";
  int err = 0;
  if (r != 0) {
    err = -r;
  } else if (!dir_fd.valid()) {
    err = EBADF;
  } else {
    const std::string text = record.Format();
    zelkfs::UniqueFd fd(openat(dir_fd.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() ||
        !write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0)) {
      err = errno;
    } else if (renameat(dir_fd.get(), temporary.c_str(), dir_fd.get(), name.c_str()) != 0) {
      err = errno;
    }
    if (err != 0) (void)unlinkat(dir_fd.get(), temporary.c_str(), 0);  // may not exist
  }
  if (err != 0) {
    LOG(ERROR) << "Failed to record the changes of inode " << in->ino << " in " << user_dir << "/"
               << name << ": " << strerror(err);
    in->change_record_stale = true;
    return neg_errno(err);
  }
  VLOG(2) << "RecordChanges ino=" << in->ino << " modified=" << record.modified
          << " unpublished=" << record.unpublished << " unloaded=" << record.unloaded.size();
  in->change_record = true;
  in->change_record_stale = false;
  return 0;
}

void FileCache::remove_changes(Inode* in) {
  if (!in->change_record || !dir_fd.valid()) return;
  const std::string name = record_name(in->ino, in->generation);
  if (unlinkat(dir_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    // A record left behind describes a version that is not the current one
    // any more: a later mount sets the cache file aside rather than store it.
    LOG(ERROR) << "Failed to remove change record " << user_dir << "/" << name << ": "
               << strerror(errno);
    return;
  }
  in->change_record = false;
  in->change_record_stale = false;
}

int FileCache::set_aside(const std::string& name, std::string* kept_path) {
  const std::string base =
      "unstored-" + name.substr(strlen("inode-")) + "-" + std::to_string(time(nullptr));
  // Never over a file set aside before (the same inode within a second).
  for (int n = 1; n <= 100; n++) {
    const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    int r = renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), kept.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // A filesystem without RENAME_NOREPLACE: a link cannot replace either.
      r = linkat(dir_fd.get(), name.c_str(), dir_fd.get(), kept.c_str(), 0);
      if (r == 0 && unlinkat(dir_fd.get(), name.c_str(), 0) != 0) {
        const int err = errno;
        (void)unlinkat(dir_fd.get(), kept.c_str(), 0);
        return neg_errno(err);
      }
    }
    if (r == 0) {
      *kept_path = user_dir + "/" + kept;
      return 0;
    }
    if (errno != EEXIST) return neg_errno(errno);
  }
  return -EEXIST;
}

void FileCache::account(Inode* in) {
  uint64_t bytes = 0;
  struct stat st;
  if (in->fd.valid() && fstat(in->fd.get(), &st) == 0) {
    bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  }
  {
    std::lock_guard<std::mutex> lock(lru_mutex);
    used = used - std::min(used, in->loaded_bytes) + bytes;
    in->loaded_bytes = bytes;
  }
  std::lock_guard<std::mutex> lock(in->mutex);
  in->local_changes = in->modified || in->unpublished;
  in->local_size = in->pages.Size();
}

void FileCache::touch(Inode* in, uint64_t offset, uint64_t size) {
  if (size == 0) return;
  std::lock_guard<std::mutex> lock(lru_mutex);
  const uint64_t last = (offset + size - 1) / kChunkSize;
  for (uint64_t index = offset / kChunkSize; index <= last; index++) {
    ChunkKey key{in, index};
    auto it = chunks.find(key);
    if (it != chunks.end()) {
      lru.splice(lru.begin(), lru, it->second);
    } else {
      lru.push_front(key);
      chunks[key] = lru.begin();
      inode_chunks[in].insert(index);
    }
  }
}

int FileCache::reserve(Inode* self, uint64_t bytes, uint64_t keep_start, uint64_t keep_end,
                       bool wait) {
  std::unique_lock<std::mutex> lock(lru_mutex);
  const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
  for (;;) {
    const char* which = nullptr;
    if (!over_limit(bytes, &which)) return 0;
    if (evict_one(self, keep_start, keep_end)) continue;
    if (wait && uploads > 0 && std::chrono::steady_clock::now() < deadline) {
      uploads_done.wait_until(lock, deadline);
      continue;
    }
    if (wait) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_full_log >= kFullLogInterval) {
        last_full_log = now;
        LOG(ERROR) << "Cache full: " << which
                   << " is reached by changes not stored yet; a write of " << bytes
                   << " bytes to inode " << self->ino << " fails with ENOSPC";
      }
    }
    return -ENOSPC;
  }
}

bool FileCache::over_limit(uint64_t bytes, const char** which) {
  if (limits_.max_bytes != 0 && used + bytes > limits_.max_bytes) {
    *which = "the cache size limit (--zelkfs-cache-size)";
    return true;
  }
  if (limits_.min_free_percent > 0 && dir_fd.valid()) {
    struct statvfs vfs;
    if (fstatvfs(dir_fd.get(), &vfs) == 0) {
      const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      const uint64_t keep = total / 100 * static_cast<uint64_t>(limits_.min_free_percent);
      if (avail < keep + bytes) {
        *which = "the free space to keep on the cache's filesystem (--zelkfs-cache-free)";
        return true;
      }
    }
  }
  return false;
}

bool FileCache::evict_one(Inode* self, uint64_t keep_start, uint64_t keep_end) {
  // Bounded work per call: chunks that cannot go now move to the front.
  for (size_t scanned = 0; scanned < 64 && !lru.empty(); scanned++) {
    const ChunkKey key = lru.back();
    const uint64_t chunk_start = key.index * kChunkSize;
    const uint64_t chunk_end = chunk_start + kChunkSize;
    bool dropped = false;
    if (key.inode == self) {
      const bool in_use = chunk_start < keep_end && keep_start < chunk_end;
      if (!in_use && !self->modified && !self->transferring && !self->change_record_stale) {
        drop_chunk(self, key.index);
        dropped = true;
      }
    } else if (key.inode->io.try_lock()) {
      if (!key.inode->modified && !key.inode->transferring && !key.inode->change_record_stale) {
        drop_chunk(key.inode, key.index);
        dropped = true;
      }
      key.inode->io.unlock();
    }
    if (dropped) return true;
    lru.splice(lru.begin(), lru, std::prev(lru.end()));
  }
  return false;
}

void FileCache::drop_chunk(Inode* in, uint64_t index) {
  const uint64_t start = index * kChunkSize;
  // Only what the base object holds can be read again.
  const uint64_t end = std::min<uint64_t>({start + kChunkSize, in->pages.Size(), in->base_size});
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (in->fd.valid()) {
    for (const fdpage* page : in->pages.Pages()) {
      const uint64_t s = std::max<uint64_t>(start, static_cast<uint64_t>(page->offset));
      const uint64_t e = std::min<uint64_t>(end, static_cast<uint64_t>(page->next()));
      if (page->loaded && s < e) runs.emplace_back(s, e - s);
    }
  }
  for (const auto& run : runs) {
    if (fallocate(in->fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(run.first), static_cast<off_t>(run.second)) != 0) {
      // The bytes stay on disk and loaded; the chunk leaves the bookkeeping
      // all the same, so it is not tried again and again.
      LOG(ERROR) << "Failed to drop cached range of inode " << in->ino << ": " << strerror(errno);
      continue;
    }
    in->pages.SetPageLoadedStatus(static_cast<off_t>(run.first), run.second, false, true);
  }
  auto it = chunks.find(ChunkKey{in, index});
  if (it != chunks.end()) {
    lru.erase(it->second);
    chunks.erase(it);
  }
  auto owner = inode_chunks.find(in);
  if (owner != inode_chunks.end()) {
    owner->second.erase(index);
    if (owner->second.empty()) inode_chunks.erase(owner);
  }
  struct stat st;
  if (in->fd.valid() && fstat(in->fd.get(), &st) == 0) {
    const uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    used = used - std::min(used, in->loaded_bytes) + bytes;
    in->loaded_bytes = bytes;
  }
  VLOG(2) << "Evict ino=" << in->ino << " off=" << start << " runs=" << runs.size();
}

void FileCache::forget_chunks(Inode* in) {
  auto owner = inode_chunks.find(in);
  if (owner == inode_chunks.end()) return;
  for (uint64_t index : owner->second) {
    auto it = chunks.find(ChunkKey{in, index});
    if (it == chunks.end()) continue;
    lru.erase(it->second);
    chunks.erase(it);
  }
  inode_chunks.erase(owner);
}
