/*
 * Answers the gRPC calls of the filesystem's metadata service by checking each request and handing
 * it to the Redis-backed Backend. A call passes through admit, which fixes its deadline, fsid and
 * request id, and then runs under the lock of its filesystem: shared for ordinary operations,
 * exclusive for Mkfs. The handler's own checks on names, sizes and mount ids come next, so a
 * malformed request never reaches the store. Results travel as 0 or a negative errno in the reply,
 * while the gRPC status stays OK. The locks live in a table shared by all calls and keyed by fsid.
 */
#include "metaserver/service/meta_service_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <functional>
#include <random>
#include <zelksds.hpp>

#include "proto/setattr_mask.h"
#include "proto/wire.h"

namespace zelkfs {

namespace {

// The whole mode of a symbolic link: Symlink passes this constant and takes no permissions from
// the request. Its type bits are also what makes create_node check the target.
constexpr int kSymlinkMode = S_IFLNK | 0777;
// The longest extended attribute name and value, as Linux takes them.
constexpr size_t kMaxXattrName = 255;
// The limit itself is allowed: 65536 bytes pass in Setxattr, 65537 are answered with -E2BIG.
constexpr size_t kMaxXattrValue = 65536;

// Time kept for the reply to travel back before the caller's deadline: a
// quarter of the time left, at most 2 seconds.
constexpr std::chrono::milliseconds kMaxReplyMargin(2000);

// Most bytes of an outside text that a log line shows.
constexpr size_t kLoggedBytes = 256;

using StatPtr = Backend::StatPtr;

// Takes a positive errno value; results here are negative, so the caller turns the sign first, as
// Mkfs does.
std::string error_text(int err) {
  char buf[128];
  // GNU strerror_r: returns either buf or a static text; thread-safe.
  return strerror_r(err, buf, sizeof(buf));
}

// A text from outside (fsid, name) as a log line may show it: control and
// non-ASCII bytes as \xNN, cut after kLoggedBytes bytes.
std::string printable(const std::string& text) {
  // The output can be longer than the input: 256 escaped bytes take four characters each, and with
  // the dots that makes 1027 at most.
  std::string out;
  for (size_t i = 0; i < text.size() && i < kLoggedBytes; i++) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and snprintf
    // would print it sign-extended, as ffffff80 instead of 80.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so that an escape in the log cannot be confused with the same
    // characters in the text: a newline shows as \x0a, while a typed \x0a shows as \x5cx0a.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      // An escape needs five bytes: the backslash, the x, two digits and the closing NUL.
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Counts bytes of the input, not of the escaped output: a text of exactly 256 bytes gets no
  // dots.
  if (text.size() > kLoggedBytes) out += "...";
  return out;
}

// Makes an id for a call that brought none. The prefix takes 7 characters and the two padded
// numbers 16 each, which with the NUL fills the 40 bytes of buf exactly; a longer prefix needs a
// larger buffer, or snprintf cuts off digits.
std::string fresh_request_id() {
  // One generator per thread: std::mt19937_64 changes its state with each draw and has no locking
  // of its own.
  thread_local std::mt19937_64 random(std::random_device{}());
  char buf[40];
  snprintf(buf, sizeof(buf), "server-%016llx%016llx", static_cast<unsigned long long>(random()),
           static_cast<unsigned long long>(random()));
  return buf;
}

// 0 for a name that may be given to an entry or removed from a directory;
// -EINVAL for "", "." and ".." (entries no request makes or removes by
// name) and for names holding '/' or NUL (no path could reach them, and a
// directory holding one cannot be listed by the kernel); -ENAMETOOLONG
// beyond kMaxName bytes.
int check_entry_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return -EINVAL;
  // The explicit length 2 keeps the NUL in the set; built from the bare literal, the string would
  // end before it and only '/' would be searched for.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) return -EINVAL;
  // Counts bytes, not characters, and comes last: an overlong name that also holds a '/' is
  // answered with -EINVAL.
  if (name.size() > Backend::kMaxName) return -ENAMETOOLONG;
  return 0;
}

// A name to look up: "." and ".." are entries like any other here.
int check_lookup_name(const std::string& name) {
  // Unlike check_entry_name, this lets the empty name through as well as "." and "..", which
  // leaves the answer for it to the backend.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) return -EINVAL;
  if (name.size() > Backend::kMaxName) return -ENAMETOOLONG;
  return 0;
}

// As symlink(2): -ENOENT for an empty target, -EINVAL for one holding NUL
// (no C text could carry it), -ENAMETOOLONG beyond kMaxTarget bytes.
int check_target(const std::string& target) {
  // Only the form of the target is checked. A '/' is allowed, as the target is a path, and nothing
  // here asks whether it exists.
  if (target.empty()) return -ENOENT;
  if (target.find('\0') != std::string::npos) return -EINVAL;
  if (target.size() > Backend::kMaxTarget) return -ENAMETOOLONG;
  return 0;
}

// An extended attribute's name as the server takes it: 0, or -EINVAL
// (empty, or holding NUL), -ERANGE (longer than 255 bytes, as Linux
// answers), -EOPNOTSUPP (outside the user, trusted and security
// namespaces, or nothing after the prefix).
int check_xattr_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return -EINVAL;
  // Comes before the namespace test, so a name of 300 bytes gets -ERANGE whatever its prefix is.
  if (name.size() > kMaxXattrName) return -ERANGE;
  for (const char* prefix : {"user.", "trusted.", "security."}) {
    const size_t n = strlen(prefix);
    // The strict comparison demands at least one byte after the prefix: "user." has size 5 and n
    // is 5, so it is refused, while "user.a" passes. A name such as "system.x" matches no prefix
    // and falls through to -EOPNOTSUPP.
    if (name.size() > n && name.compare(0, n, prefix) == 0) return 0;
  }
  return -EOPNOTSUPP;
}

// A mount id as MountOpen hands them out: 32 lowercase hex digits. Ids
// become parts of store keys: nothing else is taken.
bool is_mount_id(const std::string& id) {
  // The exact length and the lowercase rule match what new_mount_id prints, so an id has a single
  // spelling and the same mount cannot appear under two different keys.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A new mount id: 128 random bits.
std::string new_mount_id() {
  // The generator is seeded once per thread, on the thread's first call, from four draws of the
  // random device; later ids on that thread only advance it.
  static thread_local std::mt19937_64 random([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  // Room for 32 digits and the NUL. The zero padding in the format matters: a small number printed
  // without it would give fewer than 32 digits, and is_mount_id would refuse the id when the
  // client sends it back.
  char text[33];
  snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(random()),
           static_cast<unsigned long long>(random()));
  return text;
}

// The file types that Mknod makes; Mkdir and Symlink make the others.
bool is_node_type(int mode) {
  // The mask drops the permission bits, so 0100644 is seen as S_IFREG. A mode without type bits
  // ends in the default case, which is why Mknod fills in S_IFREG before it asks.
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      return true;
    default:
      return false;
  }
}

// The directory a request names, and the one a Link or Rename names as
// the new one, with the generation it is known by.
template <typename Request>
Backend::Dir dir_of(const Request& request) {
  // The generation goes along with the inode number, so that the backend gets both halves of what
  // the client knows the directory by.
  return {static_cast<unsigned long>(request.ino()), request.generation()};
}
template <typename Request>
Backend::Dir new_dir_of(const Request& request) {
  // Reads only the new_ fields; for a Rename the old directory comes from dir_of on the same
  // request.
  return {static_cast<unsigned long>(request.new_ino()), request.new_generation()};
}

// Gives the reply the attributes of a successful call.
template <typename Reply>
int with_inode(Reply* reply, int r, StatPtr* stat) {
  // Ownership moves to the reply: release() makes the StatPtr let go of the object and the
  // protobuf message frees it later. On failure the reply's inode stays unset and the StatPtr
  // frees whatever it holds.
  if (r == 0) reply->set_allocated_inode(stat->release());
  return r;
}

}  // namespace

// Holds the lock of one filesystem, shared or exclusive, for the life of the
// object. The table entry is created by the first user and removed by the
// last one.
class MetaServiceImpl::FsLock {
 public:
  // Works in two steps: under table_mutex it finds or makes the entry and counts itself in, then
  // it waits for the entry's own lock with table_mutex already released. Waiting while holding
  // table_mutex would let a long Mkfs on one filesystem stall calls on all the others.
  FsLock(MetaServiceImpl* service, const std::string& fsid, bool exclusive)
      : service(service), fsid(fsid), exclusive(exclusive) {
    {
      std::lock_guard<std::mutex> l(service->table_mutex);
      std::unique_ptr<FsMutex>& slot = service->fs_mutexes[fsid];
      if (!slot) slot.reset(new FsMutex);
      // Counted before the wait, not after it: the count is what keeps the entry in the table
      // while this thread is still blocked on its mutex.
      slot->users++;
      entry = slot.get();
    }
    // This wait has no time limit of its own; a thread blocked here uses up the time of its call's
    // deadline, which admit has already fixed.
    if (exclusive) {
      entry->mutex.lock();
    } else {
      entry->mutex.lock_shared();
    }
  }

  // Undoes the constructor in reverse: first the entry's lock, then the count. The entry must be
  // unlocked before it can be erased, since destroying a mutex that is still held is undefined
  // behaviour.
  ~FsLock() {
    if (exclusive) {
      entry->mutex.unlock();
    } else {
      entry->mutex.unlock_shared();
    }
    std::lock_guard<std::mutex> l(service->table_mutex);
    assert(entry->users > 0);
    // Zero means that nobody holds the lock and nobody waits for it, as waiters count too. If a
    // Lookup holds it while a Mkfs waits, users is 2; the Lookup leaves 1 and the entry stays,
    // then the Mkfs brings it to 0 and the entry goes.
    if (--entry->users == 0) service->fs_mutexes.erase(fsid);
  }

  FsLock(const FsLock&) = delete;
  FsLock& operator=(const FsLock&) = delete;

 private:
  MetaServiceImpl* const service;
  // A reference, not a copy: the string must outlive the lock, because the destructor still needs
  // it to erase the entry. The handlers pass the request's own fsid, which lasts for the whole
  // call.
  const std::string& fsid;
  // Must stay the same for the life of the object, since the destructor picks the matching unlock
  // by it.
  const bool exclusive;
  FsMutex* entry;  // owned by the table; alive while users > 0
};

// Definitions for the constants declared in the class: before C++17, a static constexpr member
// that is bound to a reference or has its address taken needs one, or the link fails.
constexpr char MetaServiceImpl::kRequestIdKey[];
constexpr size_t MetaServiceImpl::kRefusalsRemembered;
constexpr std::chrono::seconds MetaServiceImpl::kNoDeadlineLimit;
constexpr std::chrono::minutes MetaServiceImpl::kLongestDeadline;

// Turns the caller's wall-clock deadline into a steady-clock one for the store, less the margin
// for the reply. With 4 seconds left the margin is 1 and the store gets 3; with 20 left a quarter
// would be 5, so the margin stops at 2 and the store gets 18. Both present times are parameters,
// so the result depends on the arguments and constants alone.
Deadline MetaServiceImpl::StoreDeadline(std::chrono::system_clock::time_point deadline,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::steady_clock::time_point steady_now) {
  // The largest time point is how gRPC reports a call without a deadline. Handled apart, or such a
  // call would count as one with a very distant deadline and get kLongestDeadline.
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return steady_now + kNoDeadlineLimit;
  }
  // A deadline that has passed gives one that is due at once, rather than a negative time left.
  if (deadline <= now) return steady_now;
  // The cap comes before the margin, so the margin is taken from the capped time. The template
  // argument is spelled out because the two operands have different duration types.
  auto left = std::min<std::chrono::system_clock::duration>(deadline - now, kLongestDeadline);
  auto margin = std::min<std::chrono::system_clock::duration>(left / 4, kMaxReplyMargin);
  // Only the length of time crosses from one clock to the other, so a later change of the system
  // time does not move the store's deadline.
  return steady_now +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left - margin);
}

// For a Redis given by address or by Sentinel master name. The name space kept here is the one
// that is_our_fsid demands of every fsid.
MetaServiceImpl::MetaServiceImpl(const std::string& name_space, const std::string& redis_host,
                                 int redis_port, const std::string& master_name,
                                 const std::list<Backend::Sentinel>& sentinels)
    : name_space(name_space),
      backend(new Backend(redis_host, redis_port, master_name, sentinels)) {}

// Same service, with the connection described by the pool's options instead.
MetaServiceImpl::MetaServiceImpl(const std::string& name_space, const RedisPool::Options& redis)
    : name_space(name_space), backend(new Backend(redis)) {}

MetaServiceImpl::~MetaServiceImpl() = default;

bool MetaServiceImpl::is_our_fsid(const std::string& fsid) const {
  // The fsid is the prefix of every key of the filesystem: no character that
  // a key pattern or the key layout gives a meaning, and no NUL, which would
  // end the text that the URL check sees.
  static const std::string kRefused("*?[]\\:\0", 7);
  // The length 7 is given because the set ends in a NUL that a plain literal would lose; change it
  // along with the characters. The ':' is what separates the fsid from the rest of a key, as in
  // "NS/bench/1:dirent:...", so an fsid holding one could run into the keys of another filesystem.
  if (fsid.find_first_of(kRefused) != std::string::npos) return false;
  const zelk::sds::Url url = zelk::sds::Url::Parse(fsid);
  // The URL has to name a container and nothing inside it, and the namespace must match exactly.
  return url && !url.HasObject() && url.Namespace() == name_space;
}

// Reports a refused fsid through the refusals filter, so that a client repeating the same bad
// request need not produce a line each time.
void MetaServiceImpl::log_refusal(const std::string& peer, const std::string& fsid) {
  // Hashing keeps the remembered key short however long the fsid is. The newline keeps the two
  // parts apart: without it, "ab" with "c" and "a" with "bc" would be one key. If two pairs share
  // a hash, only a log line is at stake.
  const size_t key = std::hash<std::string>()(peer + '\n' + fsid);
  if (!refusals.ShouldLog(std::to_string(key))) return;
  LOG(ERROR) << "Refused fsid \"" << printable(fsid) << "\" from " << peer
             << ": not a container URL of namespace " << name_space;
}

// The checks that every call goes through before it touches a lock or the store. Returns 0 with
// the deadline and request id filled in, or -EINVAL, after which the caller must not use the Call.
int MetaServiceImpl::admit(const grpc::ServerContext* context, const std::string& fsid,
                           Call* call) {
  // Taken first, so that the time spent on the checks and on waiting for the filesystem's lock
  // counts against the caller's limit.
  call->deadline = StoreDeadline(context->deadline(), std::chrono::system_clock::now(),
                                 std::chrono::steady_clock::now());
  std::string* request_id = &call->request_id;
  // Comes before anything that uses the fsid as a key: neither the lock table nor the store sees
  // one that was refused.
  if (!is_our_fsid(fsid)) {
    log_refusal(context->peer(), fsid);
    return -EINVAL;
  }
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kRequestIdKey);
  // The id made here is new for each call, so a client that repeats a call without sending an id
  // is seen as making a different request.
  if (it == metadata.end()) {
    *request_id = fresh_request_id();
    return 0;
  }
  // Copied with its length because gRPC's string_ref is not NUL-terminated.
  request_id->assign(it->second.data(), it->second.size());
  // A malformed id is refused rather than replaced: with a substitute, the client's repeats would
  // no longer carry the id it chose.
  return Backend::IsRequestId(*request_id) ? 0 : -EINVAL;
}

// Runs an operation other than Mkfs: admit, then the shared lock, then body, whose return value
// becomes the reply's result. If admit refuses, body is not called. Clients must read the result
// field, since the status is OK even for a failed operation.
template <typename Reply, typename Body>
grpc::Status MetaServiceImpl::serve(const grpc::ServerContext* context, const std::string& fsid,
                                    Reply* reply, Body body) {
  Call call;
  int r = admit(context, fsid, &call);
  if (r == 0) {
    // Shared, so calls on one filesystem run side by side and only a Mkfs keeps them out. The lock
    // belongs to this service object and does not reach other server processes. It is released at
    // the end of this block, once the body is done with the store.
    FsLock lock(this, fsid, false);
    r = body(call);
  }
  reply->set_result(r);
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Lookup(grpc::ServerContext* context, const LookupRequest* request,
                                     LookupReply* reply) {
  VLOG(1) << "Lookup fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " generation=" << request->generation();
  // The lambda captures by reference, which works because serve calls it before returning. The
  // other handlers rely on the same.
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    int r = check_lookup_name(request->name());
    if (r != 0) return r;
    StatPtr stat;
    // A read, so it takes no request id; operations that change the tree pass call.request_id
    // along.
    r = backend->Lookup(call.deadline, request->fsid(), dir_of(*request), request->name(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Getattr(grpc::ServerContext* context, const GetattrRequest* request,
                                      GetattrReply* reply) {
  VLOG(1) << "Getattr fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    StatPtr stat;
    // Found by inode number and generation alone; there is no name to check.
    int r = backend->GetInodeStat(call.deadline, request->fsid(), request->ino(),
                                  request->generation(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Setattr(grpc::ServerContext* context, const SetattrRequest* request,
                                      SetattrReply* reply) {
  VLOG(1) << "Setattr fsid=" << printable(request->fsid()) << " ino=" << request->inode().ino()
          << " mask=" << request->mask() << " generation=" << request->inode().generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    const InodeStat& wanted = request->inode();
    wire::Size size;
    // Fields are checked only when the mask selects them, so a client may leave the others unset
    // or odd. The decoded size is dropped afterwards: the backend gets the whole inode message and
    // the mask.
    if ((request->mask() & kSetSize) != 0 && wire::get_size(wanted, &size) != 0) return -EINVAL;
    if (((request->mask() & kSetAtime) != 0 && !wire::valid_nsec(wanted.atime_nsec())) ||
        ((request->mask() & kSetMtime) != 0 && !wire::valid_nsec(wanted.mtime_nsec()))) {
      return -EINVAL;
    }
    StatPtr stat;
    int r = backend->Setattr(call.deadline, request->fsid(), call.request_id, request->mask(),
                             request->inode(), &stat);
    return with_inode(reply, r, &stat);
  });
}

// The common path of Mknod, Create, Mkdir and Symlink. The mode must arrive with its type bits
// set, as they decide whether the target is checked; each caller settles them first. A target
// matters for symbolic links only, and the other callers pass an empty one.
template <typename Request, typename Reply>
grpc::Status MetaServiceImpl::create_node(const char* op, const grpc::ServerContext* context,
                                          const Request& request, int mode,
                                          const std::string& target, Reply* reply, uint64_t rdev,
                                          const std::string& mount_id) {
  const std::string& fsid = request.fsid();
  // The mode is printed in octal, and std::dec afterwards keeps the uid and gid from coming out in
  // octal too.
  VLOG(1) << op << " fsid=" << printable(fsid) << " ino=" << request.ino()
          << " generation=" << request.generation() << " name=" << printable(request.name())
          << " mode=" << std::oct << mode << std::dec << " uid=" << request.uid()
          << " gid=" << request.gid()
          << ((mode & S_IFMT) == S_IFLNK ? " target=" + printable(target) : "");
  return serve(context, fsid, reply, [&](const Call& call) {
    int r = check_entry_name(request.name());
    // Each check runs only if those before it passed, so the first failure is the one reported: a
    // bad name hides a bad target.
    if (r == 0 && (mode & S_IFMT) == S_IFLNK) r = check_target(target);
    // An empty mount id means that the caller named no mount and is accepted; anything else must
    // have the form that MountOpen hands out.
    if (r == 0 && !mount_id.empty() && !is_mount_id(mount_id)) r = -EINVAL;
    if (r != 0) return r;
    StatPtr stat;
    r = backend->CreateInode(call.deadline, fsid, call.request_id, dir_of(request), request.name(),
                             mode, request.uid(), request.gid(), target, &stat, rdev, mount_id);
    return with_inode(reply, r, &stat);
  });
}

// Without file type bits, Mknod and Create make a regular file. Mknod makes
// no directory nor symbolic link (-EINVAL, as mknod(2)), Create only
// regular files.
grpc::Status MetaServiceImpl::Mknod(grpc::ServerContext* context, const MknodRequest* request,
                                    MknodReply* reply) {
  // A mode of 0644 becomes 0100644, while 010644 already says FIFO and stays as it is.
  const int mode = (request->mode() & S_IFMT) == 0 ? request->mode() | S_IFREG : request->mode();
  if (!is_node_type(mode)) {
    // Even a request that is bound to fail goes through serve, so the fsid is still checked and a
    // refused one logged, and the result is set in one place.
    return serve(context, request->fsid(), reply, [](const Call&) { return -EINVAL; });
  }
  // Only special files have a device.
  const bool device = (mode & S_IFMT) == S_IFCHR || (mode & S_IFMT) == S_IFBLK;
  // The device number of a request for any other type is dropped here, so it cannot end up in a
  // regular file's attributes.
  return create_node("Mknod", context, *request, mode, "", reply, device ? request->rdev() : 0);
}

grpc::Status MetaServiceImpl::Create(grpc::ServerContext* context, const CreateRequest* request,
                                     CreateReply* reply) {
  const int mode = (request->mode() & S_IFMT) == 0 ? request->mode() | S_IFREG : request->mode();
  if ((mode & S_IFMT) != S_IFREG) {
    return serve(context, request->fsid(), reply, [](const Call&) { return -EINVAL; });
  }
  // Passes the mount id along, which Mknod does not; the 0 before it is the device number, which a
  // regular file lacks.
  return create_node("Create", context, *request, mode, "", reply, 0, request->mount_id());
}

grpc::Status MetaServiceImpl::Mkdir(grpc::ServerContext* context, const MkdirRequest* request,
                                    MkdirReply* reply) {
  // Replaces the type bits instead of checking them: 0100755 and 0755 both become 040755.
  const int mode = (request->mode() & ~S_IFMT) | S_IFDIR;
  return create_node("Mkdir", context, *request, mode, "", reply);
}

grpc::Status MetaServiceImpl::Symlink(grpc::ServerContext* context, const SymlinkRequest* request,
                                      SymlinkReply* reply) {
  return create_node("Symlink", context, *request, kSymlinkMode, request->target(), reply);
}

grpc::Status MetaServiceImpl::Link(grpc::ServerContext* context, const LinkRequest* request,
                                   LinkReply* reply) {
  VLOG(1) << "Link fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " new_ino=" << request->new_ino()
          << " generation=" << request->generation()
          << " new_generation=" << request->new_generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // The name is the new entry's, to be made in the directory new_ino; ino is the inode that gets
    // the additional link.
    int r = check_entry_name(request->name());
    if (r != 0) return r;
    StatPtr stat;
    r = backend->Link(call.deadline, request->fsid(), call.request_id, request->ino(),
                      request->generation(), new_dir_of(*request), request->name(), &stat);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Unlink(grpc::ServerContext* context, const UnlinkRequest* request,
                                     UnlinkReply* reply) {
  VLOG(1) << "Unlink fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // The stricter check of the two: "." and "..", which Lookup accepts, are refused here.
    int r = check_entry_name(request->name());
    if (r != 0) return r;
    return backend->Unlink(call.deadline, request->fsid(), call.request_id, dir_of(*request),
                           request->name());
  });
}

grpc::Status MetaServiceImpl::Rmdir(grpc::ServerContext* context, const RmdirRequest* request,
                                    RmdirReply* reply) {
  VLOG(1) << "Rmdir fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // As in Unlink, "." and ".." are refused before the store is asked; whether the entry is a
    // directory is left to the backend.
    int r = check_entry_name(request->name());
    if (r != 0) return r;
    return backend->Rmdir(call.deadline, request->fsid(), call.request_id, dir_of(*request),
                          request->name());
  });
}

grpc::Status MetaServiceImpl::Rename(grpc::ServerContext* context, const RenameRequest* request,
                                     RenameReply* reply) {
  VLOG(1) << "Rename fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " new_ino=" << request->new_ino()
          << " new_name=" << printable(request->new_name())
          << " generation=" << request->generation()
          << " new_generation=" << request->new_generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    int r = check_entry_name(request->name());
    // Both names follow the rules for entries; if both are bad, the error is the old name's.
    if (r == 0) r = check_entry_name(request->new_name());
    if (r != 0) return r;
    return backend->Rename(call.deadline, request->fsid(), call.request_id, dir_of(*request),
                           request->name(), new_dir_of(*request), request->new_name());
  });
}

grpc::Status MetaServiceImpl::Readdir(grpc::ServerContext* context, const ReaddirRequest* request,
                                      ReaddirReply* reply) {
  VLOG(1) << "Readdir fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " offset=" << request->offset() << " with_stats=" << request->with_stats()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // The backend writes straight into the reply. A listing comes in pages: the client starts at
    // offset 0, sends the offset of the last entry it got, and stops at an empty page.
    int r = backend->Readdir(call.deadline, request->fsid(), dir_of(*request), request->offset(),
                             reply->mutable_dirents(), request->with_stats());
    // A failed listing hands out no entries.
    if (r != 0) reply->clear_dirents();
    return r;
  });
}

grpc::Status MetaServiceImpl::Open(grpc::ServerContext* context, const OpenRequest* request,
                                   OpenReply* reply) {
  VLOG(1) << "Open fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation() << " mount_id=" << request->mount_id();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    StatPtr stat;
    int r;
    // Without a mount id this is a plain read of the attributes, and no mount is handed to the
    // store. With a valid one the backend's Open runs instead, under the call's request id.
    if (request->mount_id().empty()) {
      r = backend->GetInodeStat(call.deadline, request->fsid(), request->ino(),
                                request->generation(), &stat);
    } else if (!is_mount_id(request->mount_id())) {
      r = -EINVAL;
    } else {
      r = backend->Open(call.deadline, request->fsid(), call.request_id, request->ino(),
                        request->generation(), request->mount_id(), &stat);
    }
    // Open answers no -EAGAIN (meta.proto): a store that did not answer in
    // time is -EIO here, as for every operation but those on attributes.
    return with_inode(reply, r == -EAGAIN ? -EIO : r, &stat);
  });
}

grpc::Status MetaServiceImpl::Flush(grpc::ServerContext* context, const FlushRequest* request,
                                    FlushReply* reply) {
  VLOG(1) << "Flush fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " size=" << (request->has_size64() ? request->size64() : request->size())
          << " generation=" << request->generation() << " keep_mtime=" << request->keep_mtime();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    wire::Size size;
    // A negative base version is refused because -1 is used below to say that none was given: a
    // client that sent -1 would otherwise be treated as one that sent nothing.
    if (wire::get_size(*request, &size) != 0 ||
        (request->has_base_version() && request->base_version() < 0)) {
      return -EINVAL;
    }
    StatPtr stat;
    int r = backend->Flush(call.deadline, request->fsid(), call.request_id, request->ino(),
                           request->generation(), static_cast<int64_t>(size), &stat,
                           request->keep_mtime(),
                           request->has_base_version() ? request->base_version() : -1);
    return with_inode(reply, r, &stat);
  });
}

grpc::Status MetaServiceImpl::Forget(grpc::ServerContext* context, const ForgetRequest* request,
                                     ForgetReply* reply) {
  VLOG(1) << "Forget fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    return backend->Forget(call.deadline, request->fsid(), call.request_id, request->ino(),
                           request->generation());
  });
}

// Does not use serve, because it needs the exclusive lock and fills in an error text as well as
// the result.
grpc::Status MetaServiceImpl::Mkfs(grpc::ServerContext* context, const MkfsRequest* request,
                                   MkfsReply* reply) {
  const std::string& fsid = request->fsid();
  VLOG(1) << "Mkfs fsid=" << printable(fsid) << " force=" << request->force();
  Call call;
  int r = admit(context, fsid, &call);
  if (r == 0) {
    // Waits until the calls running on this filesystem in this service are done and holds back new
    // ones, so none of them sees it half erased or half made.
    FsLock lock(this, fsid, true);
    r = backend->Mkfs(call.deadline, fsid, request->force());
  }
  reply->set_result(r);
  // The result is a negative errno and error_text wants it positive.
  reply->set_error(r == 0 ? "" : error_text(-r));
  return grpc::Status::OK;
}

grpc::Status MetaServiceImpl::Setxattr(grpc::ServerContext* context, const SetxattrRequest* request,
                                       SetxattrReply* reply) {
  VLOG(1) << "Setxattr fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name()) << " size=" << request->value().size()
          << " flags=" << request->flags();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    int r = check_xattr_name(request->name());
    if (r != 0) return r;
    if (request->value().size() > kMaxXattrValue) return -E2BIG;
    const int flags = request->flags();
    // The two flags exclude each other: both at once match none of the three accepted values and
    // give -EINVAL. Zero asks for neither condition.
    if (flags != 0 && flags != XATTR_CREATE && flags != XATTR_REPLACE) return -EINVAL;
    return backend->Setxattr(call.deadline, request->fsid(), call.request_id, request->ino(),
                             request->generation(), request->name(), request->value(), flags);
  });
}

grpc::Status MetaServiceImpl::Getxattr(grpc::ServerContext* context, const GetxattrRequest* request,
                                       GetxattrReply* reply) {
  VLOG(1) << "Getxattr fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    int r = check_xattr_name(request->name());
    if (r != 0) return r;
    // Read into a local string first, so a failed call leaves the reply's value unset.
    std::string value;
    r = backend->Getxattr(call.deadline, request->fsid(), request->ino(), request->generation(),
                          request->name(), &value);
    if (r == 0) reply->set_value(std::move(value));
    return r;
  });
}

grpc::Status MetaServiceImpl::Listxattr(grpc::ServerContext* context,
                                        const ListxattrRequest* request, ListxattrReply* reply) {
  VLOG(1) << "Listxattr fsid=" << printable(request->fsid()) << " ino=" << request->ino();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    std::vector<std::string> names;
    int r = backend->Listxattr(call.deadline, request->fsid(), request->ino(),
                               request->generation(), &names);
    // Names are moved into the reply one by one, and only on success; an inode without attributes
    // gives 0 and an empty list.
    if (r == 0) {
      for (std::string& name : names) reply->add_names(std::move(name));
    }
    return r;
  });
}

grpc::Status MetaServiceImpl::Removexattr(grpc::ServerContext* context,
                                          const RemovexattrRequest* request,
                                          RemovexattrReply* reply) {
  VLOG(1) << "Removexattr fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " name=" << printable(request->name());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // The same rules as for setting, so a name that Setxattr would refuse gets the same error here
    // without a trip to the store.
    int r = check_xattr_name(request->name());
    if (r != 0) return r;
    return backend->Removexattr(call.deadline, request->fsid(), call.request_id, request->ino(),
                                request->generation(), request->name());
  });
}

grpc::Status MetaServiceImpl::MountOpen(grpc::ServerContext* context,
                                        const MountOpenRequest* request, MountOpenReply* reply) {
  const MountInfo& info = request->mount();
  VLOG(1) << "MountOpen fsid=" << printable(request->fsid()) << " host=" << printable(info.host())
          << " mount_point=" << printable(info.mount_point()) << " pid=" << info.pid();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // What an operator reads back: bounded, so that a lease costs little.
    constexpr size_t kMaxText = 4096;
    // The limit holds for each text on its own: 4096 bytes pass, one more in any of the three
    // refuses the mount.
    if (info.host().size() > kMaxText || info.mount_point().size() > kMaxText ||
        info.version().size() > kMaxText) {
      return -EINVAL;
    }
    // Starts as -EEXIST so that the loop runs at least once. An id already in use gets a fresh
    // one, three tries in all; success or any other error ends the loop.
    int r = -EEXIST;
    for (int attempt = 0; attempt < 3 && r == -EEXIST; attempt++) {
      const std::string id = new_mount_id();
      // The backend takes milliseconds while the reply gives seconds; the LL makes the
      // multiplication 64 bits wide.
      r = backend->MountOpen(call.deadline, request->fsid(), id, lease_seconds * 1000LL, info);
      if (r == 0) reply->set_mount_id(id);
    }
    if (r == 0) reply->set_lease_seconds(lease_seconds);
    // The client did not choose the id, so -EEXIST would tell it nothing useful; after three
    // clashes it gets -EIO.
    return r == -EEXIST ? -EIO : r;
  });
}

grpc::Status MetaServiceImpl::MountRenew(grpc::ServerContext* context,
                                         const MountRenewRequest* request, MountRenewReply* reply) {
  VLOG(1) << "MountRenew fsid=" << printable(request->fsid())
          << " mount_id=" << printable(request->mount_id());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    if (!is_mount_id(request->mount_id())) return -EINVAL;
    std::vector<std::string> released;
    int r = backend->MountRenew(call.deadline, request->fsid(), request->mount_id(),
                                lease_seconds * 1000LL, &released);
    // Names that the backend reported are passed on whatever r is; the lease length is set only
    // when the renewal succeeded.
    for (std::string& name : released) reply->add_released_objects(std::move(name));
    if (r == 0) reply->set_lease_seconds(lease_seconds);
    return r;
  });
}

grpc::Status MetaServiceImpl::MountClose(grpc::ServerContext* context,
                                         const MountCloseRequest* request, MountCloseReply* reply) {
  VLOG(1) << "MountClose fsid=" << printable(request->fsid())
          << " mount_id=" << printable(request->mount_id());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    if (!is_mount_id(request->mount_id())) return -EINVAL;
    std::vector<std::string> released;
    int r = backend->MountClose(call.deadline, request->fsid(), request->mount_id(), &released);
    // As in MountRenew, the names are handed on without looking at r.
    for (std::string& name : released) reply->add_released_objects(std::move(name));
    return r;
  });
}

grpc::Status MetaServiceImpl::MountList(grpc::ServerContext* context,
                                        const MountListRequest* request, MountListReply* reply) {
  VLOG(1) << "MountList fsid=" << printable(request->fsid());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    return backend->MountList(call.deadline, request->fsid(), reply->mutable_mounts());
  });
}

grpc::Status MetaServiceImpl::Release(grpc::ServerContext* context, const ReleaseRequest* request,
                                      ReleaseReply* reply) {
  VLOG(1) << "Release fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " generation=" << request->generation()
          << " mount_id=" << printable(request->mount_id());
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    if (!is_mount_id(request->mount_id())) return -EINVAL;
    int r = backend->Release(call.deadline, request->fsid(), call.request_id, request->ino(),
                             request->generation(), request->mount_id());
    // The backend answers with a positive number when the release removed something. That becomes
    // the removed flag, and the result goes back to 0, so clients still see only 0 or a negative
    // errno there.
    if (r > 0) reply->set_removed(true);
    return r > 0 ? 0 : r;
  });
}

grpc::Status MetaServiceImpl::Lock(grpc::ServerContext* context, const LockRequest* request,
                                   LockReply* reply) {
  VLOG(1) << "Lock fsid=" << printable(request->fsid()) << " ino=" << request->ino()
          << " mount_id=" << printable(request->mount_id()) << " owner=" << request->owner()
          << " kind=" << request->kind() << " type=" << request->type()
          << " start=" << request->start() << " end=" << request->end()
          << " test=" << request->test();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    if (!is_mount_id(request->mount_id())) return -EINVAL;
    Backend::LockRange wanted;
    wanted.type = request->type();
    wanted.start = request->start();
    wanted.end = request->end();
    wanted.pid = request->pid();
    Backend::LockRange conflict;
    // F_UNLCK stands for "no conflict", as fcntl's F_GETLK reports it, so a backend that finds
    // none can leave this untouched.
    conflict.type = F_UNLCK;
    int r = backend->Lock(call.deadline, request->fsid(), request->ino(), request->generation(),
                          request->mount_id(), request->owner(), request->kind(), wanted,
                          request->test(), &conflict);
    // Here -EAGAIN is an answer and not just a failure: another lock is in the way, and the reply
    // describes it. After other errors the reply's lock fields stay unset.
    if (r == 0 || r == -EAGAIN) {
      reply->set_type(conflict.type);
      reply->set_start(conflict.start);
      reply->set_end(conflict.end);
      reply->set_pid(conflict.pid);
    }
    return r;
  });
}

grpc::Status MetaServiceImpl::AdminScan(grpc::ServerContext* context,
                                        const AdminScanRequest* request, AdminScanReply* reply) {
  VLOG(1) << "AdminScan fsid=" << printable(request->fsid()) << " start=" << request->start()
          << " span=" << request->span();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    if (request->start() < 0 || request->span() < 0) return -EINVAL;
    return backend->AdminScan(call.deadline, request->fsid(), request->start(), request->span(),
                              reply);
  });
}

grpc::Status MetaServiceImpl::AdminEntries(grpc::ServerContext* context,
                                           const AdminEntriesRequest* request,
                                           AdminEntriesReply* reply) {
  VLOG(1) << "AdminEntries fsid=" << printable(request->fsid()) << " dir=" << request->dir()
          << " after=" << request->after();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // Inode numbers are accepted from 1 to INT32_MAX, though the request's field can hold more. An
    // after of 0 is allowed.
    if (request->dir() <= 0 || request->dir() > INT32_MAX || request->after() < 0) return -EINVAL;
    return backend->AdminEntries(call.deadline, request->fsid(), request->dir(), request->after(),
                                 reply);
  });
}

grpc::Status MetaServiceImpl::AdminRepair(grpc::ServerContext* context,
                                          const AdminRepairRequest* request,
                                          AdminRepairReply* reply) {
  // Logged at INFO and not through VLOG like the other calls, so repairs leave a trace at the
  // default verbosity, with the expected and the new value.
  LOG(INFO) << "AdminRepair fsid=" << printable(request->fsid()) << " kind="
            << AdminRepairRequest::Kind_Name(request->kind()) << " ino=" << request->ino()
            << " dir=" << request->dir() << " name=" << printable(request->name())
            << " expect=" << request->expect() << " value=" << request->value();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    std::string object;
    int r = backend->AdminRepair(call.deadline, request->fsid(), *request, &object);
    // Set whether or not the repair succeeded; if the backend named no object, the text is empty.
    reply->set_object(object);
    return r;
  });
}

grpc::Status MetaServiceImpl::AdminLoad(grpc::ServerContext* context,
                                        const AdminLoadRequest* request, AdminLoadReply* reply) {
  VLOG(1) << "AdminLoad fsid=" << printable(request->fsid()) << " first=" << request->first()
          << " inodes=" << request->inodes_size() << " directories=" << request->entries_size();
  return serve(context, request->fsid(), reply, [&](const Call& call) {
    // The request goes to the backend whole, with no checks of its own here beyond those that
    // admit makes.
    return backend->AdminLoad(call.deadline, request->fsid(), *request);
  });
}

}  // namespace zelkfs
