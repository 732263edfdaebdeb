#include "metaserver/backend/redis_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace zelkfs {

namespace {

using Clock = std::chrono::steady_clock;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct AddrinfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The oldest error in this thread's OpenSSL queue, which is then cleared;
// `otherwise` when there is none.
std::string openssl_error(const std::string& otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Why an SSL call that returned `r` failed.
std::string ssl_failure(SSL* ssl, int r, int saved_errno) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_ZERO_RETURN:
      return "closed by the server";
    case SSL_ERROR_SYSCALL:
      return openssl_error(saved_errno != 0 ? strerror(saved_errno)
                                            : "connection closed by the server");
    default:
      return openssl_error("TLS error");
  }
}

// Blocks SIGPIPE in this thread while it lives. OpenSSL writes to its socket
// with write(), and a write to a connection the server has reset raises
// SIGPIPE, which would end a program that does not ignore it; blocked, the
// write fails with EPIPE instead. A SIGPIPE raised meanwhile is taken back
// before the old mask returns.
class QuietSigpipe {
 public:
  QuietSigpipe() {
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  }
  ~QuietSigpipe() {
    sigset_t pending;
    if (!sigismember(&old, SIGPIPE) && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE)) {
      const timespec zero = {0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  QuietSigpipe(const QuietSigpipe&) = delete;
  QuietSigpipe& operator=(const QuietSigpipe&) = delete;

 private:
  sigset_t pipe_only;
  sigset_t old;
};

// Every certificate of a PEM text, in order. Other PEM blocks are skipped.
int read_certificates(const std::string& pem, std::vector<X509Ptr>* out, std::string* error) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) {
    *error = openssl_error("out of memory");
    return -EINVAL;
  }
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out->emplace_back(cert);
  }
  // The end of the text shows as "no start line"; anything else is a
  // damaged certificate.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    *error = openssl_error("unreadable certificate");
    return -EINVAL;
  }
  ERR_clear_error();
  if (out->empty()) {
    *error = "no PEM certificate in it";
    return -EINVAL;
  }
  return 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes: true when
// ready (or in error, which the next call on it reports).
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to host:port, connected before `deadline`.
int connect_tcp(const std::string& host, int port, Clock::time_point deadline, UniqueFd* out,
                std::string* why) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    *why = std::string("cannot resolve the host: ") + gai_strerror(gai);
    return -EAGAIN;
  }
  std::unique_ptr<addrinfo, AddrinfoFree> list(found);
  *why = "no address";
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      *why = strerror(errno);
      continue;
    }
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        *why = strerror(errno);
        continue;
      }
      if (!wait_for(fd.get(), POLLOUT, deadline)) {
        *why = "no connection in time";
        continue;
      }
      int error = 0;
      socklen_t len = sizeof(error);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (error != 0) {
        *why = strerror(error);
        continue;
      }
    }
    // Commands are small and waited for: no Nagle delay.
    const int one = 1;
    (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    *out = std::move(fd);
    return 0;
  }
  return -EAGAIN;
}

}  // namespace

int TlsClient::Create(const RedisTlsSettings& settings, std::unique_ptr<TlsClient>* out,
                      std::string* error) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) {
    *error = "cannot make a TLS context: " + openssl_error("out of memory");
    return -EINVAL;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::vector<X509Ptr> cas;
  if (read_certificates(settings.ca, &cas, error) != 0) {
    *error = "the CA certificates: " + *error;
    return -EINVAL;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const X509Ptr& ca : cas) {
    // A CA given twice is refused by the store, and harmless.
    (void)X509_STORE_add_cert(store, ca.get());
  }
  ERR_clear_error();

  if (settings.cert.empty() != settings.key.empty()) {
    *error = "a client certificate needs its key, and a key its certificate";
    return -EINVAL;
  }
  if (!settings.cert.empty()) {
    std::vector<X509Ptr> chain;
    if (read_certificates(settings.cert, &chain, error) != 0) {
      *error = "the client certificate: " + *error;
      return -EINVAL;
    }
    if (SSL_CTX_use_certificate(ctx.get(), chain[0].get()) != 1) {
      *error = "the client certificate: " + openssl_error("refused");
      return -EINVAL;
    }
    for (size_t i = 1; i < chain.size(); i++) {
      // Takes the certificate over when it succeeds.
      if (SSL_CTX_add_extra_chain_cert(ctx.get(), chain[i].get()) != 1) {
        *error = "the client certificate's chain: " + openssl_error("refused");
        return -EINVAL;
      }
      (void)chain[i].release();
    }
    BioPtr bio(BIO_new_mem_buf(settings.key.data(), static_cast<int>(settings.key.size())));
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key == nullptr) {
      ERR_clear_error();  // its text would only repeat this
      *error = "the client key: no PEM private key in it";
      return -EINVAL;
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      *error = "the client key does not match the client certificate";
      return -EINVAL;
    }
  }
  out->reset(new TlsClient(ctx.release()));
  return 0;
}

TlsRelay::TlsRelay(UniqueFd tcp, std::unique_ptr<SSL, SslFree> ssl, UniqueFd local)
    : tcp(std::move(tcp)), ssl(std::move(ssl)), local(std::move(local)) {}

TlsRelay::~TlsRelay() {
  // Wakes the thread wherever it waits: its end of the pair reads as closed.
  (void)shutdown(local.get(), SHUT_RDWR);
  if (thread.joinable()) thread.join();
}

std::string TlsRelay::Failure() const {
  std::lock_guard<std::mutex> lock(mutex);
  return failure;
}

void TlsRelay::fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex);
  if (failure.empty()) failure = why;
}

int TlsRelay::Open(const TlsClient& client, const std::string& host, int port,
                   Clock::time_point deadline, std::unique_ptr<TlsRelay>* out, UniqueFd* hiredis_fd,
                   std::string* why) {
  UniqueFd tcp;
  if (connect_tcp(host, port, deadline, &tcp, why) != 0) return -EAGAIN;

  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(client.context()));
  if (ssl == nullptr || SSL_set_fd(ssl.get(), tcp.get()) != 1) {
    *why = "TLS: " + openssl_error("cannot make a connection");
    return -EAGAIN;
  }
  SSL_set_connect_state(ssl.get());
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the address or name that was asked for.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  in6_addr ip;
  const bool is_ip =
      inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      *why = "TLS: " + openssl_error("cannot check the address");
      return -EAGAIN;
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      *why = "TLS: " + openssl_error("cannot check the host name");
      return -EAGAIN;
    }
  }

  {
    QuietSigpipe quiet;
    while (true) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_connect(ssl.get());
      if (r == 1) break;
      const int saved_errno = errno;
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(tcp.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          *why = "TLS handshake: no answer in time";
          return -EAGAIN;
        }
        continue;
      }
      const long verified = SSL_get_verify_result(ssl.get());
      if (verified != X509_V_OK) {
        ERR_clear_error();
        *why = std::string("TLS handshake: the server's certificate is not accepted: ") +
               X509_verify_cert_error_string(verified);
      } else {
        *why = "TLS handshake failed: " + ssl_failure(ssl.get(), r, saved_errno);
      }
      return -EAGAIN;
    }
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *why = std::string("socketpair: ") + strerror(errno);
    return -EAGAIN;
  }
  UniqueFd theirs(pair[0]);
  UniqueFd mine(pair[1]);
  // Only the relay's end waits in poll(); hiredis' end stays blocking, as
  // a blocking hiredis context expects.
  const int flags = fcntl(mine.get(), F_GETFL);
  if (flags < 0 || fcntl(mine.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    *why = std::string("fcntl: ") + strerror(errno);
    return -EAGAIN;
  }
  std::unique_ptr<TlsRelay> relay(new TlsRelay(std::move(tcp), std::move(ssl), std::move(mine)));
  relay->thread = std::thread(&TlsRelay::relay, relay.get());
  *out = std::move(relay);
  *hiredis_fd = std::move(theirs);
  return 0;
}

void TlsRelay::relay() {
  QuietSigpipe quiet;
  std::string out;  // from hiredis, not yet taken by TLS
  std::string in;   // from TLS, not yet taken by hiredis
  char buffer[16384];
  bool closed_by_hiredis = false;
  while (true) {
    // Move all that can move without waiting; each direction that cannot
    // says what it waits for.
    bool moved = false;
    short local_events = 0;
    short tcp_events = 0;
    auto want = [&](int r, int saved_errno) {
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ) {
        tcp_events |= POLLIN;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        tcp_events |= POLLOUT;
      } else {
        fail(ssl_failure(ssl.get(), r, saved_errno));
        return false;
      }
      return true;
    };

    if (out.empty()) {
      const ssize_t n = recv(local.get(), buffer, sizeof(buffer), 0);
      if (n > 0) {
        out.assign(buffer, static_cast<size_t>(n));
        moved = true;
      } else if (n == 0) {
        closed_by_hiredis = true;  // or the relay is being destroyed
        break;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        local_events |= POLLIN;
      } else if (errno != EINTR) {
        fail(std::string("local socket: ") + strerror(errno));
        break;
      }
    }
    if (!out.empty()) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
      if (r > 0) {
        out.erase(0, static_cast<size_t>(r));
        moved = true;
      } else if (!want(r, errno)) {
        break;
      }
    }
    // What OpenSSL already holds (SSL_pending) is read here without
    // waiting, since the socket would not show it as readable.
    if (in.empty()) {
      ERR_clear_error();
      errno = 0;
      const int r = SSL_read(ssl.get(), buffer, sizeof(buffer));
      if (r > 0) {
        in.assign(buffer, static_cast<size_t>(r));
        moved = true;
      } else if (!want(r, errno)) {
        break;
      }
    }
    if (!in.empty()) {
      const ssize_t n = send(local.get(), in.data(), in.size(), MSG_NOSIGNAL);
      if (n > 0) {
        in.erase(0, static_cast<size_t>(n));
        moved = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        local_events |= POLLOUT;
      } else if (errno != EINTR) {
        closed_by_hiredis = true;
        break;
      }
    }
    if (moved) continue;

    pollfd fds[2] = {{local.get(), local_events, 0}, {tcp.get(), tcp_events, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      fail(std::string("poll: ") + strerror(errno));
      break;
    }
    // Gone while its data could not move: nobody will read it.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      closed_by_hiredis = true;
      break;
    }
  }
  if (closed_by_hiredis) {
    // Tells the server that the connection ends on purpose; whether the
    // alert gets out does not matter, the socket closes next.
    ERR_clear_error();
    (void)SSL_shutdown(ssl.get());
    ERR_clear_error();
  }
  // hiredis, waiting for a reply, sees the connection closed. Only this
  // direction is closed: a write of hiredis to a socket whose reading side
  // is shut raises SIGPIPE, which would end a program that does not ignore
  // it, while this way the write succeeds and the next read fails.
  (void)shutdown(local.get(), SHUT_WR);
}

}  // namespace zelkfs
