/*
 * Answers the gRPC metadata calls of the filesystem by checking each request, locking the
 * filesystem it names and passing the work to the Redis-backed Backend. Ordinary calls go through
 * serve, which admits the request, holds the filesystem's lock shared and runs a handler's lambda;
 * Mkfs does the same steps itself with the lock held exclusively. Outcomes travel as 0 or a
 * negative errno in the reply's result, while the gRPC status stays OK, so a client can tell a
 * refused operation from a call that never got through. The table of filesystem locks and the set
 * of logged refusals are shared between calls, each under its own mutex.
 */
#include "meta/service/meta_service_impl.h"

#include <errno.h>
#include <glog/logging.h>
#include <string.h>
#include <sys/stat.h>
#include <zelksds.h>

#include <cassert>
#include <cstdio>
#include <functional>
#include <random>

#include "common/sds_owners.h"

namespace zelkfs {

namespace {

// The whole mode of a symbolic link, 0120777: the request brings none, and Symlink passes this one
// for each link.
constexpr int kSymlinkMode = S_IFLNK | 0777;

// Most bytes of an outside text that a log line shows.
constexpr size_t kLoggedBytes = 256;

using StatPtr = Backend::StatPtr;

// The return type makes a std::string copy of the text before buf goes out of scope, so the result
// stays valid even when strerror_r wrote into buf.
std::string error_text(int err) {
  char buf[128];
  // GNU strerror_r: returns either buf or a static text; thread-safe.
  return strerror_r(err, buf, sizeof(buf));
}

// A text from outside (fsid, name) as a log line may show it: control and
// non-ASCII bytes as \xNN, cut after kLoggedBytes bytes.
std::string printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < kLoggedBytes; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so that an escape in the log cannot be confused with the
    // same characters in the text: a newline becomes \x0a, a literal backslash \x5c.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      // An escape takes 4 characters and the NUL. The limit counts input bytes, so 256 bytes that
      // all need escaping give 1024 characters.
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kLoggedBytes) out += "...";
  return out;
}

std::string fresh_request_id() {
  // Each thread has its own generator, seeded once at its first use, so no lock is needed here.
  thread_local std::mt19937_64 random(std::random_device{}());
  // The size fits exactly: 7 characters of "server-", twice 16 hex digits and the NUL make 40. A
  // longer prefix needs a larger buffer, or snprintf would cut off the last digits.
  char buf[40];
  snprintf(buf, sizeof(buf), "server-%016llx%016llx", static_cast<unsigned long long>(random()),
           static_cast<unsigned long long>(random()));
  return buf;
}

// Gives the reply the attributes of a successful call.
template <typename Reply>
int with_inode(Reply* reply, int r, StatPtr* stat) {
  // Ownership of the attributes moves to the reply, which frees them; stat is empty afterwards.
  // After a failure the reply carries no inode, and StatPtr disposes of whatever the backend may
  // have left in it.
  if (r == 0) reply->set_allocated_inode(stat->release());
  return r;
}

}  // namespace

// Holds the lock of one filesystem, shared or exclusive, for the life of the
// object. The table entry is created by the first user and removed by the
// last one.
class MetaServiceImpl::FsLock {
 public:
  // Only a reference to fsid is kept, and the destructor uses it to erase the entry, so the string
  // must outlive the lock. The handlers pass the fsid of the request, which lives until the call
  // ends.
  FsLock(MetaServiceImpl* service, const std::string& fsid, bool exclusive)
      : service(service), fsid(fsid), exclusive(exclusive) {
    {
      std::lock_guard<std::mutex> l(service->table_mutex);
      std::unique_ptr<FsMutex>& slot = service->fs_mutexes[fsid];
      if (!slot) slot.reset(new FsMutex);
      // The user is counted before waiting for the lock. Otherwise the last holder could drop the
      // count to 0 and destroy the entry while this thread is still blocked on its mutex.
      slot->users++;
      entry = slot.get();
    }
    // The wait happens after table_mutex has been released, so a busy filesystem does not hold up
    // calls for the others.
    if (exclusive) {
      entry->mutex.lock();
    } else {
      entry->mutex.lock_shared();
    }
  }

  ~FsLock() {
    if (exclusive) {
      entry->mutex.unlock();
    } else {
      entry->mutex.unlock_shared();
    }
    // The entry's mutex must be unlocked before this point, because the erase below may destroy
    // it. With two users the first to leave lowers the count to 1 and the entry stays; the second
    // removes it.
    std::lock_guard<std::mutex> l(service->table_mutex);
    assert(entry->users > 0);
    if (--entry->users == 0) service->fs_mutexes.erase(fsid);
  }

  FsLock(const FsLock&) = delete;
  FsLock& operator=(const FsLock&) = delete;

 private:
  MetaServiceImpl* const service;
  const std::string& fsid;
  const bool exclusive;
  FsMutex* entry;  // owned by the table; alive while users > 0
};

// Before C++17 a static constexpr member that is used by address or reference needs a definition
// outside the class, as kRequestIdKey does when it is passed to find.
constexpr char MetaServiceImpl::kRequestIdKey[];
constexpr size_t MetaServiceImpl::kRefusalsRemembered;

// name_space is the single namespace whose filesystems this instance serves; is_our_fsid compares
// each request against it.
MetaServiceImpl::MetaServiceImpl(const std::string& name_space, const std::string& redis_host,
                                 int redis_port, const std::string& master_name,
                                 const std::list<Backend::Sentinel>& sentinels)
    : name_space(name_space),
      backend(new Backend(redis_host, redis_port, master_name, sentinels)) {}

MetaServiceImpl::MetaServiceImpl(const std::string& name_space, const RedisPool::Options& redis)
    : name_space(name_space), backend(new Backend(redis)) {}

MetaServiceImpl::~MetaServiceImpl() = default;

bool MetaServiceImpl::is_our_fsid(const std::string& fsid) const {
  // The fsid is the prefix of every key of the filesystem: no character that
  // a key pattern or the key layout gives a meaning, and no NUL, which would
  // end the text that the URL check sees.
  static const std::string kRefused("*?[]\\:\0", 7);
  if (fsid.find_first_of(kRefused) != std::string::npos) return false;
  UrlPtr url(zelk_url_init(fsid.c_str()));
  // The parse result is tested before it is used. A URL that carries a path is refused as well,
  // since only a container as a whole is a filesystem.
  if (url == nullptr || zelk_url_get(url.get(), ZELKURL_PATH) != nullptr) return false;
  const char* ns = zelk_url_get(url.get(), ZELKURL_NS);
  return ns != nullptr && name_space == ns;
}

void MetaServiceImpl::log_refusal(const std::string& peer, const std::string& fsid) {
  // The newline keeps the two parts apart, so that "ab" with "c" and "a" with "bc" give different
  // texts. Only the hash is stored, which keeps an entry small however long the fsid is; should
  // two pairs collide, the second one is not logged.
  const size_t key = std::hash<std::string>()(peer + '\n' + fsid);
  {
    std::lock_guard<std::mutex> l(refusals_mutex);
    if (refusals.count(key) != 0) return;
    // A full set is emptied at once, which bounds its memory. The price is that refusals logged
    // earlier may appear once more.
    if (refusals.size() >= kRefusalsRemembered) refusals.clear();
    refusals.insert(key);
  }
  LOG(ERROR) << "Refused fsid \"" << printable(fsid) << "\" from " << peer
             << ": not a container URL of namespace " << name_space;
}

// Gatekeeper for each call: returns 0 with request_id filled, or -EINVAL. The fsid is checked
// first, so nothing is locked or sent to the backend under a foreign one.
int MetaServiceImpl::admit(const grpc::ServerContext* context, const std::string& fsid,
                           std::string* request_id) {
  if (!is_our_fsid(fsid)) {
    log_refusal(context->peer(), fsid);
    return -EINVAL;
  }
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kRequestIdKey);
  if (it == metadata.end()) {
    *request_id = fresh_request_id();
    return 0;
  }
  // Metadata values are not NUL-terminated, so the length has to be passed along. An id that the
  // client supplied must pass the backend's check, and a bad one fails the call instead of being
  // replaced by a fresh one.
  request_id->assign(it->second.data(), it->second.size());
  return Backend::is_request_id(*request_id) ? 0 : -EINVAL;
}

template <typename Reply, typename Body>
grpc::Status MetaServiceImpl::serve(const grpc::ServerContext* context, const std::string& fsid,
                                    Reply* reply, Body body) {
  std::string request_id;
  int r = admit(context, fsid, &request_id);
  if (r == 0) {
    // Shared, so calls on the same filesystem run side by side and only Mkfs keeps them out. The
    // lock ends with this block, before the result is put into the reply.
    FsLock lock(this, fsid, false);
    r = body(request_id);
  }
  reply->set_result(r);
  // OK even if r is an error: the client turns any other status into -EIO and would lose the errno
  // in result.
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Lookup(grpc::ServerContext* context, const LookupRequest* request,
                                     LookupReply* reply) {
  VLOG(1) << "Lookup fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name());
  // The request id is ignored here, as in the other handlers that only read; those that change
  // something hand it to the backend.
  return serve(context, request->fsid(), reply, [&](const std::string&) {
    StatPtr stat;
    int r = backend->Lookup(request->fsid(), request->ino(), request->name(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Getattr(grpc::ServerContext* context, const GetattrRequest* request,
                                      GetattrReply* reply) {
  VLOG(1) << "Getattr fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const std::string&) {
    StatPtr stat;
    int r = backend->GetInodeStat(request->fsid(), request->ino(), request->generation(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Setattr(grpc::ServerContext* context, const SetattrRequest* request,
                                      SetattrReply* reply) {
  VLOG(1) << "Setattr fsid=" << printable(request->fsid()) << " ino=" << request->inode().ino()
          << " mask=" << request->mask() << " generation=" << request->inode().generation();
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    StatPtr stat;
    int r = backend->Setattr(request->fsid(), request_id, request->mask(), request->inode(), &stat);
    return with_inode(reply, r, &stat);
  });
}

// Common path of Mknod, Create, Mkdir and Symlink, which differ only in the mode and target they
// prepare. op serves the log line alone, and target is empty for all but symbolic links.
template <typename Reply>
grpc::Status MetaServiceImpl::create_node(const char* op, const grpc::ServerContext* context,
                                          const std::string& fsid, int parent,
                                          const std::string& name, int mode, int uid, int gid,
                                          const std::string& target, Reply* reply) {
  VLOG(1) << op << " fsid=" << printable(fsid) << " ino=" << parent << " name=" << printable(name)
          << " mode=" << std::oct << mode << std::dec << " uid=" << uid << " gid=" << gid
          << ((mode & S_IFMT) == S_IFLNK ? " target=" + printable(target) : "");
  return serve(context, fsid, reply, [&](const std::string& request_id) {
    StatPtr stat;
    int r = backend->CreateInode(fsid, request_id, parent, name, mode, uid, gid, target, &stat);
    return with_inode(reply, r, &stat);
  });
}

// Without file type bits, Mknod and Create make a regular file.
grpc::Status MetaServiceImpl::Mknod(grpc::ServerContext* context, const MknodRequest* request,
                                    MknodReply* reply) {
  // 0644 becomes 0100644, while a mode that already has a type, such as 010644 for a FIFO, is
  // kept.
  const int mode = (request->mode() & S_IFMT) == 0 ? request->mode() | S_IFREG : request->mode();
  return create_node("Mknod", context, request->fsid(), request->ino(), request->name(), mode,
                     request->uid(), request->gid(), "", reply);
}

grpc::Status MetaServiceImpl::Create(grpc::ServerContext* context, const CreateRequest* request,
                                     CreateReply* reply) {
  const int mode = (request->mode() & S_IFMT) == 0 ? request->mode() | S_IFREG : request->mode();
  return create_node("Create", context, request->fsid(), request->ino(), request->name(), mode,
                     request->uid(), request->gid(), "", reply);
}

grpc::Status MetaServiceImpl::Mkdir(grpc::ServerContext* context, const MkdirRequest* request,
                                    MkdirReply* reply) {
  // Type bits sent by the client are replaced, not merged: OR-ing S_IFDIR into 0100755 would give
  // 0140755, the type of a socket. Cleared first, it becomes 040755.
  const int mode = (request->mode() & ~S_IFMT) | S_IFDIR;
  return create_node("Mkdir", context, request->fsid(), request->ino(), request->name(), mode,
                     request->uid(), request->gid(), "", reply);
}

grpc::Status MetaServiceImpl::Symlink(grpc::ServerContext* context, const SymlinkRequest* request,
                                      SymlinkReply* reply) {
  return create_node("Symlink", context, request->fsid(), request->ino(), request->name(),
                     kSymlinkMode, request->uid(), request->gid(), request->target(), reply);
}

grpc::Status MetaServiceImpl::Link(grpc::ServerContext* context, const LinkRequest* request,
                                   LinkReply* reply) {
  VLOG(1) << "Link fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " new_ino=" << request->new_ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    StatPtr stat;
    // ino is the existing file and new_ino the directory for the new name, so the backend gets the
    // file with its generation first and then the place to link it.
    int r = backend->Link(request->fsid(), request_id, request->ino(), request->generation(),
                          request->new_ino(), request->name(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Unlink(grpc::ServerContext* context, const UnlinkRequest* request,
                                     UnlinkReply* reply) {
  VLOG(1) << "Unlink fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name());
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    return backend->Unlink(request->fsid(), request_id, request->ino(), request->name());
  });
}

grpc::Status MetaServiceImpl::Rmdir(grpc::ServerContext* context, const RmdirRequest* request,
                                    RmdirReply* reply) {
  VLOG(1) << "Rmdir fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name());
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    return backend->Rmdir(request->fsid(), request_id, request->ino(), request->name());
  });
}

grpc::Status MetaServiceImpl::Rename(grpc::ServerContext* context, const RenameRequest* request,
                                     RenameReply* reply) {
  VLOG(1) << "Rename fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " new_ino=" << request->new_ino()
          << " new_name=" << printable(request->new_name());
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    return backend->Rename(request->fsid(), request_id, request->ino(), request->name(),
                           request->new_ino(), request->new_name());
  });
}

grpc::Status MetaServiceImpl::Readdir(grpc::ServerContext* context, const ReaddirRequest* request,
                                      ReaddirReply* reply) {
  VLOG(1) << "Readdir fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " offset=" << request->offset() << " with_stats=" << request->with_stats();
  return serve(context, request->fsid(), reply, [&](const std::string&) {
    // The backend writes the entries straight into the reply, so some may already be there when it
    // fails.
    int r = backend->Readdir(request->fsid(), request->ino(), request->offset(),
                             reply->mutable_dirents(), request->with_stats());
    // A failed listing hands out no entries.
    if (r != 0) reply->clear_dirents();
    return r;
  });
}

grpc::Status MetaServiceImpl::Open(grpc::ServerContext* context, const OpenRequest* request,
                                   OpenReply* reply) {
  VLOG(1) << "Open fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const std::string&) {
    StatPtr stat;
    // Opening only reads the attributes: it records nothing about the open file and needs no
    // request id.
    int r = backend->GetInodeStat(request->fsid(), request->ino(), request->generation(), &stat);
    return with_inode(reply, r == -EAGAIN ? -EIO : r, &stat);
  });
}

grpc::Status MetaServiceImpl::Flush(grpc::ServerContext* context, const FlushRequest* request,
                                    FlushReply* reply) {
  VLOG(1) << "Flush fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " size=" << request->size() << " generation=" << request->generation()
          << " keep_mtime=" << request->keep_mtime();
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    StatPtr stat;
    int r = backend->Flush(request->fsid(), request_id, request->ino(), request->generation(),
                           request->size(), &stat, request->keep_mtime(),
                           request->has_base_version() ? request->base_version() : -1);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Forget(grpc::ServerContext* context, const ForgetRequest* request,
                                     ForgetReply* reply) {
  VLOG(1) << "Forget fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const std::string& request_id) {
    return backend->Forget(request->fsid(), request_id, request->ino(), request->generation());
  });
}

grpc::Status MetaServiceImpl::Mkfs(grpc::ServerContext* context, const MkfsRequest* request,
                                   MkfsReply* reply) {
  const std::string& fsid = request->fsid();
  VLOG(1) << "Mkfs fsid=" << printable(fsid);
  std::string request_id;
  int r = admit(context, fsid, &request_id);
  if (r == 0) {
    // Exclusive, so creation waits until the running calls on this filesystem have finished and
    // holds back new ones until it is done. This, and the error text below, is why serve is not
    // used.
    FsLock lock(this, fsid, true);
    r = backend->Mkfs(fsid);
  }
  reply->set_result(r);
  // Results are negative errno values, so the sign is turned for the text: -EINVAL is looked up as
  // EINVAL. A refusal by admit gets its text here as well.
  reply->set_error(r == 0 ? "" : error_text(-r));
  return grpc::Status::OK;
}

}  // namespace zelkfs
