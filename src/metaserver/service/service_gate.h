// The front of the metadata service: every call passes here before its
// handler runs.
//
// It admits the call: when the server has a token, the call must carry the
// metadata "authorization: Bearer TOKEN"; without it, or with another
// token, the call ends with status UNAUTHENTICATED and its handler never
// runs, so nothing is read or changed. Tokens are compared in constant time
// and never logged. It then hands the call to the service behind it, on the
// same thread.
//
// Why a front service and not a gRPC hook: gRPC 1.51 runs an
// AuthMetadataProcessor only with secure server credentials, and its server
// interceptors cannot end a call before the handler runs.
//
// Thread-safe. Does not own the service behind it, which must outlive it.
#ifndef ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
#define ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_

#include <grpcpp/grpcpp.h>

#include <string>

#include "common/log_limiter.h"
#include "meta.grpc.pb.h"

namespace zelkfs {

class ServiceGate final : public MetaService::Service {
 public:
  // `token` empty: every call is admitted.
  ServiceGate(MetaService::Service* target, const std::string& token);
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

#define ZELKFS_GATE_METHOD(Name)                                                \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request, \
                    Name##Reply* reply) override {                              \
    grpc::Status admitted = admit(context, #Name);                              \
    if (!admitted.ok()) return admitted;                                        \
    return target->Name(context, request, reply);                               \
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
  ZELKFS_GATE_METHOD(Setxattr)
  ZELKFS_GATE_METHOD(Getxattr)
  ZELKFS_GATE_METHOD(Listxattr)
  ZELKFS_GATE_METHOD(Removexattr)
  ZELKFS_GATE_METHOD(MountOpen)
  ZELKFS_GATE_METHOD(MountRenew)
  ZELKFS_GATE_METHOD(MountClose)
  ZELKFS_GATE_METHOD(MountList)
  ZELKFS_GATE_METHOD(Release)
  ZELKFS_GATE_METHOD(Lock)
#undef ZELKFS_GATE_METHOD

 private:
  // OK, or UNAUTHENTICATED when the call lacks the token.
  grpc::Status admit(grpc::ServerContext* context, const char* method);

  MetaService::Service* const target;  // not owned
  const std::string expected;          // the whole metadata value; empty: no token

  // Peers whose refusal was logged, so that a client retrying in a loop
  // logs once; at most kLoggedPeers of them. The limiter's overflow entry
  // is the last of them: past it, no new peer is logged.
  static constexpr size_t kLoggedPeers = 256;
  LogLimiter logged_peers{LogLimiter::kOnce, kLoggedPeers - 1};
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
