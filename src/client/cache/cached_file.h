// The cached contents of one file: its cache file, the page list of what is
// loaded in it, and the sizes and versions of what is loaded, stored and
// published, with the file's dirty state. One CachedFile per inode record;
// the FileCache makes and owns them (FileCache::Attach / Forget).
//
// What the contents need of the metadata server (is the inode still there,
// publish a new size) they ask through FileMetadata, which the client
// implements for the inode; the contents never touch the inode's record.
//
// Locks. `io` guards the state below. It is held for work on the cache file
// (a pread or pwrite, a punch, a change record rewrite), never across a
// download, an upload or a call of FileMetadata. Instead, three states
// under `io` order the transfers, each waited for on `changed`:
//   - `loads`: downloads into the cache file (or past it, into a reader's
//     buffer) under way. A load fills unloaded ranges only and marks them
//     loaded when done; a write, a truncation, a reset or a forget waits
//     until no load runs, so that no download lands over newer bytes.
//   - `uploading`: the file is being stored. A write or a truncation waits
//     for its end, so that the object stored is one state of the file
//     (loaded ranges are read from the cache file as the upload goes).
//     Reads go on, and eviction leaves the file alone meanwhile.
//   - `syncing`: one sync (upload, then publication of the size) or one
//     time set runs at a time per file. Publications thus reach the server
//     in the order of the uploads they describe, uploads of one file never
//     overlap, and a time set (utimes) is known to the next publication.
// Order: CachedFile::io before FileCache::mutex before CachedFile::mirror;
// one file's `io` at a time (the cache's eviction takes a file's `io` only
// with no other lock held). `mirror` is a leaf: the client reads it under
// its inode's attribute lock.
//
// Results are 0 or a count on success and a negated errno value on failure.
#ifndef ZELKFS_CLIENT_CACHE_CACHED_FILE_H_
#define ZELKFS_CLIENT_CACHE_CACHED_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "client/cache/page_list.h"
#include "common/owners.h"
#include "common/thread_annotations.h"
#include "zelksds.hpp"

class FileCache;
class FileCacheTest;
struct ChangeRecord;

// What the cached contents of a file ask of the metadata side. The client
// implements it for one inode. Called with no lock of the cache held.
class FileMetadata {
 public:
  virtual ~FileMetadata() = default;
  // The file's object holds fewer bytes than the file, or is missing:
  // either the inode is gone (its object deleted by the client that dropped
  // it), or the missing bytes were never stored and read as zeros. 0 when
  // the server still knows the inode; -ESTALE when it is gone; -errno when
  // the server cannot tell.
  virtual int ConfirmInode() = 0;
  // The file's contents of `size` bytes are stored: publishes the size (the
  // server stamps mtime unless `keep_mtime`) and sets *version to the
  // inode's new version. -ESTALE when the inode is gone.
  virtual int PublishSize(uint64_t size, bool keep_mtime, int64_t* version) = 0;
};

// A copy of a file's content state, for logs and tests.
struct CachedState {
  bool modified = false;     // the cache holds changes not yet stored
  bool unpublished = false;  // stored, but the server did not take the size yet
  bool cache_file_open = false;
  bool change_record_stale = false;
  int64_t data_version = -1;  // version of the base object; -1: none yet
  uint64_t size = 0;          // the file's size as this client sees it
  uint64_t base_size = 0;
  uint64_t stored_size = 0;
  std::string pages;          // "[first,last]L|u ..." of the page list
  uint64_t loaded_bytes = 0;  // disk use of the cache file, as last measured
  // What attribute requests see (LocalSize).
  bool local_changes = false;
  uint64_t local_size = 0;
};

class CachedFile {
 public:
  // A read that needs data fetches at least this much from its start.
  static constexpr uint64_t kReadAheadSize = 32 << 20;

  // Contents of inode `ino` of `generation`, whose object is `object_url`
  // (may be empty for inodes that have none), nothing cached. Made by the
  // FileCache.
  CachedFile(FileCache* cache, uint64_t ino, uint32_t generation, zelk::sds::Url object_url);
  ~CachedFile();
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // ---- What an open or a creation learnt of the server's contents ----

  // The server holds `version`, of `size` bytes. Cached contents of an
  // older version are dropped, unless they hold local changes, which
  // replace the server's at the next sync (an answer older than the cache
  // changes nothing: versions only grow). Returns whether the kernel's page
  // cache of the file may stay; from now on it is taken to hold `version`.
  bool Opened(uint64_t size, int64_t version) EXCLUDES(io);
  // As Opened, for a change without an open (truncate by path): the
  // kernel's page cache is not concerned.
  void Revalidate(uint64_t size, int64_t version) EXCLUDES(io);
  // A file this client just made, at `version`: empty, nothing to load.
  void Created(int64_t version) EXCLUDES(io);

  // ---- Contents ----

  // Reads through the cache: downloads the missing part of the range with
  // read-ahead, then reads from the cache file; when the cache has no
  // room, the missing bytes go from the store to `buf` directly. When the
  // object holds less than the file, `meta` is asked whether the inode is
  // still there before any zero is served. The count (short or 0 at the
  // end); -EIO when a download fails; -ESTALE (or the error of `meta`)
  // when the inode is gone; -EINVAL for a negative offset.
  ssize_t Read(char* buf, off_t offset, size_t size, FileMetadata* meta) EXCLUDES(io);
  // Writes into the cache; the file then holds unstored changes, and a time
  // set earlier no longer counts. Bytes between the old end and `offset`
  // read as zeros. -EFBIG, with nothing written, beyond FileCache::MaxFileSize();
  // -ENOSPC when the cache has no room for the new bytes; -EINVAL for a
  // negative offset; -errno when the change record cannot be written (the
  // bytes are in the cache all the same).
  ssize_t Write(const char* buf, off_t offset, size_t size) EXCLUDES(io);
  // Cuts or extends the file to `size` (new bytes are zeros), as a write.
  // -EFBIG when growing beyond FileCache::MaxFileSize(); -errno as for Write.
  int Truncate(uint64_t size) EXCLUDES(io);
  // Stores the whole file as its object when it holds changes (loaded
  // ranges from the cache file, the others streamed from the base object),
  // then publishes its size through `meta`. The stored object is the base
  // of the cache from then on. When the server answers that the inode is
  // gone, what was stored belongs to no file and is deleted. 0 when there
  // is nothing to store or publish.
  int Sync(FileMetadata* meta) EXCLUDES(io);
  // Runs `set_times` (the call that sets the file's mtime at the server)
  // between syncs of the file; when it succeeds, the next publication keeps
  // that mtime rather than stamping the time of the write-back (as tar and
  // cp -p expect of futimens before close). Returns what `set_times`
  // returned.
  int SetTimes(const std::function<int()>& set_times) EXCLUDES(io);
  // Deletes the file's data object (a file no name refers to any more).
  // 0 also when there was none; -EIO.
  int DeleteObject() EXCLUDES(io);
  // Drops the loaded bytes of [offset, offset + size) that the base object
  // holds (holes are punched in the cache file; they are read from the
  // store again when needed). How many bytes were dropped; -EBUSY, nothing
  // dropped, while the file holds unstored changes or a transfer of it
  // runs.
  ssize_t Evict(uint64_t offset, uint64_t size) EXCLUDES(io);

  // ---- For attribute requests ----

  // Whether the cache holds changes the server does not know yet (stored
  // or not), and the file's size with them into *size. Takes the leaf lock
  // `mirror` only.
  bool LocalSize(uint64_t* size) EXCLUDES(mirror);
  // Whether there is anything to store or publish.
  bool HasLocalChanges() EXCLUDES(io);
  CachedState State() EXCLUDES(io);

  // The name of the file's data object in the container; empty when it
  // has none.
  std::string ObjectName() const;

  const uint64_t ino;
  const uint32_t generation;

 private:
  friend class FileCache;
  // The cache's unit test, which takes the upload and the publication one
  // step at a time.
  friend class ::FileCacheTest;

  // Waits until no load runs (and, with `upload`, no upload).
  void wait_for_transfers(bool upload) REQUIRES(io);
  // Drops everything cached, mirrors an object of `size` bytes at
  // `version`. REQUIRES: no local change, no transfer.
  void reset(uint64_t size, int64_t version) REQUIRES(io);
  // Drops contents older than `version` (the server's), unless they hold
  // local changes: after the transfers under way end, a reset to `size`.
  void drop_if_older(uint64_t size, int64_t version) REQUIRES(io);
  // Opens the cache file when needed.
  int ensure_open() REQUIRES(io);
  // Stores the whole file; on success its changes count as stored
  // (modified cleared, unpublished set, stored_size). Lets go of `io`
  // during the transfer, with `uploading` set.
  int upload(FileMetadata* meta) REQUIRES(io);
  struct UploadSource;
  // The upload's next bytes into `out` (the storage layer's read hook).
  size_t upload_read(UploadSource* source, unsigned char* out, size_t capacity) EXCLUDES(io);
  // Downloads the unloaded runs of [start, start + size) into the cache
  // file and marks them loaded. Lets go of `io` during the transfer.
  int load(uint64_t start, uint64_t size, FileMetadata* meta) REQUIRES(io);
  // The missing bytes of [offset, offset + size) straight from the store
  // into buf, the loaded ones from the cache file. Lets go of `io` during
  // the transfer.
  ssize_t read_through(char* buf, uint64_t offset, uint64_t size, FileMetadata* meta) REQUIRES(io);
  // Bytes [offset, offset + size) of the object to `sink`. Bytes past the
  // object's end, and all of them when there is no object, are zeros once
  // the inode is confirmed (object_checked, or asked of `meta` now). 0,
  // -EIO, or the error of `meta`.
  int fetch(uint64_t offset, uint64_t size, FileMetadata* meta,
            const std::function<int(const unsigned char*, size_t)>& sink) EXCLUDES(io);
  // The object's length when it is shorter than `limit`, found by probing;
  // `limit` when it is not shorter. -1 on failure.
  int64_t object_end(uint64_t start, uint64_t limit) EXCLUDES(io);
  // After the server took the stored size, or answered that the inode is
  // gone.
  void published(int64_t version) REQUIRES(io);
  void orphaned() REQUIRES(io);
  // The change record that describes the contents now. -EINVAL when there
  // is no object to name.
  int describe_changes(ChangeRecord* out) REQUIRES(io);
  // Rewrites the change record (see file_cache.h). On failure the record
  // on disk may be out of date: change_record_stale is set, which keeps
  // the loaded ranges, and the next change tries again. 0 or -errno.
  int save_changes() REQUIRES(io);
  void remove_changes() REQUIRES(io);
  // Whether eviction may drop loaded ranges: no unstored change, no
  // transfer, a change record that is up to date.
  bool clean() const REQUIRES(io);
  // Tells the cache the disk use last measured and whether the file is
  // clean.
  void publish_usage() REQUIRES(io);
  // Measures the cache file's disk use, tells the cache, and mirrors the
  // size and change state for attribute requests.
  void account() REQUIRES(io);

  FileCache* const cache;           // not owned
  const zelk::sds::Url object_url;  // URL of the data object; fixed

  zelkfs::Mutex io ACQUIRED_BEFORE(mirror);
  zelkfs::CondVar changed;             // signalled when a transfer or a sync ends
  zelkfs::UniqueFd fd GUARDED_BY(io);  // the cache file; opened on first use
  // Loaded ranges of the cache file. Its size is the file's size as this
  // client sees it. Every unloaded byte lies below base_size, so a load
  // never asks the store for bytes past what the base object holds.
  PageList pages GUARDED_BY(io);
  // Bytes [0, base_size) of the cache mirror the base object (the one
  // stored at data_version) wherever they are not loaded. Shrinks with a
  // truncation; bytes added later are local (written, or zeros).
  uint64_t base_size GUARDED_BY(io) = 0;
  int64_t data_version GUARDED_BY(io) = -1;  // -1: no cached data yet
  // The version up to which the kernel's page cache of the file is known to
  // be right (what this client stored or saw at its last open); -1: none.
  int64_t kernel_version GUARDED_BY(io) = -1;
  bool modified GUARDED_BY(io) = false;     // the cache holds changes not yet stored
  bool unpublished GUARDED_BY(io) = false;  // stored, the server did not take the size yet
  // mtime was set after the last change of the contents: the next
  // publication keeps it.
  bool mtime_set GUARDED_BY(io) = false;
  uint64_t stored_size GUARDED_BY(io) = 0;  // size of the last upload (what to publish)
  // Counts resets: a load that started before one marks nothing loaded.
  uint64_t reset_count GUARDED_BY(io) = 0;
  int loads GUARDED_BY(io) = 0;           // downloads under way (see above)
  bool uploading GUARDED_BY(io) = false;  // an upload runs (see above)
  bool syncing GUARDED_BY(io) = false;    // a sync or a time set runs (see above)
  // A change record lies on disk for this file (see file_cache.h).
  bool change_record GUARDED_BY(io) = false;
  // The last update of the change record failed: the record may describe
  // an earlier state. Until an update succeeds, no loaded range is dropped.
  bool change_record_stale GUARDED_BY(io) = false;
  // The server confirmed that the inode still exists although its object
  // holds fewer bytes than base_size (or is missing): those bytes read as
  // zeros.
  bool object_checked GUARDED_BY(io) = false;
  // The FileCache forgot the file: nothing may be loaded or evicted any
  // more.
  bool forgotten GUARDED_BY(io) = false;
  uint64_t disk_bytes GUARDED_BY(io) = 0;  // disk use of the cache file, last measured

  // Mirrors of the state above for attribute requests.
  zelkfs::Mutex mirror;
  bool local_changes GUARDED_BY(mirror) = false;  // modified || unpublished
  uint64_t local_size GUARDED_BY(mirror) = 0;     // pages.Size()
};

#endif  // ZELKFS_CLIENT_CACHE_CACHED_FILE_H_
