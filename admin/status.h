// What `zelkfs-admin status` reports of one filesystem: where it is served
// from, what its container holds, and which machines mount it.
#ifndef ZELKFS_ADMIN_STATUS_H_
#define ZELKFS_ADMIN_STATUS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "meta.pb.h"

namespace zelkfs {

struct FilesystemStatus {
  std::string filesystem;         // the container URL
  std::string server;             // the metadata server's address
  uint64_t used_bytes = 0;        // what the container's objects hold
  uint64_t quota_bytes = 0;       // 0: no quota
  int64_t inodes = -1;            // inodes in use, root included; -1: not told (no admin token)
  std::vector<MountInfo> mounts;  // the live mount leases
};

// Asks the store and the metadata server at `server` (found through the
// namespace's directory when empty) about `url`. 0 and *out; else a negated
// errno value: -EINVAL for a bad URL, -ENODEV when there is no filesystem,
// -EACCES when the server refused our token, -EIO when the server or the
// store cannot be reached. Failures are logged.
int GetFilesystemStatus(const std::string& url, const std::string& server, FilesystemStatus* out);

// The report for people: one setting per line, then a line per mount.
// `now_ms`: the time the lease ages are counted from.
std::string StatusText(const FilesystemStatus& status, int64_t now_ms);
// The report for programs: one JSON object (see the README).
std::string StatusJson(const FilesystemStatus& status);

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_STATUS_H_
