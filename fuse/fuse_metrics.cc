/*
 * Registers the metrics of the FUSE daemon by two routes. The constructor creates counters and
 * keeps pointers to them, which the inline methods of FuseMetrics bump as requests come and go.
 * AddClient keeps nothing in the object: it registers functions that fetch a value from the
 * client's cache statistics when they are called. The constructor must have run before anything is
 * counted, because the inline methods use the pointers unchecked.
 */
#include "fuse/fuse_metrics.h"

#include <functional>
#include <string>

#include "client/client.h"

namespace zelkfs {

namespace {

// The operations' names on the page, as libfuse names its callbacks.
const char* const kOperationNames[FuseMetrics::kOperations] = {
    "lookup",   "forget",    "getattr",     "setattr", "readlink",   "mknod",  "mkdir",  "unlink",
    "rmdir",    "symlink",   "rename",      "link",    "open",       "read",   "write",  "flush",
    "release",  "fsync",     "opendir",     "readdir", "releasedir", "statfs", "create", "setxattr",
    "getxattr", "listxattr", "removexattr", "getlk",   "setlk",      "flock",
};

}  // namespace

FuseMetrics::FuseMetrics(MetricsRegistry* registry) : registry(registry) {
  // The name table is indexed by the Operation enum, so both must keep the same order, from
  // kLookup (0, "lookup") to kFlock (29, "flock"). A new operation needs its name at the same
  // place: the compiler accepts a list that is too short and leaves null pointers at its end.
  for (int op = 0; op < kOperations; op++) {
    const MetricLabels labels = {{"operation", kOperationNames[op]}};
    requests[op] = registry->GetCounter("zelkfs_fuse_operations_total",
                                        "FUSE requests received, by operation.", labels);
    errors[op] =
        registry->GetCounter("zelkfs_fuse_operation_errors_total",
                             "FUSE requests answered with an error, by operation.", labels);
  }
  read_bytes =
      registry->GetCounter("zelkfs_fuse_read_bytes_total", "Bytes handed to readers of the mount.");
  written_bytes =
      registry->GetCounter("zelkfs_fuse_written_bytes_total", "Bytes written to the mount.");
}

void FuseMetrics::AddClient(const Client* client) {
  // One row per metric; `field` points to the CacheStats member that holds its value, so a single
  // loop can register them all.
  struct Stat {
    const char* name;
    const char* help;
    bool gauge;
    uint64_t CacheStats::*field;
  };
  static const Stat kStats[] = {
      {"zelkfs_fuse_cache_hits_total", "Reads served from the cache alone.", false,
       &CacheStats::hits},
      {"zelkfs_fuse_cache_misses_total",
       "Reads that needed data from the object store first (or read past a full cache).", false,
       &CacheStats::misses},
      {"zelkfs_fuse_downloads_total", "Ranges of files downloaded from the object store.", false,
       &CacheStats::downloads},
      {"zelkfs_fuse_download_bytes_total", "Bytes downloaded from the object store.", false,
       &CacheStats::download_bytes},
      {"zelkfs_fuse_uploads_total", "Files stored to the object store.", false,
       &CacheStats::uploads},
      {"zelkfs_fuse_upload_bytes_total", "Bytes of the files stored to the object store.", false,
       &CacheStats::upload_bytes},
      {"zelkfs_fuse_cache_evictions_total",
       "Chunks of cached data dropped to keep the cache within its limits.", false,
       &CacheStats::evictions},
      {"zelkfs_fuse_cache_bytes", "Bytes of file data held in the cache.", true,
       &CacheStats::bytes},
      {"zelkfs_fuse_cache_dirty_bytes",
       "Cached bytes of files with changes not yet stored to the object store.", true,
       &CacheStats::dirty_bytes},
  };
  for (const Stat& stat : kStats) {
    // The registered functions run long after this loop, so they capture copies of the member
    // pointer and the client pointer and no reference to a local.
    const auto field = stat.field;
    // Gauges are for values that can fall, here the bytes held and the dirty bytes; the others are
    // running totals.
    if (stat.gauge) {
      registry->AddGaugeFunction(stat.name, stat.help, {}, [client, field] {
        // Each function asks for the statistics by itself, so the values on one page may be from
        // slightly different moments. As a double, a byte count is exact up to 2^53.
        return static_cast<double>(client->CacheStatistics().*field);
      });
    } else {
      registry->AddCounterFunction(stat.name, stat.help, {},
                                   [client, field] { return client->CacheStatistics().*field; });
    }
  }
}

}  // namespace zelkfs
