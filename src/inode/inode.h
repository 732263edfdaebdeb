// The client's in-memory record of one inode: its attributes as the metadata
// server last reported them, the references callers hold on it, the URL of
// the object holding a regular file's contents, and the state of the inode's
// local cache file.
//
// Thread-safety: `refcount` is atomic and may be raised without the client
// lock; every other field is read and written under the client lock.
//
// Ownership: the client's inode table owns every record (and frees it with
// delete); the record owns `url` (released in the destructor with
// zelk_url_pclean), `pages` and `symlink`.
#ifndef ZELKFS_INODE_INODE_H_
#define ZELKFS_INODE_INODE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "page_list/page_list.h"
#include "zelksds.h"

class Inode {
 public:
  // A record with refcount 0, every attribute 0, `symlink` empty, `pages`
  // empty and unloaded, `dirty` false. Takes ownership of `url` (may be null).
  explicit Inode(uint64_t ino = 0, struct zelk_url_s* url = nullptr);
  ~Inode();
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  // The URL of inode `ino`'s data object: an independent copy of
  // `container_url` whose object name (field 5) is `ino` in decimal. The
  // caller owns the result (release with zelk_url_pclean); null when the copy
  // or the field cannot be made.
  static struct zelk_url_s* MakeObjectUrl(const struct zelk_url_s* container_url, uint64_t ino);

  // Atomically adds 1 to refcount.
  void ref();
  // Atomically subtracts `count` from refcount and returns the new value.
  // REQUIRES: count <= refcount (asserted).
  int unref(int count);

  uint64_t ino;  // inode number; 1 is the root; never changes
  struct zelk_url_s* url;  // URL of the inode's data object; owned
  uint32_t mode;  // type and permission bits, as st_mode
  uint32_t uid;
  uint32_t gid;
  uint64_t size;  // size as last reported by the server
  uint64_t dirty_size;  // cache file size after the last local write or truncation
  uint32_t atime;  // seconds since the epoch
  uint32_t mtime;
  uint32_t ctime;
  int32_t nlink;
  std::string symlink;  // target of a symbolic link; empty otherwise
  uint32_t generation;
  std::atomic<int32_t> refcount;  // references held by callers
  PageList pages;  // loaded ranges of the inode's cache file
  // The cache file holds local changes; while set, the file's reported size
  // is dirty_size. Set by the file handles, cleared after a flush.
  bool dirty;
};

#endif  // ZELKFS_INODE_INODE_H_
