// The client's local disk cache of file contents.
//
// Every regular file's contents are one object in the mount's container. A
// client keeps one cache file per inode, "<cache_dir>/<container>/inode-<ino>.
// <generation>" (mode 0600, opened without following symbolic links),
// downloads the ranges of the object that readers need into it, applies
// writes and truncations to it, and on sync streams the whole file to the
// object: loaded ranges from the cache file, the others straight from the
// previous object. Which ranges are loaded is recorded in the file's page
// list (see cached_file.h).
//
// Changes outlive the mount that made them. While an inode holds changes
// not yet stored and published, a change record "changes-<ino>.<generation>"
// lies beside its cache file (see change_record.h), rewritten (atomically:
// a temporary file renamed over it) whenever what it describes changes:
// the inode becomes modified, an upload stores the changes, a load or a
// write fills an unloaded range, a truncation, a time set. Appends and
// writes into loaded ranges leave it as it is, so the common write costs
// nothing more. A write has returned only once the record describes it. A
// mount that starts finds the records of a mount that was killed and stores
// their changes, or sets them aside (RecoverLeftovers).
//
// The cache is bounded: the loaded bytes of all cache files stay below a
// size limit, and the cache's filesystem keeps a share free. Making room
// drops loaded ranges of files without unstored changes, least recently used
// first, across files (holes are punched in the cache file and the ranges
// marked unloaded; they are read from the store again when needed). Changes
// not yet stored are never dropped: a write that finds no room waits for an
// upload under way, or fails with ENOSPC.
//
// Each file's contents are a CachedFile (cached_file.h), made and owned by
// the cache (Attach, Forget); the operations on a file's contents are its
// own.
//
// Locks. The cache's own bookkeeping (usage, recency, the files it owns,
// uploads under way) is guarded by `mutex`, taken after a file's `io` and
// before its `mirror` (see cached_file.h), and held only for that
// bookkeeping: never across a transfer, nor across a call on the cache's
// filesystem (fallocate, fstat, fstatvfs), which run under the `io` of the
// file concerned or under no lock at all. Eviction picks a clean chunk
// under `mutex`, lets go of it, and then drops the chunk under the file's
// `io` (checking again that the file is still clean): it never takes a
// file's `io` under `mutex`, nor under another file's `io`, so room is made
// before a writer or a reader takes its own file's `io`.
//
// Results are 0 or a count on success and a negated errno value on failure.
#ifndef ZELKFS_CLIENT_CACHE_FILE_CACHE_H_
#define ZELKFS_CLIENT_CACHE_FILE_CACHE_H_

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "client/cache/cached_file.h"
#include "common/log_limiter.h"
#include "common/owners.h"
#include "common/thread_annotations.h"
#include "proto/wire.h"
#include "zelksds.hpp"

// What recovering the changes of a killed mount asks of the metadata
// server. Results are 0 or a negated errno value.
struct RecoveryCalls {
  // The content version the server holds for inode `ino` of `generation`
  // into *version; -ESTALE or -ENOENT when the inode is gone or the number
  // names another inode now.
  std::function<int(uint64_t ino, uint32_t generation, int64_t* version)> version;
  // Publishes `size` as the inode's size after its changes were stored (a
  // Flush, keeping mtime when `keep_mtime`), refused with -ESTALE and
  // nothing changed unless the inode's version is still `base_version`.
  std::function<int(uint64_t ino, uint32_t generation, uint64_t size, bool keep_mtime,
                    int64_t base_version)>
      publish;
};

// Limits of the cache; 0 disables a limit.
struct CacheLimits {
  uint64_t max_bytes = 0;    // loaded bytes of all cache files
  int min_free_percent = 0;  // share of the cache's filesystem kept free
};

// What a cache has done since it was made, and what it holds now.
struct CacheStats {
  uint64_t hits = 0;            // reads served from loaded ranges alone
  uint64_t misses = 0;          // reads that had to download (or read past the cache)
  uint64_t downloads = 0;       // ranges fetched from the store
  uint64_t download_bytes = 0;  // bytes they delivered
  uint64_t uploads = 0;         // files stored whole
  uint64_t upload_bytes = 0;    // their sizes
  uint64_t evictions = 0;       // chunks dropped to make room
  uint64_t bytes = 0;           // loaded bytes of all cache files (UsedBytes)
  uint64_t dirty_bytes = 0;     // those of files with changes not yet stored
};

class FileCache {
 public:
  // Granularity of the recency bookkeeping and of eviction.
  static constexpr uint64_t kChunkSize = 1 << 20;
  // A read that needs data fetches at least this much from its start.
  static constexpr uint64_t kReadAheadSize = CachedFile::kReadAheadSize;

  // `store` and `container_url` are the client's and must outlive the
  // cache. Nothing touches the disk until Open.
  FileCache(const zelk::sds::Store& store, const zelk::sds::Url& container_url,
            std::string cache_dir, CacheLimits limits);
  // Frees the files still attached.
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Checks the cache directory and opens the container's subdirectory in it,
  // making them (mode 0700) when missing, then takes an exclusive lock on
  // the subdirectory (flock on its ".lock"), held until the cache is
  // destroyed, so that no other mount uses the same cache files. A directory
  // that is not ours (another owner, writable by others, or a symbolic link)
  // is refused: its name and the reason go into *error. 0 (also when done
  // already), -EBUSY when another mount holds the lock, -EPERM for a
  // directory that is not ours, or -errno.
  int Open(std::string* error);
  // Deals with what a mount that stopped without unmounting (killed,
  // crashed) left in the cache directory, before any file uses it. Each
  // change record's changes are stored and published through `calls`, when
  // the inode still is at the version they are based on, so nothing newer
  // is overwritten; otherwise, or when anything fails, the cache file is
  // set aside as "unstored-<ino>.<generation>-<time>" (seconds since the
  // epoch) and an error line names the inode and the file. Cache files
  // without a record hold nothing unsaved and are deleted. Returns how many
  // inodes' changes were stored. REQUIRES: Open succeeded; no file is
  // attached yet.
  int RecoverLeftovers(const RecoveryCalls& calls);

  // The limits in force, after defaults were filled in.
  CacheLimits limits() const { return cache_limits; }
  // The largest file that may grow in the cache: the store's largest object,
  // and no larger than `server_limit` the client last set (what its
  // metadata server can keep; the protocol's limit until set). A write or a
  // truncation beyond it fails with -EFBIG before anything changes.
  uint64_t MaxFileSize() const {
    return std::min(store_file_limit, server_file_limit.load(std::memory_order_relaxed));
  }
  void SetServerFileLimit(uint64_t bytes) {
    server_file_limit.store(bytes, std::memory_order_relaxed);
  }
  // Loaded bytes of all cache files.
  uint64_t UsedBytes() EXCLUDES(mutex);
  // The counts of reads, transfers and evictions so far, and the bytes held.
  CacheStats Stats() EXCLUDES(mutex);

  // "<cache_dir>/<container>/inode-<ino>.<generation>".
  std::string CachePath(const CachedFile* file) const;

  // Makes the contents of inode `ino` of `generation`, whose data object is
  // `object_url` (may be empty), nothing cached yet. The cache owns them
  // until Forget; the pointer stays valid until then.
  CachedFile* Attach(uint64_t ino, uint32_t generation, zelk::sds::Url object_url) EXCLUDES(mutex);
  // Forgets a file: drops it from the bookkeeping, closes its cache file
  // and removes its change record. The cache file is deleted, or, with
  // `keep`, renamed "unstored-<ino>.<generation>-<time>" and kept for the
  // operator (*kept_path = its path; empty when there was no cache file).
  // The file is destroyed (unless it was not made by Attach).
  // REQUIRES: no other user of the file; none of the cache's locks held.
  void Forget(CachedFile* file, bool keep, std::string* kept_path = nullptr) EXCLUDES(mutex);

 private:
  friend class CachedFile;

  struct ChunkKey {
    CachedFile* file;
    uint64_t index;
    bool operator==(const ChunkKey& o) const { return file == o.file && index == o.index; }
  };
  struct ChunkKeyHash {
    size_t operator()(const ChunkKey& k) const {
      return std::hash<const void*>()(k.file) ^ (std::hash<uint64_t>()(k.index) * 31);
    }
  };
  using Lru = std::list<ChunkKey>;
  // What the cache keeps of one attached file.
  struct Usage {
    std::shared_ptr<CachedFile> file;     // held while eviction works on it too
    uint64_t loaded_bytes = 0;            // disk use of its cache file
    bool clean = false;                   // it may lose loaded ranges (no change, no transfer)
    bool dirty = false;                   // it holds changes not yet stored
    std::unordered_set<uint64_t> chunks;  // its chunks in `lru`
  };
  // What the cache's filesystem holds, sampled without any lock.
  struct FreeSpace {
    bool known = false;
    uint64_t total = 0;
    uint64_t avail = 0;
  };

  // "inode-<ino>.<generation>" and "changes-<ino>.<generation>".
  static std::string cache_name(uint64_t ino, uint32_t generation);
  static std::string record_name(uint64_t ino, uint32_t generation);
  // Renames cache file `name` to "unstored-<ino>.<generation>-<time>"
  // without replacing anything; *kept_path = the new path. 0 or -errno
  // (-ENOENT: no such cache file).
  int set_aside(const std::string& name, std::string* kept_path);
  // Takes a killed mount's cache file and change record into a stand-in
  // `file`. Empty on success, otherwise why it failed.
  std::string load_record(CachedFile* file, const std::string& name, const ChangeRecord& record)
      REQUIRES(file->io);
  // Stores and publishes the changes of one record, or sets them aside;
  // whether they were stored.
  bool recover(uint64_t ino, uint32_t generation, const RecoveryCalls& calls);

  // A file's disk use, whether it is clean and whether it holds changes not
  // yet stored, as it last measured them. Files not made by Attach are not
  // counted.
  void set_usage(CachedFile* file, uint64_t loaded_bytes, bool clean, bool dirty) EXCLUDES(mutex);
  // A read served from loaded ranges alone (`hit`), or not.
  void count_read(bool hit) {
    (hit ? hit_count : miss_count).fetch_add(1, std::memory_order_relaxed);
  }
  // A file of `bytes` stored whole.
  void count_upload(uint64_t bytes) {
    upload_count.fetch_add(1, std::memory_order_relaxed);
    uploaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A download from the store that delivered `bytes`.
  void count_download(uint64_t bytes) {
    download_count.fetch_add(1, std::memory_order_relaxed);
    downloaded_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Marks the chunks of [offset, offset + size) of `file` as used now.
  void touch(CachedFile* file, uint64_t offset, uint64_t size) EXCLUDES(mutex);
  // Makes room for `bytes` more loaded bytes, dropping clean chunks (of
  // `self` too, outside [keep_start, keep_end)). With `wait`, waits for
  // uploads under way when nothing can be dropped. 0 or -ENOSPC.
  // REQUIRES: no file's `io` held.
  int reserve(CachedFile* self, uint64_t bytes, uint64_t keep_start, uint64_t keep_end, bool wait)
      EXCLUDES(mutex);
  // Counts an upload under way; uploads_done is signalled at its end.
  void upload_started() EXCLUDES(mutex);
  void upload_ended() EXCLUDES(mutex);
  FreeSpace free_space();
  // Whether `bytes` more would pass a limit; the limit that would be
  // passed into *which.
  bool over_limit(uint64_t bytes, const FreeSpace& space, const char** which) REQUIRES(mutex);
  // The least recently used chunk that may go, moved to the front of the
  // recency list; false when there is none among the oldest.
  bool pick_victim(CachedFile* self, uint64_t keep_start, uint64_t keep_end,
                   std::shared_ptr<CachedFile>* victim, uint64_t* index) REQUIRES(mutex);
  // Drops every chunk of `file` from the bookkeeping.
  void forget_chunks(CachedFile* file) EXCLUDES(mutex);
  // Drops a chunk from the bookkeeping.
  void forget_chunk(CachedFile* file, uint64_t index) REQUIRES(mutex);

  const zelk::sds::Store& store;        // not owned
  const zelk::sds::Url& container_url;  // not owned
  const std::string cache_dir;
  // Set by Open, constant afterwards.
  std::string user;          // the container's subdirectory name
  std::string user_dir;      // cache_dir/user
  zelkfs::UniqueFd dir_fd;   // user_dir, opened by Open
  zelkfs::UniqueFd lock_fd;  // ".lock" while Open holds it
  CacheLimits cache_limits;
  const uint64_t store_file_limit;
  std::atomic<uint64_t> server_file_limit{zelkfs::wire::kMaxFileSize};

  zelkfs::Mutex mutex;
  zelkfs::CondVar uploads_done;               // signalled when an upload ends
  uint64_t used GUARDED_BY(mutex) = 0;        // loaded bytes of the files
  uint64_t dirty_used GUARDED_BY(mutex) = 0;  // those of the files that are dirty
  int uploads GUARDED_BY(mutex) = 0;          // uploads under way
  Lru lru GUARDED_BY(mutex);                  // front: most recently used
  std::unordered_map<ChunkKey, Lru::iterator, ChunkKeyHash> chunks GUARDED_BY(mutex);
  std::unordered_map<CachedFile*, Usage> files GUARDED_BY(mutex);
  // Counts for Stats, kept without a lock: their readers want a sum, not a
  // moment.
  std::atomic<uint64_t> hit_count{0};
  std::atomic<uint64_t> miss_count{0};
  std::atomic<uint64_t> download_count{0};
  std::atomic<uint64_t> downloaded_bytes{0};
  std::atomic<uint64_t> upload_count{0};
  std::atomic<uint64_t> uploaded_bytes{0};
  std::atomic<uint64_t> eviction_count{0};
  // A full cache is logged at most once per 10 seconds, with the count of
  // lines left out. Thread-safe on its own (a leaf: taken under `mutex`).
  zelkfs::LogLimiter full_log{std::chrono::seconds(10)};
};

#endif  // ZELKFS_CLIENT_CACHE_FILE_CACHE_H_
