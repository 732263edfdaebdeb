// The lease of one mount at the metadata server: what its open files and
// its locks hang on (see "Mounts" in meta.proto).
//
// Open makes the lease and starts a thread that renews it every third of
// its time. A lease that expired anyway (the mount was cut off from the
// server, or stopped, for longer than the lease) cannot come back: the
// thread makes a new one, and the epoch it counts tells the files opened
// under the old one (their opens and locks are gone at the server). The
// objects the server hands back on renewals, of files that only expired
// mounts held, are deleted through `release_objects`.
//
// Thread-safe.
#ifndef ZELKFS_CLIENT_MOUNT_LEASE_H_
#define ZELKFS_CLIENT_MOUNT_LEASE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "meta.pb.h"

namespace zelkfs {

class MountLease {
 public:
  // Deletes the objects of the container named in its argument.
  using ReleaseObjects = std::function<void(const std::vector<std::string>&)>;

  // The lease a request carries: its id ("" without one) and its epoch
  // (0 without one; one more with each new lease).
  struct Held {
    std::string id;
    uint64_t epoch = 0;
  };

  MountLease(Connection* connection, ReleaseObjects release_objects);
  // Stops renewing; the lease is left to expire (Close ends it).
  ~MountLease();
  MountLease(const MountLease&) = delete;
  MountLease& operator=(const MountLease&) = delete;

  // Makes the lease for the mount `info` describes and starts renewing
  // it. 0; -EOPNOTSUPP from a server without leases (the mount goes on
  // without one: opens are not counted, locks stay in this mount's
  // kernel); another negative result when the call failed.
  int Open(const MountInfo& info);
  // Ends the lease at the server (its opens and locks go) and stops
  // renewing it.
  void Close();

  // The lease now.
  Held Current();
  // Its epoch alone: cheap enough for every read and write.
  uint64_t Epoch() const { return epoch.load(); }
  // A request that carried the lease of `epoch` was answered -ESTALE:
  // whether the lease expired is asked now, and a new one made if so.
  // True when the lease now held is another one than that of `epoch` (the
  // request may be sent again with it).
  bool Replaced(uint64_t epoch);

 private:
  // One MountOpen call for `mount`.
  int make_lease(const MountInfo& mount, MountOpenReply* reply);
  void renew_loop();
  // One renewal, and a new lease if the server says this one expired.
  // REQUIRES: renew_mutex held.
  void renew();
  void set_lease(const std::string& id, int seconds);

  Connection* const connection;
  const ReleaseObjects release_objects;

  std::mutex mutex;  // guards what follows
  MountInfo info;
  std::string id;
  // Changed under `mutex`; read without it by Epoch.
  std::atomic<uint64_t> epoch{0};
  std::chrono::seconds interval{20};
  bool stopping = false;
  std::condition_variable wake;
  std::thread renewer;

  // One renewal at a time (the thread's, or Replaced's); guards what
  // follows.
  std::mutex renew_mutex;
  bool expired_logged = false;
};

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_MOUNT_LEASE_H_
