/*
 * Keeps one record per node id under a single lock and decides when a record is made, shared or
 * given up. Take and Get hand out raw pointers, each backed by a reference. Release moves a record
 * out with its last reference and marks its id in `dropping`, which holds back Take for that id
 * until DropDone. The root is exempt and leaves only through TakeAll.
 */
#include "client/inode/inode_table.h"

#include <glog/logging.h>

namespace zelkfs {

constexpr uint64_t InodeTable::kRootNodeId;

uint64_t InodeTable::NodeId(uint64_t ino, uint32_t generation) {
  if (ino == 1) return kRootNodeId;
  // Inode 7 of generation 2 gets (2 << 32) | 7 = 8589934599.
  return (static_cast<uint64_t>(generation) << 32) | (ino & 0xffffffffu);
}

bool InodeTable::Mounted() {
  MutexLock lock(&mutex);
  return mounted;
}

void InodeTable::SetRoot(std::unique_ptr<Inode> record) {
  MutexLock lock(&mutex);
  root = record.get();
  inodes[kRootNodeId] = std::move(record);
  mounted = true;
}

Inode* InodeTable::Get(uint64_t nodeid) {
  MutexLock lock(&mutex);
  auto it = inodes.find(nodeid);
  if (it == inodes.end()) return nullptr;
  it->second->ref();
  return it->second.get();
}

Inode* InodeTable::Take(uint64_t ino, uint32_t generation,
                        const std::function<std::unique_ptr<Inode>()>& make) {
  const uint64_t nodeid = NodeId(ino, generation);
  MutexLock lock(&mutex);
  while (dropping.count(nodeid) != 0) drops_done.Wait(&mutex);
  std::unique_ptr<Inode>& slot = inodes[nodeid];
  if (slot == nullptr) slot = make();
  slot->ref();
  return slot.get();
}

int InodeTable::Release(Inode* in, int count, std::unique_ptr<Inode>* dropped) {
  MutexLock lock(&mutex);
  const int held = in->refcount;
  // Clamped so that the assertion in unref holds: 5 given back with 1 held counts as 1.
  if (count > held) {
    LOG(ERROR) << "ForgetInode on ino " << in->ino << " count " << count
               << " with refcount=" << held;
    count = held;
  }
  const int remaining = in->unref(count);
  if (remaining != 0 || in == root) return remaining;
  const uint64_t nodeid = NodeId(in);
  auto it = inodes.find(nodeid);
  if (it == inodes.end() || it->second.get() != in) return 0;
  *dropped = std::move(it->second);
  inodes.erase(it);
  // Marked under the same lock hold as the erase, so that no Take can find the id in neither
  // container and make a successor too early.
  dropping.insert(nodeid);
  return 0;
}

void InodeTable::DropDone(uint64_t nodeid) {
  {
    MutexLock lock(&mutex);
    dropping.erase(nodeid);
  }
  // One condition variable serves all node ids, so every waiter is woken and checks its own id
  // again.
  drops_done.SignalAll();
}

std::vector<Inode*> InodeTable::PinAll() {
  MutexLock lock(&mutex);
  std::vector<Inode*> pinned;
  pinned.reserve(inodes.size());
  for (auto& entry : inodes) {
    entry.second->ref();
    pinned.push_back(entry.second.get());
  }
  return pinned;
}

std::vector<std::unique_ptr<Inode>> InodeTable::TakeAll() {
  MutexLock lock(&mutex);
  std::vector<std::unique_ptr<Inode>> records;
  records.reserve(inodes.size());
  for (auto& entry : inodes) records.push_back(std::move(entry.second));
  inodes.clear();
  root = nullptr;
  mounted = false;
  return records;
}

}  // namespace zelkfs
