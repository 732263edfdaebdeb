// The FUSE low-level operations of zelkfs-fuse: the table that turns each
// kernel request into calls on the mount's zelkfs::Client.
//
// The adapter keeps no state of its own. Every operation reaches the client
// through the session's user data (a mount_options), and sends exactly one
// reply on every path. Entry and attribute replies carry timeouts of 0, so
// the kernel caches neither names nor attributes.
//
// The kernel's per-open handle word holds a FileHandle* (set by open and
// create) or a dir_result_t* (set by opendir); both belong to the client and
// are given back by release and releasedir. Inode numbers become Inodes
// through Client::GetInode, and each reference taken so is given back after
// the reply. An inode number that the client's table does not hold is
// answered with ESTALE (forget, which has no reply, then does nothing).
//
// Thread-safety: the operations run concurrently on libfuse's worker
// threads. They share only the client, which serialises itself; direct work
// on a FileHandle and the clearing of an inode's dirty flag go through the
// client's locked methods for that.
#ifndef ZELKFS_FUSE_LL_OPS_H_
#define ZELKFS_FUSE_LL_OPS_H_

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse_lowlevel.h>

namespace zelkfs {

// The operations table given to fuse_lowlevel_new. The slots it leaves empty
// (init, destroy, fsyncdir, access, bmap, ioctl, poll, write_buf,
// retrieve_reply, forget_multi, fallocate) get libfuse's default answers.
// The lock slots (getlk, setlk, flock) are for a client whose locks are
// shared (Client::SharesLocks): without them the kernel keeps locks itself.
extern const struct fuse_lowlevel_ops ll_ops;

// Ends the waits of lock requests that wait for another owner (they answer
// EINTR) and waits until they have answered. Called when the session's loop
// has ended, before the session goes.
void StopLockWaits();

}  // namespace zelkfs

#endif  // ZELKFS_FUSE_LL_OPS_H_
