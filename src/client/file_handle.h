// One open of a regular file, made by the client for the kernel's open and
// given back at release (see Client::Open, Create and Release).
#ifndef ZELKFS_CLIENT_FILE_HANDLE_H_
#define ZELKFS_CLIENT_FILE_HANDLE_H_

#include <cstdint>
#include <string>

class Inode;

// Holds one reference on its inode for its life. Used by one request at a
// time for what it carries; the inode's own locks guard the rest.
struct FileHandle {
  FileHandle(Inode* inode, int flags);

  Inode* const inode;  // not owned; a reference is held
  const int flags;     // the open flags
  // The open may keep the kernel's page cache of the file: it is unchanged
  // since the kernel last saw it.
  bool keep_cache = false;
  // The file changed since the kernel last took its attributes.
  bool stale_attributes = false;
  // The mount's lease the open was counted under (see MountLease): empty
  // and 0 when it was not. Once the mount holds another lease, the handle
  // answers ESTALE.
  std::string mount_id;
  uint64_t lease_epoch = 0;
};

#endif  // ZELKFS_CLIENT_FILE_HANDLE_H_
