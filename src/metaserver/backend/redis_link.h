// One connection to a Redis node or a Sentinel, as RedisPool opens them:
// plain TCP or TLS (through a TlsRelay, see redis_tls.h), and logged in
// with AUTH when a password is set.
#ifndef ZELKFS_METASERVER_BACKEND_REDIS_LINK_H_
#define ZELKFS_METASERVER_BACKEND_REDIS_LINK_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "metaserver/backend/redis_reply.h"
#include "metaserver/backend/redis_tls.h"

namespace zelkfs {

// How a connection logs in: "AUTH user password" for an ACL user,
// "AUTH password" for the default user when `user` is empty, nothing when
// `password` is empty.
struct RedisLogin {
  std::string user;
  std::string password;
};

// An open blocking hiredis connection. Not thread-safe: used by one thread
// at a time, as its context. Move-only; destroying it closes the connection
// and ends its relay's thread.
class RedisLink {
 public:
  RedisLink() = default;
  RedisLink(RedisLink&&) = default;
  // Closes what it held first, in the same order as the destructor.
  RedisLink& operator=(RedisLink&& other) {
    reset();
    relay = std::move(other.relay);
    ctx = std::move(other.ctx);
    return *this;
  }

  redisContext* get() const { return ctx.get(); }
  redisContext* operator->() const { return ctx.get(); }
  bool valid() const { return ctx != nullptr; }
  void reset() {
    ctx.reset();
    relay.reset();
  }

  // Why the connection failed, once a call on it returned no reply (its
  // `err` is then set): what ended the TLS connection when that is known,
  // "no answer in time" for a time limit that passed, else hiredis' text.
  std::string Failure() const;

 private:
  friend int OpenRedisLink(const std::string& host, int port, const RedisLogin& login,
                           const TlsClient* tls, std::chrono::milliseconds limit, RedisLink* out,
                           std::string* why, int* connect_error);

  // Declared first so that it goes last, after the context has closed its
  // end of the relay.
  std::unique_ptr<TlsRelay> relay;  // null for a plain connection
  ContextPtr ctx;
};

// Opens a connection to host:port, over TLS when `tls` is not null, and logs
// in with `login`, each step within `limit`; the context's time limit for
// commands is `limit` too until the caller sets its own. 0 and *out;
// -EAGAIN with *why saying what failed: no connection, a refused handshake
// or certificate, a refused login. *why never holds the password. When
// hiredis could not connect (plain TCP), *connect_error (if given) is its
// error code, else 0.
int OpenRedisLink(const std::string& host, int port, const RedisLogin& login, const TlsClient* tls,
                  std::chrono::milliseconds limit, RedisLink* out, std::string* why,
                  int* connect_error = nullptr);

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_REDIS_LINK_H_
