#include "meta/service/meta_service_impl.h"

#include <errno.h>
#include <glog/logging.h>
#include <string.h>
#include <sys/stat.h>

#include <cassert>
#include <ctime>
#include <memory>

#include "meta/setattr_mask.h"

namespace zelkfs {

namespace {

constexpr int kSymlinkMode = S_IFLNK | 0777;

using StatPtr = std::unique_ptr<InodeStat>;

int32_t now_seconds() { return static_cast<int32_t>(::time(nullptr)); }

bool is_dir(const InodeStat& stat) { return (stat.mode() & S_IFMT) == S_IFDIR; }

// Wrappers that hand the Backend's new attributes over to an owner, and
// release anything handed out by a failing call.
int get_stat(Backend* backend, const std::string& fsid, int ino, StatPtr* out) {
  InodeStat* raw = nullptr;
  int r = backend->GetInodeStat(fsid, ino, &raw);
  StatPtr owned(raw);
  if (r == 0) *out = std::move(owned);
  return r;
}

int lookup_stat(Backend* backend, const std::string& fsid, int parent, const std::string& name,
                StatPtr* out) {
  InodeStat* raw = nullptr;
  int r = backend->LookupInodeStat(fsid, parent, name, &raw);
  StatPtr owned(raw);
  if (r == 0) *out = std::move(owned);
  return r;
}

int allocate_stat(Backend* backend, const std::string& fsid, int mode, int uid, int gid,
                  StatPtr* out) {
  InodeStat* raw = nullptr;
  int r = backend->AllocateInode(fsid, mode, uid, gid, &raw);
  StatPtr owned(raw);
  if (r == 0) *out = std::move(owned);
  return r;
}

// Ends a handler: its outcome goes into `result`, the call itself is OK.
// `body` returns the outcome; it fills the reply's other fields only when it
// returns 0.
template <typename Reply, typename Body>
grpc::Status answer(Reply* reply, Body body) {
  reply->set_result(body());
  return grpc::Status::OK;
}

std::string error_text(int err) {
  char buf[128];
  // GNU strerror_r: returns either buf or a static text; thread-safe.
  return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

// Holds the lock of one filesystem for the life of the object. The table
// entry is created by the first user and removed by the last one.
class MetaServiceImpl::FsLock {
 public:
  FsLock(MetaServiceImpl* service, const std::string& fsid) : service(service), fsid(fsid) {
    {
      std::lock_guard<std::mutex> l(service->table_mutex);
      std::unique_ptr<FsMutex>& slot = service->fs_mutexes[fsid];
      if (!slot) slot.reset(new FsMutex);
      slot->users++;
      entry = slot.get();
    }
    entry->mutex.lock();
  }

  ~FsLock() {
    entry->mutex.unlock();
    std::lock_guard<std::mutex> l(service->table_mutex);
    assert(entry->users > 0);
    if (--entry->users == 0) service->fs_mutexes.erase(fsid);
  }

  FsLock(const FsLock&) = delete;
  FsLock& operator=(const FsLock&) = delete;

 private:
  MetaServiceImpl* const service;
  const std::string& fsid;
  FsMutex* entry;  // owned by the table; alive while users > 0
};

MetaServiceImpl::MetaServiceImpl(const std::string& redis_host, int redis_port,
                                 const std::string& master_name,
                                 const std::list<Backend::Sentinel>& sentinels)
    : backend(new Backend(redis_host, redis_port, master_name, sentinels)) {}

MetaServiceImpl::MetaServiceImpl(const RedisPool::Options& redis) : backend(new Backend(redis)) {}

MetaServiceImpl::~MetaServiceImpl() = default;

grpc::Status MetaServiceImpl::Lookup(grpc::ServerContext*, const LookupRequest* request,
                                     LookupReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  StatPtr stat;
  int r = lookup_stat(backend.get(), fsid, request->ino(), request->name(), &stat);
  reply->set_result(r);
  if (r == 0) reply->set_allocated_inode(stat.release());
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Getattr(grpc::ServerContext*, const GetattrRequest* request,
                                      GetattrReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  VLOG(1) << "Getattr"
          << " fsid=" << fsid << ", ino=" << request->ino();
  StatPtr stat;
  int r = get_stat(backend.get(), fsid, request->ino(), &stat);
  reply->set_result(r);
  if (r == 0) reply->set_allocated_inode(stat.release());
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Setattr(grpc::ServerContext*, const SetattrRequest* request,
                                      SetattrReply* reply) {
  const std::string& fsid = request->fsid();
  const InodeStat& wanted = request->inode();
  const int ino = wanted.ino();
  const int mask = request->mask();
  const int32_t now = now_seconds();
  FsLock lock(this, fsid);

  return answer(reply, [&] {
    StatPtr stat;
    int r = get_stat(backend.get(), fsid, ino, &stat);
    if (r != 0) return r;

    if (mask & kSetMode) stat->set_mode((wanted.mode() & 07777) | (stat->mode() & ~07777));
    if (mask & kSetUid) stat->set_uid(wanted.uid());
    if (mask & kSetGid) stat->set_gid(wanted.gid());
    if (mask & kSetMtime) stat->set_mtime(wanted.mtime());
    if (mask & kSetAtime) stat->set_atime(wanted.atime());
    if (mask & kSetMtimeNow) stat->set_mtime(now);
    if (mask & kSetAtimeNow) stat->set_atime(now);
    if (mask & kSetSize) stat->set_size(wanted.size());
    stat->set_ctime(now);

    VLOG(1) << "Setattr"
            << " fsid=" << fsid << ", ino=" << ino << ", mask=" << mask;

    // The root directory answers the change but keeps what Mkfs stored.
    if (ino != 1) {
      r = backend->SetInodeStat(fsid, ino, stat.get());
      if (r != 0) return r;
    }
    reply->set_allocated_inode(stat.release());
    return 0;
  });
}

int MetaServiceImpl::create_node(const std::string& fsid, int parent, int mode, int uid, int gid,
                                 const std::string& name, InodeStat** out) {
  StatPtr stat;
  int r = allocate_stat(backend.get(), fsid, mode, uid, gid, &stat);
  if (r != 0) return r;

  r = backend->AddLink(fsid, parent, name, stat->ino());
  if (r != 0) {
    // -EEXIST means nothing was named: give the number back (its stored
    // nlink is still 0). After any other failure the name may have been
    // stored, and a freed number could then be handed to an unrelated
    // inode under that name, so the inode is kept.
    if (r == -EEXIST) backend->DeallocateInode(fsid, stat->ino());
    return r;
  }
  // The link count step's result is not looked at: the name exists now.
  backend->IncrNlink(fsid, stat->ino(), 1);
  *out = stat.release();
  return 0;
}

grpc::Status MetaServiceImpl::Mknod(grpc::ServerContext*, const MknodRequest* request,
                                    MknodReply* reply) {
  const std::string& fsid = request->fsid();
  int mode = request->mode();
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  FsLock lock(this, fsid);
  VLOG(1) << "Mknod"
          << " fsid=" << fsid << ", parent_ino=" << request->ino() << ", name=" << request->name()
          << ", mode=" << std::oct << mode << std::dec << ", uid=" << request->uid()
          << ", gid=" << request->gid();
  InodeStat* created = nullptr;
  int r = create_node(fsid, request->ino(), mode, request->uid(), request->gid(), request->name(),
                      &created);
  reply->set_result(r);
  if (r == 0) reply->set_allocated_inode(created);
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Create(grpc::ServerContext*, const CreateRequest* request,
                                     CreateReply* reply) {
  const std::string& fsid = request->fsid();
  int mode = request->mode();
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  FsLock lock(this, fsid);
  VLOG(1) << "Create"
          << " fsid=" << fsid << ", ino=" << request->ino() << ", name=" << request->name()
          << ", uid=" << request->uid() << ", gid=" << request->gid() << ", mode=" << std::oct
          << mode << std::dec;
  InodeStat* created = nullptr;
  int r = create_node(fsid, request->ino(), mode, request->uid(), request->gid(), request->name(),
                      &created);
  reply->set_result(r);
  if (r == 0) reply->set_allocated_inode(created);
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Mkdir(grpc::ServerContext*, const MkdirRequest* request,
                                    MkdirReply* reply) {
  const std::string& fsid = request->fsid();
  const int mode = (request->mode() & ~S_IFMT) | S_IFDIR;
  FsLock lock(this, fsid);

  return answer(reply, [&] {
    StatPtr stat;
    int r = allocate_stat(backend.get(), fsid, mode, request->uid(), request->gid(), &stat);
    if (r != 0) return r;
    r = backend->AddDir(fsid, request->ino(), request->name(), stat->ino());
    if (r != 0) return r;
    r = backend->AddLink(fsid, request->ino(), request->name(), stat->ino());
    if (r != 0) {
      // As in create_node: only -EEXIST proves that no name refers to the new
      // directory, so only then are its entries and its number released.
      if (r == -EEXIST) {
        backend->DelDir(fsid, stat->ino());
        backend->DeallocateInode(fsid, stat->ino());
      }
      return r;
    }
    backend->IncrNlink(fsid, stat->ino(), 1);
    reply->set_allocated_inode(stat.release());
    return 0;
  });
}

grpc::Status MetaServiceImpl::Symlink(grpc::ServerContext*, const SymlinkRequest* request,
                                      SymlinkReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);

  return answer(reply, [&] {
    StatPtr stat;
    int r = allocate_stat(backend.get(), fsid, kSymlinkMode, request->uid(), request->gid(), &stat);
    if (r != 0) return r;
    r = backend->AddLink(fsid, request->ino(), request->name(), stat->ino());
    if (r != 0) {
      if (r == -EEXIST) backend->DeallocateInode(fsid, stat->ino());  // see create_node
      return r;
    }
    r = backend->SetSymlink(fsid, stat->ino(), request->target());
    if (r != 0) return r;
    backend->IncrNlink(fsid, stat->ino(), 1);
    stat->set_symlink(request->target());
    reply->set_allocated_inode(stat.release());
    return 0;
  });
}

grpc::Status MetaServiceImpl::Link(grpc::ServerContext*, const LinkRequest* request,
                                   LinkReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  VLOG(1) << "Link"
          << " fsid=" << fsid << ", ino=" << request->ino() << ", name=" << request->name()
          << ", parent_ino=" << request->new_ino();

  return answer(reply, [&] {
    StatPtr stat;
    int r = get_stat(backend.get(), fsid, request->ino(), &stat);
    if (r != 0) return r;
    r = backend->AddLink(fsid, request->new_ino(), request->name(), request->ino());
    if (r != 0) return r;
    backend->IncrNlink(fsid, request->ino(), 1);
    stat->set_nlink(stat->nlink() + 1);
    reply->set_allocated_inode(stat.release());
    return 0;
  });
}

grpc::Status MetaServiceImpl::Unlink(grpc::ServerContext*, const UnlinkRequest* request,
                                     UnlinkReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  VLOG(1) << "Unlink"
          << " fsid=" << fsid << ", ino=" << request->ino() << ", name=" << request->name();

  return answer(reply, [&] {
    StatPtr stat;
    int r = lookup_stat(backend.get(), fsid, request->ino(), request->name(), &stat);
    if (r != 0) return r;
    r = backend->DelLink(fsid, request->ino(), request->name(), stat->ino());
    if (r != 0) return r;
    backend->IncrNlink(fsid, stat->ino(), -1);
    return 0;
  });
}

grpc::Status MetaServiceImpl::Rmdir(grpc::ServerContext*, const RmdirRequest* request,
                                    RmdirReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);

  return answer(reply, [&] {
    StatPtr stat;
    int r = lookup_stat(backend.get(), fsid, request->ino(), request->name(), &stat);
    if (r != 0) return r;
    // Fails with -ENOTEMPTY for a directory with entries and for a
    // non-directory alike.
    r = backend->DelDir(fsid, stat->ino());
    if (r != 0) return r;
    r = backend->DelLink(fsid, request->ino(), request->name(), stat->ino());
    if (r != 0) return r;
    backend->IncrNlink(fsid, stat->ino(), -1);
    return 0;
  });
}

grpc::Status MetaServiceImpl::Rename(grpc::ServerContext*, const RenameRequest* request,
                                     RenameReply* reply) {
  const std::string& fsid = request->fsid();
  const int dir = request->ino();
  const std::string& name = request->name();
  const int new_dir = request->new_ino();
  const std::string& new_name = request->new_name();
  FsLock lock(this, fsid);
  VLOG(1) << "Rename"
          << " fsid=" << fsid << ", old_dir=" << dir << ", old_name=" << name
          << ", new_dir=" << new_dir << ", new_name=" << new_name;

  return answer(reply, [&] {
    StatPtr source;
    int r = lookup_stat(backend.get(), fsid, dir, name, &source);
    if (r != 0) return r;
    // Moving a name onto itself is a no-op, as for rename(2); the steps below
    // would otherwise remove the name.
    if (dir == new_dir && name == new_name) return 0;
    const bool source_is_dir = is_dir(*source);
    if (source_is_dir) {
      StatPtr parent;
      r = lookup_stat(backend.get(), fsid, source->ino(), "..", &parent);
      if (r != 0) return r;
    }

    // Any failure here counts as "no destination".
    StatPtr target;
    lookup_stat(backend.get(), fsid, new_dir, new_name, &target);
    if (!target) {
      r = backend->AddLink(fsid, new_dir, new_name, source->ino());
      if (r != 0) return r;
    } else {
      const bool target_is_dir = is_dir(*target);
      if (target_is_dir && target->entries() != 2) return -ENOTEMPTY;
      r = backend->SetLink(fsid, new_dir, new_name, new_name, source->ino());
      if (r != 0) return r;
      backend->IncrNlink(fsid, target->ino(), -1);
      // The replaced directory is unreachable now; its "." and ".." go with
      // it. A failure would only leave those two entries behind.
      if (target_is_dir) backend->DelDir(fsid, target->ino());
    }

    r = backend->DelLink(fsid, dir, name, source->ino());
    if (source_is_dir && new_dir != dir) {
      r = backend->SetLink(fsid, source->ino(), "..", "..", new_dir);
    }
    return r;
  });
}

grpc::Status MetaServiceImpl::Readdir(grpc::ServerContext*, const ReaddirRequest* request,
                                      ReaddirReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  int r = backend->Readdir(fsid, request->ino(), request->offset(),
                           [reply](const char* name, unsigned long ino) {
                             DirStat* entry = reply->add_dirents();
                             entry->set_ino(static_cast<int32_t>(ino));
                             entry->set_name(name);
                             return 0;
                           });
  reply->set_result(r);
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Open(grpc::ServerContext*, const OpenRequest*, OpenReply*) {
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Flush(grpc::ServerContext*, const FlushRequest* request,
                                    FlushReply* reply) {
  const std::string& fsid = request->fsid();
  const int ino = request->ino();
  const int32_t now = now_seconds();
  FsLock lock(this, fsid);

  return answer(reply, [&] {
    StatPtr stat;
    int r = get_stat(backend.get(), fsid, ino, &stat);
    if (r != 0) return r;
    stat->set_size(request->size());
    stat->set_mtime(now);
    stat->set_ctime(now);
    VLOG(1) << "Flush"
            << " fsid=" << fsid << ", ino=" << ino << ", size=" << request->size();
    r = backend->SetInodeStat(fsid, ino, stat.get());
    if (r != 0) return r;
    reply->set_allocated_inode(stat.release());
    return 0;
  });
}

grpc::Status MetaServiceImpl::Forget(grpc::ServerContext*, const ForgetRequest* request,
                                     ForgetReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  VLOG(1) << "Forget"
          << " fsid=" << fsid << ", ino=" << request->ino();
  reply->set_result(backend->DeallocateInode(fsid, request->ino()));
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Mkfs(grpc::ServerContext*, const MkfsRequest* request,
                                   MkfsReply* reply) {
  const std::string& fsid = request->fsid();
  FsLock lock(this, fsid);
  int r = backend->Mkfs(fsid);
  reply->set_result(r);
  reply->set_error(r == 0 ? "" : error_text(-r));
  return grpc::Status::OK;
}

}  // namespace zelkfs
