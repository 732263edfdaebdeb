// libzelkfs: the client of one zelkfs filesystem.
//
// A Client reaches the metadata server over gRPC (MetaService) and the object
// store through the storage layer (zelksds). It keeps an inode table with
// reference counts, a local cache of file contents (FileCache), file handles
// and directory streams, and offers the filesystem operations that the mount
// daemon maps the kernel's requests to.
//
// Results: 0 (or a count) on success, a negated errno value on failure. A
// gRPC call that does not complete within the client's timeout counts as
// -EIO; a failure that the server reports comes back unchanged.
//
// Consistency between clients: close-to-open. A sync (close, fsync) stores
// the file's whole contents as its object and then publishes its size to the
// server, which raises the inode's version; an open asks the server for the
// version and keeps cached contents (and the kernel's page cache) only when
// it is the one they came from. A record whose inode was removed and whose
// number now names another inode answers ESTALE.
//
// The client is made of these parts, each with its own header:
//   connection.h     the server's channel, the storage handle, calls with
//                    retries and request ids (also used by zelkfs-mkfs);
//   inode/inode_table.h  the records by node id, their references and drops;
//   inode/inode.h    one inode's attributes and names;
//   cache/           the cached contents of files (FileCache, CachedFile);
//   listed_entries.h what recent listings said;
// and the operation groups of this class, one file each: client.cc (mount,
// records), namespace.cc, dir_stream.cc and file_io.cc.
//
// Threads and locks. Operations run concurrently; no lock is held across a
// call to the server or a transfer. The locks, in the order in which they
// may be taken:
//   1. The inode table's lock (inode_table.h): the records, the records
//      being dropped, the mount state. Held to find, create, pin (reference)
//      or drop a record, never across a call.
//   2. Inode::mutex: one inode's attributes and open count. Held for short
//      copies.
//   3. The cache's locks (see cached_file.h and file_cache.h): a file's
//      `io`, the FileCache's own lock, a file's `mirror`; and ListedEntries'
//      (a leaf). The client never holds a file's `io`: the contents take it
//      inside their own operations, and call back into the client
//      (FileMetadata) without it.
// The connection (connection.h: channel, storage handle, URL) is made by
// Mount before any other operation and is constant afterwards. `mount_mutex`
// serializes Mount alone, so that one connection and one cache are made: it
// is held across the first calls, which no other operation waits for.
//
// Ownership: the Client owns its connection, its inode table (and so every
// Inode in it), and its FileCache. Inode pointers stay valid while the
// caller holds a reference on them. FileHandles and dir_result_t streams
// belong to the caller until Release / Releasedir gives them back.
#ifndef ZELKFS_CLIENT_CLIENT_H_
#define ZELKFS_CLIENT_CLIENT_H_

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/cache/cached_file.h"
#include "client/cache/file_cache.h"
#include "client/connection.h"
#include "client/file_handle.h"
#include "client/inode/inode.h"
#include "client/inode/inode_table.h"
#include "client/listed_entries.h"
#include "client/mount_lease.h"
#include "meta.grpc.pb.h"
#include "proto/wire.h"

namespace zelkfs {

// One directory entry of a stream's buffer.
struct dir_entry_t {
  std::string name;
  wire::Ino ino;
  wire::Cookie cookie;  // the listing goes on after it
  unsigned char type;  // d_type: DT_UNKNOWN when the server did not tell
};

// An open directory stream, made by Client::Opendir and given back with
// Client::Releasedir. The stream fetches the directory from the server one
// page (at most kReaddirPage entries, kReaddirStatsPage with attributes) at
// a time, keeps that page in `buffer` and hands the entries out from there.
// Positions are the server's cookies, which removals never shift: an entry
// present for the whole listing is handed out exactly once.
//
// Used by one caller thread at a time; no lock of its own.
struct dir_result_t {
  // Entries per fetch.
  static constexpr size_t kReaddirPage = 1001;
  // Entries per fetch that brings the entries' attributes.
  static constexpr size_t kReaddirStatsPage = 128;

  Inode* inode = nullptr;  // the directory; a reference is held
  // The cookie of the last entry handed out; the listing goes on after it.
  wire::Cookie cookie = wire::kStartCookie;
  bool at_end = false;               // nothing more to hand out (or a fetch failed)
  std::vector<dir_entry_t> buffer;   // the entries of the last fetch
  size_t next = 0;                   // index in buffer of the next entry to hand out
  bool fetched = false;              // buffer holds the page after `fetched_after`
  size_t page_limit = kReaddirPage;  // entries the last fetch could bring
  wire::Cookie fetched_after = wire::kStartCookie;
};

// Called by Client::ReaddirRCb for each entry. `de` and `st` are valid
// during the call only; of `st` only the file type bits of st_mode are set
// (0 when unknown, as de->d_type) and `stmask` is 0; `next_cookie` is the
// entry's cookie, after which a listing continues. Result: negative refuses
// the entry (it is offered first by the next call) and stops; 0 consumes it
// and goes on; positive consumes it and stops. It must not call the Client.
using add_dirent_cb_t = int (*)(void* arg, struct dirent* de, struct stat* st, int stmask,
                                wire::Cookie next_cookie);

class Client {
 public:
  // Stores its arguments; no I/O, cannot fail. An empty `server_address` is
  // found through the storage directory at connection time. Limits of 0 are
  // filled with defaults when the cache is opened.
  Client(std::string user_url, std::string server_address, std::string cache_dir,
         std::chrono::seconds timeout, CacheLimits cache_limits = CacheLimits());
  // Frees the storage handles, the remaining inode records (without telling
  // the server: Unmount does that and should have run), the FileCache (which
  // gives up the cache directory) and the channel. Sends nothing.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Connection and mount ----------------------------------------------

  // Connects if needed, checks and locks the cache directory, checks that
  // the filesystem exists (a Getattr of the root), stores the changes that
  // a mount killed on this cache directory left (once per client; see
  // FileCache::RecoverLeftovers) and creates the root inode. 0 when
  // mounted (also when it already was); -EINVAL for a container URL the
  // storage layer does not accept; -EBUSY when another mount uses the cache
  // directory of this container; -EPERM for a cache directory that is not
  // private to us; -ENODEV when the server has no such filesystem; -EACCES
  // or -EINVAL when the namespace's metadata credentials are unusable or
  // refused (connection.h); -EIO otherwise. Failures are logged.
  int Mount();
  // Where the filesystem is mounted, as the mount's lease tells operators.
  // Set before Mount.
  void SetMountPoint(const std::string& path) { mount_point = path; }

  // How long, in seconds, a lookup may answer "no such entry" from what
  // this client knows of a directory it made, before it asks the server
  // whether anybody else changed the directory (0, the default: always ask
  // the server). Another client's new name can stay unseen that long, as
  // the kernel's own cache of names allows. Set before Mount. The same time
  // bounds how long a listing answers lookups of the names it listed (see
  // listed_entries.h) and how long Getattr may answer from a record.
  void SetNameCacheTime(double seconds) { listed.SetLifetime(seconds); }
  // Stores and publishes every inode that holds changes, then drops every
  // inode record (Forget to the server, objects of unlinked files deleted,
  // cache files removed) and leaves the mounted state. A file whose changes
  // could not be stored keeps its cache file (renamed "unstored-...", named
  // in the log). The connection and the FileCache stay for a later Mount.
  void Unmount();

  // The limits of the cache in force (defaults filled in by Mount).
  CacheLimits cache_limits() const;
  // What the cache has done and holds (FileCache::Stats); all zero before
  // the first Mount. REQUIRES: not called while Mount runs.
  CacheStats CacheStatistics() const;

  // ---- Inode table ----------------------------------------------------------

  // The FUSE node id of a record (see InodeTable::NodeId).
  static uint64_t NodeId(const Inode* in) { return InodeTable::NodeId(in); }

  // One reference on the record of node id `nodeid` into *out, and 0; null
  // and -ENOENT when the table has no such record.
  int GetInode(uint64_t nodeid, Inode** out);
  // Gives back `count` references. True when the inode was dropped (also on
  // the root, which is never dropped here and left untouched). Giving back
  // more than are held is logged and drops the inode.
  bool ForgetInode(Inode* in, int count);
  // ForgetInode(in, 1).
  bool PutInode(Inode* in);

  // Fills *st from the record: the local size while the cache holds changes
  // the server does not know yet.
  void fill_stat(Inode* in, struct stat* st);

  // ---- Namespace operations -------------------------------------------------
  // Operations that return an inode take one reference on it for the caller
  // (given back with ForgetInode / PutInode) and fill *st with fill_stat.

  // Answers from the record when the server gave its attributes less than
  // the name cache time ago (see SetNameCacheTime) and this client changed
  // nothing since that could have changed them: no change of the inode, of
  // its names when a directory, or of any link.
  int Getattr(Inode* in, struct stat* st, int uid, int gid);
  // -ENOENT without asking the server when `name` is known missing from
  // `parent` (see SetNameCacheTime).
  int Lookup(Inode* parent, const std::string& name, struct stat* st, int uid, int gid,
             Inode** out);
  // Sends the attributes of *st selected by `mask` (FUSE_SET_ATTR_* bits)
  // and rewrites *st with what the server now holds. A size in the mask is
  // applied to the file's contents: through `fh` (kept local until the next
  // sync, as writes are) or, without a handle, stored and published at once.
  int Setattr(Inode* in, FileHandle* fh, struct stat* st, int mask, int uid, int gid);
  int Mkdir(Inode* parent, const std::string& name, mode_t mode, struct stat* st, int uid, int gid,
            Inode** out);
  int Rmdir(Inode* parent, const std::string& name, int uid, int gid);
  int Mknod(Inode* parent, const std::string& name, mode_t mode, dev_t rdev, struct stat* st,
            int uid, int gid, Inode** out);
  // With O_CREAT in `flags`: creates the file (-EEXIST when the name exists
  // and O_EXCL is set; an existing file is opened otherwise) and a file
  // handle into *fhp. Without: opens an existing name only (-ENOENT when
  // missing). -EINVAL at once when `fhp` is null.
  int Create(Inode* parent, const std::string& name, mode_t mode, int flags, struct stat* st,
             int uid, int gid, Inode** out, FileHandle** fhp);
  int Rename(Inode* parent, const std::string& name, Inode* newparent, const std::string& new_name,
             int uid, int gid);
  int Link(Inode* in, Inode* newparent, const std::string& new_name, struct stat* st, int uid,
           int gid);
  int Unlink(Inode* parent, const std::string& name, int uid, int gid);
  int Symlink(Inode* parent, const std::string& name, const std::string& target, struct stat* st,
              int uid, int gid, Inode** out);
  // Copies at most `size` bytes of the target into buf and a NUL after them;
  // returns the count. REQUIRES: buf holds size + 1 bytes.
  int Readlink(Inode* in, char* buf, size_t size, int uid, int gid);
  int Statfs(Inode* in, struct statvfs* st);

  // ---- Extended attributes (xattr.cc), for the caller `uid` ----
  // Names carry their namespace ("user.", "trusted.", "security."); the
  // server checks names and values. trusted.* is the superuser's only
  // (-EPERM to change, hidden otherwise), user.* only on regular files and
  // directories. -EOPNOTSUPP from a server without extended attributes.
  // `flags`: 0, XATTR_CREATE or XATTR_REPLACE.
  int Setxattr(Inode* in, const std::string& name, const std::string& value, int flags, int uid);
  // -ENODATA when there is no such attribute.
  int Getxattr(Inode* in, const std::string& name, std::string* value, int uid);
  // *names = the names the caller may see, each followed by a NUL.
  int Listxattr(Inode* in, std::string* names, int uid);
  int Removexattr(Inode* in, const std::string& name, int uid);

  // ---- Locks (locks.cc) ----
  // Locks shared by every mount of the filesystem, held by the lock owner
  // the kernel names (`owner`) under this mount's lease. Without a lease
  // (a server without them) there are none: the daemon leaves locks to
  // its kernel then.
  static constexpr int kPosixLock = 0;  // fcntl(2) record locks
  static constexpr int kFlock = 1;      // flock(2): the whole file
  // Whether locks are shared. Known once mounted.
  bool SharesLocks();
  // F_GETLK: *lock becomes the first conflicting lock of another owner, or
  // gets l_type F_UNLCK.
  int Getlk(Inode* in, uint64_t owner, struct flock* lock);
  // F_SETLK / F_SETLKW (`wait`): -EAGAIN on a conflict without `wait`;
  // with it, asks again (after 10 ms, doubling up to 500 ms: one request
  // per try) until the lock is free, or -EINTR once `interrupted` says so.
  //
  // Locks order the holders' reads and writes, as close and open do:
  // before an unlock the file's changes are stored and published, and
  // once a lock is taken the file is checked with the server and cached
  // contents of an older version dropped. *stale_kernel_cache then says
  // whether the kernel's pages and attributes of the file are older too
  // (the caller has the kernel drop them before the lock is reported).
  int Setlk(Inode* in, uint64_t owner, const struct flock& lock, bool wait,
            const std::function<bool()>& interrupted, bool* stale_kernel_cache);
  // flock(2)'s operation `op` (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB):
  // as Setlk of the whole file.
  int Flock(Inode* in, uint64_t owner, int op, const std::function<bool()>& interrupted,
            bool* stale_kernel_cache);
  // Drops every lock of `kind` that `owner` holds on the file, as a close
  // does. Sends nothing when this mount never locked it for `owner`.
  void DropLocks(Inode* in, uint64_t owner, int kind);

  // ---- Directory streams -----------------------------------------------------

  int Opendir(Inode* in, int uid, int gid, dir_result_t** out);
  // Offers the stream's entries to `cb` from the stream's cookie (see
  // add_dirent_cb_t). 0 at the end or when `cb` accepted everything offered;
  // the callback's non-zero value when it stopped; a failed fetch's error.
  int ReaddirRCb(dir_result_t* dirp, add_dirent_cb_t cb, void* arg);
  // 0 rewinds; another cookie continues after that entry; the stream's own
  // cookie keeps the buffer. Negative cookies are ignored.
  void Seekdir(dir_result_t* dirp, wire::Cookie cookie);
  int Releasedir(dir_result_t* dirp);

  // Fills one dirent (d_type `type`, name cut to 255 bytes); returns 280.
  static int fill_dirent(struct dirent* de, const char* name, int type, wire::Ino ino,
                         wire::Cookie cookie);

  // ---- File I/O ----------------------------------------------------------------

  // Asks the server for the inode's current attributes and makes a handle
  // into *fh; cached contents of another version are dropped first, and
  // (*fh)->keep_cache says whether the kernel's page cache may stay.
  // -ESTALE when the inode is gone; -EIO when the call fails.
  // REQUIRES: flags without O_CREAT.
  int Open(Inode* in, int flags, mode_t mode, int uid, int gid, FileHandle** fh);
  int Read(FileHandle* fh, off_t offset, size_t size, char* buf);
  int Write(FileHandle* fh, const char* buf, off_t offset, size_t size);
  // Always -EOPNOTSUPP.
  int Fallocate(FileHandle* fh, int mode, loff_t offset, loff_t length);
  // Stores the inode's changes and publishes its size.
  int Flush(FileHandle* fh);
  // As Flush (a data-only sync publishes too: other clients learn of new
  // contents only through the server).
  int Fsync(FileHandle* fh, int datasync);
  // Syncs when the inode still holds changes (a failure is logged: the
  // changes stay and the next sync or the unmount tries again), then
  // destroys the handle. Always 0.
  int Release(FileHandle* fh);

  // in->generation (fixed once the record is in the table).
  uint32_t GetGeneration(Inode* in);

 private:
  // The calls to the server that FileCache::RecoverLeftovers makes.
  RecoveryCalls recovery_calls();
  // Whether `uid` may read (`change` false) or change attribute `name` of
  // `in`: 0, or the answer the call gives instead.
  int xattr_access(Inode* in, const std::string& name, bool change, int uid);

  // Connection::Call (see there).
  template <typename Request, typename Reply>
  int call(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
           const Request& request, Reply* reply) {
    return connection.Call(method, request, reply);
  }
  // A call whose request counts under the mount's lease (Open, Create,
  // Lock): it carries the lease *held (set here), and goes once more with
  // the new lease when the server says the old one expired.
  template <typename Request, typename Reply>
  int call_under_lease(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*,
                                                                 const Request&, Reply*),
                       Request* request, Reply* reply, MountLease::Held* held) {
    *held = current_lease();
    request->set_mount_id(held->id);
    int r = call(method, *request, reply);
    if (r == -ESTALE && lease_replaced(*held)) {
      *held = current_lease();
      request->set_mount_id(held->id);
      r = call(method, *request, reply);
    }
    return r;
  }
  // Fill the fields that every request about inode `in`, or about entry
  // `name` of directory `dir`, carries: the generation too, so that the
  // server refuses (-ESTALE) a request on an inode that is gone or whose
  // number was given to another one since.
  template <typename Request>
  void inode_request(Inode* in, Request* request) const;
  // A record's inode number and generation as requests carry them: both
  // came from the server's replies, so they fit its fields.
  static int32_t wire_ino(const Inode* in) { return static_cast<int32_t>(in->ino); }
  static int32_t wire_generation(const Inode* in) { return static_cast<int32_t>(in->generation); }
  template <typename Request>
  void name_request(Inode* dir, const std::string& name, Request* request) const;
  // Sends `request`, which makes entry `name` in `dir` (Mkdir, Mknod,
  // Symlink) for the caller `uid`/`gid`, and hands out the new inode.
  template <typename Request, typename Reply>
  int make_entry(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                           Reply*),
                 Inode* dir, const std::string& name, int uid, int gid, Request* request,
                 struct stat* st, Inode** out);

  // The record of the inode `stat` describes, created when missing, with
  // `stat`'s attributes applied and one reference taken for the caller.
  // Null for a reply that names no inode, and for attributes of a listing
  // (`listed_seq`, see apply_stat) that the record has outdated.
  Inode* take_inode(const InodeStat& stat, uint64_t listed_seq = 0);
  // Applies a reply's attributes to a record and marks the inode changed
  // now (ListedEntries::InodeChanged). With `listed_seq`, the sequence
  // number of the listing the attributes come from, applies them only when
  // the inode did not change since, and returns whether it did not.
  // REQUIRES: in->mutex not held.
  bool apply_stat(Inode* in, const InodeStat& stat, uint64_t listed_seq = 0);
  // Marks the record changed now: a change through this client is on its
  // way. REQUIRES: in->mutex not held.
  void mark_changed(Inode* in);
  // Whether the record's attributes are as fresh as Getattr needs (see
  // there). REQUIRES: in->mutex not held.
  bool answered_lately(Inode* in);
  // Gives back `count` references; the last one drops the record. Returns
  // the references left.
  int put_inode(Inode* in, int count);
  // Drops a record that left the table: syncs its changes, forgets it at
  // the server, deletes the object of a regular file no name refers to any
  // more, deletes (or keeps, when its changes could not be stored) the cache
  // file. REQUIRES: no lock held; no one else uses the record.
  void drop_record(std::unique_ptr<Inode> in);
  // Marks the record stale after the server answered -ESTALE (or -ENOENT for
  // a request that carried its generation) and returns -ESTALE; passes
  // other results through.
  int check_stale(Inode* in, int result);
  bool is_stale(Inode* in);
  // After a request that named both `a` and `b` answered -ESTALE: asks the
  // server which of them is gone and marks that one stale. Returns -ESTALE.
  int find_stale(Inode* a, Inode* b);

  // Hands `in` out to the caller of a public operation: its attributes into
  // `st` and the reference already taken.
  void hand_out(Inode* in, struct stat* st);

  int lookup_entry(Inode* parent, const std::string& name, Inode** out);

  // ---- What this client knows of the names of directories it made ----
  // `dir` was just made by this client: it has no names.
  void names_made(Inode* dir);
  // A change of `dir`'s entries through this client ended with `result`:
  // on success `removed` left and `added` came (either may be null), one
  // change of the directory's version; on failure the outcome is not known,
  // nor are the names any more.
  void names_changed(Inode* dir, int result, const std::string* added, const std::string* removed);
  // Whether `name` is known missing from `dir`: the client knows every
  // name of `dir`, `name` is not one of them, and the server confirmed the
  // directory's version within the name cache time (asked again when older).
  bool known_missing(Inode* dir, const std::string& name);
  int send_setattr(Inode* in, struct stat* st, int mask);
  // send_setattr of a mask with kSetMtime, between syncs of the contents (see
  // CachedFile::SetTimes).
  int set_times(Inode* in, struct stat* st, int mask);
  // The new file is open under the lease *held says.
  int create_entry(Inode* parent, const std::string& name, int flags, mode_t mode, int uid, int gid,
                   Inode** out, MountLease::Held* held);

  // Fetches one page of entries after the stream's cookie.
  int fetch_page(dir_result_t* dirp);

  // What the contents of inode `in` ask of the server (see FileMetadata).
  class InodeMetadata : public FileMetadata {
   public:
    InodeMetadata(Client* client, Inode* in) : client(client), in(in) {}
    int ConfirmInode() override;
    int PublishSize(uint64_t size, bool keep_mtime, int64_t* version) override;

   private:
    Client* const client;
    Inode* const in;
  };

  // Makes a handle on `in` (one reference taken for it) for an open
  // counted under `lease`.
  FileHandle* new_handle(Inode* in, int flags, const MountLease::Held& lease);
  // The mount's lease now (none: empty).
  MountLease::Held current_lease();
  // After -ESTALE to a request that carried `lease`: whether the lease was
  // replaced since, so that the request may go again with the new one.
  bool lease_replaced(const MountLease::Held& lease);
  // Whether the handle's open was counted under a lease the mount no
  // longer holds: the handle answers -ESTALE.
  bool handle_expired(FileHandle* fh);
  // Deletes objects of the container by name (released by the server).
  void delete_objects(const std::vector<std::string>& names);
  // One Lock request on `in` under the mount's lease (sent again once with
  // a new lease when the old one expired).
  int lock_call(Inode* in, LockRequest* request, LockReply* reply);
  // After a lock was taken: the attributes and version the server holds
  // now, and cached contents of an older version dropped (see Setlk).
  // Always 0: a failed check is the next request's to report.
  int revalidate_locked(Inode* in, bool* stale_kernel_cache);
  // A Setlk or Flock of bytes `start` to `end` (inclusive; INT64_MAX: to
  // the end).
  int take_lock(Inode* in, uint64_t owner, int kind, int type, int64_t start, int64_t end,
                int32_t pid, bool wait, const std::function<bool()>& interrupted,
                bool* stale_kernel_cache);
  // Stores the inode's changes and publishes its size when there is
  // anything to store or publish.
  int sync_contents(Inode* in);
  // Asks the server whether the inode still exists (after its object turned
  // out shorter than the file), taking its attributes. 0 or -ESTALE.
  int check_object(Inode* in);
  // Applies a size change to the cached contents.
  int truncate_contents(Inode* in, uint64_t size);

  // ---- Constant after construction ----
  const std::string user_url;  // container URL text; the fsid of every request
  const std::string cache_dir;
  // What recent listings said, and the name cache time (see SetNameCacheTime).
  ListedEntries listed;
  const CacheLimits requested_limits;
  Connection connection;  // connected by the first Mount; thread-safe

  // ---- Set by Mount under mount_mutex, constant afterwards ----
  std::mutex mount_mutex;
  std::unique_ptr<FileCache> file_cache;  // made by the first Mount
  std::string mount_point;                // told operators through the lease
  // The mount's lease, made by the first Mount; null while the server has
  // no leases.
  std::unique_ptr<MountLease> lease;
  bool leftovers_recovered = false;       // by the first Mount that reached the server

  InodeTable table;  // the records; thread-safe
};

template <typename Request>
void Client::inode_request(Inode* in, Request* request) const {
  request->set_fsid(user_url);
  request->set_ino(wire_ino(in));
  request->set_generation(wire_generation(in));
}

template <typename Request>
void Client::name_request(Inode* dir, const std::string& name, Request* request) const {
  request->set_fsid(user_url);
  request->set_ino(wire_ino(dir));
  request->set_generation(wire_generation(dir));
  request->set_name(name);
}

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_CLIENT_H_
