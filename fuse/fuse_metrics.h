// The metrics of zelkfs-fuse (--zelkfs-metrics): the FUSE requests by
// operation and those answered with an error, the bytes read and written
// through the mount, and the client's cache (hits and misses, downloads
// and uploads, evictions, the bytes it holds).
//
// Thread-safe: made before the session starts, then only counted into
// (without a lock). Does not own the registry, which must outlive it.
#ifndef ZELKFS_FUSE_FUSE_METRICS_H_
#define ZELKFS_FUSE_FUSE_METRICS_H_

#include <cstdint>

#include "common/metrics.h"

namespace zelkfs {

class Client;

class FuseMetrics {
 public:
  // The low-level operations the daemon serves.
  enum Operation {
    kLookup,
    kForget,
    kGetattr,
    kSetattr,
    kReadlink,
    kMknod,
    kMkdir,
    kUnlink,
    kRmdir,
    kSymlink,
    kRename,
    kLink,
    kOpen,
    kRead,
    kWrite,
    kFlush,
    kRelease,
    kFsync,
    kOpendir,
    kReaddir,
    kReleasedir,
    kStatfs,
    kCreate,
    kSetxattr,
    kGetxattr,
    kListxattr,
    kRemovexattr,
    kGetlk,
    kSetlk,
    kFlock,
    kOperations  // their number
  };

  // Makes every counter in `registry`, at 0.
  explicit FuseMetrics(MetricsRegistry* registry);
  FuseMetrics(const FuseMetrics&) = delete;
  FuseMetrics& operator=(const FuseMetrics&) = delete;

  // Shows the statistics of `client`'s cache (Client::CacheStatistics),
  // read at each rendering. REQUIRES: `client` is mounted and outlives the
  // renderings of the registry.
  void AddClient(const Client* client);

  // A request of `op` arrived.
  void Request(Operation op) { requests[op]->Add(); }
  // A request of `op` was answered with an error.
  void Error(Operation op) { errors[op]->Add(); }
  // Bytes handed to readers, and taken from writers.
  void Read(uint64_t bytes) { read_bytes->Add(bytes); }
  void Written(uint64_t bytes) { written_bytes->Add(bytes); }

 private:
  MetricsRegistry* const registry;  // not owned
  Counter* requests[kOperations];
  Counter* errors[kOperations];
  Counter* read_bytes;
  Counter* written_bytes;
};

}  // namespace zelkfs

#endif  // ZELKFS_FUSE_FUSE_METRICS_H_
