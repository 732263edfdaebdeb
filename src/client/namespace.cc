// Namespace operations of the client: attributes, name resolution, creation,
// removal, renaming, links and filesystem statistics.

#include <fcntl.h>
#include <glog/logging.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "client/client.h"
#include "proto/setattr_mask.h"

namespace zelkfs {

namespace {

// In bytes, without a terminator: a name of exactly 255 is accepted, one of 256 is refused before
// any request is sent. Statfs reports the same limit.
constexpr size_t kNameMax = 255;

bool is_dir(Inode* in) {
  MutexLock lock(&in->mutex);
  return (in->mode & S_IFMT) == S_IFDIR;
}

}  // namespace

// The common path of Mkdir, Mknod and Symlink. The caller has put into the request what is
// particular to its kind (mode, device, target); this adds the directory, the name and the owner,
// sends it, records the new name and hands out the inode. *out stays null on failure.
template <typename Request, typename Reply>
int Client::make_entry(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*,
                                                                 const Request&, Reply*),
                       Inode* dir, const std::string& name, int uid, int gid, Request* request,
                       struct stat* st, Inode** out) {
  *out = nullptr;
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  if (is_stale(dir)) return -ESTALE;
  name_request(dir, name, request);
  request->set_uid(uid);
  request->set_gid(gid);
  Reply reply;
  int r = check_stale(dir, call(method, *request, &reply));
  // Comes before the result is examined because failures count too: an error such as -EEXIST can
  // show that someone else made the name, so names_changed then forgets what it knew of the
  // directory.
  names_changed(dir, r, &name, nullptr);
  if (r != 0) return r;
  Inode* in = take_inode(reply.inode());
  if (in == nullptr) return -EIO;
  hand_out(in, st);
  *out = in;
  return 0;
}

// ---- Attributes -----------------------------------------------------------------

int Client::Getattr(Inode* in, struct stat* st, int uid, int gid) {
  assert(nullptr != in);
  VLOG(1) << "Getattr ino=" << in->ino << " uid=" << uid << " gid=" << gid;
  if (is_stale(in)) return -ESTALE;
  // Attributes that are still fresh are answered from the inode, without a call to the server.
  if (answered_lately(in)) {
    fill_stat(in, st);
    return 0;
  }
  GetattrRequest request;
  inode_request(in, &request);
  GetattrReply reply;
  int r = check_stale(in, call(&MetaService::Stub::Getattr, request, &reply));
  if (r != 0) return r;
  apply_stat(in, reply.inode());
  fill_stat(in, st);
  return 0;
}

// True when the attributes held may be given out again: the server's answer is younger than the
// listing lifetime, and this client has since changed neither this inode nor the link count of any
// file. An answer with sequence 40 is refused once links_changed() is 42, whatever its age. An
// answered_seq of 0 means that there is no answer to reuse.
bool Client::answered_lately(Inode* in) {
  if (!listed.enabled()) return false;
  const std::chrono::duration<double> fresh(listed.lifetime_seconds());
  MutexLock lock(&in->mutex);
  return in->answered_seq != 0 &&
         std::chrono::steady_clock::now() - in->answered_at < fresh &&
         in->answered_seq > listed.links_changed() &&
         !listed.ChangedSince(in->ino, in->answered_seq);
}

// Works in two steps: the size goes through the inode's contents, then the other attributes go to
// the server in one request. If the second step fails, the error is returned although the size has
// already been changed.
int Client::Setattr(Inode* in, FileHandle* fh, struct stat* st, int mask, int uid, int gid) {
  assert(nullptr != in);
  VLOG(1) << "Setattr ino=" << in->ino << " mask=" << mask << " uid=" << uid << " gid=" << gid;
  if (is_stale(in)) return -ESTALE;
  if (mask & kSetSize) {
    // Checked before the cast, which would turn -1 into the largest 64-bit size.
    if (st->st_size < 0) return -EINVAL;
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    int r;
    if (fh != nullptr) {
      // As writes are: local until the handle's next sync.
      r = truncate_contents(in, size);
    } else {
      // No handle (truncate(2) by path): the cache must mirror the current
      // object before it is cut, and the new size is stored and published
      // at once.
      OpenRequest request;
      inode_request(in, &request);
      OpenReply reply;
      r = call(&MetaService::Stub::Open, request, &reply);
      // The request names an inode, not a path, so "no such entry" means that the inode itself is
      // gone. It is turned into -ESTALE before check_stale sees it.
      if (r == -ENOENT) r = -ESTALE;
      r = check_stale(in, r);
      if (r == 0) {
        apply_stat(in, reply.inode());
        in->contents->Revalidate(wire::size_of(reply.inode()), reply.inode().version());
        r = truncate_contents(in, size);
      }
      if (r == 0) r = sync_contents(in);
    }
    if (r != 0) return r;
  }
  // The size is done by now. A mask of kSetSize alone therefore sends nothing more, while a mask
  // without any known attribute still sends one request, with an empty mask, and gets the server's
  // current attributes back.
  const int rest = mask & kSetAll & ~kSetSize;
  if (rest != 0 || (mask & kSetAll) == 0) {
    int r = (rest & kSetMtime) ? set_times(in, st, rest) : send_setattr(in, st, rest);
    if (r != 0) return r;
  }
  fill_stat(in, st);
  return 0;
}

int Client::send_setattr(Inode* in, struct stat* st, int mask) {
  mark_changed(in);
  SetattrRequest request;
  request.set_fsid(user_url);
  request.set_mask(mask);
  InodeStat* attrs = request.mutable_inode();
  attrs->set_ino(wire_ino(in));
  attrs->set_generation(wire_generation(in));
  // Only the fields named in the mask are copied, so the caller may leave the others in st unset.
  // Setattr has taken kSetSize out before it comes here.
  if (mask & kSetMode) attrs->set_mode(static_cast<int32_t>(st->st_mode));
  if (mask & kSetUid) attrs->set_uid(static_cast<int32_t>(st->st_uid));
  if (mask & kSetGid) attrs->set_gid(static_cast<int32_t>(st->st_gid));
  if (mask & kSetAtime) wire::set_atime(attrs, st->st_atim);
  if (mask & kSetMtime) wire::set_mtime(attrs, st->st_mtim);
  SetattrReply reply;
  int r = check_stale(in, call(&MetaService::Stub::Setattr, request, &reply));
  if (r != 0) return r;
  apply_stat(in, reply.inode());
  return 0;
}

// Used when the mask has kSetMtime. Mode, owner and atime given with it travel in the same
// request, so they are applied in one call.
int Client::set_times(Inode* in, struct stat* st, int mask) {
  // The time set must outlive the write-back of changes made before it.
  return in->contents->SetTimes([&] { return send_setattr(in, st, mask); });
}

// ---- Lookup ------------------------------------------------------------------------

int Client::Lookup(Inode* parent, const std::string& name, struct stat* st, int uid, int gid,
                   Inode** out) {
  assert(nullptr != parent);
  VLOG(1) << "Lookup parent=" << parent->ino << " name=" << name << " uid=" << uid
          << " gid=" << gid;
  // Three sources are tried, those that can spare a call first: the complete name set of a
  // directory made here, then a recent listing, then the server. On failure st_ino is 0 and *out
  // is left as it was, so callers must look at the result first.
  if (known_missing(parent, name)) {
    st->st_ino = 0;
    return -ENOENT;
  }
  Inode* in = nullptr;
  InodeStat listed_stat;
  uint64_t listed_seq = 0;
  if (listed.Find(NodeId(parent), name, &listed_stat, &listed_seq)) {
    in = take_inode(listed_stat, listed_seq);
  }
  // Reached with a null inode when no listing knew the name or its entry gave no inode; the server
  // then decides.
  int r = in != nullptr ? 0 : lookup_entry(parent, name, &in);
  if (r < 0) {
    st->st_ino = 0;
    return r;
  }
  hand_out(in, st);
  *out = in;
  return r;
}

// ---- Names of directories made here ---------------------------------------------------

namespace {
// Beyond this many names the knowledge of a directory is dropped: its
// memory would outweigh the lookups it saves.
constexpr size_t kMaxKnownNames = 100000;
}  // namespace

// A directory that was just created is empty, so an empty set is complete knowledge of it. From
// here names_changed keeps the set in step with this client's changes, and known_missing answers
// from it. The version stored is the one that later changes are counted from.
void Client::names_made(Inode* dir) {
  if (!listed.enabled()) return;
  MutexLock lock(&dir->mutex);
  dir->names = std::make_unique<std::unordered_set<std::string>>();
  dir->names_version = dir->version;
  dir->names_confirmed = std::chrono::steady_clock::now();
}

// Must be called once for each change attempted in a directory, with the call's result, as each
// successful call counts one version of the directory. `added` and `removed` may be null; a rename
// within one directory passes both at once.
void Client::names_changed(Inode* dir, int result, const std::string* added,
                           const std::string* removed) {
  // What listings said of these names, and of the link count of any file
  // that a removed name may have shared, no longer holds.
  const uint64_t dir_id = NodeId(dir);
  if (added != nullptr) listed.Changed(dir_id, *added);
  if (removed != nullptr) {
    listed.Changed(dir_id, *removed);
    listed.LinksChanged();
  }
  // The directory's own times and link count change with its names.
  mark_changed(dir);
  MutexLock lock(&dir->mutex);
  if (!dir->names) return;
  // A failure leaves it open what the directory holds now, so the set is dropped rather than
  // corrected. The limit is tested before the change: the set may reach 100000 names, and the next
  // change of any kind drops it.
  if (result != 0 || dir->names->size() >= kMaxKnownNames) {
    dir->names.reset();
    return;
  }
  // Erased before the insert, so that renaming a name to itself leaves it in the set.
  if (removed != nullptr) dir->names->erase(*removed);
  if (added != nullptr) dir->names->insert(*added);
  // Follows the version expected at the server: a directory made at version 7 in which this client
  // then created one file is expected at 8.
  dir->names_version++;
}

// True only when the directory's names are all known and this one is not among them; false means
// "not known", and the caller has to look further. Within the listing lifetime the set is believed
// as it is; after that one Getattr of the directory checks its version, which also renews the
// trust for names asked next.
bool Client::known_missing(Inode* dir, const std::string& name) {
  // The set never lists these two, so without this test they would be reported missing.
  if (name == "." || name == "..") return false;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> fresh(listed.lifetime_seconds());
  {
    MutexLock lock(&dir->mutex);
    if (!dir->names || dir->names->count(name) != 0) return false;
    if (now - dir->names_confirmed < fresh) return true;
  }
  // Still the version that this client's own changes account for: nobody
  // else changed the directory.
  GetattrRequest request;
  inode_request(dir, &request);
  GetattrReply reply;
  int r = call(&MetaService::Stub::Getattr, request, &reply);
  if (r == 0) apply_stat(dir, reply.inode());
  // The mutex was free during the call, so another thread may have dropped the set or added the
  // name: both are tested again.
  MutexLock lock(&dir->mutex);
  if (!dir->names) return false;
  // If 8 is expected and the server says 9, there was a change that this client did not count,
  // perhaps another mount's, and the set can no longer prove that a name is absent.
  if (r != 0 || reply.inode().version() != dir->names_version) {
    dir->names.reset();
    return false;
  }
  // The time taken before the call, so that a slow answer does not count as fresher than it is.
  dir->names_confirmed = now;
  return dir->names->count(name) == 0;
}

// On success *out carries one reference, which the caller either passes on with hand_out or gives
// back with put_inode.
int Client::lookup_entry(Inode* parent, const std::string& name, Inode** out) {
  if (!is_dir(parent)) return -ENOTDIR;
  if (name == "..") return -ENOENT;
  if (name == ".") {
    // Takes the reference that callers expect to own, as no take_inode does it on this path.
    parent->ref();
    *out = parent;
    return 0;
  }
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  if (is_stale(parent)) return -ESTALE;
  LookupRequest request;
  name_request(parent, name, &request);
  LookupReply reply;
  int r = check_stale(parent, call(&MetaService::Stub::Lookup, request, &reply));
  if (r != 0) return r;
  Inode* in = take_inode(reply.inode());
  if (in == nullptr) return -EIO;
  *out = in;
  return 0;
}

// ---- Creation --------------------------------------------------------------------------

int Client::Mkdir(Inode* dir, const std::string& name, mode_t mode, struct stat* st, int uid,
                  int gid, Inode** out) {
  assert(nullptr != dir);
  VLOG(1) << "Mkdir parent=" << dir->ino << " name=" << name << " uid=" << uid << " gid=" << gid
          << " mode=" << std::oct << mode << std::dec;
  MkdirRequest request;
  request.set_mode(static_cast<int32_t>(mode));
  int r = make_entry(&MetaService::Stub::Mkdir, dir, name, uid, gid, &request, st, out);
  if (r == 0) names_made(*out);
  return r;
}

int Client::Mknod(Inode* parent, const std::string& name, mode_t mode, dev_t rdev, struct stat* st,
                  int uid, int gid, Inode** out) {
  assert(nullptr != parent);
  VLOG(1) << "Mknod parent=" << parent->ino << " name=" << name << " mode=" << std::oct << mode
          << std::dec << " rdev=" << rdev << " uid=" << uid << " gid=" << gid;
  MknodRequest request;
  request.set_mode(static_cast<int32_t>(mode));
  request.set_rdev(rdev);
  return make_entry(&MetaService::Stub::Mknod, parent, name, uid, gid, &request, st, out);
}

// With O_CREAT the name is created, or, if it exists and O_EXCL is not set, looked up and opened.
// Without O_CREAT it is only looked up, and *fhp stays null on success. Nothing is handed out
// until a handle exists where one is due.
int Client::Create(Inode* parent, const std::string& name, mode_t mode, int flags, struct stat* st,
                   int uid, int gid, Inode** out, FileHandle** fhp) {
  assert(nullptr != parent);
  VLOG(1) << "Create parent=" << parent->ino << " name=" << name << " mode=" << std::oct << mode
          << std::dec << " uid=" << uid << " gid=" << gid;
  // Without a place for the handle a new file could not be used: refuse
  // before anything is created.
  st->st_ino = 0;
  if (fhp == nullptr) return -EINVAL;
  *fhp = nullptr;
  Inode* in = nullptr;
  int r = -ENOENT;
  // "." and ".." are never created: they name directories that exist.
  if ((flags & O_CREAT) && name != "." && name != "..") {
    MountLease::Held held;
    r = create_entry(parent, name, flags, mode, uid, gid, &in, &held);
    if (r == 0) {
      *fhp = new_handle(in, flags, held);
      (*fhp)->keep_cache = true;  // nothing is cached for a new inode
    }
    // Someone else made the name meanwhile: open it, unless the caller
    // wanted it new.
    if (r != -EEXIST || (flags & O_EXCL)) {
      // For a name that exists, O_CREAT | O_EXCL returns -EEXIST here, while O_CREAT alone goes on
      // to the lookup below.
      if (r != 0) return r;
      hand_out(in, st);
      *out = in;
      return 0;
    }
  }
  r = lookup_entry(parent, name, &in);
  if (r != 0) return r;
  if (flags & O_CREAT) {
    // What holds the name may be no regular file: open(2) answers EISDIR
    // for a directory, and nothing else can be opened as the file the
    // caller meant to create (the kernel would refuse the entry with EIO).
    uint32_t type;
    {
      MutexLock lock(&in->mutex);
      type = in->mode & S_IFMT;
    }
    if (type != S_IFREG) {
      // The inode is not handed out, so the reference from lookup_entry is given back here, as it
      // is when Open fails.
      put_inode(in, 1);
      return type == S_IFDIR ? -EISDIR : -EEXIST;
    }
    FileHandle* fh = nullptr;
    // The file exists by now, so the flags about creating it are taken off; the rest, O_TRUNC
    // among them, still apply to this open.
    r = Open(in, flags & ~(O_CREAT | O_EXCL), mode, uid, gid, &fh);
    if (r != 0) {
      put_inode(in, 1);
      return r;
    }
    *fhp = fh;
  }
  hand_out(in, st);
  *out = in;
  return 0;
}

// Does for Create what make_entry does for the other kinds, but sends the request under the
// mount's lease. The lease used is left in *held, and Create stores it in the new handle.
int Client::create_entry(Inode* parent, const std::string& name, int flags, mode_t mode, int uid,
                         int gid, Inode** out, MountLease::Held* held) {
  if (name.size() > kNameMax) return -ENAMETOOLONG;
  if (is_stale(parent)) return -ESTALE;
  CreateRequest request;
  name_request(parent, name, &request);
  request.set_mode(static_cast<int32_t>(mode));
  request.set_flags(flags | O_CREAT);
  request.set_uid(uid);
  request.set_gid(gid);
  // The new file is open for this mount: counted under its lease.
  CreateReply reply;
  int r = check_stale(parent, call_under_lease(&MetaService::Stub::Create, &request, &reply, held));
  names_changed(parent, r, &name, nullptr);
  if (r != 0) return r;
  Inode* in = take_inode(reply.inode());
  if (in == nullptr) return -EIO;
  // A new file: no object yet, nothing cached, nothing to store until it
  // is written.
  in->contents->Created(reply.inode().version());
  *out = in;
  return 0;
}

// The target is sent as given: it is neither resolved nor checked here, since a link may point at
// nothing.
int Client::Symlink(Inode* dir, const std::string& name, const std::string& target, struct stat* st,
                    int uid, int gid, Inode** out) {
  assert(nullptr != dir);
  VLOG(1) << "Symlink parent=" << dir->ino << " name=" << name << " target=" << target;
  SymlinkRequest request;
  request.set_target(target);
  return make_entry(&MetaService::Stub::Symlink, dir, name, uid, gid, &request, st, out);
}

int Client::Link(Inode* in, Inode* newparent, const std::string& new_name, struct stat* st, int uid,
                 int gid) {
  assert(nullptr != in);
  assert(nullptr != newparent);
  VLOG(1) << "Link ino=" << in->ino << " parent=" << newparent->ino << " name=" << new_name
          << " uid=" << uid << " gid=" << gid;
  if (new_name.size() > kNameMax) return -ENAMETOOLONG;
  if (is_stale(in) || is_stale(newparent)) return -ESTALE;
  LinkRequest request;
  inode_request(in, &request);
  request.set_name(new_name);
  request.set_new_ino(wire_ino(newparent));
  request.set_new_generation(wire_generation(newparent));
  LinkReply reply;
  int r = call(&MetaService::Stub::Link, request, &reply);
  // Two inodes were named in the request and the answer does not say which is stale, so both are
  // passed on, where calls on a single inode use check_stale.
  if (r == -ESTALE) find_stale(in, newparent);
  names_changed(newparent, r, &new_name, nullptr);
  if (r != 0) return r;
  Inode* linked = take_inode(reply.inode());
  if (linked == nullptr) return -EIO;
  hand_out(linked, st);
  return 0;
}

// ---- Removal and renaming ---------------------------------------------------------

int Client::Rmdir(Inode* parent, const std::string& name, int uid, int gid) {
  assert(nullptr != parent);
  VLOG(1) << "Rmdir parent=" << parent->ino << " name=" << name << " uid=" << uid << " gid=" << gid;
  if (is_stale(parent)) return -ESTALE;
  RmdirRequest request;
  name_request(parent, name, &request);
  RmdirReply reply;
  int r = check_stale(parent, call(&MetaService::Stub::Rmdir, request, &reply));
  names_changed(parent, r, nullptr, &name);
  return r;
}

int Client::Unlink(Inode* parent, const std::string& name, int uid, int gid) {
  assert(nullptr != parent);
  VLOG(1) << "Unlink parent=" << parent->ino << " name=" << name << " uid=" << uid
          << " gid=" << gid;
  if (is_stale(parent)) return -ESTALE;
  UnlinkRequest request;
  name_request(parent, name, &request);
  UnlinkReply reply;
  int r = check_stale(parent, call(&MetaService::Stub::Unlink, request, &reply));
  // Passing the name as removed also marks link counts as changed. Without that, a Getattr through
  // another name of the same file could go on answering the old count from answered_lately.
  names_changed(parent, r, nullptr, &name);
  return r;
}

int Client::Rename(Inode* parent, const std::string& name, Inode* newparent,
                   const std::string& new_name, int uid, int gid) {
  assert(nullptr != parent);
  assert(nullptr != newparent);
  VLOG(1) << "Rename parent=" << parent->ino << " name=" << name << " newparent=" << newparent->ino
          << " new_name=" << new_name << " uid=" << uid << " gid=" << gid;
  if (new_name.size() > kNameMax) return -ENAMETOOLONG;
  if (is_stale(parent) || is_stale(newparent)) return -ESTALE;
  RenameRequest request;
  name_request(parent, name, &request);
  request.set_new_ino(wire_ino(newparent));
  request.set_new_generation(wire_generation(newparent));
  request.set_new_name(new_name);
  RenameReply reply;
  int r = call(&MetaService::Stub::Rename, request, &reply);
  if (r == -ESTALE) find_stale(parent, newparent);
  // One change of each directory involved.
  if (newparent == parent) {
    // Both names in one call, because the rename is one version of the directory. Two calls would
    // expect 9 where the server has 8, and the next check would drop the set for nothing.
    names_changed(parent, r, &new_name, &name);
  } else {
    // Each directory counts one change of its own. The removal reported here also marks link
    // counts as changed, which covers a file that the rename replaced in the new directory.
    names_changed(parent, r, nullptr, &name);
    names_changed(newparent, r, &new_name, nullptr);
  }
  return r;
}

// ---- Symbolic links and statistics --------------------------------------------------

int Client::Readlink(Inode* in, char* buf, size_t size, int /*uid*/, int /*gid*/) {
  assert(nullptr != in);
  MutexLock lock(&in->mutex);
  if ((in->mode & S_IFMT) != S_IFLNK) return -EINVAL;
  // Answered from the target kept in the inode, without a call. A longer target is cut without an
  // error: 300 bytes with a size of 255 return 255. The result does not count the terminator.
  size_t n = std::min(in->symlink.size(), size);
  memcpy(buf, in->symlink.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// Space comes from the storage container's quota and usage, not from the metadata server; the file
// counts are fixed figures. A failed usage query is logged and the call still returns 0, so that
// statfs does not fail with the storage.
int Client::Statfs(Inode* in, struct statvfs* st) {
  assert(nullptr != in);
  st->f_bsize = 1024;
  st->f_frsize = 1024;
  st->f_files = 0x100000;
  st->f_ffree = 0x100000;
  st->f_favail = 0x100000;
  st->f_namemax = kNameMax;

  zelk::sds::Usage usage;
  const zelk::sds::Error err = connection.sds().GetUsage(connection.url(), &usage);
  if (!err.ok()) {
    LOG(ERROR) << "Statfs Failed to query container usage: " << err.Message();
    usage = zelk::sds::Usage();
  }
  // In blocks of 1024 bytes, rounded down: a quota of 10 MiB with 4 MiB used gives 10240 blocks,
  // 6144 of them free.
  st->f_blocks = usage.quota_bytes / st->f_bsize;
  if (usage.quota_bytes > usage.used_bytes) {
    st->f_bfree = (usage.quota_bytes - usage.used_bytes) / st->f_bsize;
  } else {
    // Usage may reach or pass the quota; subtracting then would not give a sensible count, so
    // nothing is reported free.
    st->f_bfree = 0;
  }
  st->f_bavail = st->f_bfree;
  return 0;
}

}  // namespace zelkfs
