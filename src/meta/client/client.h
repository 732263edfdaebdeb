// libzelkfs: the client of one zelkfs filesystem.
//
// A Client reaches the metadata server over gRPC (MetaService, without
// transport security) and the object store through the storage layer
// (zelksds). It keeps an inode table with reference counts, hands out file
// handles on a local cache of file contents (FileCache) and directory
// streams, and offers the filesystem operations that the mount daemon maps
// the kernel's requests to.
//
// Results: 0 (or a count) on success, a negated errno value on failure. A
// gRPC call that does not complete (server unreachable, deadline passed)
// counts as -EIO; a failure that the server reports comes back unchanged.
//
// Thread-safety: one non-recursive mutex, the client lock, guards the whole
// state: the flags, the members, the inode table, the inodes' attributes, the
// file handles' state and the directory streams. Every public operation takes
// it for its whole duration, RPCs and storage transfers included, so a Client
// performs one operation at a time. The exceptions are Init and Shutdown
// (they do nothing), ll_get_inode (one atomic increment) and Telldir (reads
// one number of a stream that its caller uses from one thread). Private twins
// (a leading underscore) and lower_case helpers run under the caller's hold.
// Nothing called with the lock held may call back into a locking operation of
// the same Client: directory-stream callbacks in particular run under it.
// Constructor and destructor take no lock.
//
// Ownership: the Client owns its inode table and every Inode in it, its
// FileCache, storage handles and gRPC channel. Inode pointers stay valid while
// the caller holds a reference on them. FileHandles and dir_result_t streams
// belong to the caller until Release / Releasedir gives them back.
#ifndef ZELKFS_META_CLIENT_CLIENT_H_
#define ZELKFS_META_CLIENT_CLIENT_H_

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_cache/file_cache.h"
#include "inode/inode.h"
#include "meta.grpc.pb.h"
#include "meta/client/channel.h"
#include "zelksds.h"

namespace zelkfs {

// The server address in a service-link entry of the storage directory
// ("SEQ,TYPE,HOST:PORT[,ARGS...]"): the third comma-separated field, without
// any comma. The empty string when the entry has fewer than three fields.
std::string extract_service_address(const std::string& entry);

// An open directory stream, made by Client::Opendir and given back with
// Client::Releasedir. The stream fetches the directory from the server one
// page (at most kReaddirPage entries) at a time, keeps that page in `buffer`
// and hands the entries out from there; when a full page has been handed out
// it fetches the next one from `position`.
//
// Guarded by the client lock; used by one caller thread at a time.
struct dir_result_t {
  // Entries per fetch: the server answers positions offset to offset + 1000.
  static constexpr size_t kReaddirPage = 1001;

  Inode* inode = nullptr;  // the directory; not owned, no reference held
  int64_t position = 0;    // position of the next entry to hand out
  bool at_end = false;     // nothing more to hand out (or a fetch failed)
  // The entries of the last fetch, in the server's order: (name, inode
  // number); null before the first fetch and after a rewind or seek.
  std::unique_ptr<std::vector<std::pair<std::string, uint64_t>>> buffer;
  int64_t buffer_start = 0;  // position of (*buffer)[0]
};

// Called by Client::ReaddirRCb for each entry, under the client lock. `de` and
// `st` are valid during the call only; `st` is all zero and `stmask` 0;
// `next_off` is the position after the entry. Result: negative refuses the
// entry (it is offered first by the next call) and stops; 0 consumes it and
// goes on; positive consumes it and stops.
typedef int (*add_dirent_cb_t)(void* arg, struct dirent* de, struct stat* st, int stmask,
                               long next_off);

class Client {
 public:
  // Stores its arguments; no I/O, cannot fail. An empty `server_address` is
  // found through the storage directory at connection time.
  Client(std::string user_url, std::string server_address, std::string cache_dir,
         std::chrono::seconds timeout);
  // Frees the storage handles, the remaining inode records (without telling
  // the server: Unmount does that and should have run), the FileCache (which
  // gives up the cache directory) and the channel. Sends nothing.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Do nothing.
  int Init();
  void Shutdown();

  // ---- Connection and mount ----------------------------------------------

  // Connects if needed, checks and locks the cache directory, probes the
  // server with Getattr of the root and creates the root inode. 0 when
  // mounted (also when it already was); -EINVAL for a container URL the
  // storage layer does not accept; -EBUSY when another mount uses the cache
  // directory of this container; -EACCES or -EINVAL when the namespace's
  // metadata credentials are unusable (channel.h); -EIO otherwise.
  int Mount();
  // Drops every inode record with put_inode (Forget to the server, objects of
  // unlinked files deleted, cache files removed) and leaves the mounted state.
  // The connection and the FileCache stay for a later Mount.
  void Unmount();

  // Checks that the server and its store answer (a Getattr of the root),
  // creates the container and asks the server to initialise an empty
  // filesystem in it. 0; the connection's error; the gRPC status code of a
  // failed call; -EAGAIN or -EIO when the server cannot reach its store; the
  // storage layer's error code (positive) when the container cannot be
  // created (ZELK_ERR_EXISTS when it exists: nothing is erased); the server's
  // result.
  int _Mkfs();

  // The object URL of inode `ino`: a copy of the container URL whose object
  // name is `ino` in decimal. The caller owns the result.
  struct zelk_url_s* url_from_ino(uint64_t ino);

  // ---- Inode table ----------------------------------------------------------

  // One reference on the record of `ino` into *out, and 0; null and -1 when
  // the table has no such record.
  int GetInode(uint64_t ino, Inode** out);
  // Takes one reference. No lock: the count is atomic.
  void ll_get_inode(Inode* in);
  // Drops `count` references; at 0 the inode is dropped (put_inode). Returns
  // the remaining count. REQUIRES: client lock held.
  int ll_put_inode(Inode* in, int count);
  // Gives back `count` references. True when the inode was dropped (also on
  // the root, which is never dropped here and left untouched). Giving back
  // more than are held is logged and drops the inode.
  bool ForgetInode(Inode* in, int count);
  // ForgetInode(in, 1) as 1 or 0.
  int PutInode(Inode* in);

  // Applies a reply's attributes to the record of `stat->ino`, creating the
  // record when missing; takes no reference. REQUIRES: client lock held.
  Inode* handle_inodestat(const InodeStat* stat);
  // Fills *st from the record. REQUIRES: client lock held.
  void fill_stat(Inode* in, struct stat* st);
  // Forgets the inode at the server, deletes the object of a regular file
  // that no name refers to any more, deletes the cache file, removes and
  // frees the record. REQUIRES: client lock held.
  void put_inode(Inode* in, int unused = 1);
  // Forget call: 0 (removed at the server), the remaining link count, or a
  // negated errno value. No call for the root. REQUIRES: client lock held.
  int _PerformForget(Inode* in);

  // ---- Namespace operations -------------------------------------------------
  // Operations that return an inode take one reference on it for the caller
  // (given back with ForgetInode / PutInode) and fill *st with fill_stat.

  int Getattr(Inode* in, struct stat* st, int uid, int gid);
  int Lookup(Inode* parent, const std::string& name, struct stat* st, int uid, int gid,
             Inode** out);
  // Sends the attributes of *st selected by `mask` (FUSE_SET_ATTR_* bits) and
  // rewrites *st with what the server now holds. Metadata only: the caller
  // truncates or chmods the cache file through the handle before.
  int Setattr(Inode* in, struct stat* st, int mask, int uid, int gid);
  int Mkdir(Inode* parent, const std::string& name, mode_t mode, struct stat* st, int uid, int gid,
            Inode** out);
  int Rmdir(Inode* parent, const std::string& name, int uid, int gid);
  int Mknod(Inode* parent, const char* name, mode_t mode, dev_t rdev, struct stat* st, int uid,
            int gid, Inode** out);
  // With O_CREAT in `flags`: creates the file (-EEXIST when the name exists)
  // and a file handle into *fhp. Without: opens an existing name only (no
  // handle made, -ENOENT when missing). -EINVAL at once when `fhp` is null.
  int Create(Inode* parent, const char* name, mode_t mode, int flags, struct stat* st, int uid,
             int gid, Inode** out, FileHandle** fhp);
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

  // ---- Directory streams -----------------------------------------------------

  int Opendir(Inode* in, int uid, int gid, dir_result_t** out);
  // Offers the stream's entries to `cb` from the stream's position (see
  // add_dirent_cb_t). 0 at the end or when `cb` accepted everything offered;
  // the callback's non-zero value when it stopped; a failed fetch's error.
  int ReaddirRCb(dir_result_t* dirp, add_dirent_cb_t cb, void* arg);
  // Packs whole 280-byte dirent records into buf: the bytes filled (0 at the
  // end), -ERANGE when not even one record fits, or a fetch's error.
  int Getdents(dir_result_t* dirp, char* buf, int buflen);
  // The next entry in a record shared by all streams (overwritten by the next
  // call), or null at the end and after a failed fetch.
  struct dirent* Readdir(dir_result_t* dirp);
  // The stream's position. No lock.
  long Telldir(dir_result_t* dirp);
  void Rewinddir(dir_result_t* dirp);
  // 0 rewinds; another position drops the buffer and the next read fetches
  // from there; the current position keeps the buffer. Negative offsets are
  // ignored.
  void Seekdir(dir_result_t* dirp, long offset);
  int Releasedir(dir_result_t* dirp);

  // Fills one dirent (type unknown, name cut to 255 bytes); returns 280.
  static int fill_dirent(struct dirent* de, const char* name, int type, uint64_t ino, long off);

  // ---- File I/O ----------------------------------------------------------------

  // Announces the open to the server and makes a closed handle into *fh.
  // -EIO when the call fails. REQUIRES: flags without O_CREAT.
  int Open(Inode* in, int flags, mode_t mode, int uid, int gid, FileHandle** fh);
  int Read(FileHandle* fh, off_t offset, size_t size, char* buf);
  int Write(FileHandle* fh, const char* buf, off_t offset, size_t size);
  // Always -EOPNOTSUPP.
  int Fallocate(FileHandle* fh, int mode, loff_t offset, loff_t length);
  // Uploads the handle's changes and publishes the file's size.
  int Flush(FileHandle* fh);
  // As Flush; with `datasync` the size is published only when it changed.
  int Fsync(FileHandle* fh, int datasync);
  // Syncs once more when the inode is dirty (result not reported), then
  // destroys the handle. Always 0.
  int Release(FileHandle* fh);

  // ---- Locked access for the mount daemon ----------------------------------
  // The daemon's own calls on a file handle and its clearing of an inode's
  // dirty flag touch state that client operations on other threads share;
  // these run them under the client lock, and do exactly the named call.

  // FileHandle::EnsureOpen.
  int FileHandleEnsureOpen(FileHandle* fh);
  // FileHandle::GetSize.
  bool FileHandleGetSize(FileHandle* fh, size_t* size);
  // FileHandle::Truncate.
  int FileHandleTruncate(FileHandle* fh, size_t size);
  // FileHandle::Chmod.
  int FileHandleChmod(FileHandle* fh, mode_t mode);
  // Clears in->dirty after a flush, unless an open handle of the inode still
  // holds changes that are not stored and published (written through another
  // handle, or a failed upload): those must stay dirty, or the next open
  // would cut the cache file to the server's size and lose them.
  void ClearDirty(Inode* in);
  // in->generation, read under the client lock.
  uint32_t GetGeneration(Inode* in);

 private:
  // All of these run under the client lock.
  int _Connect();
  void _PrepareContext(grpc::ClientContext* context);

  // One synchronous MetaService call on a fresh context with the client's
  // deadline and token: -EACCES when the server refuses the token, -EIO when
  // the call does not complete otherwise, else the reply's result.
  template <typename Request, typename Reply>
  int call(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                      Reply*),
           const Request& request, Reply* reply) {
    grpc::ClientContext context;
    _PrepareContext(&context);
    grpc::Status status = (stub.get()->*method)(&context, request, reply);
    if (!status.ok()) return CallFailure(status, server_address);
    return reply->result();
  }

  // Hands `in` out to the caller of a public operation: its attributes into
  // `st` and one reference, which the caller gives back with ForgetInode.
  void hand_out(Inode* in, struct stat* st);

  int _Lookup(Inode* parent, const std::string& name, int uid, int gid, Inode** out);
  int _PerformLookup(Inode* parent, const std::string& name, int uid, int gid, Inode** out);
  int _Setattr(Inode* in, struct stat* st, int mask, int uid, int gid, Inode** out);
  int _Mkdir(Inode* parent, const std::string& name, mode_t mode, int uid, int gid, Inode** out);
  int _Rmdir(Inode* parent, const std::string& name, int uid, int gid);
  int _Create(Inode* parent, const char* name, int flags, mode_t mode, int uid, int gid,
              Inode** out, FileHandle** fhp);
  int _Rename(Inode* parent, const std::string& name, Inode* newparent, const std::string& new_name,
              int uid, int gid);
  int _Link(Inode* in, Inode* newparent, const std::string& new_name, int uid, int gid,
            Inode** out);
  int _Unlink(Inode* parent, const std::string& name, int uid, int gid);
  int _Symlink(Inode* parent, const std::string& name, const std::string& target, int uid, int gid,
               Inode** out);
  int _Readlink(Inode* in, char* buf, size_t size);

  int _Opendir(Inode* in, int uid, int gid, dir_result_t** out);
  // Fetches one page of entries from the stream's position.
  int _Readdir(dir_result_t* dirp);
  void _drop_dirp_buffer(dir_result_t* dirp);
  void _Releasedir(dir_result_t* dirp);

  int _Open(Inode* in, int flags, mode_t mode, int uid, int gid, FileHandle** fh);
  int _Sync(FileHandle* fh, int datasync);
  int _SyncMetadata(FileHandle* fh);
  int _ReleaseFileHandle(FileHandle* fh);

  // Guarded by mutex (all of them).
  bool connected;  // _Connect finished; never cleared
  bool mounted;
  const std::string user_url;  // container URL text; the fsid of every request
  struct zelk_url_s* url;      // user_url parsed; owned
  std::string server_address;  // host:port; found by _Connect when empty
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<MetaService::Stub> stub;
  std::string authorization;  // metadata value carrying the token; empty: none
  const std::string cache_dir;
  std::unique_ptr<FileCache> file_cache;  // made by Mount
  struct zelk_sds_s* sds;                 // owned
  Inode* root;                            // inode 1 while mounted; owned through `inodes`
  std::map<uint64_t, Inode*> inodes;      // the inode table; owns the records
  std::mutex mutex;                       // the client lock
  const std::chrono::seconds timeout;     // deadline of every RPC
  // Handles whose last upload reached the store but whose size the server
  // did not take: the next sync publishes it even without new changes.
  std::set<FileHandle*> unpublished;
  // Every handle given out by Open and Create and not yet released.
  std::set<FileHandle*> handles;
};

}  // namespace zelkfs

#endif  // ZELKFS_META_CLIENT_CLIENT_H_
