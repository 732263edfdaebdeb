// Small POSIX helpers of the local store: an fd owner, name checks and
// escaping, durable directory changes, and locked temporary files.
//
// Temporary files and directories are held under an exclusive flock(2) by
// the process that made them for as long as it works on them. The lock goes
// away with the process, so a temporary whose lock can be taken belongs to
// nobody (its maker finished or died) and may be removed: that is how
// CleanStaleTemps tells the leftovers of a crash from work in progress, in
// this process or another.
#ifndef ZELKSDS_SRC_FILE_UTIL_H_
#define ZELKSDS_SRC_FILE_UTIL_H_

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "sds/src/status.h"

namespace zelksds {

// Modes of everything the store creates (before the umask): no access for
// others, so file contents never become world-readable through the store.
constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;

// A file descriptor, closed when the owner goes. -1 means none. Move-only.
//
// The same class as zelkfs::UniqueFd of src/common/owners.h, kept as the
// storage layer's own copy: the filesystem's shared code sits above this
// library (it links libzelksds), and the library stays buildable and usable
// without it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd, -1); }
  // Closes the held descriptor (a close error is of no use here: the
  // descriptor is gone either way) and holds `new_fd` instead.
  void Reset(int new_fd = -1) {
    if (fd >= 0) (void)::close(fd);
    fd = new_fd;
  }

 private:
  int fd = -1;
};

// True for a name that is safe as one path component under a directory of
// ours: 1 to 255 bytes, not "." or "..", no '/', no control character.
bool IsSafeComponent(std::string_view name);

// `text` as a file name that stands for itself only: letters, digits, '_',
// '-' and any '.' but a leading one are kept, every other byte becomes %XX.
// The result is never empty ("%" stands for the empty text), never "." or
// "..", and never holds '/'; distinct texts give distinct names.
std::string EscapeName(std::string_view text);

// A status for a failed system call: code ZELK_ERR_INTERNAL, message
// what + ": " + strerror(err).
Status SysError(const std::string& what, int err);

// Creates directory `path` (mode kDirMode); an existing directory is fine.
// Returns 0, or -errno.
int MakeDir(const std::string& path);
// MakeDir of `path` and every missing parent, each new entry made durable.
int MakeDirs(const std::string& path);
// fsync of a directory, so that entries added, renamed or removed in it
// survive a crash. Returns 0 or -errno.
int FsyncDir(const std::string& path);
// Writes all `size` bytes, continuing after partial writes. 0 or -errno.
int WriteAll(int fd, const void* data, size_t size);

// Creates a fresh temporary regular file (or, with `directory`, a directory)
// in `dir`, named `prefix` + random letters, and holds it under an exclusive
// flock until *fd is closed. *path is its full path. A file is opened for
// writing; a directory read-only.
Status CreateLockedTemp(const std::string& dir, const std::string& prefix, bool directory,
                        UniqueFd* fd, std::string* path);

// Removes every entry of `dir` whose lock is free: the temporaries of
// finished or dead processes. Entries in use are left alone. Returns the
// number removed; a missing `dir` removes nothing.
int CleanStaleTemps(const std::string& dir);

// Removes the tree `name` under directory fd `parent` (or AT_FDCWD), without
// following symbolic links. 0 or -errno.
int RemoveTreeAt(int parent, const char* name);

// Replaces the file `target` with `content`, atomically and durably: the
// content goes to a locked temporary in `tmp_dir` (same filesystem), is
// synced and renamed over `target`, whose directory is then synced.
Status ReplaceFile(const std::string& tmp_dir, const std::string& target,
                   const std::string& content);

// Reads the whole file `path` into *content. ZELK_ERR_NOT_FOUND when it does
// not exist. With `st`, *st describes the file read (fstat of the same
// descriptor), so checks of its owner and mode apply to that very file.
Status ReadWholeFile(const std::string& path, std::string* content, struct stat* st = nullptr);

// The directory part of `path` ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace zelksds

#endif  // ZELKSDS_SRC_FILE_UTIL_H_
