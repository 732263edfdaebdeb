// The client's local disk cache of file contents.
//
// Every regular file's contents are one object in the mount's container. A
// client keeps one cache file per inode, "<cache_dir>/<user>/inode-<ino>"
// (mode 0600), downloads the missing ranges of the object into it on demand,
// applies reads, writes and truncations to it, and on flush uploads the whole
// cache file as the object's new content. Which ranges are loaded is recorded
// in the inode's PageList, shared by all handles of the inode.
//
// Thread-safety: neither FileCache nor FileHandle has a lock. The handles of
// one inode share the inode's page list and flags and the cache file, so every
// call into this file must be made under the client lock. SDK transfers block
// the calling thread for their whole duration.
//
// Results of FileHandle operations are 0 or a count on success and a negated
// errno value on failure.
#ifndef ZELKFS_FILE_CACHE_FILE_CACHE_H_
#define ZELKFS_FILE_CACHE_FILE_CACHE_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "inode/inode.h"
#include "page_list/page_list.h"
#include "zelksds.h"

// One open of a regular file. Created closed by FileCache::CreateFileHandle;
// the first EnsureOpen (from Read, Write, Truncate, DataFlush, Chmod or the
// mount daemon's attribute handlers) opens the inode's cache file. Each handle
// has its own descriptor on the cache file.
//
// Ownership: the handle owns `url` and `path`; `pages`, `inode` and `sds` are
// borrowed and must outlive it. The handle itself is owned by whoever
// received it from FileCache::CreateFileHandle until FileCache::Close
// destroys it.
class FileHandle {
 public:
  // Largest file size the metadata protocol can carry (a signed 32-bit
  // number): Write and Truncate refuse with -EFBIG to grow a file beyond it.
  static constexpr uint64_t kMaxFileSize = 2147483647;

  // A closed handle (fd -1, refs 0, not modified, flushed_size 0) for the
  // cache file `path` (copied). Takes ownership of `url`, the object URL.
  FileHandle(struct zelk_sds_s* sds, struct zelk_url_s* url, const std::string& path);
  // Clear(), then releases `url`.
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens the cache file (creating it, mode 0600). When the inode is not
  // dirty, cuts or extends the cache file and the page list to the inode's
  // size. If already open, adds a user instead. Clears is_modified.
  // REQUIRES: inode and pages set.
  int Open();
  // Opens the cache file if the handle is closed. 0 when open; Open's error;
  // -EBADF when the handle is still closed.
  int EnsureOpen();
  // Adds a user to the open descriptor. Returns fd (-1 when closed).
  int Dup();
  // Drops a user; the last one closes the descriptor (fd becomes -1).
  void Close();
  // Closes the descriptor whatever the users, forgets them.
  void Clear();

  // Downloads the unloaded parts of [start, start + size) (size 0: up to the
  // end of the page list) below the inode's size, one SDK call per run, and
  // marks them loaded. Parts of a run beyond the inode's size are zero-filled;
  // runs starting at or beyond it are not fetched. -EBADF when closed; -EIO
  // when a download fails (runs before it stay loaded).
  int Load(off_t start = 0, size_t size = 0);

  // Reads through the cache: downloads the missing part of the range with
  // read-ahead to at least 10 MiB (bounded by the page list's size), then
  // reads from the cache file. `forced` marks the range unloaded first, so it
  // is fetched again. Returns the count (short or 0 at the end); -EIO when a
  // download fails; -EINVAL for a negative start.
  ssize_t Read(char* buf, off_t start, size_t size, bool forced = false);
  // Writes into the cache after loading everything before `start`; marks the
  // handle modified and the inode dirty with dirty_size = the page list's
  // size. -EFBIG, with nothing written, when the file would grow beyond
  // kMaxFileSize; -EINVAL for a negative start.
  ssize_t Write(const char* buf, off_t start, size_t size);
  // Cuts or extends the cache file to `size`; new bytes count as loaded.
  // Marks the handle modified and the inode dirty with dirty_size = size.
  // -EFBIG when growing beyond kMaxFileSize.
  int Truncate(size_t size);
  // When modified (or `force`), downloads everything still missing below the
  // inode's size and uploads the whole cache file as the object; sets
  // flushed_size to the uploaded size and clears is_modified. -EIO when the
  // upload fails (is_modified stays set).
  int DataFlush(bool force = false);

  // False when the handle is closed; otherwise *size = the page list's size.
  bool GetSize(size_t* size) const;
  // Records `mode`, then EnsureOpen().
  int Chmod(mode_t mode);

  // Writes `size` copies of `byte` at `start` of `fd`. 0 or -errno.
  static int FillFile(int fd, unsigned char byte, size_t size, off_t start);

  // Download sink: `context` points to the cache descriptor; writes the bytes
  // at its current position. 0, or -1 when a write fails.
  static int CacheWriteHook(void* context, const unsigned char* data, size_t size);
  // Upload source: `context` is a read stream. A byte count, ZELK_READ_EOF
  // (all ones) at end of file, ZELK_READ_ERROR on a stream error.
  static size_t CacheReadHook(void* context, unsigned char* buffer, size_t capacity);

  // Set by FileCache::CreateFileHandle.
  PageList* pages;  // the inode's page list; not owned
  Inode* inode;  // not owned
  mode_t mode;  // mode given at open, replaced by Chmod; informational

  // State of the open cache file.
  int fd;  // cache file descriptor; -1 while closed
  FILE* file;  // stream over fd (closing it closes fd)
  int refs;  // users of the open descriptor
  bool is_modified;  // changes made through this handle not yet uploaded

  // Constant after construction.
  struct zelk_sds_s* const sds;  // not owned
  struct zelk_url_s* url;  // object URL; owned
  const std::string path;  // cache file path

  uint64_t flushed_size;  // cache file size at the last upload
};

// The cache directory of one client and the factory of its file handles.
//
// Ownership: `sds` and `url` are the client's and must outlive the cache.
// Handles made by CreateFileHandle belong to the caller until Close destroys
// them. Nothing on disk is removed by the destructor.
class FileCache {
 public:
  // Creates the user subdirectory cache_dir/<field 3 of url> (mode 0755) if
  // missing; a failure is ignored here and shows when a cache file is opened.
  FileCache(struct zelk_sds_s* sds, struct zelk_url_s* url, const std::string& cache_dir);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // *path = cache_dir/user/inode-<ino>.
  void MakeCachePath(const Inode* inode, std::string* path) const;
  // A new closed handle on `inode` with its own copy of the object URL;
  // nothing touches the disk. The caller owns it until Close.
  // REQUIRES: inode != nullptr (asserted).
  FileHandle* CreateFileHandle(Inode* inode, mode_t mode);
  // Releases one use of `fh`; true when the handle was destroyed (its
  // descriptor closed), false when users remain.
  bool Close(FileHandle* fh);
  // Deletes the inode's cache file.
  void Forget(const Inode* inode);

  // Whether the cache may grow by `bytes`. Admits every amount.
  static bool IsSafeDiskSpace(size_t bytes);

  // Takes an exclusive lock on the user subdirectory (flock on ".lock" in
  // it, through this cache's own open file description), so that no other
  // FileCache, in this process or another, uses the same cache files. The
  // lock is held until the cache is destroyed. 0 (also when already held),
  // -EBUSY when someone else holds it, or -errno.
  int Lock();

 private:
  struct zelk_sds_s* const sds;  // not owned
  struct zelk_url_s* const url;  // container URL; not owned
  const std::string cache_dir;
  std::string user;  // URL field 3: the subdirectory of this client's files
  int lock_fd = -1;  // ".lock" while Lock holds it; closed by the destructor
};

#endif  // ZELKFS_FILE_CACHE_FILE_CACHE_H_
