// Namespace operations of the client: attributes, name resolution, creation,
// removal, renaming, links and filesystem statistics.

#include <fcntl.h>
#include <glog/logging.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "meta/client/client.h"
#include "meta/setattr_mask.h"

namespace zelkfs {

namespace {

// The limit counts bytes, not characters, and is inclusive: a name of 255 bytes passes and one of
// 256 gives -ENAMETOOLONG. Statfs reports the same constant as f_namemax, so the advertised limit
// and the enforced one change together.
constexpr size_t kNameMax = 255;

// The type bits are masked out and compared as a whole, because the file types share bits. A block
// device is 0060000 and contains the directory bit 0040000, so a plain `mode & S_IFDIR` would take
// it for a directory.
bool is_dir(const Inode* in) { return (in->mode & S_IFMT) == S_IFDIR; }

}  // namespace

// ---- Attributes -----------------------------------------------------------------

int Client::Getattr(Inode* in, struct stat* st, int uid, int gid) {
  // The public methods take the mutex and keep it through the server call, so operations on one
  // client run one after another. The methods with a leading underscore expect it to be held
  // already. The mutex is not recursive, so calling a public method from inside another would
  // deadlock.
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  VLOG(1) << "Getattr"
          << " ino=" << in->ino << ", uid=" << uid << ", gid=" << gid;
  // The attributes are asked from the server on each call instead of being answered from `in`. The
  // reply passes through handle_inodestat, and st is filled from the Inode that it returns. On
  // failure st is left as it was.
  GetattrRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(in->ino));
  GetattrReply reply;
  int r = call(&MetaService::Stub::Getattr, request, &reply);
  if (r != 0) return r;
  fill_stat(handle_inodestat(&reply.inode()), st);
  return 0;
}

// st works in both directions: it brings in the values selected by mask, and after success it is
// overwritten with the attributes the server returned. After a failure it still holds what the
// caller passed in.
int Client::Setattr(Inode* in, struct stat* st, int mask, int uid, int gid) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  VLOG(1) << "Setattr"
          << " ino=" << in->ino << ", mask=" << mask << ", uid=" << uid << ", gid=" << gid;
  Inode* out = nullptr;
  int r = _Setattr(in, st, mask, uid, gid, &out);
  if (r == 0) fill_stat(out, st);
  return r;
}

int Client::_Setattr(Inode* in, struct stat* st, int mask, int /*uid*/, int /*gid*/, Inode** out) {
  SetattrRequest request;
  request.set_fsid(user_url);
  // The mask has to travel with the values, because a field left unset reads as 0 on the other
  // side. With kSetMode alone, uid stays 0 in the message, and only the mask tells that apart from
  // a change of owner to user 0.
  request.set_mask(mask);
  InodeStat* attrs = request.mutable_inode();
  attrs->set_ino(static_cast<int32_t>(in->ino));
  if (mask & kSetMode) attrs->set_mode(static_cast<int32_t>(st->st_mode));
  if (mask & kSetUid) attrs->set_uid(static_cast<int32_t>(st->st_uid));
  if (mask & kSetGid) attrs->set_gid(static_cast<int32_t>(st->st_gid));
  if (mask & kSetSize) attrs->set_size(static_cast<int32_t>(st->st_size));
  // Times are sent as whole seconds; tv_nsec is dropped, so 12.9 s arrives as 12.
  if (mask & kSetAtime) attrs->set_atime(static_cast<int32_t>(st->st_atim.tv_sec));
  if (mask & kSetMtime) attrs->set_mtime(static_cast<int32_t>(st->st_mtim.tv_sec));
  SetattrReply reply;
  int r = call(&MetaService::Stub::Setattr, request, &reply);
  if (r != 0) return r;
  *out = handle_inodestat(&reply.inode());
  return 0;
}

// ---- Lookup ------------------------------------------------------------------------

int Client::Lookup(Inode* parent, const std::string& name, struct stat* st, int uid, int gid,
                   Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != parent);
  VLOG(1) << "Lookup"
          << " name=" << name << ", uid=" << uid << ", gid=" << gid;
  Inode* in = nullptr;
  int r = _Lookup(parent, name, uid, gid, &in);
  if (r < 0) {
    // A failed lookup is marked by inode number 0. The other fields of st and *out are not
    // written, so the caller must not use them.
    st->st_ino = 0;
    return r;
  }
  // The calls that give the caller an inode by name end in hand_out, while Getattr and Setattr,
  // whose caller already holds the inode, use fill_stat.
  hand_out(in, st);
  *out = in;
  return r;
}

// Settles locally what needs no server: a parent that is no directory according to its cached
// mode, the two dot names and an overlong name. The rest goes to _PerformLookup. *out is written
// only when 0 is returned.
int Client::_Lookup(Inode* parent, const std::string& name, int uid, int gid, Inode** out) {
  if (!is_dir(parent)) return -ENOTDIR;
  // The parent of a directory is not resolved here. The answer looks the same as that for a free
  // name, which is why Create tests for ".." itself before it creates anything.
  if (name == "..") return -ENOENT;
  if (name == ".") {
    *out = parent;
    return 0;
  }
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  return _PerformLookup(parent, name, uid, gid, out);
}

int Client::_PerformLookup(Inode* parent, const std::string& name, int /*uid*/, int /*gid*/,
                           Inode** out) {
  LookupRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_name(name);
  LookupReply reply;
  int r = call(&MetaService::Stub::Lookup, request, &reply);
  if (r != 0) return r;
  *out = handle_inodestat(&reply.inode());
  return 0;
}

// ---- Creation --------------------------------------------------------------------------

int Client::Mkdir(Inode* dir, const std::string& name, mode_t mode, struct stat* st, int uid,
                  int gid, Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != dir);
  VLOG(1) << "Mkdir"
          << " parent_ino=" << dir->ino << ", name=" << name << ", uid=" << uid << ", gid=" << gid
          << ", mode=" << std::oct << mode << std::dec;
  Inode* in = nullptr;
  int r = _Mkdir(dir, name, mode, uid, gid, &in);
  if (r != 0) {
    *out = nullptr;
    return r;
  }
  hand_out(in, st);
  *out = in;
  return 0;
}

// The length is checked before the request is built, so an overlong name costs no server call.
// Unlike in the lookup and removal calls, uid and gid are sent along here. The server puts the
// directory type into the mode, so the caller need not.
int Client::_Mkdir(Inode* parent, const std::string& name, mode_t mode, int uid, int gid,
                   Inode** out) {
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  MkdirRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_mode(static_cast<int32_t>(mode));
  request.set_uid(uid);
  request.set_gid(gid);
  request.set_name(name);
  MkdirReply reply;
  int r = call(&MetaService::Stub::Mkdir, request, &reply);
  if (r != 0) return r;
  *out = handle_inodestat(&reply.inode());
  return 0;
}

int Client::Mknod(Inode* parent, const char* name, mode_t mode, dev_t /*rdev*/, struct stat* st,
                  int uid, int gid, Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != parent);
  VLOG(1) << "Mknod"
          << " parent_ino=" << parent->ino << ", name=" << name << ", mode=" << std::oct << mode
          << std::dec << ", uid=" << uid << ", gid=" << gid;
  // On this and the later error returns neither st nor *out is written, so the caller has to go by
  // the return value.
  if (strlen(name) > kNameMax) return -ENAMETOOLONG;
  MknodRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_mode(static_cast<int32_t>(mode));
  request.set_uid(uid);
  request.set_gid(gid);
  request.set_name(name);
  MknodReply reply;
  int r = call(&MetaService::Stub::Mknod, request, &reply);
  if (r != 0) return r;
  Inode* in = handle_inodestat(&reply.inode());
  hand_out(in, st);
  *out = in;
  return 0;
}

// Looks the name up first and creates only if it is absent, all under one hold of the mutex. That
// lock covers this client alone: another client can take the name between the two calls, and then
// the server's answer to _Create decides.
int Client::Create(Inode* parent, const char* name, mode_t mode, int flags, struct stat* st,
                   int uid, int gid, Inode** out, FileHandle** fhp) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != parent);
  VLOG(1) << "Create"
          << ", parent_ino=" << parent->ino << ", name=" << name << ", mode=" << std::oct << mode
          << std::dec << ", uid=" << uid << ", gid=" << gid;
  // Without a place for the handle a new file could not be used: refuse
  // before anything is created.
  if (fhp == nullptr) {
    st->st_ino = 0;
    return -EINVAL;
  }
  Inode* in = nullptr;
  int r = _Lookup(parent, name, uid, gid, &in);
  if (r == 0) {
    // The name "." also ends here, since _Lookup resolves it to the parent itself.
    if (flags & O_CREAT) return -EEXIST;
    hand_out(in, st);
    *out = in;
    return 0;
  }
  // Only a missing name leads to creation. Other lookup errors, such as -EIO, -ENOTDIR or
  // -ENAMETOOLONG, skip this block and are returned unchanged below, where a failure of _Create is
  // handled too.
  if (r == -ENOENT) {
    // ".." is never created: it names the parent, which always exists.
    if (!(flags & O_CREAT) || strcmp(name, "..") == 0) {
      st->st_ino = 0;
      return -ENOENT;
    }
    r = _Create(parent, name, flags, mode, uid, gid, &in, fhp);
  }
  if (r < 0) {
    st->st_ino = 0;
    return r;
  }
  hand_out(in, st);
  *out = in;
  return r;
}

// Creates the file on the server first and builds the local handle from the reply, so a failed
// call leaves no handle behind to be closed. *fhp and *out are set only on success.
int Client::_Create(Inode* parent, const char* name, int flags, mode_t mode, int uid, int gid,
                    Inode** out, FileHandle** fhp) {
  if (strlen(name) > kNameMax) return -ENAMETOOLONG;
  CreateRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_mode(static_cast<int32_t>(mode));
  // The flag is set here whatever the caller passed, while _Open strips it from its own requests.
  request.set_flags(flags | O_CREAT);
  request.set_uid(uid);
  request.set_gid(gid);
  request.set_name(name);
  CreateReply reply;
  int r = call(&MetaService::Stub::Create, request, &reply);
  if (r != 0) return r;
  Inode* in = handle_inodestat(&reply.inode());
  FileHandle* fh = file_cache->CreateFileHandle(in, mode);
  // The set tracks the open handles; _ReleaseFileHandle takes the entry out again before the file
  // cache closes the handle.
  handles.insert(fh);
  *fhp = fh;
  *out = in;
  VLOG(2) << "_Create"
          << " FileHandle created with fd=" << fh->fd;
  return 0;
}

int Client::Symlink(Inode* dir, const std::string& name, const std::string& target, struct stat* st,
                    int uid, int gid, Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != dir);
  Inode* in = nullptr;
  int r = _Symlink(dir, name, target, uid, gid, &in);
  if (r != 0) {
    *out = nullptr;
    return r;
  }
  hand_out(in, st);
  *out = in;
  return 0;
}

// Only the name is held to kNameMax; the target is a path and is sent at whatever length it has.
// No mode is sent either, because the server gives each symbolic link the same one.
int Client::_Symlink(Inode* parent, const std::string& name, const std::string& target, int uid,
                     int gid, Inode** out) {
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  SymlinkRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_uid(uid);
  request.set_gid(gid);
  request.set_name(name);
  request.set_target(target);
  SymlinkReply reply;
  int r = call(&MetaService::Stub::Symlink, request, &reply);
  if (r != 0) return r;
  *out = handle_inodestat(&reply.inode());
  return 0;
}

int Client::Link(Inode* in, Inode* newparent, const std::string& new_name, struct stat* st, int uid,
                 int gid) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  assert(nullptr != newparent);
  VLOG(1) << "Link"
          << " ino=" << in->ino << ", parent_ino=" << newparent->ino << ", name=" << new_name
          << ", uid=" << uid << ", gid=" << gid;
  Inode* linked = nullptr;
  int r = _Link(in, newparent, new_name, uid, gid, &linked);
  if (r != 0) return r;
  hand_out(linked, st);
  return 0;
}

// Mind the roles of the two numbers: ino is the existing file and new_ino the directory that
// receives the name. In a rename, ino is a directory as well.
int Client::_Link(Inode* in, Inode* newparent, const std::string& new_name, int /*uid*/,
                  int /*gid*/, Inode** out) {
  if (new_name.size() > kNameMax) return -ENAMETOOLONG;
  LinkRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(in->ino));
  request.set_name(new_name);
  request.set_new_ino(static_cast<int32_t>(newparent->ino));
  LinkReply reply;
  int r = call(&MetaService::Stub::Link, request, &reply);
  if (r != 0) return r;
  *out = handle_inodestat(&reply.inode());
  return 0;
}

// ---- Removal and renaming ---------------------------------------------------------

int Client::Rmdir(Inode* in, const std::string& name, int uid, int gid) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  return _Rmdir(in, name, uid, gid);
}

// The server finds the entry by parent and name, so no Inode of the victim is needed. Only the
// result comes back, and no local inode is updated here. _Unlink works the same way.
int Client::_Rmdir(Inode* parent, const std::string& name, int /*uid*/, int /*gid*/) {
  RmdirRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_name(name);
  RmdirReply reply;
  return call(&MetaService::Stub::Rmdir, request, &reply);
}

int Client::Unlink(Inode* in, const std::string& name, int uid, int gid) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  VLOG(1) << "Unlink"
          << " ino=" << in->ino << ", uid=" << uid << ", gid=" << gid;
  return _Unlink(in, name, uid, gid);
}

int Client::_Unlink(Inode* parent, const std::string& name, int /*uid*/, int /*gid*/) {
  UnlinkRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_name(name);
  UnlinkReply reply;
  return call(&MetaService::Stub::Unlink, request, &reply);
}

int Client::Rename(Inode* parent, const std::string& name, Inode* newparent,
                   const std::string& new_name, int uid, int gid) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != parent);
  assert(nullptr != newparent);
  VLOG(1) << "Rename"
          << " parent_ino=" << parent->ino << ", newparent_ino=" << newparent->ino
          << ", name=" << name << ", new_name=" << new_name << ", uid=" << uid << ", gid=" << gid;
  return _Rename(parent, name, newparent, new_name, uid, gid);
}

// Both directories are sent even if they are the same, so renaming within one directory is no
// special case.
int Client::_Rename(Inode* parent, const std::string& name, Inode* newparent,
                    const std::string& new_name, int /*uid*/, int /*gid*/) {
  RenameRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(parent->ino));
  request.set_name(name);
  request.set_new_ino(static_cast<int32_t>(newparent->ino));
  request.set_new_name(new_name);
  RenameReply reply;
  return call(&MetaService::Stub::Rename, request, &reply);
}

// ---- Symbolic links and statistics --------------------------------------------------

int Client::Readlink(Inode* in, char* buf, size_t size, int /*uid*/, int /*gid*/) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  return _Readlink(in, buf, size);
}

int Client::_Readlink(Inode* in, char* buf, size_t size) {
  // The target is answered from the cached inode without asking the server, and anything but a
  // symbolic link is refused with -EINVAL, as readlink(2) does.
  if ((in->mode & S_IFMT) != S_IFLNK) return -EINVAL;
  size_t n = std::min(in->symlink.size(), size);
  memcpy(buf, in->symlink.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Describes the container as a whole: the inode is only asserted, and any inode gives the same
// figures.
int Client::Statfs(Inode* in, struct statvfs* st) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  st->f_bsize = 1024;
  st->f_frsize = 1024;
  // The inode figures are fixed, not counted: 0x100000 is 1048576, reported as both total and free
  // however many files exist.
  st->f_files = 0x100000;
  st->f_ffree = 0x100000;
  st->f_favail = 0x100000;
  st->f_namemax = kNameMax;

  zelk_sds_usage_s usage;
  usage.used_bytes = 0;
  usage.quota_bytes = 0;
  zelk_error_s* err = zelk_sds_get_usage(sds, url, &usage);
  if (err != nullptr) {
    LOG(ERROR) << "Statfs"
               << " Failed to query container usage: " << zelk_error_message(err);
    zelk_error_pfree(&err);
    // A failed query is logged but does not fail the call. Both figures are reset in case one was
    // already filled in, and the caller then sees a filesystem of 0 blocks.
    usage.used_bytes = 0;
    usage.quota_bytes = 0;
  }
  // The division rounds down to whole blocks. A quota of 10000 bytes gives 9 blocks of 1024, and
  // with 4000 bytes used the remaining 6000 give 5 free ones.
  st->f_blocks = usage.quota_bytes / st->f_bsize;
  // Usage can reach or exceed the quota, and a quota of 0 always ends in the else branch.
  // Comparing first keeps the subtraction from going below zero and showing up as a huge free
  // space.
  if (usage.quota_bytes > usage.used_bytes) {
    st->f_bfree = (usage.quota_bytes - usage.used_bytes) / st->f_bsize;
  } else {
    st->f_bfree = 0;
  }
  st->f_bavail = st->f_bfree;
  return 0;
}

}  // namespace zelkfs
