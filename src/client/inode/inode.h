// The client's record of one inode: its attributes as the metadata server
// last reported them, and what the client knows of its names.
//
// One record stands for one inode of the filesystem: an inode number and the
// generation it was allocated with. When a number is removed and allocated
// again, the new inode gets another record; the old one goes stale.
//
// The inode's contents are not here: they are a CachedFile of the client's
// FileCache (see client/cache/cached_file.h), which `contents` points to.
//
// Locks (see client.h for the order):
//   - `mutex` guards the attributes and the open count. It is held only for
//     short copies, never across a call to the server or the store, so an
//     attribute request never waits behind a transfer.
//   - `refcount` is atomic; `ino`, `generation` and `contents` are fixed
//     once the record is in the client's table.
//
// Ownership: the client's inode table owns every record. The contents
// belong to the file cache.
#ifndef ZELKFS_CLIENT_INODE_INODE_H_
#define ZELKFS_CLIENT_INODE_INODE_H_

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "zelksds.hpp"

class CachedFile;

class Inode {
 public:
  // A record with refcount 0, every attribute 0, no contents.
  Inode(uint64_t ino, uint32_t generation);
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  // The URL of the data object named `object` in `container_url`'s
  // container, or, when `object` is empty, the object named by `ino` in
  // decimal (files made before object names carried the generation). Empty
  // when the name is not acceptable to the storage layer.
  static zelk::sds::Url MakeObjectUrl(const zelk::sds::Url& container_url, uint64_t ino,
                                      const std::string& object);

  // Atomically adds 1 to refcount.
  void ref();
  // Atomically subtracts `count` from refcount and returns the new value.
  // REQUIRES: count <= refcount (asserted).
  int unref(int count);

  const uint64_t ino;  // inode number; 1 is the root
  // Generation the inode was allocated with; with `ino` it names the inode
  // at the server. Fixed once the record is in the table (the root's is
  // learnt at mount, before).
  uint32_t generation;
  std::atomic<int32_t> refcount;  // references held by callers

  // ---- Attributes: guarded by `mutex` ----
  zelkfs::Mutex mutex;
  uint32_t mode GUARDED_BY(mutex) = 0;  // type and permission bits, as st_mode
  uint32_t uid GUARDED_BY(mutex) = 0;
  uint32_t gid GUARDED_BY(mutex) = 0;
  uint64_t size GUARDED_BY(mutex) = 0;   // size as last reported by the server
  timespec atime GUARDED_BY(mutex) = {};  // since the epoch, to the nanosecond
  timespec mtime GUARDED_BY(mutex) = {};
  timespec ctime GUARDED_BY(mutex) = {};
  uint64_t rdev GUARDED_BY(mutex) = 0;  // device of a special file, as st_rdev
  int32_t nlink GUARDED_BY(mutex) = 0;
  std::string symlink GUARDED_BY(mutex);  // target of a symbolic link; empty otherwise
  int64_t version GUARDED_BY(mutex) = 0;  // the server's content change count, as last reported
  // A directory this client made, with every name it has had since, as far
  // as this client saw (null: not known). names_version is the directory's
  // version with exactly these names; names_confirmed is when the server
  // last confirmed that version (see Client::known_missing).
  std::unique_ptr<std::unordered_set<std::string>> names GUARDED_BY(mutex);
  int64_t names_version GUARDED_BY(mutex) = 0;
  std::chrono::steady_clock::time_point names_confirmed GUARDED_BY(mutex);
  // When the attributes were last taken from a server's answer, with the
  // sequence number of Client::listed that this took (0: never).
  uint64_t answered_seq GUARDED_BY(mutex) = 0;
  std::chrono::steady_clock::time_point answered_at GUARDED_BY(mutex);
  // The version of the attributes last handed to the kernel; -1: none.
  int64_t kernel_attr_version GUARDED_BY(mutex) = -1;
  // The server answered that this inode is gone or that its number names
  // another inode now: every request on the record fails with ESTALE.
  bool stale GUARDED_BY(mutex) = false;
  int open_handles GUARDED_BY(mutex) = 0;  // file handles made on this inode and not released
  // The server answered that the inode has no "security.capability"
  // attribute, and its ctime has not moved since. The kernel asks for that
  // attribute before every write(2) of a file, so the answer is kept: it
  // saves one request per write. Any attribute change moves the ctime.
  // xattr_epoch counts the ctime moves and this client's attribute changes,
  // so that an answer read before one of them is not kept after it.
  bool no_capability GUARDED_BY(mutex) = false;
  uint64_t xattr_epoch GUARDED_BY(mutex) = 0;
  // (lock owner, kind) pairs that took a lock of the file through this
  // mount and may still hold it: a close drops the locks of these only,
  // so that closing a file nobody locked costs no request.
  std::vector<std::pair<uint64_t, int>> lock_owners GUARDED_BY(mutex);

  // The inode's contents, made by the client's FileCache with the record
  // and given back to it when the record is dropped; null only for records
  // made without a cache (tests). Not owned; fixed.
  CachedFile* contents = nullptr;
};

#endif  // ZELKFS_CLIENT_INODE_INODE_H_
