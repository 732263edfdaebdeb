// The filesystem creation step of zelkfs-mkfs, and its exit statuses.
#ifndef ZELKFS_MKFS_MKFS_H_
#define ZELKFS_MKFS_MKFS_H_

#include <string>

namespace zelkfs {

// Exit statuses of zelkfs-mkfs (its usage text lists them too). A failure
// with errno value E exits with 256 - E (the low byte of -E): 234 for
// EINVAL, 239 for EEXIST, 243 for EACCES, 251 for EIO. Two cases keep the
// status 1 they always had.
constexpr int kExitSuccess = 0;
constexpr int kExitUsage = 1;     // a refused option value, no URL given
constexpr int kExitNoServer = 1;  // the directory linked no metadata server (-ENOLINK)

// Makes sure a metadata server is linked to the container named by `url`
// (through the storage directory, unless `forced_address` names one), creates
// the container and asks the server to initialise an empty filesystem whose
// fsid is `url`. A filesystem that exists already is erased only with
// `force`; without it, the tool says so on standard error, with what
// `--force` would erase, and changes nothing.
//
// Returns 0 or a negated errno value: -EINVAL for a URL the storage layer
// does not accept; -ENOLINK when the directory links no metadata server;
// -EIO when its answer names no usable one, or the server or its store
// cannot be reached; -EACCES when the server refuses our credentials;
// -EEXIST for a filesystem (or, without `force`, a container) that exists;
// the server's result otherwise.
int mkfs(const std::string& url, const std::string* forced_address, bool force = false);

// The exit status of zelkfs-mkfs for a result of mkfs (see above).
int exit_status(int result);

}  // namespace zelkfs

#endif  // ZELKFS_MKFS_MKFS_H_
