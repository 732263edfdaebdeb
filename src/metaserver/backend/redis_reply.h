// Owners of hiredis objects, and the form in which the store hands a Lua
// script to the Redis connection layer.
#ifndef ZELKFS_METASERVER_BACKEND_REDIS_REPLY_H_
#define ZELKFS_METASERVER_BACKEND_REDIS_REPLY_H_

#include <hiredis/hiredis.h>

#include <memory>
#include <string>

namespace zelkfs {

// Frees a whole reply: only a top-level reply is ever owned, its elements
// are borrowed from it.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Closes a connection. A context is used by one thread at a time and is
// never reused after a NULL reply or once its `err` is set.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

// A Lua script as Redis caches it: EVALSHA names it by the SHA-1 of its
// text, computed once here.
struct Script {
  // `read_only`: the script never writes, so its runs need no confirmation
  // by the replicas (see RedisPool).
  explicit Script(std::string text, bool read_only = false);

  const std::string text;
  const std::string sha1;  // 40 lower-case hex digits
  const bool read_only;
};

// The SHA-1 of `data` in 40 lower-case hex digits.
std::string sha1_hex(const std::string& data);

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_REDIS_REPLY_H_
