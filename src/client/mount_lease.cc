/*
 * Obtains a mount's lease from the metadata server, keeps it renewed and replaces it once the
 * server answers that it expired. Open makes the lease and starts the thread whose loop renews it;
 * Replaced runs the same renewal on the thread of a caller whose request was refused as stale. Two
 * mutexes share the work: renew_mutex admits one renewal at a time and is taken first, while mutex
 * guards the id, epoch and timing and is free during calls to the server. Close stops and joins
 * the thread before it tells the server.
 */
#include "client/mount_lease.h"

#include <errno.h>
#include <glog/logging.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace zelkfs {

MountLease::MountLease(Connection* connection, ReleaseObjects release_objects)
    : connection(connection), release_objects(std::move(release_objects)) {}

MountLease::~MountLease() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that the loop cannot test the flag, miss the notification and then
    // sleep out a whole interval.
    stopping = true;
  }
  wake.notify_all();
  if (renewer.joinable()) renewer.join();
}

int MountLease::make_lease(const MountInfo& mount, MountOpenReply* reply) {
  MountOpenRequest request;
  request.set_fsid(connection->user_url());
  *request.mutable_mount() = mount;
  return connection->Call(&MetaService::Stub::MountOpen, request, reply);
}

int MountLease::Open(const MountInfo& mount) {
  MountOpenReply reply;
  int r = make_lease(mount, &reply);
  if (r != 0) {
    if (r != -EOPNOTSUPP) LOG(ERROR) << "Cannot make the mount's lease: " << strerror(-r);
    return r;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    info = mount;
    stopping = false;
    set_lease(reply.mount_id(), reply.lease_seconds());
  }
  LOG(INFO) << "Mount lease " << reply.mount_id() << " for " << reply.lease_seconds() << " s";
  // Started last, since the loop uses what was set above. Close has to come before another Open:
  // assigning to a std::thread that is still joinable terminates the process.
  renewer = std::thread(&MountLease::renew_loop, this);
  return 0;
}

void MountLease::Close() {
  std::string ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    ending = id;
  }
  wake.notify_all();
  if (renewer.joinable()) renewer.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    id.clear();
    epoch++;  // whatever was opened under the lease is over
  }
  if (ending.empty()) return;
  MountCloseRequest request;
  request.set_fsid(connection->user_url());
  request.set_mount_id(ending);
  MountCloseReply reply;
  int r = connection->Call(&MetaService::Stub::MountClose, request, &reply);
  if (r != 0) {
    LOG(WARNING) << "Cannot end the mount's lease (it expires on its own): " << strerror(-r);
    return;
  }
  release_objects({reply.released_objects().begin(), reply.released_objects().end()});
}

MountLease::Held MountLease::Current() {
  std::lock_guard<std::mutex> lock(mutex);
  return Held{id, epoch.load()};
}

bool MountLease::Replaced(uint64_t seen) {
  // Several requests may be refused for one lease. The first caller renews; if that made a new
  // lease, the others find the epoch moved on when they get this mutex, and return without a call.
  std::lock_guard<std::mutex> renewing(renew_mutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (epoch == 0) return false;
    if (epoch != seen) return true;
  }
  renew();
  std::lock_guard<std::mutex> lock(mutex);
  // With seen at 3, a replaced lease has epoch 4 and gives true; a renewal that succeeded or could
  // not reach the server leaves 3 and gives false.
  return epoch != seen;
}

// REQUIRES: mutex held. A lease of 60 s is renewed every 20 s; one of 2 s would give 0, which is
// raised to 1 so that the loop still pauses.
void MountLease::set_lease(const std::string& new_id, int seconds) {
  id = new_id;
  epoch++;
  // A third of the lease: two renewals may fail before it expires.
  interval = std::chrono::seconds(std::max(1, seconds / 3));
}

void MountLease::renew_loop() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    wake.wait_for(lock, interval, [this] { return stopping; });
    if (stopping) break;
    // Released for the call: renew locks this mutex itself, and Close and Current must not wait
    // for the server to get it.
    lock.unlock();
    {
      std::lock_guard<std::mutex> renewing(renew_mutex);
      renew();
    }
    lock.lock();
  }
}

void MountLease::renew() {
  MountRenewRequest request;
  MountInfo mount;
  {
    std::lock_guard<std::mutex> lock(mutex);
    request.set_mount_id(id);
    mount = info;
  }
  request.set_fsid(connection->user_url());
  MountRenewReply reply;
  int r = connection->Call(&MetaService::Stub::MountRenew, request, &reply);
  if (reply.released_objects_size() > 0) {
    release_objects({reply.released_objects().begin(), reply.released_objects().end()});
  }
  if (r == 0) return;
  if (r != -ESTALE) {
    // The server is away: the lease holds until it expires, and the next
    // renewal tries again.
    LOG(WARNING) << "Cannot renew the mount's lease: " << strerror(-r);
    return;
  }
  // Logged once per lease: a new one that cannot be made yet is tried
  // again at each renewal.
  if (!expired_logged) {
    LOG(ERROR) << "The mount's lease " << request.mount_id()
               << " expired: its locks are lost, and files open under it answer ESTALE";
    expired_logged = true;
  }
  MountOpenReply made;
  r = make_lease(mount, &made);
  if (r != 0) {
    LOG(ERROR) << "Cannot make a new lease: " << strerror(-r);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  set_lease(made.mount_id(), made.lease_seconds());
  expired_logged = false;
  LOG(INFO) << "Mount lease " << made.mount_id() << " for " << made.lease_seconds() << " s";
}

}  // namespace zelkfs
