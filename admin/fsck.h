// zelkfs-admin fsck: checks a filesystem's metadata against itself and its
// objects against the metadata, and repairs what is safe to repair.
//
// What is checked:
//   - every inode number: its bitmap bit against its record; the record's
//     fields; generations (unique, never above the highest handed out);
//   - every entry of every live directory: it names an inode that exists;
//     the directory's index agrees with its listing; "." and "..";
//   - link counts against the names found; each live directory named
//     exactly once, its ".." naming that parent, its subdirectory count;
//   - every regular file that no live mount has open against the store:
//     an object present and at least as large as the file.
//
// What --repair changes (each repair is applied only while the store still
// holds what the check saw, see AdminRepair in meta.proto): bits without a
// record are freed and records without a bit marked; entries naming
// missing inodes are dropped; link counts, subdirectory counts and ".."
// are set to what the entries say; a directory named twice loses the name
// its ".." does not agree with. Files that nothing names get link count 0,
// after which `gc` lists them. All but the bitmap repairs need a
// filesystem that no mount uses. Missing or short objects, unusable
// records and generations are reported only: no repair can bring back
// what is lost.
#ifndef ZELKFS_ADMIN_FSCK_H_
#define ZELKFS_ADMIN_FSCK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/connection.h"
#include "meta.pb.h"

namespace zelkfs {

struct FsckProblem {
  std::string kind;    // a short tag, e.g. "missing_inode", "link_count"
  int64_t ino = 0;     // the inode concerned
  std::string path;    // a path to it ("" when none is known)
  std::string detail;  // what is wrong, for people
  bool repairable = false;
  AdminRepairRequest repair;  // when repairable
  // After --repair: "repaired", or why not.
  std::string outcome;
};

struct FsckReport {
  int64_t inodes = 0;
  int64_t directories = 0;
  int64_t entries = 0;
  int64_t objects_checked = 0;
  // Inodes that nothing names and no mount holds: not a fault (a mount
  // that stopped before it forgot them leaves them), gc removes them.
  int64_t unnamed = 0;
  int64_t live_mounts = 0;
  std::vector<FsckProblem> problems;
  bool repaired_all = false;  // with --repair: every problem was repaired
};

// Checks the filesystem of `connection` (and repairs with `repair`), with
// progress on the terminal. 0 and *out; else a negated errno value.
int Fsck(Connection* connection, bool repair, FsckReport* out);

// Exit statuses of fsck: clean, problems left, every problem repaired.
constexpr int kFsckClean = 0;
constexpr int kFsckProblemsLeft = 2;
constexpr int kFsckRepaired = 3;
int FsckExitStatus(const FsckReport& report);

std::string FsckText(const std::string& url, const FsckReport& report);
std::string FsckJson(const std::string& url, const FsckReport& report);

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_FSCK_H_
