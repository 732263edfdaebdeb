// zelkfs-admin gc: finds what a filesystem keeps but no longer uses, and
// with `delete` removes it:
//   - objects of the container that belong to no inode: named INO.GEN
//     without a live inode INO of generation GEN (an upload that landed
//     after its file was removed, or a file whose removal lost its delete),
//     or INO (files made before object names carried the generation)
//     without a live regular file INO that uses that name;
//   - inodes that no entry names and no live mount has open (a mount that
//     stopped before it forgot them leaves them).
//
// An object is never taken while its inode might still upload it: the
// inodes are read first and the objects listed after, and an object
// written since the read began is left alone. An upload of inode INO.GEN
// only happens while that inode exists (it is made before its first
// upload, and stays while a mount has it open), so an older object whose
// inode was not there when it was read has no writer left. Names that are
// not of either form are reported and never deleted. An inode is removed
// only while the server, in the same step, still finds it unnamed and not
// open (as Forget does), and its object deleted after it.
#ifndef ZELKFS_ADMIN_GC_H_
#define ZELKFS_ADMIN_GC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/connection.h"

namespace zelkfs {

struct GcReport {
  struct Object {
    std::string name;
    uint64_t size = 0;
    std::string outcome;  // with delete: "deleted" or why not
  };
  struct Inode {
    int64_t ino = 0;
    int64_t generation = 0;
    std::string object;   // a regular file's object ("" for others)
    std::string outcome;
  };
  std::vector<Object> orphan_objects;
  std::vector<Inode> unnamed_inodes;
  std::vector<std::string> foreign_objects;  // not of our naming: left alone
  int64_t objects = 0;        // listed
  int64_t recent_objects = 0; // written since the scan began: left alone
  uint64_t orphan_bytes = 0;
  bool failures = false;      // a deletion failed
};

// 0 and *out; a negated errno value when the scan or listing failed.
int Gc(Connection* connection, bool remove, GcReport* out);

std::string GcText(const std::string& url, const GcReport& report, bool remove);
std::string GcJson(const std::string& url, const GcReport& report, bool remove);

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_GC_H_
