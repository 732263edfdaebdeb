// The Redis metadata store of zelkfs-server.
//
// Every operation is one EVAL of a Lua script, so Redis applies it as one
// atomic step; a sequence of operations is not atomic as a whole. All inputs
// travel as KEYS, one argument each, whatever characters they hold.
//
// Thread-safe: the calls go through a RedisPool (a few connections to the
// Redis master, found directly or through Redis Sentinel, see redis_pool.h),
// so several operations run at once. Each call is retried when Redis gives
// no usable answer, which waits out a Redis restart or a failover, until the
// deadline of the request being served (CallDeadline; `retry_limit` from now
// outside a request). Because of that, a script may run twice: every script
// must be safe to run again (the pool's contract).
//
// Results are 0 on success and a negated errno value on failure:
// -EAGAIN (GetInodeStat, SetInodeStat) or -EIO (all others) when Redis gave
// no usable answer in time. InodeStat messages handed out are owned by the
// caller.
#ifndef ZELKFS_META_BACKEND_BACKEND_H_
#define ZELKFS_META_BACKEND_BACKEND_H_

#include <dirent.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "meta.pb.h"
#include "meta/backend/redis_pool.h"
#include "meta/backend/redis_reply.h"

namespace zelkfs {

class Backend {
 public:
  using Sentinel = RedisPool::Sentinel;  // host, port

  // How long a call to Redis is retried outside a request with a deadline.
  static constexpr std::chrono::milliseconds kDefaultRetryLimit{30000};

  // Opens nothing yet. With an empty Sentinel list the connections go
  // straight to host:port.
  Backend(const std::string& host, int port, const std::string& master_name,
          const std::list<Sentinel>& sentinels);
  explicit Backend(const RedisPool::Options& redis,
                   std::chrono::milliseconds retry_limit = kDefaultRetryLimit);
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
  // Runs `script` with `args` as its KEYS on the pool, within the deadline
  // of the request being served. 0 and *reply (any reply but an error);
  // -EIO for an error reply; -EAGAIN when no usable answer came in time.
  int eval(const Script& script, const std::vector<std::string>& args, ReplyPtr* reply);
  // One command (SCAN, DEL); results as eval.
  int command(const std::vector<std::string>& argv, bool write, ReplyPtr* reply);
  // Deletes the inode hashes and directory keys of fsid, batch by batch;
  // 0 or -EIO.
  int erase_fs_keys(const std::string& fsid);

  // The operations that Mkfs runs in turn.
  int _AllocateInode(const std::string& fsid, unsigned int mode, unsigned int uid,
                     unsigned int gid, InodeStat** out);
  int _AddDir(const std::string& fsid, unsigned long parent, const std::string& name,
              unsigned long ino);
  int _SetInodeStat(const std::string& fsid, unsigned long ino, InodeStat* stat);

  const std::chrono::milliseconds retry_limit;
  const std::unique_ptr<RedisPool> pool;
};

}  // namespace zelkfs

#endif  // ZELKFS_META_BACKEND_BACKEND_H_
