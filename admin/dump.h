// zelkfs-admin dump and load: a filesystem's whole namespace as a file,
// and back into an empty filesystem (another Redis, another server), which
// then reads the same objects of the container.
//
// The file is JSON Lines: one JSON object per line, written and read a line
// at a time, so that a filesystem of millions of entries never sits in
// memory. Version 1 holds, in this order:
//   {"format":"zelkfs-dump","version":1,"filesystem":URL,"dumped_at":SECONDS,
//    "allocated":INODES}
//   then for each inode, in number order:
//   {"inode":N,"fields":{FIELD:BYTES,...},"xattrs":[[BYTES,BYTES],...]}
//   and after a directory's line its entries, in listing order, a line per
//   thousand:
//   {"dir":N,"entries":[[INO,BYTES,COOKIE],...]}
//   and last
//   {"end":true,"inodes":COUNT,"entries":COUNT,"live_mounts":COUNT}
// FIELD is a field of the inode record as the server stores it (mode, uid,
// gid, size, atime, atime_ns, ..., nlink, generation, version, object,
// symlink, rdev, subdirs; the root's last_generation and dir_moves); BYTES
// is a JSON string when the bytes are UTF-8 without control characters,
// else {"base64":"..."}. Inodes that nothing names and no mount holds are
// left out, and so is everything of the mounts (leases, opens, locks).
//
// A dump taken while mounts change the filesystem is consistent enough to
// load: each inode's record comes from one atomic read, and each page of a
// directory's entries from another, so a dump never holds a half-made
// change of one record. A change that spans records while the dump runs
// (a rename, a link, a removal) may be in it for one record and not for
// another: a file may show under its old and its new name, or under
// neither, and counts may be off. Load therefore ends with the repairs of
// fsck, which make counts agree with the entries, drop entries to inodes
// the dump missed, and give files that no entry names a link count of 0
// (gc lists them). The end line counts the mounts that were live, so that
// such a dump can be told apart; for an exact copy, unmount first.
#ifndef ZELKFS_ADMIN_DUMP_H_
#define ZELKFS_ADMIN_DUMP_H_

#include <cstdint>
#include <string>

#include "admin/fsck.h"
#include "client/connection.h"

namespace zelkfs {

constexpr int kDumpVersion = 1;

struct DumpCounts {
  int64_t inodes = 0;
  int64_t entries = 0;
  int64_t live_mounts = 0;
};

// Writes the dump of `connection`'s filesystem to `path` ("-": standard
// output), which must not exist. 0 and *counts; else a negated errno value,
// with the reason logged.
int Dump(Connection* connection, const std::string& path, DumpCounts* counts);

// Loads the dump at `path` ("-": standard input) into `connection`'s
// filesystem, which must be empty (-ENOTEMPTY) and unmounted (-EBUSY); a
// server whose Redis holds no filesystem for the container yet gets one
// (the container must exist: -ENOENT). Then it repairs it as fsck --repair does, into *check. A file that
// is not a dump, of a newer version, or cut short is refused (-EINVAL) with
// the reason logged. 0 and *counts.
int Load(Connection* connection, const std::string& path, DumpCounts* counts, FsckReport* check);

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_DUMP_H_
