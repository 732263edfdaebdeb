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
#include "client/inode/inode.h"
#include "proto/wire.h"

using zelkfs::MutexLock;

namespace {

// How long a writer waits for uploads under way to make room.
constexpr std::chrono::seconds kRoomWait(30);

// Chunks a reservation may find dirty once picked before it gives up.
constexpr int kEvictTries = 64;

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

// The largest file the store keeps, within what the protocol carries; a
// store that cannot say (no handle) sets no lower limit than the protocol.
uint64_t store_limit(const zelk::sds::Store& store) {
  const uint64_t limit = store.MaxObjectSize();
  return limit == 0 ? zelkfs::wire::kMaxFileSize : std::min(limit, zelkfs::wire::kMaxFileSize);
}

}  // namespace

FileCache::FileCache(const zelk::sds::Store& store, const zelk::sds::Url& container_url,
                     std::string cache_dir, CacheLimits limits)
    : store(store),
      container_url(container_url),
      cache_dir(std::move(cache_dir)),
      cache_limits(limits),
      store_file_limit(store_limit(store)) {
  user = container_url.Container();
  user_dir = this->cache_dir + "/" + user;
}

FileCache::~FileCache() {
  // Files still attached (a client destroyed while mounted) go with the
  // cache.
  MutexLock lock(&mutex);
  files.clear();
}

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
  if (cache_limits.max_bytes == 0 && fstatvfs(sub.get(), &vfs) == 0) {
    cache_limits.max_bytes =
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
  // A stand-in for the file's contents, for the upload and for the
  // cleanup: Forget removes the change record and deletes or sets aside
  // the cache file.
  std::unique_ptr<CachedFile> file;
  auto give_up = [&](const std::string& why) {
    if (!file) file = std::make_unique<CachedFile>(this, ino, generation, zelk::sds::Url());
    {
      MutexLock lock(&file->io);
      file->change_record = true;
    }
    std::string kept;
    Forget(file.get(), true, &kept);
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
  zelk::sds::Url url;
  if (record.modified) {
    url = Inode::MakeObjectUrl(container_url, ino, record.object);
    if (!url) return give_up("object name \"" + record.object + "\" is not usable");
  }
  file = std::make_unique<CachedFile>(this, ino, generation, std::move(url));
  std::string failure;
  {
    MutexLock lock(&file->io);
    file->change_record = true;
    if (record.modified) failure = load_record(file.get(), name, record);
    file->data_version = record.version;
    file->modified = record.modified;
    file->unpublished = record.unpublished;
    file->stored_size = record.stored_size;
    file->mtime_set = record.mtime_set;
  }
  if (!failure.empty()) return give_up(failure);

  int64_t version = -1;
  int r = calls.version(ino, generation, &version);
  if (r == -ESTALE || r == -ENOENT) return give_up("the file is gone");
  if (r != 0) return give_up("the server did not answer: " + std::string(strerror(-r)));
  if (version != record.version) {
    return give_up("another mount published version " + std::to_string(version) +
                   " of the file since version " + std::to_string(record.version) +
                   " they are based on");
  }
  uint64_t stored_size;
  bool mtime_set;
  {
    MutexLock lock(&file->io);
    // The server knows the inode: bytes its base object lacks read as zeros.
    file->object_checked = true;
    r = file->modified ? file->upload(nullptr) : 0;
    stored_size = file->stored_size;
    mtime_set = file->mtime_set;
  }
  if (r != 0) return give_up("the upload failed: " + std::string(strerror(-r)));
  r = calls.publish(ino, generation, stored_size, mtime_set, record.version);
  if (r == -ESTALE) {
    return give_up("the file changed meanwhile (published by another mount, or removed)");
  }
  if (r != 0) return give_up("the publication failed: " + std::string(strerror(-r)));
  Forget(file.get(), false);
  LOG(INFO) << "Stored the changes of inode " << ino
            << " left by a mount that stopped without unmounting";
  return true;
}

std::string FileCache::load_record(CachedFile* file, const std::string& name,
                                   const ChangeRecord& record) {
  // The cache file as it is, never cut: the file's size is its size.
  file->fd.Reset(openat(dir_fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file->fd.valid()) return "cannot open its cache file: " + std::string(strerror(errno));
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0) {
    return "cannot stat its cache file: " + std::string(strerror(errno));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < record.base_size || size > MaxFileSize()) {
    return "its cache file of " + std::to_string(size) +
           " bytes does not match the change record (base of " + std::to_string(record.base_size) +
           " bytes)";
  }
  file->pages.Init(size, true);
  for (const auto& range : record.unloaded) {
    file->pages.SetPageLoadedStatus(static_cast<off_t>(range.first), range.second - range.first,
                                    false, true);
  }
  file->base_size = record.base_size;
  return std::string();
}

uint64_t FileCache::UsedBytes() {
  MutexLock lock(&mutex);
  return used;
}

CacheStats FileCache::Stats() {
  CacheStats stats;
  stats.hits = hit_count.load(std::memory_order_relaxed);
  stats.misses = miss_count.load(std::memory_order_relaxed);
  stats.downloads = download_count.load(std::memory_order_relaxed);
  stats.download_bytes = downloaded_bytes.load(std::memory_order_relaxed);
  stats.uploads = upload_count.load(std::memory_order_relaxed);
  stats.upload_bytes = uploaded_bytes.load(std::memory_order_relaxed);
  stats.evictions = eviction_count.load(std::memory_order_relaxed);
  MutexLock lock(&mutex);
  stats.bytes = used;
  stats.dirty_bytes = dirty_used;
  return stats;
}

std::string FileCache::CachePath(const CachedFile* file) const {
  return user_dir + "/" + cache_name(file->ino, file->generation);
}

std::string FileCache::cache_name(uint64_t ino, uint32_t generation) {
  return "inode-" + std::to_string(ino) + "." + std::to_string(generation);
}

std::string FileCache::record_name(uint64_t ino, uint32_t generation) {
  return "changes-" + std::to_string(ino) + "." + std::to_string(generation);
}

CachedFile* FileCache::Attach(uint64_t ino, uint32_t generation, zelk::sds::Url object_url) {
  auto file = std::make_shared<CachedFile>(this, ino, generation, std::move(object_url));
  CachedFile* raw = file.get();
  MutexLock lock(&mutex);
  files[raw].file = std::move(file);
  return raw;
}

void FileCache::Forget(CachedFile* file, bool keep, std::string* kept_path) {
  // Keeps the file alive until this call ends, whoever else lets go of it.
  std::shared_ptr<CachedFile> hold;
  {
    MutexLock lock(&mutex);
    auto it = files.find(file);
    if (it != files.end()) {
      hold = it->second.file;
      for (uint64_t index : it->second.chunks) {
        auto chunk = chunks.find(ChunkKey{file, index});
        if (chunk == chunks.end()) continue;
        lru.erase(chunk->second);
        chunks.erase(chunk);
      }
      used -= std::min(used, it->second.loaded_bytes);
      if (it->second.dirty) dirty_used -= std::min(dirty_used, it->second.loaded_bytes);
      files.erase(it);
    }
  }
  MutexLock io(&file->io);
  file->wait_for_transfers(true);
  file->forgotten = true;
  file->fd.Reset();
  if (!dir_fd.valid()) return;
  const std::string name = cache_name(file->ino, file->generation);
  VLOG(1) << "CacheForget ino=" << file->ino << " keep=" << keep;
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
    file->remove_changes();
  } else {
    file->remove_changes();
    // Ignored on purpose: the file may never have been created.
    (void)unlinkat(dir_fd.get(), name.c_str(), 0);
  }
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

void FileCache::set_usage(CachedFile* file, uint64_t loaded_bytes, bool clean, bool dirty) {
  MutexLock lock(&mutex);
  auto it = files.find(file);
  if (it == files.end()) return;
  used = used - std::min(used, it->second.loaded_bytes) + loaded_bytes;
  if (it->second.dirty) dirty_used -= std::min(dirty_used, it->second.loaded_bytes);
  if (dirty) dirty_used += loaded_bytes;
  it->second.loaded_bytes = loaded_bytes;
  it->second.clean = clean;
  it->second.dirty = dirty;
}

void FileCache::touch(CachedFile* file, uint64_t offset, uint64_t size) {
  if (size == 0) return;
  MutexLock lock(&mutex);
  auto owner = files.find(file);
  if (owner == files.end()) return;
  const uint64_t last = (offset + size - 1) / kChunkSize;
  for (uint64_t index = offset / kChunkSize; index <= last; index++) {
    ChunkKey key{file, index};
    auto it = chunks.find(key);
    if (it != chunks.end()) {
      lru.splice(lru.begin(), lru, it->second);
    } else {
      lru.push_front(key);
      chunks[key] = lru.begin();
      owner->second.chunks.insert(index);
    }
  }
}

void FileCache::upload_started() {
  MutexLock lock(&mutex);
  uploads++;
}

void FileCache::upload_ended() {
  {
    MutexLock lock(&mutex);
    uploads--;
  }
  uploads_done.SignalAll();
}

FileCache::FreeSpace FileCache::free_space() {
  FreeSpace space;
  struct statvfs vfs;
  if (cache_limits.min_free_percent > 0 && dir_fd.valid() && fstatvfs(dir_fd.get(), &vfs) == 0) {
    space.known = true;
    space.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    space.avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }
  return space;
}

int FileCache::reserve(CachedFile* self, uint64_t bytes, uint64_t keep_start, uint64_t keep_end,
                       bool wait) {
  const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
  // Chunks found dirty once picked: bounded, so that a cache full of
  // changes ends in a wait or ENOSPC.
  int refused = 0;
  for (;;) {
    const FreeSpace space = free_space();
    std::shared_ptr<CachedFile> victim;
    uint64_t index = 0;
    {
      MutexLock lock(&mutex);
      const char* which = nullptr;
      if (!over_limit(bytes, space, &which)) return 0;
      if (refused >= kEvictTries || !pick_victim(self, keep_start, keep_end, &victim, &index)) {
        if (wait && uploads > 0 && std::chrono::steady_clock::now() < deadline) {
          uploads_done.WaitUntil(&mutex, deadline);
          refused = 0;
          continue;
        }
        uint64_t suppressed = 0;
        if (wait && full_log.ShouldLog("full", &suppressed)) {
          LOG(ERROR) << "Cache full: " << which
                     << " is reached by changes not stored yet; a write of " << bytes
                     << " bytes to inode " << self->ino << " fails with ENOSPC"
                     << zelkfs::SuppressedNote(suppressed);
        }
        return -ENOSPC;
      }
    }
    // Under the victim's own lock, with no other held: it checks again
    // that it may lose the chunk.
    const ssize_t dropped = victim->Evict(index * kChunkSize, kChunkSize);
    if (dropped < 0) {
      // It changed since it was picked: the chunk stays, at the front.
      refused++;
      continue;
    }
    if (dropped > 0) eviction_count.fetch_add(1, std::memory_order_relaxed);
    // Dropped, or nothing was loaded there any more; a range that could not
    // be punched leaves the bookkeeping all the same, so that it is not
    // tried again and again.
    MutexLock lock(&mutex);
    forget_chunk(victim.get(), index);
  }
}

bool FileCache::over_limit(uint64_t bytes, const FreeSpace& space, const char** which) {
  if (cache_limits.max_bytes != 0 && used + bytes > cache_limits.max_bytes) {
    *which = "the cache size limit (--zelkfs-cache-size)";
    return true;
  }
  if (cache_limits.min_free_percent > 0 && space.known) {
    const uint64_t keep = space.total / 100 * static_cast<uint64_t>(cache_limits.min_free_percent);
    if (space.avail < keep + bytes) {
      *which = "the free space to keep on the cache's filesystem (--zelkfs-cache-free)";
      return true;
    }
  }
  return false;
}

bool FileCache::pick_victim(CachedFile* self, uint64_t keep_start, uint64_t keep_end,
                            std::shared_ptr<CachedFile>* victim, uint64_t* index) {
  // Bounded work per call: chunks that cannot go now move to the front.
  for (size_t scanned = 0; scanned < 64 && !lru.empty(); scanned++) {
    const ChunkKey key = lru.back();
    lru.splice(lru.begin(), lru, std::prev(lru.end()));
    const uint64_t chunk_start = key.index * kChunkSize;
    const uint64_t chunk_end = chunk_start + kChunkSize;
    if (key.file == self && chunk_start < keep_end && keep_start < chunk_end) continue;
    auto it = files.find(key.file);
    if (it == files.end() || !it->second.clean) continue;
    *victim = it->second.file;
    *index = key.index;
    return true;
  }
  return false;
}

void FileCache::forget_chunks(CachedFile* file) {
  MutexLock lock(&mutex);
  auto owner = files.find(file);
  if (owner == files.end()) return;
  for (uint64_t index : owner->second.chunks) {
    auto it = chunks.find(ChunkKey{file, index});
    if (it == chunks.end()) continue;
    lru.erase(it->second);
    chunks.erase(it);
  }
  owner->second.chunks.clear();
}

void FileCache::forget_chunk(CachedFile* file, uint64_t index) {
  auto it = chunks.find(ChunkKey{file, index});
  if (it != chunks.end()) {
    lru.erase(it->second);
    chunks.erase(it);
  }
  auto owner = files.find(file);
  if (owner != files.end()) owner->second.chunks.erase(index);
}
