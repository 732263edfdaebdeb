// The front of the metadata service: every call passes here before its
// handler runs.
//
// It admits the call: when the server has a token, the call must carry the
// metadata "authorization: Bearer TOKEN"; without it, or with another
// token, the call ends with status UNAUTHENTICATED and its handler never
// runs, so nothing is read or changed. Tokens are compared in constant time
// and never logged. It then installs the call's deadline for the store
// (CallDeadline: the gRPC deadline less a margin for the reply to travel
// back, or kNoDeadlineLimit when the call has none) and hands the call to
// the service behind it, on the same thread.
//
// Why a front service and not a gRPC hook: gRPC 1.51 runs an
// AuthMetadataProcessor only with secure server credentials, and its server
// interceptors cannot end a call before the handler runs.
//
// Thread-safe. Does not own the service behind it, which must outlive it.
#ifndef ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
#define ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "meta.grpc.pb.h"
#include "metaserver/backend/redis_pool.h"

namespace zelkfs {

class ServiceGate final : public MetaService::Service {
 public:
  // How long a call without a deadline may wait for the store.
  static constexpr std::chrono::seconds kNoDeadlineLimit{30};
  // The farthest deadline used, whatever the call asks for.
  static constexpr std::chrono::minutes kLongestDeadline{5};

  // `token` empty: every call is admitted.
  ServiceGate(MetaService::Service* target, const std::string& token);
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // The deadline for the store of a call whose gRPC deadline is `deadline`
  // (system_clock::time_point::max() for none), as seen at `now`.
  static Deadline StoreDeadline(std::chrono::system_clock::time_point deadline,
                                std::chrono::system_clock::time_point now,
                                std::chrono::steady_clock::time_point steady_now);

#define ZELKFS_GATE_METHOD(Name)                                                               \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request,                \
                    Name##Reply* reply) override {                                             \
    grpc::Status admitted = admit(context, #Name);                                             \
    if (!admitted.ok()) return admitted;                                                       \
    CallDeadline deadline(StoreDeadline(context->deadline(), std::chrono::system_clock::now(), \
                                        std::chrono::steady_clock::now()));                    \
    return target->Name(context, request, reply);                                              \
  }
  ZELKFS_GATE_METHOD(Lookup)
  ZELKFS_GATE_METHOD(Getattr)
  ZELKFS_GATE_METHOD(Setattr)
  ZELKFS_GATE_METHOD(Mknod)
  ZELKFS_GATE_METHOD(Link)
  ZELKFS_GATE_METHOD(Unlink)
  ZELKFS_GATE_METHOD(Rmdir)
  ZELKFS_GATE_METHOD(Rename)
  ZELKFS_GATE_METHOD(Mkdir)
  ZELKFS_GATE_METHOD(Symlink)
  ZELKFS_GATE_METHOD(Readdir)
  ZELKFS_GATE_METHOD(Open)
  ZELKFS_GATE_METHOD(Create)
  ZELKFS_GATE_METHOD(Flush)
  ZELKFS_GATE_METHOD(Forget)
  ZELKFS_GATE_METHOD(Mkfs)
#undef ZELKFS_GATE_METHOD

 private:
  // OK, or UNAUTHENTICATED when the call lacks the token.
  grpc::Status admit(grpc::ServerContext* context, const char* method);

  MetaService::Service* const target;  // not owned
  const std::string expected;          // the whole metadata value; empty: no token

  // Peers whose refusal was logged, so that a client retrying in a loop
  // logs once; at most kLoggedPeers of them. Guarded by mutex.
  static constexpr size_t kLoggedPeers = 256;
  std::mutex mutex;
  std::set<std::string> logged_peers;
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
