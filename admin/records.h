// A filesystem's records as the metadata server stores them, read whole
// for zelkfs-admin: every inode number in order, and every directory's
// entries, page by page, so that no more than a page is held at a time.
#ifndef ZELKFS_ADMIN_RECORDS_H_
#define ZELKFS_ADMIN_RECORDS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "client/connection.h"
#include "meta.pb.h"

namespace zelkfs {

// The fields of an inode record that the checks read, parsed. A field the
// record lacks reads as its default; `usable` is false when a field that
// every record has is missing or not a number.
struct InodeFields {
  bool usable = false;
  uint32_t mode = 0;
  int64_t nlink = 0;
  int64_t generation = 0;
  int64_t size = 0;
  int64_t version = 0;
  int64_t subdirs = -1;  // -1: not counted yet (records written before the field)
  int64_t last_generation = 0;  // the root's only
  std::string object;           // regular files made since object names carry the generation
  std::string symlink;

  bool is_dir() const;
  bool is_reg() const;
  // The name of the inode's object in the container ("INO" for a file made
  // before object names carried the generation).
  std::string object_of(int64_t ino) const;
};

InodeFields ParseFields(const StoredInode& in);

// The number of live mount leases of the filesystem into *count: 0 or the
// call's result.
int LiveMounts(Connection* connection, int64_t* count);

// Counts a scan reports before it starts (AdminScan with span 0).
struct ScanTotals {
  int64_t allocated = 0;  // inodes the bitmap counts, root included
  int64_t end = 0;        // one past the highest number the bitmap covers
};

int ScanTotalsOf(Connection* connection, ScanTotals* out);

// One AdminScan of `span` numbers from `start` into *reply: 0 or the call's
// result.
int ScanFrom(Connection* connection, int64_t start, int span, AdminScanReply* reply);

// Calls `each` for every inode number that has a bit or a record, in
// number order; a non-zero return of `each` stops the walk and is returned.
// 0, or the failed call's result.
int ForEachInode(Connection* connection, const std::function<int(const StoredInode&)>& each);

// Calls `each` for every entry of directory `dir`, in listing order, as
// ForEachInode does.
int ForEachEntry(Connection* connection, int64_t dir,
                 const std::function<int(const StoredEntry&)>& each);

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_RECORDS_H_
