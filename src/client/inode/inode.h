// The client's record of one inode: its attributes as the metadata server
// last reported them, and the state of its locally cached contents.
//
// One record stands for one inode of the filesystem: an inode number and the
// generation it was allocated with. When a number is removed and allocated
// again, the new inode gets another record; the old one goes stale.
//
// Locks (see client.h for the order):
//   - `io` guards the cached contents: the cache file, the page list and the
//     upload state. It is held across the downloads and uploads of this
//     inode, and never across those of another inode.
//   - `mutex` guards the attributes and the few values mirrored from the
//     cached contents that attribute requests report. It is held only for
//     short copies, never across a call to the server or the store, so an
//     attribute request never waits behind a transfer.
//   - `refcount` is atomic; `ino`, `generation` and `object_url` are fixed
//     once the record is in the client's table.
//
// Ownership: the client's inode table owns every record. A record owns its
// object URL, page list and cache file descriptor.
#ifndef ZELKFS_CLIENT_INODE_INODE_H_
#define ZELKFS_CLIENT_INODE_INODE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/sds_owners.h"
#include "client/cache/page_list.h"
#include "zelksds.h"

class Inode {
 public:
  // A record with refcount 0, every attribute 0, no cached contents. Takes
  // ownership of `url`, the URL of the inode's data object (may be null for
  // inodes that have none).
  Inode(uint64_t ino, uint32_t generation, zelkfs::UrlPtr url);
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  // The URL of the data object named `object` in `container_url`'s
  // container, or, when `object` is empty, the object named by `ino` in
  // decimal (files made before object names carried the generation). Null
  // when the name is not acceptable to the storage layer.
  static zelkfs::UrlPtr MakeObjectUrl(const zelk_url_s* container_url, uint64_t ino,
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
  std::mutex mutex;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;   // size as last reported by the server
  uint32_t atime = 0;  // seconds since the epoch
  uint32_t mtime = 0;
  uint32_t ctime = 0;
  int32_t nlink = 0;
  std::string symlink;  // target of a symbolic link; empty otherwise
  int64_t version = 0;  // the server's content change count, as last reported
  // A directory this client made, with every name it has had since, as far
  // as this client saw (null: not known). names_version is the directory's
  // version with exactly these names; names_confirmed is when the server
  // last confirmed that version (see Client::known_missing).
  std::unique_ptr<std::unordered_set<std::string>> names;
  int64_t names_version = 0;
  std::chrono::steady_clock::time_point names_confirmed;
  // When the attributes were last taken from a server's answer, with the
  // sequence number of Client::listed that this took (0: never).
  uint64_t answered_seq = 0;
  std::chrono::steady_clock::time_point answered_at;
  // The version of the attributes last handed to the kernel; -1: none.
  int64_t kernel_attr_version = -1;
  // The server answered that this inode is gone or that its number names
  // another inode now: every request on the record fails with ESTALE.
  bool stale = false;
  // Mirrors of the cached contents (written under `io` too): whether the
  // cache holds changes the server does not know yet, and the file's size
  // with them. Attribute requests report local_size while this is set.
  bool local_changes = false;
  uint64_t local_size = 0;

  // ---- Cached contents: guarded by `io` ----
  std::mutex io;
  zelkfs::UrlPtr object_url;  // URL of the data object; fixed
  zelkfs::UniqueFd fd;        // the cache file; opened on first use
  // Loaded ranges of the cache file. Its size is the file's size as this
  // client sees it. Every unloaded byte lies below base_size, so a load
  // never asks the store for bytes past what the base object holds.
  PageList pages;
  // Bytes [0, base_size) of the cache mirror the base object (the one
  // stored at data_version) wherever they are not loaded. Shrinks with a
  // truncation; bytes added later are local (written, or zeros).
  uint64_t base_size = 0;
  int64_t data_version = -1;  // version of the base object; -1: no cached data yet
  // The version up to which the kernel's page cache of the file is known to
  // be right (what this client stored or saw at its last open); -1: none.
  int64_t kernel_version = -1;
  bool modified = false;     // the cache holds changes not yet stored
  bool unpublished = false;  // stored, but the server did not take the size yet
  // mtime was set (utimes) after the last change of the contents: the next
  // publish keeps it rather than stamping the time of the write-back, as
  // tar and cp -p expect of futimens before close.
  bool mtime_set = false;
  uint64_t stored_size = 0;   // size of the last upload (what to publish)
  bool transferring = false;  // an upload runs (others may wait for it)
  // The file cache keeps a change record on disk for this inode (see
  // file_cache.h). What the record describes (pages, base_size,
  // data_version, modified, unpublished, mtime_set, stored_size) is written
  // by the file cache only, so that the record stays right.
  bool change_record = false;
  // The last update of the change record failed: the record may describe
  // an earlier state. Until an update succeeds, no loaded range is dropped.
  bool change_record_stale = false;
  // The server confirmed that the inode still exists although its object
  // holds fewer bytes than base_size (or is missing): those bytes read as
  // zeros. Until then a short object answers -ENODATA.
  bool object_checked = false;
  int open_handles = 0;       // file handles made on this inode and not released
  uint64_t loaded_bytes = 0;  // loaded bytes of the page list (cache accounting)
};

#endif  // ZELKFS_CLIENT_INODE_INODE_H_
