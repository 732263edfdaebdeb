// TLS for the Redis connections, which hiredis (0.14, as Debian ships it)
// cannot speak itself.
//
// TlsClient holds what every TLS connection to Redis shares: the CAs that a
// server's certificate must chain to, and the certificate and key this side
// shows when a server asks for one. TlsRelay is one TLS connection: it opens
// the TCP connection, does the handshake, and then carries bytes between the
// TLS connection and one end of a Unix socket pair on a thread of its own.
// hiredis gets the other end (redisConnectFd), so every hiredis call (time
// limits, buffer reads of a subscription) works on a TLS connection as it
// does on a plain one.
#ifndef ZELKFS_METASERVER_BACKEND_REDIS_TLS_H_
#define ZELKFS_METASERVER_BACKEND_REDIS_TLS_H_

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/owners.h"

namespace zelkfs {

// PEM texts, not file names: the program reads the files once at start,
// under the rules for secret files (common/credentials.h).
struct RedisTlsSettings {
  std::string ca;    // certificates a server's must chain to; empty: no TLS
  std::string cert;  // this side's certificate chain; empty: none shown
  std::string key;   // its private key; set exactly when cert is

  bool enabled() const { return !ca.empty(); }
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The TLS settings made ready for connections. Thread-safe: shared by every
// connection of a pool.
class TlsClient {
 public:
  // 0 and *out; -EINVAL with *error saying which part is unusable (no
  // certificate in the CA text, a key that does not match the certificate).
  static int Create(const RedisTlsSettings& settings, std::unique_ptr<TlsClient>* out,
                    std::string* error);

  SSL_CTX* context() const { return ctx.get(); }

 private:
  explicit TlsClient(SSL_CTX* ctx) : ctx(ctx) {}

  const std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

// One TLS connection to host:port, relayed to a Unix socket for hiredis.
//
// Thread-safe. Its thread ends when either side closes or fails, or when
// the relay is destroyed (which waits for it): the relay must outlive the
// hiredis context on the other end, or that context sees the connection
// closed.
class TlsRelay {
 public:
  // Connects, does the handshake (the server's certificate must chain to
  // the client's CAs and name `host`, an IP address or a DNS name) and
  // starts relaying, all before `deadline`. 0, *out and *hiredis_fd (the
  // caller's end of the socket pair); -EAGAIN with *why telling what failed.
  static int Open(const TlsClient& client, const std::string& host, int port,
                  std::chrono::steady_clock::time_point deadline, std::unique_ptr<TlsRelay>* out,
                  UniqueFd* hiredis_fd, std::string* why);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // Why the TLS connection ended, once it has ("" before): for the message
  // of a hiredis call that found its connection closed.
  std::string Failure() const;

 private:
  TlsRelay(UniqueFd tcp, std::unique_ptr<SSL, SslFree> ssl, UniqueFd local);
  // The thread's body; closes the local end's traffic when it ends so that
  // hiredis sees the connection closed.
  void relay();
  void fail(const std::string& why);

  // Constant after construction; the SSL object is used by the thread only.
  const UniqueFd tcp;
  const std::unique_ptr<SSL, SslFree> ssl;
  const UniqueFd local;  // the relay's end of the socket pair

  mutable std::mutex mutex;
  std::string failure;  // guarded by mutex

  std::thread thread;  // last: started once the rest exists
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_REDIS_TLS_H_
