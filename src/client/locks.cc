// Locks shared by every mount: kept by the metadata server under each
// mount's lease (see "Mounts" in meta.proto). A blocked lock asks again
// after a pause that doubles from 10 ms to 500 ms: a waiter costs the
// server at most two requests a second, and learns of a freed lock within
// half a second.

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/file.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "client/client.h"

namespace zelkfs {

namespace {

constexpr std::chrono::milliseconds kFirstPause(10);
constexpr std::chrono::milliseconds kLongestPause(500);

}  // namespace

bool Client::SharesLocks() { return lease != nullptr; }

int Client::lock_call(Inode* in, LockRequest* request, LockReply* reply) {
  if (is_stale(in)) return -ESTALE;
  if (!SharesLocks()) return -ENOLCK;
  inode_request(in, request);
  MountLease::Held held;
  int r = call_under_lease(&MetaService::Stub::Lock, request, reply, &held);
  return r == -ENOENT ? check_stale(in, -ESTALE) : check_stale(in, r);
}

int Client::Getlk(Inode* in, uint64_t owner, struct flock* lock) {
  assert(nullptr != in);
  LockRequest request;
  request.set_owner(owner);
  request.set_kind(kPosixLock);
  request.set_type(lock->l_type);
  request.set_start(lock->l_start);
  request.set_end(lock->l_len == 0 ? INT64_MAX : lock->l_start + lock->l_len - 1);
  request.set_pid(lock->l_pid);
  request.set_test(true);
  LockReply reply;
  int r = lock_call(in, &request, &reply);
  VLOG(1) << "Getlk ino=" << in->ino << " owner=" << owner << " -> " << r
          << " type=" << reply.type();
  if (r != 0) return r;
  lock->l_type = static_cast<short>(reply.type());
  if (reply.type() != F_UNLCK) {
    lock->l_whence = SEEK_SET;
    lock->l_start = reply.start();
    lock->l_len = reply.end() == INT64_MAX ? 0 : reply.end() - reply.start() + 1;
    lock->l_pid = reply.pid();
  }
  return 0;
}

int Client::Setlk(Inode* in, uint64_t owner, const struct flock& lock, bool wait,
                  const std::function<bool()>& interrupted, bool* stale_kernel_cache) {
  assert(nullptr != in);
  // The kernel hands over whole ranges from l_start (l_len 0: to the end).
  if (lock.l_start < 0 || lock.l_len < 0) return -EINVAL;
  const int64_t end = lock.l_len == 0 ? INT64_MAX : lock.l_start + lock.l_len - 1;
  return take_lock(in, owner, kPosixLock, lock.l_type, lock.l_start, end, lock.l_pid, wait,
                   interrupted, stale_kernel_cache);
}

int Client::Flock(Inode* in, uint64_t owner, int op, const std::function<bool()>& interrupted,
                  bool* stale_kernel_cache) {
  assert(nullptr != in);
  int type;
  switch (op & ~LOCK_NB) {
    case LOCK_SH:
      type = F_RDLCK;
      break;
    case LOCK_EX:
      type = F_WRLCK;
      break;
    case LOCK_UN:
      type = F_UNLCK;
      break;
    default:
      return -EINVAL;
  }
  return take_lock(in, owner, kFlock, type, 0, INT64_MAX, 0, (op & LOCK_NB) == 0, interrupted,
                   stale_kernel_cache);
}

int Client::take_lock(Inode* in, uint64_t owner, int kind, int type, int64_t start, int64_t end,
                      int32_t pid, bool wait, const std::function<bool()>& interrupted,
                      bool* stale_kernel_cache) {
  *stale_kernel_cache = false;
  // The next holder reads what this one wrote: stored and published first.
  if (type == F_UNLCK && in->contents != nullptr && in->contents->HasLocalChanges() &&
      !is_stale(in)) {
    int r = sync_contents(in);
    if (r != 0) {
      LOG(ERROR) << "Unlock of inode " << in->ino
                 << ": failed to store its changes: " << strerror(-r);
    }
  }
  LockRequest request;
  request.set_owner(owner);
  request.set_kind(kind);
  request.set_type(type);
  request.set_start(start);
  request.set_end(end);
  request.set_pid(pid);
  if (type != F_UNLCK) {
    // Known before the lock is taken, so that a close that races with the
    // taking still drops it.
    MutexLock lock(&in->mutex);
    const auto key = std::make_pair(owner, kind);
    if (std::find(in->lock_owners.begin(), in->lock_owners.end(), key) == in->lock_owners.end()) {
      in->lock_owners.push_back(key);
    }
  }
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    LockReply reply;
    int r = lock_call(in, &request, &reply);
    VLOG(1) << "Lock ino=" << in->ino << " owner=" << owner << " kind=" << kind << " type=" << type
            << " start=" << start << " end=" << end << " -> " << r;
    if (r == 0 && type != F_UNLCK) return revalidate_locked(in, stale_kernel_cache);
    if (r != -EAGAIN || !wait) return r;
    if (interrupted && interrupted()) return -EINTR;
    std::this_thread::sleep_for(pause);
    if (interrupted && interrupted()) return -EINTR;
    pause = std::min(pause * 2, kLongestPause);
  }
}

int Client::revalidate_locked(Inode* in, bool* stale_kernel_cache) {
  if (in->contents == nullptr) return 0;
  GetattrRequest request;
  inode_request(in, &request);
  GetattrReply reply;
  int r = call(&MetaService::Stub::Getattr, request, &reply);
  // The lock is held; a file that is gone answers its next request.
  if (r != 0) return 0;
  apply_stat(in, reply.inode());
  *stale_kernel_cache =
      !in->contents->Opened(wire::size_of(reply.inode()), reply.inode().version());
  return 0;
}

void Client::DropLocks(Inode* in, uint64_t owner, int kind) {
  assert(nullptr != in);
  {
    MutexLock lock(&in->mutex);
    auto it =
        std::find(in->lock_owners.begin(), in->lock_owners.end(), std::make_pair(owner, kind));
    if (it == in->lock_owners.end()) return;
    in->lock_owners.erase(it);
  }
  bool unused;
  int r = take_lock(in, owner, kind, F_UNLCK, 0, INT64_MAX, 0, false, nullptr, &unused);
  if (r != 0 && r != -ESTALE) {
    LOG(WARNING) << "Cannot drop the locks of inode " << in->ino << ": " << strerror(-r)
                 << " (they go with the mount's lease)";
  }
}

}  // namespace zelkfs
