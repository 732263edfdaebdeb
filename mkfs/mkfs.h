// The filesystem creation step of zelkfs-mkfs.
#ifndef ZELKFS_MKFS_MKFS_H_
#define ZELKFS_MKFS_MKFS_H_

#include <string>

namespace zelkfs {

// Makes sure a metadata server is linked to the container named by `url`
// (through the storage directory, unless `forced_address` names one), creates
// the container and asks the server to initialise an empty filesystem whose
// fsid is `url`. A filesystem that exists already is erased only with
// `force`; without it, the tool says so on standard error, with what
// `--force` would erase, and changes nothing.
//
// Returns 0 on success; -EINVAL for a URL the storage layer does not accept;
// 1 when the directory link fails; -EIO when no usable service is linked or
// the connection fails; otherwise what MakeFilesystem returns (-EEXIST for a
// filesystem that exists, without `force`, or a container that exists
// without a filesystem; see client/make_filesystem.h).
int mkfs(const std::string& url, const std::string* forced_address, bool force = false);

}  // namespace zelkfs

#endif  // ZELKFS_MKFS_MKFS_H_
