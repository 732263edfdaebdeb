#include "fuse/ll_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "fuse/fuse_metrics.h"
#include "fuse/mount_options.h"
#include "proto/setattr_mask.h"

namespace zelkfs {

namespace {

// Longest symbolic-link target handed to the kernel.
constexpr size_t kMaxLinkTarget = 4096;

const mount_options* get_options(fuse_req_t req) {
  return static_cast<const mount_options*>(fuse_req_userdata(req));
}

Client* get_client(fuse_req_t req) { return get_options(req)->client; }

// How long the kernel may keep the names and attributes of a reply. Other
// clients' changes show within this time; an open always checks with the
// server (see ll_open).
double attr_timeout(fuse_req_t req) { return get_options(req)->attr_cache; }

FileHandle* get_file_handle(const struct fuse_file_info* fi) {
  return reinterpret_cast<FileHandle*>(static_cast<uintptr_t>(fi->fh));
}

dir_result_t* get_dir_stream(const struct fuse_file_info* fi) {
  return reinterpret_cast<dir_result_t*>(static_cast<uintptr_t>(fi->fh));
}

// One reference on an inode of the client's table, taken with GetInode and
// given back with PutInode when the object goes away or on Reset. Declared
// before the reply is sent, it gives the reference back after the reply.
// Empty (false) when the table has no record of the number.
class InodeRef {
 public:
  InodeRef(Client* client, fuse_ino_t ino) : client(client), inode(nullptr) {
    if (client->GetInode(ino, &inode) != 0) inode = nullptr;
  }
  ~InodeRef() { Reset(); }
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;

  explicit operator bool() const { return inode != nullptr; }
  Inode* get() const { return inode; }

  void Reset() {
    if (inode != nullptr) client->PutInode(inode);
    inode = nullptr;
  }

 private:
  Client* const client;
  Inode* inode;
};

// The operation whose handler runs on this thread (a FuseMetrics::Operation),
// so that its error reply is counted under it; -1 when none.
thread_local int current_operation = -1;

// Runs `handler` for a request of operation `op`, counted in the metrics
// when they are on.
template <FuseMetrics::Operation op, typename Handler, Handler handler>
struct Counted;
template <FuseMetrics::Operation op, typename... Args, void (*handler)(fuse_req_t, Args...)>
struct Counted<op, void (*)(fuse_req_t, Args...), handler> {
  static void Call(fuse_req_t req, Args... args) {
    FuseMetrics* metrics = get_options(req)->metrics;
    if (metrics != nullptr) metrics->Request(op);
    current_operation = op;
    handler(req, args...);
    current_operation = -1;
  }
};
#define ZELKFS_COUNTED(op, handler) &Counted<FuseMetrics::op, decltype(&handler), &handler>::Call

// Every error reply goes here: it is counted under the thread's operation.
// `err` 0 is the success reply of operations that answer nothing else.
void reply_error(fuse_req_t req, int err) {
  FuseMetrics* metrics = get_options(req)->metrics;
  if (err != 0 && metrics != nullptr && current_operation >= 0) {
    metrics->Error(static_cast<FuseMetrics::Operation>(current_operation));
  }
  fuse_reply_err(req, err);
}

// Sends an error reply for a negated errno value.
void reply_result(fuse_req_t req, int r) { reply_error(req, -r); }

// The reply to a request that names an inode the client does not hold: the
// kernel's handle on it is stale.
void reply_stale(fuse_req_t req) { reply_error(req, ESTALE); }

// An entry for the attributes that a client operation fills, kept by the
// kernel for the mount's attribute cache time.
struct fuse_entry_param make_entry(fuse_req_t req) {
  struct fuse_entry_param e;
  memset(&e, 0, sizeof(e));
  e.attr_timeout = attr_timeout(req);
  e.entry_timeout = attr_timeout(req);
  return e;
}

// Completes an entry whose attributes the client filled for inode `in` and
// sends it. The node id is the client's: a reused inode number gets a new
// one, so the kernel never mixes the old inode with the new. Every entry
// carries the inode's generation, not only lookup's: the kernel takes a later
// entry with another generation for one node id as a reused number, marks
// its inode bad and fails all I/O on it.
void reply_entry(fuse_req_t req, struct fuse_entry_param* e, Inode* in) {
  e->ino = Client::NodeId(in);
  e->generation = in->generation;
  fuse_reply_entry(req, e);
}

// One readdir request's reply buffer, filled by readdir_fill.
struct readdir_buffer {
  fuse_req_t req;
  char* buf;
  size_t size;  // capacity of buf, as the kernel asked
  size_t used;  // bytes filled so far
};

// Client::ReaddirRCb callback (it must not call the client). Appends one
// entry; -ENOSPC, without taking it, when it does
// not fit, so the client offers it first to the next request.
int readdir_fill(void* arg, struct dirent* de, struct stat* st, int /*stmask*/,
                 wire::Cookie next_cookie) {
  readdir_buffer* b = static_cast<readdir_buffer*>(arg);
  // The type bits of st_mode become the entry's d_type: with it, programs
  // that walk trees (rm -r, find) need no lookup to tell a directory.
  st->st_ino = de->d_ino;
  size_t room = b->size - b->used;
  size_t need = fuse_add_direntry(b->req, b->buf + b->used, room, de->d_name, st, next_cookie);
  if (need > room) return -ENOSPC;
  b->used += need;
  return 0;
}

// The shape of every request that answers an entry for a name in directory
// `parent`: `op(client, dir, ctx, &attr, &inode)` runs the client operation,
// whose inode reference then belongs to the kernel's lookup count.
template <typename Op>
void entry_request(fuse_req_t req, fuse_ino_t parent, Op op) {
  Client* client = get_client(req);
  InodeRef dir(client, parent);
  if (!dir) return reply_stale(req);
  struct fuse_entry_param e = make_entry(req);
  Inode* in = nullptr;
  int r = op(client, dir.get(), fuse_req_ctx(req), &e.attr, &in);
  if (r < 0) return reply_result(req, r);
  reply_entry(req, &e, in);
}

// The shape of a request on a name in directory `parent` answered by its
// result alone.
template <typename Op>
void name_request(fuse_req_t req, fuse_ino_t parent, Op op) {
  Client* client = get_client(req);
  InodeRef dir(client, parent);
  if (!dir) return reply_stale(req);
  reply_error(req, -op(client, dir.get(), fuse_req_ctx(req)));
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  entry_request(req, parent,
                [name](Client* c, Inode* dir, const fuse_ctx* ctx, struct stat* st, Inode** in) {
                  return c->Lookup(dir, name, st, ctx->uid, ctx->gid, in);
                });
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, unsigned long nlookup) {
  Client* client = get_client(req);
  Inode* in = nullptr;
  if (client->GetInode(ino, &in) == 0) {
    // The kernel's references and the one just taken, at once. A count
    // beyond int drops the inode, as it would anyway.
    int count =
        nlookup >= static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(nlookup) + 1;
    client->ForgetInode(in, count);
  }
  fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* /*fi*/) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  // The client's error as it is: the kernel shows programs EIO for a store
  // that cannot answer, and ENOENT only for a file that is gone. An open
  // file reports the size of its cached data, local writes included.
  struct stat st;
  int r = client->Getattr(in.get(), &st, ctx->uid, ctx->gid);
  if (r != 0) return reply_result(req, r);
  fuse_reply_attr(req, &st, attr_timeout(req));
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                struct fuse_file_info* fi) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  FileHandle* fh = fi != nullptr ? get_file_handle(fi) : nullptr;
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  int r = client->Setattr(in.get(), fh, attr, to_set & kSetAll, ctx->uid, ctx->gid);
  if (r != 0) return reply_result(req, r);
  fuse_reply_attr(req, attr, attr_timeout(req));
}

void ll_readlink(fuse_req_t req, fuse_ino_t ino) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  char buf[kMaxLinkTarget + 1];
  int r = client->Readlink(in.get(), buf, kMaxLinkTarget, ctx->uid, ctx->gid);
  if (r < 0) return reply_result(req, r);
  fuse_reply_readlink(req, buf);
}

void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  entry_request(req, parent,
                [=](Client* c, Inode* dir, const fuse_ctx* ctx, struct stat* st, Inode** in) {
                  return c->Mknod(dir, name, mode, rdev, st, ctx->uid, ctx->gid, in);
                });
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  entry_request(req, parent,
                [=](Client* c, Inode* dir, const fuse_ctx* ctx, struct stat* st, Inode** in) {
                  return c->Mkdir(dir, name, mode, st, ctx->uid, ctx->gid, in);
                });
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  name_request(req, parent, [name](Client* c, Inode* dir, const fuse_ctx* ctx) {
    return c->Unlink(dir, name, ctx->uid, ctx->gid);
  });
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  name_request(req, parent, [name](Client* c, Inode* dir, const fuse_ctx* ctx) {
    return c->Rmdir(dir, name, ctx->uid, ctx->gid);
  });
}

void ll_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  entry_request(req, parent,
                [=](Client* c, Inode* dir, const fuse_ctx* ctx, struct stat* st, Inode** in) {
                  return c->Symlink(dir, name, link, st, ctx->uid, ctx->gid, in);
                });
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef dir(client, parent);
  InodeRef newdir(client, newparent);
  if (!dir || !newdir) return reply_stale(req);
  int r = client->Rename(dir.get(), std::string(name), newdir.get(), std::string(newname), ctx->uid,
                         ctx->gid);
  reply_error(req, -r);
  dir.Reset();
  newdir.Reset();
}

void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  InodeRef newdir(client, newparent);
  if (!in || !newdir) return reply_stale(req);

  struct fuse_entry_param e = make_entry(req);
  int r = client->Link(in.get(), newdir.get(), std::string(newname), &e.attr, ctx->uid, ctx->gid);
  if (r != 0) return reply_result(req, r);
  reply_entry(req, &e, in.get());
  // Both references go back after the reply (the new name's one stays with
  // the kernel).
}

void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  FileHandle* fh = nullptr;
  // The kernel never sends O_CREAT with an open; the client treats it as a
  // bug of its caller, so it is kept out whatever arrives.
  int r = client->Open(in.get(), fi->flags & ~O_CREAT, 0, ctx->uid, ctx->gid, &fh);
  if (r != 0) return reply_result(req, r);
  fi->fh = reinterpret_cast<uintptr_t>(fh);
  fi->keep_cache = fh->keep_cache ? 1 : 0;
  // Close-to-open: the file changed since the kernel took its attributes,
  // so they go before the open completes. Otherwise the kernel would read,
  // append and seek by a size it may keep for the attribute cache time.
  // Only attributes: no page is touched, which is safe inside a request.
  const mount_options* opts = get_options(req);
  if (fh->stale_attributes && opts->chan != nullptr && opts->attr_cache > 0) {
    fuse_lowlevel_notify_inval_inode(opts->chan, ino, -1, 0);
  }
  fuse_reply_open(req, fi);
}

void ll_read(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off,
             struct fuse_file_info* fi) {
  Client* client = get_client(req);
  std::vector<char> buf(size);  // zero-filled
  int r = client->Read(get_file_handle(fi), off, size, buf.data());
  if (r < 0) return reply_result(req, r);
  FuseMetrics* metrics = get_options(req)->metrics;
  if (metrics != nullptr) metrics->Read(static_cast<uint64_t>(r));
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(r));
}

void ll_write(fuse_req_t req, fuse_ino_t /*ino*/, const char* buf, size_t size, off_t off,
              struct fuse_file_info* fi) {
  Client* client = get_client(req);
  int r = client->Write(get_file_handle(fi), buf, off, size);
  if (r < 0) return reply_result(req, r);
  FuseMetrics* metrics = get_options(req)->metrics;
  if (metrics != nullptr) metrics->Written(static_cast<uint64_t>(r));
  fuse_reply_write(req, static_cast<size_t>(r));
}

void ll_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  int r = client->Flush(get_file_handle(fi));
  // A close: the closing process's record locks of the file go, whichever
  // descriptor took them; after the changes are stored, so that the next
  // holder reads them.
  client->DropLocks(in.get(), fi->lock_owner, Client::kPosixLock);
  reply_error(req, -r);
}

void ll_release(fuse_req_t req, fuse_ino_t /*ino*/, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  FileHandle* fh = get_file_handle(fi);
  // The last close of an open file description ends its flock.
  if (fi->flock_release) client->DropLocks(fh->inode, fi->lock_owner, Client::kFlock);
  int r = client->Release(fh);
  reply_error(req, -r);
}

// A lock was taken on a file that another mount changed since the kernel
// read it: its pages and attributes go before the lock is reported, so
// that the holder reads what the last holder wrote. No page of the file is
// locked by a lock request, so this is safe inside one.
void drop_kernel_cache(fuse_req_t req, fuse_ino_t ino, bool stale) {
  const mount_options* opts = get_options(req);
  if (stale && opts->chan != nullptr) fuse_lowlevel_notify_inval_inode(opts->chan, ino, 0, 0);
}

// Lock requests that must wait for another owner wait on threads of their
// own: a wait holds none of libfuse's workers, one of which the unlock that
// ends it may need (with -s there is only one). A wait ends when the lock
// is taken, when the kernel interrupts the request (a signal: EINTR), or
// when the session ends.
class LockWaits {
 public:
  // What a wait runs: the lock call, stopped when `stopped` says so.
  using Wait = std::function<void(const std::function<bool()>& stopped)>;

  void Start(Wait wait) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running++;
    }
    std::thread([this, wait] {
      wait([this] { return stopping.load(); });
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) done.notify_all();
    }).detach();
  }

  // Ends every wait and waits for their threads to be done.
  void StopAll() {
    stopping = true;
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return running == 0; });
  }

 private:
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

LockWaits lock_waits;

// A lock of `ino` that another owner holds: `take` (which waits) runs on a
// thread of lock_waits, which answers the request.
void wait_for_lock(
    fuse_req_t req, fuse_ino_t ino,
    std::function<int(Client*, Inode*, const std::function<bool()>& interrupted, bool* stale)>
        take) {
  const int op = current_operation;
  lock_waits.Start([req, ino, take, op](const std::function<bool()>& stopped) {
    current_operation = op;
    Client* client = get_client(req);
    InodeRef in(client, ino);
    if (!in) return reply_stale(req);
    const auto interrupted = [&] { return stopped() || fuse_req_interrupted(req) != 0; };
    bool stale = false;
    int r = take(client, in.get(), interrupted, &stale);
    drop_kernel_cache(req, ino, r == 0 && stale);
    reply_result(req, r);
  });
}

void ll_getlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock) {
  Client* client = get_client(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  int r = client->Getlk(in.get(), fi->lock_owner, lock);
  if (r != 0) return reply_result(req, r);
  fuse_reply_lock(req, lock);
}

void ll_setlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, struct flock* lock,
              int sleep) {
  Client* client = get_client(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  bool stale = false;
  int r = client->Setlk(in.get(), fi->lock_owner, *lock, false, nullptr, &stale);
  if (r == -EAGAIN && sleep != 0) {
    const uint64_t owner = fi->lock_owner;
    const struct flock wanted = *lock;
    return wait_for_lock(
        req, ino, [owner, wanted](Client* c, Inode* i, auto& interrupted, bool* stale_cache) {
          return c->Setlk(i, owner, wanted, true, interrupted, stale_cache);
        });
  }
  drop_kernel_cache(req, ino, r == 0 && stale);
  reply_result(req, r);
}

void ll_flock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, int op) {
  Client* client = get_client(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  bool stale = false;
  int r = client->Flock(in.get(), fi->lock_owner, op | LOCK_NB, nullptr, &stale);
  if (r == -EAGAIN && (op & LOCK_NB) == 0) {
    const uint64_t owner = fi->lock_owner;
    return wait_for_lock(req, ino,
                         [owner, op](Client* c, Inode* i, auto& interrupted, bool* stale_cache) {
                           return c->Flock(i, owner, op, interrupted, stale_cache);
                         });
  }
  drop_kernel_cache(req, ino, r == 0 && stale);
  reply_result(req, r);
}

void ll_fsync(fuse_req_t req, fuse_ino_t /*ino*/, int datasync, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  int r = client->Fsync(get_file_handle(fi), datasync);
  reply_error(req, -r);
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  dir_result_t* dirp = nullptr;
  int r = client->Opendir(in.get(), ctx->uid, ctx->gid, &dirp);
  if (r < 0) return reply_result(req, r);
  fi->fh = reinterpret_cast<uintptr_t>(dirp);
  fuse_reply_open(req, fi);
}

void ll_readdir(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t cookie,
                struct fuse_file_info* fi) {
  Client* client = get_client(req);
  dir_result_t* dirp = get_dir_stream(fi);
  // The kernel continues where the last reply ended (the cookie of the last
  // entry it took), or restarts at 0.
  client->Seekdir(dirp, cookie);

  std::vector<char> buf(size);
  readdir_buffer b = {req, buf.data(), size, 0};
  int r = client->ReaddirRCb(dirp, readdir_fill, &b);
  // -ENOSPC: the buffer is full; what did not fit comes with the next request.
  if (r != 0 && r != -ENOSPC) return reply_result(req, r);
  fuse_reply_buf(req, buf.data(), b.used);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t /*ino*/, struct fuse_file_info* fi) {
  Client* client = get_client(req);
  client->Releasedir(get_dir_stream(fi));  // always 0
  reply_error(req, 0);
}

void ll_statfs(fuse_req_t req, fuse_ino_t ino) {
  Client* client = get_client(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);

  struct statvfs st;
  memset(&st, 0, sizeof(st));
  int r = client->Statfs(in.get(), &st);
  if (r != 0) return reply_result(req, r);
  fuse_reply_statfs(req, &st);
}

// Extended attributes. A query with size 0 asks for the length alone; a
// buffer too small for the answer is ERANGE, as the kernel expects.
void reply_xattr(fuse_req_t req, const std::string& data, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, data.size());
  if (data.size() > size) return reply_result(req, -ERANGE);
  fuse_reply_buf(req, data.data(), data.size());
}

void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                 int flags) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  int r =
      client->Setxattr(in.get(), name, std::string(value, size), flags, static_cast<int>(ctx->uid));
  reply_result(req, r);
}

void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  std::string value;
  int r = client->Getxattr(in.get(), name, &value, static_cast<int>(ctx->uid));
  if (r != 0) return reply_result(req, r);
  reply_xattr(req, value, size);
}

void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  std::string names;
  int r = client->Listxattr(in.get(), &names, static_cast<int>(ctx->uid));
  if (r != 0) return reply_result(req, r);
  reply_xattr(req, names, size);
}

void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef in(client, ino);
  if (!in) return reply_stale(req);
  reply_result(req, client->Removexattr(in.get(), name, static_cast<int>(ctx->uid)));
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               struct fuse_file_info* fi) {
  Client* client = get_client(req);
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  InodeRef dir(client, parent);
  if (!dir) return reply_stale(req);

  struct fuse_entry_param e = make_entry(req);
  Inode* in = nullptr;
  FileHandle* fh = nullptr;
  int r = client->Create(dir.get(), std::string(name), mode, fi->flags, &e.attr, ctx->uid, ctx->gid,
                         &in, &fh);
  if (r != 0) return reply_result(req, r);
  if (fh == nullptr) {
    // Only a create without O_CREAT succeeds without a handle; the kernel
    // always sends the flag, and an entry without a handle cannot be used.
    client->ForgetInode(in, 1);
    return reply_result(req, -EIO);
  }
  e.ino = Client::NodeId(in);
  e.generation = in->generation;
  fi->fh = reinterpret_cast<uintptr_t>(fh);
  fi->keep_cache = fh->keep_cache ? 1 : 0;
  fuse_reply_create(req, &e, fi);
}

struct fuse_lowlevel_ops make_ll_ops() {
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof(ops));
  ops.lookup = ZELKFS_COUNTED(kLookup, ll_lookup);
  ops.forget = ZELKFS_COUNTED(kForget, ll_forget);
  ops.getattr = ZELKFS_COUNTED(kGetattr, ll_getattr);
  ops.setattr = ZELKFS_COUNTED(kSetattr, ll_setattr);
  ops.readlink = ZELKFS_COUNTED(kReadlink, ll_readlink);
  ops.mknod = ZELKFS_COUNTED(kMknod, ll_mknod);
  ops.mkdir = ZELKFS_COUNTED(kMkdir, ll_mkdir);
  ops.unlink = ZELKFS_COUNTED(kUnlink, ll_unlink);
  ops.rmdir = ZELKFS_COUNTED(kRmdir, ll_rmdir);
  ops.symlink = ZELKFS_COUNTED(kSymlink, ll_symlink);
  ops.rename = ZELKFS_COUNTED(kRename, ll_rename);
  ops.link = ZELKFS_COUNTED(kLink, ll_link);
  ops.open = ZELKFS_COUNTED(kOpen, ll_open);
  ops.read = ZELKFS_COUNTED(kRead, ll_read);
  ops.write = ZELKFS_COUNTED(kWrite, ll_write);
  ops.flush = ZELKFS_COUNTED(kFlush, ll_flush);
  ops.release = ZELKFS_COUNTED(kRelease, ll_release);
  ops.fsync = ZELKFS_COUNTED(kFsync, ll_fsync);
  ops.opendir = ZELKFS_COUNTED(kOpendir, ll_opendir);
  ops.readdir = ZELKFS_COUNTED(kReaddir, ll_readdir);
  ops.releasedir = ZELKFS_COUNTED(kReleasedir, ll_releasedir);
  ops.statfs = ZELKFS_COUNTED(kStatfs, ll_statfs);
  ops.create = ZELKFS_COUNTED(kCreate, ll_create);
  ops.setxattr = ZELKFS_COUNTED(kSetxattr, ll_setxattr);
  ops.getxattr = ZELKFS_COUNTED(kGetxattr, ll_getxattr);
  ops.listxattr = ZELKFS_COUNTED(kListxattr, ll_listxattr);
  ops.removexattr = ZELKFS_COUNTED(kRemovexattr, ll_removexattr);
  ops.getlk = ZELKFS_COUNTED(kGetlk, ll_getlk);
  ops.setlk = ZELKFS_COUNTED(kSetlk, ll_setlk);
  ops.flock = ZELKFS_COUNTED(kFlock, ll_flock);
  return ops;
}

#undef ZELKFS_COUNTED

}  // namespace

void StopLockWaits() { lock_waits.StopAll(); }

const struct fuse_lowlevel_ops ll_ops = make_ll_ops();

}  // namespace zelkfs
