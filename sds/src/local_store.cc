#include "sds/src/local_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "sds/src/file_util.h"
#include "sds/src/log.h"
#include "zelksds.h"

namespace zelksds {

namespace {

std::string Describe(const ContainerId& id) { return id.account + "/" + id.container; }
std::string Describe(const ObjectId& id) { return Describe(id.container) + "/" + id.name; }

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Zero runs of an upload are checked, and skipped, in blocks of this size:
// the filesystem's block, the smallest piece that a hole can take the place
// of. Runs of non-zero blocks are still written whole.
constexpr size_t kHoleBlock = 4096;
static_assert(kChunkSize % kHoleBlock == 0, "chunks hold whole blocks");

bool IsZero(const unsigned char* p, size_t n) {
  // Each byte equals the next and the first is 0: memcmp's vector loop
  // checks 64 KiB in a few microseconds.
  return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

int PwriteAll(int fd, const unsigned char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Writes `size` bytes at `offset` (a multiple of kHoleBlock) of a new file,
// leaving out the blocks that are all zeros: they stay holes, which read
// as zeros and take no disk space. The caller sets the file's size at the
// end, for a trailing hole.
int WriteSparse(int fd, const unsigned char* data, size_t size, uint64_t offset) {
  size_t run = 0;  // start of the run of non-zero blocks not yet written
  for (size_t pos = 0; pos < size; pos += kHoleBlock) {
    const size_t n = std::min(kHoleBlock, size - pos);
    if (!IsZero(data + pos, n)) continue;
    if (pos > run) {
      int r = PwriteAll(fd, data + run, pos - run, offset + run);
      if (r != 0) return r;
    }
    run = pos + n;
  }
  return run < size ? PwriteAll(fd, data + run, size - run, offset + run) : 0;
}

// rename() that never replaces `to`. Filesystems without RENAME_NOREPLACE get
// a plain rename, which still refuses to replace a non-empty directory: a
// container directory is never empty.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

}  // namespace

Status LocalStore::Open(const std::string& root, std::unique_ptr<ObjectStore>* out) {
  for (const std::string& dir : {root, root + "/containers", root + "/tmp"}) {
    int r = MakeDirs(dir);
    if (r != 0) return SysError("cannot create store directory " + dir, -r);
  }
  out->reset(new LocalStore(root));
  return Status::OK();
}

Status LocalStore::ContainerPath(const ContainerId& id, std::string* path) const {
  if (!IsSafeComponent(id.account) || !IsSafeComponent(id.container)) {
    return Status(ZELK_ERR_BAD_REQUEST, "invalid container name \"" + Describe(id) + "\"");
  }
  *path = root + "/containers/" + id.account + "/" + id.container;
  return Status::OK();
}

Status LocalStore::ObjectPath(const ObjectId& id, std::string* container_path,
                              std::string* object_path) const {
  Status s = ContainerPath(id.container, container_path);
  if (!s.ok()) return s;
  if (!IsSafeComponent(id.name)) {
    return Status(ZELK_ERR_BAD_REQUEST, "invalid object name \"" + id.name + "\"");
  }
  *object_path = *container_path + "/objects/" + id.name;
  return Status::OK();
}

Status LocalStore::NotFound(const ObjectId& id, const std::string& container_path) const {
  if (!IsDir(container_path + "/objects")) {
    return Status(ZELK_ERR_NOT_FOUND, "no such container " + Describe(id.container));
  }
  return Status(ZELK_ERR_NOT_FOUND, "no such object " + Describe(id));
}

Status LocalStore::CreateContainer(const ContainerId& id) {
  std::string path;
  Status s = ContainerPath(id, &path);
  if (!s.ok()) return s;
  const std::string exists = "container already exists: " + Describe(id);
  if (access(path.c_str(), F_OK) == 0) return Status(ZELK_ERR_EXISTS, exists);

  const std::string account_dir = DirName(path);
  int r = MakeDirs(account_dir);
  if (r != 0) return SysError("cannot create " + account_dir, -r);

  // The container is built complete in tmp/ and then appears in one rename.
  const std::string tmp_dir = root + "/tmp";
  CleanStaleTemps(tmp_dir);
  UniqueFd staging_fd;
  std::string staging;
  s = CreateLockedTemp(tmp_dir, "create-", true, &staging_fd, &staging);
  if (!s.ok()) return s;
  r = MakeDir(staging + "/objects");
  if (r == 0) r = MakeDir(staging + "/tmp");
  if (r == 0 && fsync(staging_fd.get()) != 0) r = -errno;
  if (r == 0) r = RenameNoReplace(staging, path);
  if (r != 0) {
    RemoveTreeAt(AT_FDCWD, staging.c_str());  // best effort; stale ones are cleaned later
    if (r == -EEXIST || r == -ENOTEMPTY) return Status(ZELK_ERR_EXISTS, exists);
    ZSDS_LOG(ERROR) << "cannot create container " << path << ": " << strerror(-r);
    return SysError("cannot create container " + Describe(id), -r);
  }
  r = FsyncDir(account_dir);
  if (r != 0) return SysError("cannot sync " + account_dir, -r);
  ZSDS_LOG(DEBUG) << "created container " << Describe(id);
  return Status::OK();
}

Status LocalStore::Upload(const ObjectId& id, bool replace, UploadSource* source,
                          uint64_t* stored) {
  *stored = 0;
  std::string cpath, opath;
  Status s = ObjectPath(id, &cpath, &opath);
  if (!s.ok()) return s;
  if (!IsDir(cpath + "/objects")) {
    return Status(ZELK_ERR_NOT_FOUND, "no such container " + Describe(id.container));
  }
  UniqueFd fd;
  std::string tmp;
  s = CreateLockedTemp(cpath + "/tmp", "up-", false, &fd, &tmp);
  if (!s.ok()) {
    ZSDS_LOG(ERROR) << "upload of " << Describe(id) << ": " << s.Message();
    return s;
  }

  // Every way out below removes the temporary unless it became the object.
  bool committed = false;
  struct TempRemover {
    const std::string& path;
    const bool& committed;
    ~TempRemover() {
      if (!committed) unlink(path.c_str());  // best effort: a leftover is cleaned as stale
    }
  } remover{tmp, committed};

  // The object is written sparse: blocks of zeros (a file written at 4 GiB
  // and nowhere before) become holes. The buffer is filled whole before it
  // is written, so that its blocks are the file's blocks whatever pieces
  // the source gives.
  std::vector<unsigned char> buf(kChunkSize);
  uint64_t total = 0;
  for (bool end = false; !end;) {
    size_t filled = 0;
    while (filled < buf.size()) {
      size_t count = 0;
      s = source->Read(buf.data() + filled, buf.size() - filled, &count);
      if (!s.ok()) return s;
      if (count == 0) {
        end = true;
        break;
      }
      filled += count;
    }
    int r = WriteSparse(fd.get(), buf.data(), filled, total);
    if (r != 0) {
      ZSDS_LOG(ERROR) << "write to " << tmp << " failed: " << strerror(-r);
      return SysError("cannot write object " + Describe(id), -r);
    }
    total += filled;
  }
  // The size, with the trailing hole when the object ends in zeros.
  if (ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
    int err = errno;
    ZSDS_LOG(ERROR) << "ftruncate of " << tmp << " failed: " << strerror(err);
    return SysError("cannot write object " + Describe(id), err);
  }
  if (fsync(fd.get()) != 0) {
    int err = errno;
    ZSDS_LOG(ERROR) << "fsync of " << tmp << " failed: " << strerror(err);
    return SysError("cannot sync object " + Describe(id), err);
  }
  if (replace) {
    if (rename(tmp.c_str(), opath.c_str()) != 0) {
      int err = errno;
      ZSDS_LOG(ERROR) << "rename of " << tmp << " to " << opath << " failed: " << strerror(err);
      return SysError("cannot store object " + Describe(id), err);
    }
  } else {
    // link() fails when the name exists, unlike rename().
    if (link(tmp.c_str(), opath.c_str()) != 0) {
      int err = errno;
      if (err == EEXIST) return Status(ZELK_ERR_EXISTS, "object exists: " + Describe(id));
      ZSDS_LOG(ERROR) << "link of " << tmp << " to " << opath << " failed: " << strerror(err);
      return SysError("cannot store object " + Describe(id), err);
    }
    unlink(tmp.c_str());  // the object has its own name now; a leftover is cleaned as stale
  }
  committed = true;
  int r = FsyncDir(cpath + "/objects");
  if (r != 0) return SysError("cannot sync container " + Describe(id.container), -r);
  *stored = total;
  ZSDS_LOG(DEBUG) << "stored object " << Describe(id) << ", " << total << " bytes";
  return Status::OK();
}

Status LocalStore::Download(const ObjectId& id, const std::vector<ByteRange>& ranges,
                            const DownloadSink& sink, uint64_t* delivered) {
  *delivered = 0;
  std::string cpath, opath;
  Status s = ObjectPath(id, &cpath, &opath);
  if (!s.ok()) return s;
  // The open descriptor keeps this version of the object for the whole
  // download, even if an upload replaces it meanwhile.
  UniqueFd fd(open(opath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return NotFound(id, cpath);
    int err = errno;
    ZSDS_LOG(ERROR) << "cannot open " << opath << ": " << strerror(err);
    return SysError("cannot open object " + Describe(id), err);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return SysError("cannot stat object " + Describe(id), errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  for (const ByteRange& range : ranges) {
    if (range.offset > size || range.size > size - range.offset) {
      return Status(ZELK_ERR_RANGE, "range of " + std::to_string(range.size) + " bytes at " +
                                        std::to_string(range.offset) + " reaches past the end of " +
                                        Describe(id) + " (" + std::to_string(size) + " bytes)");
    }
  }
  std::vector<unsigned char> buf(kChunkSize);
  for (const ByteRange& range : ranges) {
    uint64_t pos = range.offset;
    uint64_t left = range.size;
    while (left > 0) {
      size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      ssize_t n = pread(fd.get(), buf.data(), want, static_cast<off_t>(pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ZSDS_LOG(ERROR) << "read of " << opath << " failed: " << strerror(err);
        return SysError("cannot read object " + Describe(id), err);
      }
      if (n == 0) {
        // Objects are never changed in place; a shorter file is damage.
        ZSDS_LOG(ERROR) << "object file " << opath << " ends before its size";
        return Status(ZELK_ERR_INTERNAL, "object " + Describe(id) + " is shorter than its size");
      }
      s = sink(buf.data(), static_cast<size_t>(n));
      if (!s.ok()) return s;
      *delivered += static_cast<uint64_t>(n);
      pos += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
  return Status::OK();
}

Status LocalStore::Delete(const ObjectId& id) {
  std::string cpath, opath;
  Status s = ObjectPath(id, &cpath, &opath);
  if (!s.ok()) return s;
  if (unlink(opath.c_str()) != 0) {
    if (errno == ENOENT) return NotFound(id, cpath);
    int err = errno;
    ZSDS_LOG(ERROR) << "cannot delete " << opath << ": " << strerror(err);
    return SysError("cannot delete object " + Describe(id), err);
  }
  int r = FsyncDir(cpath + "/objects");
  if (r != 0) return SysError("cannot sync container " + Describe(id.container), -r);
  return Status::OK();
}

Status LocalStore::GetUsage(const ContainerId& id, uint64_t* used, uint64_t* available) {
  *used = 0;
  *available = 0;
  std::string cpath;
  Status s = ContainerPath(id, &cpath);
  if (!s.ok()) return s;
  const std::string objects = cpath + "/objects";
  DIR* d = opendir(objects.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Status(ZELK_ERR_NOT_FOUND, "no such container " + Describe(id));
    return SysError("cannot list container " + Describe(id), errno);
  }
  CleanStaleTemps(cpath + "/tmp");
  uint64_t total = 0;
  while (struct dirent* ent = readdir(d)) {
    struct stat st;
    if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // deleted since
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  struct statvfs vfs;
  if (statvfs(objects.c_str(), &vfs) != 0) {
    return SysError("cannot read the free space of " + objects, errno);
  }
  *used = total;
  *available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return Status::OK();
}

Status LocalStore::List(const ContainerId& id,
                        const std::function<Status(const ObjectInfo&)>& each) {
  std::string cpath;
  Status s = ContainerPath(id, &cpath);
  if (!s.ok()) return s;
  const std::string objects = cpath + "/objects";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(objects.c_str()), closedir);
  if (d == nullptr) {
    if (errno == ENOENT) return Status(ZELK_ERR_NOT_FOUND, "no such container " + Describe(id));
    int err = errno;
    ZSDS_LOG(ERROR) << "cannot open " << objects << ": " << strerror(err);
    return SysError("cannot list container " + Describe(id), err);
  }
  // readdir gives no order: the names are gathered and sorted, and each
  // file is looked up only when its turn comes, so that a listing of
  // millions holds names, not records, and what the caller gets is fresh.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;  // readdir tells its end from a failure only by errno
    struct dirent* ent = readdir(d.get());
    if (ent == nullptr) break;
    if (IsSafeComponent(ent->d_name)) names.emplace_back(ent->d_name);
  }
  if (errno != 0) {
    int err = errno;
    ZSDS_LOG(ERROR) << "cannot read " << objects << ": " << strerror(err);
    return SysError("cannot list container " + Describe(id), err);
  }
  std::sort(names.begin(), names.end());  // std::string compares as memcmp: byte order
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // deleted since readdir
      int err = errno;
      ZSDS_LOG(ERROR) << "cannot stat " << objects << "/" << name << ": " << strerror(err);
      return SysError("cannot list container " + Describe(id), err);
    }
    if (!S_ISREG(st.st_mode)) continue;
    s = each(ObjectInfo{name, static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec)});
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace zelksds
