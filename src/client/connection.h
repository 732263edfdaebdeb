// How a client reaches one filesystem: the container URL parsed, a handle on
// the object store, and the gRPC channel to the metadata server with its
// credentials. Calls to the server go through Call, which sets the deadline,
// the request id and the token, and retries a call whose connection broke.
//
// Used by the mounted Client and by tools that need no cache directory
// (zelkfs-mkfs: MakeFilesystem).
//
// Thread-safe. Connect runs once (concurrent callers wait for it); what it
// sets is constant afterwards, so calls need no lock.
#ifndef ZELKFS_CLIENT_CONNECTION_H_
#define ZELKFS_CLIENT_CONNECTION_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/credentials.h"
#include "common/log_limiter.h"
#include "meta.grpc.pb.h"
#include "zelksds.hpp"

namespace zelkfs {

class Connection {
 public:
  // Stores its arguments; no I/O. An empty `server_address` is found
  // through the storage directory by Connect.
  Connection(std::string user_url, std::string server_address, std::chrono::seconds timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Parses the URL, opens the storage handle, finds the server when no
  // address was given, reads the namespace's credentials and makes the
  // channel (which connects lazily). 0 when connected (also when it already
  // was); -EINVAL for a URL the storage layer refuses; -EACCES or -EINVAL
  // for unusable credentials (common/credentials.h); -EIO otherwise.
  // Failures are logged.
  int Connect();

  // The container URL text: the fsid of every request.
  const std::string& user_url() const { return user_url_text; }
  // The rest is set by a successful Connect. REQUIRES: Connect returned 0.
  const std::string& server_address() const { return address; }
  const zelk::sds::Url& url() const { return parsed_url; }
  const zelk::sds::Store& sds() const { return store; }

  // One MetaService call with the connection's deadline. The call waits for
  // the server while it is unreachable (a restart) and is sent again, with
  // the same request id, when the connection broke before the answer came,
  // until the deadline: the id makes the server apply a change once. -EIO
  // when it does not complete; -EACCES when the server refused our
  // credentials; otherwise the reply's result. A failure is logged once per
  // kind. REQUIRES: Connect returned 0.
  template <typename Request, typename Reply>
  int Call(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
           const Request& request, Reply* reply) {
    return call(method, request, reply, true);
  }
  // As Call, but never sent twice: for a request that the server does not
  // know to apply once (Mkfs).
  template <typename Request, typename Reply>
  int CallOnce(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                         Reply*),
               const Request& request, Reply* reply) {
    return call(method, request, reply, false);
  }
  // As Call, but the server is asked to hold the request to what making a
  // filesystem needs (an admin token): the probe before a change that only
  // such a token may make, so that a weaker token is refused before
  // anything else is done (the container made). A server without token
  // scopes ignores the request.
  template <typename Request, typename Reply>
  int CallAsAdmin(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                            Reply*),
                  const Request& request, Reply* reply) {
    return call(method, request, reply, true, true);
  }

 private:
  template <typename Request, typename Reply>
  int call(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
           const Request& request, Reply* reply, bool retry, bool as_admin = false);
  // A fresh request id: a random prefix per connection and a counter.
  std::string next_request_id();
  // Logs a failed call once per kind of failure and turns it into a result.
  int call_failed(const char* method, const grpc::Status& status);
  // Connect's work. REQUIRES: connect_mutex held.
  int connect_locked();

  // ---- Constant after construction ----
  const std::string user_url_text;
  const std::chrono::seconds timeout;
  const std::string request_prefix;

  // ---- Set once by Connect under connect_mutex, constant afterwards ----
  std::mutex connect_mutex;
  std::atomic<bool> connected{false};
  zelk::sds::Url parsed_url;
  zelk::sds::Store store;
  std::string address;  // host:port of the metadata server
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<MetaService::Stub> stub;
  std::string authorization;  // metadata value carrying the token; empty: none

  std::atomic<uint64_t> request_counter{0};

  // Failed-call kinds (gRPC status codes) already logged: each once.
  LogLimiter logged_failures{LogLimiter::kOnce};
};

// Pause between attempts of a call whose connection broke.
constexpr std::chrono::milliseconds kCallRetryPause(50);

template <typename Request, typename Reply>
int Connection::call(grpc::Status (MetaService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                               Reply*),
                     const Request& request, Reply* reply, bool retry, bool as_admin) {
  const std::string id = next_request_id();
  const auto deadline = std::chrono::system_clock::now() + timeout;
  for (;;) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    context.set_wait_for_ready(true);
    context.AddMetadata("zelkfs-request-id", id);
    if (!authorization.empty()) context.AddMetadata(kAuthorizationKey, authorization);
    if (as_admin) context.AddMetadata(kAccessKey, kAccessAdmin);
    reply->Clear();
    grpc::Status status = (stub.get()->*method)(&context, request, reply);
    if (status.ok()) return reply->result();
    // The connection broke before the answer came: whether the server
    // applied the call is unknown, and the request id makes trying again
    // safe.
    if (retry && status.error_code() == grpc::StatusCode::UNAVAILABLE &&
        std::chrono::system_clock::now() + kCallRetryPause < deadline) {
      std::this_thread::sleep_for(kCallRetryPause);
      continue;
    }
    return call_failed(Request::descriptor()->name().c_str(), status);
  }
}

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_CONNECTION_H_
