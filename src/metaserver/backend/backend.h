// The Redis metadata store of zelkfs-server.
//
// Every operation is one EVAL of a Lua script, so Redis applies it as one
// atomic step: a script first checks everything it needs and only then
// writes, so a refused operation leaves the store as it was. All inputs
// travel as KEYS, one argument each, whatever characters they hold.
//
// Every script but those of Mkfs refuses, without writing anything, a
// filesystem whose root inode does not exist (-ENODEV). The operations that
// change something take a request id: the first run records its outcome for
// ten minutes, and a later run with the same id answers that outcome instead
// of applying the change again, so a retried call is applied once. Request
// ids must pass IsRequestId (no ':'), so that Mkfs can tell a filesystem's
// request records from the keys of another one (is_fs_key in lua/keys.lua).
//
// The scripts are the files of lua/, embedded at build time; lua/keys.lua
// builds every key and its header lists them all (a filesystem F's inode
// bitmap, inode records, directory entries and request records).
//
// Thread-safe: the calls go through a RedisPool (a few connections to the
// Redis master, found directly or through Redis Sentinel, see redis_pool.h),
// so several operations run at once. Every operation takes the deadline by
// which it must be done: a call to Redis that gives no usable answer is
// retried until then, which waits out a Redis restart or a failover. A
// script may therefore run twice: every script is safe to run again (the
// request records above make the changes so).
//
// Results are 0 (or a count) on success and a negated errno value on
// failure: -ENODEV for a filesystem without a root, -EIO when the store's
// answer is unusable (an error reply, or a reply of the wrong shape). A store
// that gave no usable answer before the deadline is reported by one rule,
// applied in one place (Backend::run, from the table of operations in
// backend.cc): -EAGAIN from the operations on one inode's attributes, which
// a client may repeat as they are (GetInodeStat, Setattr, Flush); -EIO from
// every other one (Lookup, CreateInode, Link, Unlink, Rmdir, Rename,
// Readdir, Forget, Mkfs). Attributes handed out through a StatPtr are owned
// by the caller; on failure the StatPtr is left as it was.
#ifndef ZELKFS_METASERVER_BACKEND_BACKEND_H_
#define ZELKFS_METASERVER_BACKEND_BACKEND_H_

#include <dirent.h>
#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "meta.pb.h"
#include "metaserver/backend/redis_pool.h"
#include "metaserver/backend/redis_reply.h"

namespace zelkfs {

struct StoreOperation;  // backend.cc

class Backend {
 public:
  using Sentinel = RedisPool::Sentinel;  // host, port
  using StatPtr = std::unique_ptr<InodeStat>;

  // A directory named by a request: its number, and the generation the
  // caller knows it by (0: any). With a generation, an operation answers
  // -ESTALE when the directory is gone or its number names another inode now.
  struct Dir {
    Dir(unsigned long ino, int32_t generation = 0) : ino(ino), generation(generation) {}
    unsigned long ino;
    int32_t generation;
  };

  // Longest name of an entry, and longest link target, in bytes.
  static constexpr size_t kMaxName = 255;
  static constexpr size_t kMaxTarget = 4095;

  // Opens nothing yet. With an empty Sentinel list the connections go
  // straight to host:port.
  Backend(const std::string& host, int port, const std::string& master_name,
          const std::list<Sentinel>& sentinels);
  explicit Backend(const RedisPool::Options& redis);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Every operation below is done, or has failed, by `deadline` (give or
  // take one attempt: see RedisPool).

  // 0; *out = the inode that `name` names in directory `parent`, with
  // `entries` (names in its own index; 0 for non-directories). -ENOENT when
  // there is no such name, -EIO when the named inode has no usable record.
  int Lookup(Deadline deadline, const std::string& fsid, Dir parent, const std::string& name,
             StatPtr* out);
  // 0; *out = the attributes of ino. -ENOENT when there is no such inode; with
  // a `generation` other than 0, -ESTALE when there is none or it has another
  // generation.
  int GetInodeStat(Deadline deadline, const std::string& fsid, unsigned long ino,
                   int32_t generation, StatPtr* out);
  // Applies the attributes of `wanted` that `mask` selects (the kSet* bits of
  // proto/setattr_mask.h) to inode wanted.ino(), read as wire.h reads a
  // message (size64, atime_sec, ... when set); ctime becomes the current
  // time and `version` rises by one when the size is set. 0; *out = the
  // attributes after the change. The root directory (inode 1) answers the
  // change but stores nothing. -ENOENT, -ESTALE (wanted.generation() not 0)
  // as for GetInodeStat; -EINVAL for a negative size.
  int Setattr(Deadline deadline, const std::string& fsid, const std::string& request_id, int mask,
              const InodeStat& wanted, StatPtr* out);
  // Stores `size` as the file's size after a write-back; ctime becomes the
  // current time, and so does mtime unless `keep_mtime` (it was set after
  // the last write); `version` rises by one. 0; *out = the new attributes.
  // -ENOENT, -ESTALE as for GetInodeStat; -ESTALE too, with nothing
  // changed, when `base_version` is not negative and the inode's version is
  // not that one any more.
  int Flush(Deadline deadline, const std::string& fsid, const std::string& request_id,
            unsigned long ino, int32_t generation, int64_t size, StatPtr* out,
            bool keep_mtime = false, int64_t base_version = -1);
  // Allocates the lowest free inode number with a generation that no earlier
  // inode of the filesystem had, stores its attributes (`mode` as given, nlink
  // 1; for a directory its "." and ".." entries, for a symbolic link `target`,
  // for a regular file its object name "INO.GENERATION", for a character or
  // block special file `rdev`) and names it `name` in directory `parent`,
  // whose subdirectory count a new directory raises. 0; *out = the new
  // inode. -EEXIST when the name exists, -ENOENT / -ENOTDIR when parent is
  // missing (or removed) / not a directory, -ENOSPC when no number is left,
  // -EINVAL for an rdev above INT64_MAX.
  int CreateInode(Deadline deadline, const std::string& fsid, const std::string& request_id,
                  Dir parent, const std::string& name, unsigned int mode, unsigned int uid,
                  unsigned int gid, const std::string& target, StatPtr* out, uint64_t rdev = 0,
                  const std::string& mount_id = "");
  // Gives inode ino the new name `name` in directory `parent`; its nlink
  // rises by one. 0; *out = the inode afterwards. -ENOENT (or -ESTALE, as for
  // GetInodeStat) for the inode, -EPERM when it is a directory, then -ENOENT
  // / -ENOTDIR for the directory, -EEXIST when the name exists.
  int Link(Deadline deadline, const std::string& fsid, const std::string& request_id,
           unsigned long ino, int32_t generation, Dir parent, const std::string& name,
           StatPtr* out);
  // Removes `name` from directory `parent` unless it names a directory
  // (-EISDIR); the inode's nlink drops by one and the inode stays until
  // Forget. -ENOENT when there is no such name, -EINVAL for "." and "..".
  int Unlink(Deadline deadline, const std::string& fsid, const std::string& request_id, Dir parent,
             const std::string& name);
  // Removes the empty directory `name` from `parent` with its own entries.
  // -ENOENT when there is no such name, -ENOTEMPTY when it holds more than
  // "." and ".." or is not a directory, -EINVAL for "." and "..".
  int Rmdir(Deadline deadline, const std::string& fsid, const std::string& request_id, Dir parent,
            const std::string& name);
  // Moves `name` of `parent` to `new_name` of `new_parent`, replacing a file
  // or an empty directory there; the entry goes to the end of the listing and
  // a moved directory's ".." names its new parent. Renaming a name onto itself
  // or onto another name of the same inode changes nothing. -ENOENT (no
  // source), -ENOTEMPTY (the destination is a directory with entries),
  // -ENOTDIR (a directory onto something else), -EISDIR (something else onto
  // a directory), -EEXIST (the destination's inode has no usable record),
  // -EINVAL ("." or "..", or a directory moved below itself).
  int Rename(Deadline deadline, const std::string& fsid, const std::string& request_id, Dir parent,
             const std::string& name, Dir new_parent, const std::string& new_name);
  // Appends to *out at most kReaddirPage (with `with_stats`
  // kReaddirStatsPage) entries of directory ino whose position cookie is
  // above `cookie` (0: from the start), in listing order, each with its
  // cookie in `offset` and its inode's type in `type`, and with `with_stats`
  // the inode's attributes in `inode` (not for "." and ".."). A directory
  // that does not exist lists as empty (-ESTALE with a generation). -EINVAL
  // for a negative cookie.
  int Readdir(Deadline deadline, const std::string& fsid, Dir dir, int32_t cookie,
              google::protobuf::RepeatedPtrField<DirStat>* out, bool with_stats = false);
  // Removes inode ino when no name refers to it any more. The stored nlink
  // when it is not 0 (the inode stays; the root always answers 1); 0 when it
  // was 0 and the inode has been removed; -EIO when there is no such inode
  // (-ESTALE with a `generation` other than 0 that does not match).
  int Forget(Deadline deadline, const std::string& fsid, const std::string& request_id,
             unsigned long ino, int32_t generation);
  // Erases every key of the filesystem and creates its root directory, inode
  // 1. While it runs the filesystem answers -ENODEV; a failed Mkfs leaves it
  // so. A filesystem whose root exists is erased only with `force`: -EEXIST
  // otherwise, and nothing changes. Any other failure is -EIO.
  int Mkfs(Deadline deadline, const std::string& fsid, bool force = false);

  // Extended attributes of inode ino (names with their namespace prefix),
  // removed with the inode. Setxattr: `flags` 0 sets, XATTR_CREATE refuses
  // an existing name (-EEXIST), XATTR_REPLACE a missing one (-ENODATA);
  // -ENOSPC beyond kMaxXattrs names or kMaxXattrBytes of values; ctime
  // becomes the current time. Getxattr and Removexattr: -ENODATA for a
  // missing name. All: -ENOENT (or -ESTALE with a generation) as for
  // GetInodeStat. Names and values are checked by the caller.
  int Setxattr(Deadline deadline, const std::string& fsid, const std::string& request_id,
               unsigned long ino, int32_t generation, const std::string& name,
               const std::string& value, int flags);
  int Getxattr(Deadline deadline, const std::string& fsid, unsigned long ino, int32_t generation,
               const std::string& name, std::string* value);
  int Listxattr(Deadline deadline, const std::string& fsid, unsigned long ino, int32_t generation,
                std::vector<std::string>* names);
  int Removexattr(Deadline deadline, const std::string& fsid, const std::string& request_id,
                  unsigned long ino, int32_t generation, const std::string& name);

  // ---- Mounts, open files and locks (see "Mounts" in meta.proto) ----
  // CreateInode above takes a `mount_id` too: the new file is then open for
  // that mount (-ESTALE when its lease has expired).

  // Makes lease `mount_id` (drawn by the caller) for `lease_ms` from now,
  // with the mount's description from `info`. -EEXIST when the id is taken.
  int MountOpen(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                int64_t lease_ms, const MountInfo& info);
  // Ends the leases that have expired (a few per call), then extends
  // `mount_id`'s by `lease_ms` from now: 0, or -ESTALE when it has expired
  // or is unknown. *released: the objects of the inodes removed on the way
  // (both answers), which the caller is to delete.
  int MountRenew(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                 int64_t lease_ms, std::vector<std::string>* released);
  // Ends lease `mount_id` with its opens and locks (0 also when it is
  // gone); *released as for MountRenew.
  int MountClose(Deadline deadline, const std::string& fsid, const std::string& mount_id,
                 std::vector<std::string>* released);
  // The live leases, with their expiry and last renewal.
  int MountList(Deadline deadline, const std::string& fsid,
                google::protobuf::RepeatedPtrField<MountInfo>* out);
  // GetInodeStat that counts an open of the inode for mount `mount_id`
  // (-ESTALE when its lease has expired).
  int Open(Deadline deadline, const std::string& fsid, const std::string& request_id,
           unsigned long ino, int32_t generation, const std::string& mount_id, StatPtr* out);
  // Ends one open counted by Open or CreateInode: 1 when that removed the
  // inode (no name, no open left), 0 when it stays; -ESTALE / -ENOENT as
  // for GetInodeStat.
  int Release(Deadline deadline, const std::string& fsid, const std::string& request_id,
              unsigned long ino, int32_t generation, const std::string& mount_id);
  // A lock or unlock of bytes `start` to `end` (inclusive; kLockToEnd: to
  // the end of the file, however it grows) by `owner` of mount `mount_id`,
  // of kind 0 (POSIX) or 1 (flock). 0; -EAGAIN when another owner's lock
  // conflicts, *conflict then describes it; with `test`, 0 and *conflict
  // (type F_UNLCK when none). -ESTALE when the lease expired (unlocking
  // needs none), -ENOLCK beyond kMaxLockOwners owners or
  // kMaxLockRanges ranges of one owner, -EINVAL for a bad range or type.
  struct LockRange {
    int type = 0;  // F_RDLCK, F_WRLCK or F_UNLCK
    int64_t start = 0;
    int64_t end = 0;
    int32_t pid = 0;
  };
  static constexpr int64_t kLockToEnd = INT64_MAX;
  int Lock(Deadline deadline, const std::string& fsid, unsigned long ino, int32_t generation,
           const std::string& mount_id, uint64_t owner, int kind, const LockRange& lock, bool test,
           LockRange* conflict);
  static constexpr int kMaxLockOwners = 1024;
  static constexpr int kMaxLockRanges = 1024;

  // ---- Administration (see "Administration" in meta.proto) ----

  // The inodes from number `start` on (span numbers at most; 0: only the
  // counts) as stored, into *out. 0 or -EIO (also for an unusable reply).
  int AdminScan(Deadline deadline, const std::string& fsid, int64_t start, int span,
                AdminScanReply* out);
  // The entries of directory `dir` after cookie `after`, a page of at most
  // kAdminPage, into *out. 0 or -EIO.
  int AdminEntries(Deadline deadline, const std::string& fsid, int64_t dir, int64_t after,
                   AdminEntriesReply* out);
  // Applies `repair` as meta.proto describes it; *object: the object of an
  // inode REMOVE_INODE removed ("" for none). 0, -ESTALE, -EBUSY, -EINVAL
  // (an unknown kind), -EIO.
  int AdminRepair(Deadline deadline, const std::string& fsid, const AdminRepairRequest& repair,
                  std::string* object);
  // Writes one batch of a load as meta.proto describes it. 0, -ENOTEMPTY,
  // -EBUSY, -EINVAL, -EIO.
  int AdminLoad(Deadline deadline, const std::string& fsid, const AdminLoadRequest& batch);

  static constexpr int kAdminPage = 1000;
  static constexpr int kAdminScanSpan = 65536;
  // Bytes of fields and values after which a scan's reply stops.
  static constexpr int kAdminScanBudget = 1 << 20;

  // Most names and bytes of values one inode's extended attributes hold.
  static constexpr int kMaxXattrs = 1024;
  static constexpr int kMaxXattrBytes = 1 << 20;

  // Most entries one Readdir answers.
  static constexpr int kReaddirPage = 1001;
  // Most entries one Readdir with attributes answers.
  static constexpr int kReaddirStatsPage = 128;

  // Splits one stored entry "INO NAME" into out->d_ino and out->d_name (cut
  // to 255 bytes). Always 0.
  static int ParseDirent(const char* text, dirent* out);
  // True for a usable request id: 1 to 64 characters from '!' to '~' other
  // than ':'.
  static bool IsRequestId(const std::string& text);

 private:
  // Runs the script of `op` with `args` as its KEYS on the pool. 0 and
  // *reply (any reply but an error); -EIO for an error reply; when no usable
  // answer came before `deadline`, the operation's answer for that (-EAGAIN
  // or -EIO, see the header comment).
  int run(const StoreOperation& op, const std::vector<std::string>& args, Deadline deadline,
          ReplyPtr* reply);
  // The walk up of a rename from directory `at`, continued in steps of
  // WALK_STEP levels (the first step was the rename's own): 0 at the root
  // with the count of directory moves still `moves`; 1 when a directory
  // moved meanwhile (the walk must start over); -EINVAL when `src` lies on
  // the way; -EIO past MAX_DEPTH levels, for a broken chain or an unusable
  // answer.
  int walk_up(Deadline deadline, const std::string& fsid, std::string at, const std::string& src,
              long long moves);
  // Deletes the keys of fsid that Mkfs erases, batch by batch; 0 or -EIO.
  int erase_fs_keys(Deadline deadline, const std::string& fsid);

  const std::unique_ptr<RedisPool> pool;
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_BACKEND_H_
