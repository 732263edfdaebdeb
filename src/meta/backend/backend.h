// The Redis metadata store of zelkfs-server.
//
// Every operation is one EVAL of a Lua script, so Redis applies it as one
// atomic step; a sequence of operations is not atomic as a whole. All inputs
// travel as KEYS, one argument each, whatever characters they hold.
//
// Thread-safe: one Redis connection, opened on first use (directly or through
// Redis Sentinel), checked at most once per 11 seconds and re-opened when a
// check fails; `mutex` is held for each whole operation, connection check
// and reply parsing included. Opening a connection gives up after 2 seconds
// and each command after 5, so a Redis that cannot be reached or stops
// answering fails the operation rather than holding the mutex.
//
// Results are 0 on success and a negated errno value on failure:
// -EAGAIN (GetInodeStat, SetInodeStat) or -EIO (all others) when there is no
// connection. InodeStat messages handed out are owned by the caller.
#ifndef ZELKFS_META_BACKEND_BACKEND_H_
#define ZELKFS_META_BACKEND_BACKEND_H_

#include <dirent.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "meta.pb.h"

struct redisContext;

namespace zelkfs {

class Backend {
 public:
  using Sentinel = std::pair<std::string, int>;  // host, port

  // Stores its arguments and opens nothing. With an empty Sentinel list the
  // data connection goes straight to host:port.
  Backend(const std::string& host, int port, const std::string& master_name,
          const std::list<Sentinel>& sentinels);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // 0; *out = new attributes of ino. -ENOENT when the inode has no record.
  int GetInodeStat(const std::string& fsid, unsigned long ino, InodeStat** out);
  // 0; stores mode, size, uid, gid, mtime, ctime and atime of `stat`.
  // -EIO when the inode has no record.
  int SetInodeStat(const std::string& fsid, unsigned long ino, InodeStat* stat);
  // 0; *out = new attributes of the inode `name` refers to in `parent`, with
  // ino, entries and symlink. -ENOENT when there is no such name.
  int LookupInodeStat(const std::string& fsid, unsigned long parent, const std::string& name,
                      InodeStat** out);
  // 0; *out = attributes of a new inode (the lowest free number), stored with
  // nlink 0 but handed out with nlink 1.
  int AllocateInode(const std::string& fsid, unsigned int mode, unsigned int uid,
                    unsigned int gid, InodeStat** out);
  // The stored nlink when it is not 0 (the inode stays); 0 when it was 0 and
  // the inode has been removed; -EIO when there is no such inode.
  int DeallocateInode(const std::string& fsid, unsigned long ino);
  int SetSymlink(const std::string& fsid, unsigned long ino, const std::string& target);
  // Gives directory ino its "." and ".." (parent) entries; `name` is unused.
  int AddDir(const std::string& fsid, unsigned long parent, const std::string& name,
             unsigned long ino);
  // Removes the list and index of directory ino when they hold only "." and
  // ".."; -ENOTEMPTY otherwise, also for a non-directory.
  int DelDir(const std::string& fsid, unsigned long ino);
  // Adds the entry name -> ino to parent; -EEXIST when the name exists.
  int AddLink(const std::string& fsid, unsigned long parent, const std::string& name,
              unsigned long ino);
  // In parent, removes `name` from the index and points the existing entry
  // `new_name` at new_ino, moving it to the end of the listing.
  int SetLink(const std::string& fsid, unsigned long parent, const std::string& name,
              const std::string& new_name, unsigned long new_ino);
  // Removes the entry name -> ino from parent.
  int DelLink(const std::string& fsid, unsigned long parent, const std::string& name,
              unsigned long ino);
  // Calls callback(name, ino) for the entries at positions offset through
  // offset + 1000 of directory ino, in list order.
  int Readdir(const std::string& fsid, unsigned long ino, long offset,
              std::function<int(const char*, unsigned long)> callback);
  // Adds count (negative to decrease) to the stored nlink.
  int IncrNlink(const std::string& fsid, unsigned long ino, int count);
  // Erases every key of the filesystem and creates its root directory, inode 1.
  int Mkfs(const std::string& fsid);

  // Splits one directory list element "INO NAME" into out->d_ino and
  // out->d_name (cut to 255 bytes). Always 0.
  static int parse_dirent(const char* text, dirent* out);

 private:
  // Closes a connection with redisFree.
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

  // REQUIRES: mutex held. True when at least 11 seconds passed since the last
  // successful check.
  bool refresh_ctx();
  // REQUIRES: mutex held. 0 when a usable connection exists afterwards, -1
  // when none does.
  int check_ctx();
  // REQUIRES: mutex held, no connection. Asks the Sentinels in turn for the
  // master's address and opens the data connection to it; leaves ctx set
  // only when that connection has no error.
  void connect_through_sentinels();
  // REQUIRES: mutex held, usable connection. Deletes the inode hashes and
  // directory keys of fsid, batch by batch; 0 or -EIO.
  int erase_fs_keys(const std::string& fsid);

  // The operations that Mkfs runs in turn, under the hold it already has.
  // REQUIRES: mutex held.
  int _AllocateInode(const std::string& fsid, unsigned int mode, unsigned int uid,
                     unsigned int gid, InodeStat** out);
  int _AddDir(const std::string& fsid, unsigned long parent, const std::string& name,
              unsigned long ino);
  int _SetInodeStat(const std::string& fsid, unsigned long ino, InodeStat* stat);

  // Constant after construction: master_name. Guarded by mutex: the rest.
  std::string host;
  int port;
  const std::string master_name;
  std::list<Sentinel> sentinels;
  ContextPtr ctx;
  std::chrono::steady_clock::time_point last_check;
  std::mutex mutex;
};

}  // namespace zelkfs

#endif  // ZELKFS_META_BACKEND_BACKEND_H_
