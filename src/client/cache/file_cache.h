// The client's local disk cache of file contents.
//
// Every regular file's contents are one object in the mount's container. A
// client keeps one cache file per inode, "<cache_dir>/<container>/inode-<ino>.
// <generation>" (mode 0600, opened without following symbolic links),
// downloads the ranges of the object that readers need into it, applies
// writes and truncations to it, and on sync streams the whole file to the
// object: loaded ranges from the cache file, the others straight from the
// previous object. Which ranges are loaded is recorded in the inode's page
// list.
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
// Thread-safety: every operation on an inode's contents REQUIRES that
// inode's `io` lock, held by the caller. The cache's own bookkeeping (usage
// and recency) is guarded by `lru_mutex`, a leaf lock: taken under an
// inode's `io`, never the other way round (eviction only try-locks the `io`
// of other inodes).
//
// Results are 0 or a count on success and a negated errno value on failure.
#ifndef ZELKFS_CLIENT_CACHE_FILE_CACHE_H_
#define ZELKFS_CLIENT_CACHE_FILE_CACHE_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/sds_owners.h"
#include "client/inode/inode.h"
#include "zelksds.h"

// One open of a regular file, made by the client for the kernel's open and
// given back at release. It holds one reference on its inode for its life.
struct FileHandle {
  FileHandle(Inode* inode, int flags) : inode(inode), flags(flags) {}

  Inode* const inode;  // not owned; a reference is held
  const int flags;     // the open flags
  // The open may keep the kernel's page cache of the file: it is unchanged
  // since the kernel last saw it.
  bool keep_cache = false;
  // The file changed since the kernel last took its attributes.
  bool stale_attributes = false;
};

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

class FileCache {
 public:
  // Largest file size the metadata protocol can carry (a signed 32-bit
  // number): writes and truncations refuse with -EFBIG to grow beyond it.
  static constexpr uint64_t kMaxFileSize = 2147483647;
  // Granularity of the recency bookkeeping and of eviction.
  static constexpr uint64_t kChunkSize = 1 << 20;
  // A read that needs data fetches at least this much from its start.
  static constexpr uint64_t kReadAheadSize = 32 << 20;

  // `sds` and `container_url` are the client's and must outlive the cache.
  // Nothing touches the disk until Open.
  FileCache(zelk_sds_s* sds, const zelk_url_s* container_url, std::string cache_dir,
            CacheLimits limits);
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
  // crashed) left in the cache directory, before any inode uses it. Each
  // change record's changes are stored and published through `calls`, when
  // the inode still is at the version they are based on, so nothing newer
  // is overwritten; otherwise, or when anything fails, the cache file is
  // set aside as "unstored-<ino>.<generation>-<time>" (seconds since the
  // epoch) and an error line names the inode and the file. Cache files
  // without a record hold nothing unsaved and are deleted. Returns how many
  // inodes' changes were stored. REQUIRES: Open succeeded; no inode uses
  // the cache yet.
  int RecoverLeftovers(const RecoveryCalls& calls);

  // The limits in force, after defaults were filled in.
  CacheLimits limits() const { return limits_; }
  // Loaded bytes of all cache files.
  uint64_t UsedBytes();

  // "<cache_dir>/<container>/inode-<ino>.<generation>".
  std::string CachePath(const Inode* in) const;

  // ---- Contents of one inode. REQUIRES: in->io held. ----

  // Drops whatever is cached and makes the cache mirror an object of `size`
  // bytes at `version`, nothing loaded yet. Not for an inode with unstored
  // changes.
  void Reset(Inode* in, uint64_t size, int64_t version);
  // Reads through the cache: downloads the missing part of the range with
  // read-ahead, then reads from the cache file. When the cache has no room,
  // the missing bytes go from the store to `buf` directly. The count (short
  // or 0 at the end); -EIO when a download fails; -ENODATA when the object
  // is missing or shorter than the file and in->object_checked is not set
  // (the inode may be gone: the caller asks the server, sets the flag and
  // tries again); -EINVAL for a negative offset.
  ssize_t Read(Inode* in, char* buf, off_t offset, size_t size);
  // Writes into the cache; the inode then holds unstored changes, and a
  // time set earlier no longer counts (in->mtime_set cleared). Bytes
  // between the old end and `offset` read as zeros. -EFBIG, with nothing
  // written, beyond kMaxFileSize; -ENOSPC when the cache has no room for
  // the new bytes; -EINVAL for a negative offset; -errno when the change
  // record cannot be written (the bytes are in the cache all the same).
  ssize_t Write(Inode* in, const char* buf, off_t offset, size_t size);
  // Cuts or extends the file to `size` (new bytes are zeros); the inode then
  // holds unstored changes, and in->mtime_set is cleared. -EFBIG when
  // growing beyond kMaxFileSize; -errno as for Write.
  int Truncate(Inode* in, uint64_t size);
  // After the server set the file's mtime (utimes): the next publication
  // keeps it.
  void MtimeSet(Inode* in);
  // Stores the whole file as its object: loaded ranges from the cache file,
  // the others streamed from the base object. *size = bytes stored. On
  // success the inode's changes count as stored (modified cleared,
  // unpublished set, stored_size = *size); on failure nothing changes.
  // -ENODATA as for Read.
  int Upload(Inode* in, uint64_t* size);
  // After the server took the stored size: the stored object is the base of
  // the cache from now on, and a time set before counted (in->mtime_set
  // cleared).
  void Published(Inode* in, int64_t version);
  // After the server answered that the inode is gone: what was stored for
  // it belongs to no file, and nothing is left to publish.
  void Orphaned(Inode* in);

  // Forgets the inode: drops it from the bookkeeping, closes its cache file
  // and removes its change record. The cache file is deleted, or, with
  // `keep`, renamed "unstored-<ino>.<generation>-<time>" and kept for the
  // operator (*kept_path = its path; empty when there was no cache file).
  // REQUIRES: in->io held and no other user of the record.
  void Forget(Inode* in, bool keep, std::string* kept_path = nullptr);

 private:
  struct ChunkKey {
    Inode* inode;
    uint64_t index;
    bool operator==(const ChunkKey& o) const { return inode == o.inode && index == o.index; }
  };
  struct ChunkKeyHash {
    size_t operator()(const ChunkKey& k) const {
      return std::hash<const void*>()(k.inode) ^ (std::hash<uint64_t>()(k.index) * 31);
    }
  };
  using Lru = std::list<ChunkKey>;

  // Opens the cache file when needed. REQUIRES: in->io held.
  int ensure_open(Inode* in);
  // "inode-<ino>.<generation>" and "changes-<ino>.<generation>".
  static std::string cache_name(uint64_t ino, uint32_t generation);
  static std::string record_name(uint64_t ino, uint32_t generation);
  // Writes the inode's change record. On failure the record on disk may be
  // out of date: in->change_record_stale is set, which keeps the inode's
  // loaded ranges, and the next change tries again. 0 or -errno.
  // REQUIRES: in->io held.
  int save_changes(Inode* in);
  // Removes the inode's change record, if it has one. REQUIRES: in->io.
  void remove_changes(Inode* in);
  // Renames cache file `name` to "unstored-<ino>.<generation>-<time>"
  // without replacing anything; *kept_path = the new path. 0 or -errno
  // (-ENOENT: no such cache file).
  int set_aside(const std::string& name, std::string* kept_path);
  // Stores and publishes the changes of one record, or sets them aside;
  // whether they were stored.
  bool recover(uint64_t ino, uint32_t generation, const RecoveryCalls& calls);
  // Downloads the unloaded runs of [start, start + size) into the cache
  // file and marks them loaded. REQUIRES: in->io held.
  int load(Inode* in, uint64_t start, uint64_t size);
  // The missing bytes of [offset, offset + size) straight from the store
  // into buf, the loaded ones from the cache file. REQUIRES: in->io held.
  ssize_t read_through(Inode* in, char* buf, uint64_t offset, uint64_t size);
  // Bytes [offset, offset + size) of the inode's object to `sink`. Bytes
  // past the object's end, and all of them when there is no object, are
  // zeros once in->object_checked is set, -ENODATA before. 0 or -EIO.
  int fetch(Inode* in, uint64_t offset, uint64_t size,
            const std::function<int(const unsigned char*, size_t)>& sink);
  // The object's length when it is shorter than `limit`, found by probing;
  // `limit` when it is not shorter. -1 on failure.
  int64_t object_end(Inode* in, uint64_t start, uint64_t limit);

  // Recomputes in->loaded_bytes and the cache's usage, and mirrors the
  // inode's size and change state for attribute requests. REQUIRES: in->io.
  void account(Inode* in);
  // Marks the chunks of [offset, offset + size) as used now.
  void touch(Inode* in, uint64_t offset, uint64_t size);
  // Makes room for `bytes` more loaded bytes, dropping clean ranges (of
  // `self` outside [keep_start, keep_end) too). With `wait`, waits for
  // uploads under way when nothing can be dropped. 0 or -ENOSPC.
  // REQUIRES: self->io held.
  int reserve(Inode* self, uint64_t bytes, uint64_t keep_start, uint64_t keep_end, bool wait);
  // REQUIRES: lru_mutex held. Whether `bytes` more would pass a limit; the
  // limit that would be passed into *which.
  bool over_limit(uint64_t bytes, const char** which);
  // REQUIRES: lru_mutex held. Drops one chunk of clean data; false when
  // there is none that may go.
  bool evict_one(Inode* self, uint64_t keep_start, uint64_t keep_end);
  // REQUIRES: lru_mutex and in->io held.
  void drop_chunk(Inode* in, uint64_t index);
  // REQUIRES: lru_mutex held.
  void forget_chunks(Inode* in);

  zelk_sds_s* const sds;                  // not owned
  const zelk_url_s* const container_url;  // not owned
  const std::string cache_dir;
  std::string user;          // the container's subdirectory name
  std::string user_dir;      // cache_dir/user
  zelkfs::UniqueFd dir_fd;   // user_dir, opened by Open
  zelkfs::UniqueFd lock_fd;  // ".lock" while Open holds it
  CacheLimits limits_;

  // Guarded by lru_mutex.
  std::mutex lru_mutex;
  std::condition_variable uploads_done;  // signalled when an upload ends
  uint64_t used = 0;                     // Σ loaded_bytes of the inodes
  int uploads = 0;                       // uploads under way
  Lru lru;                               // front: most recently used
  std::unordered_map<ChunkKey, Lru::iterator, ChunkKeyHash> chunks;
  std::unordered_map<Inode*, std::unordered_set<uint64_t>> inode_chunks;
  std::chrono::steady_clock::time_point last_full_log;
};

#endif  // ZELKFS_CLIENT_CACHE_FILE_CACHE_H_
