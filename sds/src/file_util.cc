/*
 * Turns plain system calls into changes that survive a crash: content goes to a temporary name, is
 * synced, is renamed into place, and then the directory is synced. ReplaceFile runs that whole
 * path through CreateLockedTemp, WriteAll and FsyncDir; a caller that streams data or fills a
 * directory takes the locked temporary and does the later steps itself. Makers and CleanStaleTemps
 * coordinate only through flock: both lock first, then check that the name still leads to the
 * inode they hold. Apart from the count of CleanStaleTemps, int results are 0 or a negated errno,
 * negated again before SysError gets them.
 */
#include "sds/src/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "sds/src/log.h"
#include "zelksds.h"

namespace zelksds {

namespace {

// Random letters for temporary names; one generator per thread.
std::string RandomSuffix() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^
                                   (static_cast<uint64_t>(getpid()) << 32)};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(16, 'x');
  // The - 1 leaves out the literal's closing NUL, which would cut the name short as a C string.
  for (char& c : s) c = kChars[gen() % (sizeof(kChars) - 1)];
  return s;
}

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool IsSafeComponent(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Unsigned, so bytes from 0x80 up (UTF-8 text) pass instead of comparing as negative and below
  // 0x20.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// '%' is itself escaped, as %25, and a lone "%" comes from no other text, which keeps the mapping
// one to one. ".a b" gives "%2Ea%20b". The result can be three times as long as the text, so its
// length still needs a check before use as a file name.
std::string EscapeName(std::string_view text) {
  if (text.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || (c == '.' && i > 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status SysError(const std::string& what, int err) {
  return Status(ZELK_ERR_INTERNAL, what + ": " + strerror(err));
}

int MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), kDirMode) == 0) return 0;
  // Saved because the stat below may overwrite errno.
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -err;
}

// Recurses up to the nearest existing ancestor, then creates on the way back. With only "a"
// present, "a/b/c" makes a/b and syncs a, then makes a/b/c and syncs a/b.
int MakeDirs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    int r = MakeDirs(parent);
    if (r != 0) return r;
  }
  if (mkdir(path.c_str(), kDirMode) != 0) {
    int err = errno;
    // Someone else made the directory between the stat above and our mkdir.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return -err;
  }
  return FsyncDir(parent);
}

int FsyncDir(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    ZSDS_LOG(ERROR) << "cannot open directory " << path << " to sync it: " << strerror(err);
    return -err;
  }
  if (fsync(fd.get()) != 0) {
    int err = errno;
    ZSDS_LOG(ERROR) << "fsync of directory " << path << " failed: " << strerror(err);
    return -err;
  }
  return 0;
}

int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// *fd and *path are set only on success. A retry closes the descriptor of the failed attempt, and
// its lock with it, as f leaves scope.
Status CreateLockedTemp(const std::string& dir, const std::string& prefix, bool directory,
                        UniqueFd* fd, std::string* path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = dir + "/" + prefix + RandomSuffix();
    UniqueFd f;
    if (directory) {
      if (mkdir(p.c_str(), kDirMode) != 0) {
        if (errno == EEXIST) continue;
        return SysError("cannot create " + p, errno);
      }
      // mkdir gives no descriptor, so a directory is open to removal until this open and the lock;
      // a file is created and opened in one step.
      f.Reset(open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
      f.Reset(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
      if (!f.valid() && errno == EEXIST) continue;
    }
    if (!f.valid()) {
      // A directory removed by a cleaner before we opened it: try another name.
      if (directory && errno == ENOENT) continue;
      return SysError("cannot create " + p, errno);
    }
    // Waits if a cleaner holds the lock; once it is done, the check below finds the name gone.
    if (flock(f.get(), LOCK_EX) != 0) return SysError("cannot lock " + p, errno);
    // A cleaner may have taken the lock between our create and our flock and
    // removed the entry; then the name no longer leads to what we hold.
    struct stat held, named;
    if (fstat(f.get(), &held) != 0) return SysError("cannot stat " + p, errno);
    if (lstat(p.c_str(), &named) != 0 || !SameFile(held, named)) continue;
    *fd = std::move(f);
    *path = p;
    return Status::OK();
  }
  return Status(ZELK_ERR_INTERNAL, "cannot create a temporary file in " + dir);
}

int RemoveTreeAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0) return 0;
  // unlinkat refuses a directory with EISDIR on Linux, EPERM by POSIX. If EPERM had another cause,
  // O_DIRECTORY below fails with ENOTDIR for a non-directory. An entry already gone counts as
  // removed.
  if (errno != EISDIR && errno != EPERM) return errno == ENOENT ? 0 : -errno;
  int sub = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return -errno;
  // On success the stream owns sub and closedir closes it; on failure it is still ours to close.
  DIR* d = fdopendir(sub);
  if (d == nullptr) {
    int err = errno;
    close(sub);
    return -err;
  }
  int result = 0;
  while (struct dirent* ent = readdir(d)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    int r = RemoveTreeAt(dirfd(d), ent->d_name);
    // One failure does not stop the rest from being removed; the last one is reported, ahead of
    // the ENOTEMPTY it causes below.
    if (r != 0) result = r;
  }
  closedir(d);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && result == 0) result = -errno;
  return result;
}

int CleanStaleTemps(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (struct dirent* ent = readdir(d)) {
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    // O_NONBLOCK: opening a stray FIFO must not hang us.
    UniqueFd f(openat(dirfd(d), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) continue;                              // gone already, or not ours to open
    // flock belongs to the open file description, so a temporary held elsewhere in this same
    // process is refused too.
    if (flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its maker is still at work
    struct stat held, named;
    if (fstat(f.get(), &held) != 0 ||
        fstatat(dirfd(d), ent->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(held, named)) {
      continue;  // renamed away or replaced since we opened it
    }
    // Removed by name while f still holds the lock, so a maker blocked in CreateLockedTemp wakes
    // only after the entry is gone.
    int r = RemoveTreeAt(dirfd(d), ent->d_name);
    if (r != 0) {
      ZSDS_LOG(WARNING) << "cannot remove stale temporary " << dir << "/" << ent->d_name << ": "
                        << strerror(-r);
      continue;
    }
    ZSDS_LOG(INFO) << "removed stale temporary " << dir << "/" << ent->d_name;
    ++removed;
  }
  closedir(d);
  return removed;
}

Status ReplaceFile(const std::string& tmp_dir, const std::string& target,
                   const std::string& content) {
  UniqueFd fd;
  std::string tmp;
  Status s = CreateLockedTemp(tmp_dir, "rec-", false, &fd, &tmp);
  if (!s.ok()) return s;
  int r = WriteAll(fd.get(), content.data(), content.size());
  // Must come before the rename: otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (r == 0 && fsync(fd.get()) != 0) {
    r = -errno;
    ZSDS_LOG(ERROR) << "fsync of " << tmp << " failed: " << strerror(errno);
  }
  if (r == 0 && rename(tmp.c_str(), target.c_str()) != 0) r = -errno;
  if (r != 0) {
    unlink(tmp.c_str());  // best effort; a leftover is removed as stale later
    return SysError("cannot write " + target, -r);
  }
  // The rename is already done, so an error from here on means the new content is in place but may
  // not survive a crash.
  r = FsyncDir(DirName(target));
  if (r != 0) return SysError("cannot sync the directory of " + target, -r);
  return Status::OK();
}

// *content is untouched when the open or fstat fails, but holds a partial read after a read error.
// A symbolic link as the last component is refused.
Status ReadWholeFile(const std::string& path, std::string* content, struct stat* st) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status(ZELK_ERR_NOT_FOUND, "no such file " + path);
    return SysError("cannot open " + path, errno);
  }
  if (st != nullptr && fstat(fd.get(), st) != 0) return SysError("cannot stat " + path, errno);
  content->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("cannot read " + path, errno);
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  return Status::OK();
}

// Purely textual: "a/b" gives "a", "/a" gives "/", and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace zelksds
