// The change record of one cache file: what a later mount needs to store
// the changes a cache file holds when the mount that made them stopped
// without storing them (it was killed, or crashed).
//
// A cache file alone does not say which of its bytes are the file's: ranges
// that were never loaded are holes (or stale bytes), and their contents are
// in the base object, the object stored at the version the cache came from.
// The record names that object and version and lists those ranges, so that
// the cache file and the base object together give the file's contents
// exactly as the mount last saw them.
//
// On disk, "changes-<ino>.<generation>" beside the cache file, as text, one
// "key value" per line in this order (numbers in decimal):
//   zelkfs-changes 1        format and its version
//   object NAME             the data object's name in the container (may be
//                           empty: then the object is named by the number)
//   version V               the server's content version the base came from
//   base_size B             bytes [0, B) of the base object are the base
//   modified 0|1            the cache holds changes not yet stored
//   unpublished 0|1         stored, but the server did not take the size
//   stored_size S           the size of that upload
//   mtime_set 0|1           the next publication keeps the file's mtime
//   unloaded S-E S-E ...    the ranges [S, E) below B that the cache file
//                           does not hold, ascending and apart
// The file's size is the cache file's size.
//
// A value type, with no I/O of its own.
#ifndef ZELKFS_CLIENT_CACHE_CHANGE_RECORD_H_
#define ZELKFS_CLIENT_CACHE_CHANGE_RECORD_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ChangeRecord {
  // The first line.
  static const char kFormat[];

  std::string object;
  int64_t version = 0;
  uint64_t base_size = 0;
  bool modified = false;
  bool unpublished = false;
  uint64_t stored_size = 0;
  bool mtime_set = false;
  std::vector<std::pair<uint64_t, uint64_t>> unloaded;  // [start, end)

  // The record's text.
  std::string Format() const;
  // Parses a record's text, refusing anything that Format could not have
  // written: other keys, order or format version, numbers out of range,
  // ranges out of order or past base_size, a record of no changes. On
  // failure *out is left as it was and *why says what is wrong.
  static bool Parse(const std::string& text, ChangeRecord* out, std::string* why);
};

#endif  // ZELKFS_CLIENT_CACHE_CHANGE_RECORD_H_
