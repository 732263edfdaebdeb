// The client's inode table: the records of the inodes the kernel (or a
// caller of the client) holds references on, by FUSE node id.
//
// A record lives in the table from its first reference until its last is
// given back. It then leaves the table, and the caller that gave back the
// last reference drops it (syncs it, tells the server, frees its contents:
// calls, which the table never makes) and says so with DropDone. Until
// then a successor record of the same node id is not made: the record being
// dropped still owns the inode's cache file.
//
// Threads and locks: every method is thread-safe. `mutex` is the first lock
// of the client's order (see client.h): it is never held across a call to
// the server or the store, and under it only the cache's locks and a
// record's own `mutex` may be taken (by the `make` callback of Take).
//
// Ownership: the table owns every record in it. A pointer it hands out stays
// valid while the reference taken with it is held.
#ifndef ZELKFS_CLIENT_INODE_INODE_TABLE_H_
#define ZELKFS_CLIENT_INODE_INODE_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/inode/inode.h"
#include "common/thread_annotations.h"

namespace zelkfs {

class InodeTable {
 public:
  // Node id 1 is the root's; its record is made by Mount (SetRoot).
  static constexpr uint64_t kRootNodeId = 1;

  // The FUSE node id of inode `ino` of generation `generation`: 1 for the
  // root, otherwise the generation in the high 32 bits and the inode number
  // in the low ones, so that a reused number never shares a node id with
  // the inode it replaced.
  static uint64_t NodeId(uint64_t ino, uint32_t generation);
  static uint64_t NodeId(const Inode* in) { return NodeId(in->ino, in->generation); }

  InodeTable() = default;
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // Whether SetRoot ran since the last TakeAll.
  bool Mounted();
  // Puts the root's record in the table and enters the mounted state.
  void SetRoot(std::unique_ptr<Inode> root);

  // The record of node id `nodeid` with one reference taken; null when the
  // table has none.
  Inode* Get(uint64_t nodeid);
  // The record of inode `ino` of generation `generation`, made by `make`
  // when the table has none, with one reference taken. Waits first while a
  // record of that node id is being dropped. `make` runs under the table
  // lock: it must not call the server or the store, nor the table.
  Inode* Take(uint64_t ino, uint32_t generation,
              const std::function<std::unique_ptr<Inode>()>& make);

  // Gives back `count` references on `in` (a count above those held is
  // logged and taken as all of them) and returns how many remain. When none
  // does and `in` is not the root, the record leaves the table into
  // *dropped; the caller drops it and then calls DropDone.
  int Release(Inode* in, int count, std::unique_ptr<Inode>* dropped);
  // The drop of the record of node id `nodeid` ended: a successor may be made.
  void DropDone(uint64_t nodeid);

  // One more reference on every record, for a caller that walks them all
  // without the lock (see Client::Unmount); given back with the records.
  std::vector<Inode*> PinAll();
  // Empties the table and leaves the mounted state; the records go to the
  // caller.
  std::vector<std::unique_ptr<Inode>> TakeAll();

 private:
  Mutex mutex;
  CondVar drops_done;  // signalled when a record's drop ends
  bool mounted GUARDED_BY(mutex) = false;
  Inode* root GUARDED_BY(mutex) = nullptr;  // owned through `inodes`
  std::unordered_map<uint64_t, std::unique_ptr<Inode>> inodes GUARDED_BY(mutex);
  std::unordered_set<uint64_t> dropping GUARDED_BY(mutex);  // node ids being dropped
};

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_INODE_INODE_TABLE_H_
