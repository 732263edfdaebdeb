// The front of the metadata service: every call passes here before its
// handler runs.
//
// It admits the call: when the server has tokens, the call must carry the
// metadata "authorization: Bearer TOKEN" with one of them; without it, or
// with another token, the call ends with status UNAUTHENTICATED. The token
// admitted must then reach what the call asks: its scope must cover the
// call's filesystem, a read-only token may only read (and take part in
// mounting: leases, opens for reading, locks, forgetting inodes), and Mkfs
// needs an "admin" token that is not read-only; so does any call that asks
// for it (metadata kAccessKey: the probe zelkfs-mkfs sends before it makes
// a container). Otherwise the call ends with PERMISSION_DENIED. Either way
// its handler never runs, so nothing is read or changed. Tokens are compared in constant time and never logged.
// An admitted call goes to the service behind, on the same thread.
//
// Refusals are logged at most once a minute for each peer address, and the
// peers beyond the first few hundred share one line a minute, which says
// how many refusals it stands for: a flood of peers is neither lost nor
// allowed to fill the log.
//
// Why a front service and not a gRPC hook: gRPC 1.51 runs an
// AuthMetadataProcessor only with secure server credentials, and its server
// interceptors cannot end a call before the handler runs.
//
// Thread-safe. Does not own the service behind it, which must outlive it.
#ifndef ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
#define ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "common/log_limiter.h"
#include "meta.grpc.pb.h"

namespace zelkfs {

class ServiceGate final : public MetaService::Service {
 public:
  // What a call needs of its token.
  enum class Access {
    kRead,    // reads, or takes part in mounting
    kChange,  // changes the filesystem
    kAdmin,   // creates or erases a filesystem
  };

  // `tokens` empty: every call is admitted. `name_space`: the server's,
  // which scoped tokens' filesystems belong to.
  ServiceGate(MetaService::Service* target, const std::string& name_space,
              const std::vector<TokenGrant>& tokens);
  ServiceGate(const ServiceGate&) = delete;
  ServiceGate& operator=(const ServiceGate&) = delete;

  // What `request` needs: `access` of its method, except for an open that
  // may write, which changes the file.
  template <typename Request>
  static Access Needs(const Request&, Access access) {
    return access;
  }
  static Access Needs(const OpenRequest& request, Access access);

  // The part of a gRPC peer text that names the host ("ipv4:10.0.0.7:5123"
  // gives "ipv4:10.0.0.7"), so that a peer's reconnections count as one.
  static std::string PeerHost(const std::string& peer);

  // Logs a refused call from `peer` (as gRPC names it) at time `now`, as
  // limited above; whether a line was written. Calls use the current time;
  // tests step it themselves.
  bool LogRefusalAt(const std::string& peer, const char* method, const std::string& why,
                    LogLimiter::Clock::time_point now);

#define ZELKFS_GATE_METHOD(Name, access)                                         \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request,  \
                    Name##Reply* reply) override {                               \
    grpc::Status admitted =                                                      \
        admit(context, #Name, request->fsid(), Needs(*request, Access::access)); \
    if (!admitted.ok()) return admitted;                                         \
    return target->Name(context, request, reply);                                \
  }
  ZELKFS_GATE_METHOD(Lookup, kRead)
  ZELKFS_GATE_METHOD(Getattr, kRead)
  ZELKFS_GATE_METHOD(Setattr, kChange)
  ZELKFS_GATE_METHOD(Mknod, kChange)
  ZELKFS_GATE_METHOD(Link, kChange)
  ZELKFS_GATE_METHOD(Unlink, kChange)
  ZELKFS_GATE_METHOD(Rmdir, kChange)
  ZELKFS_GATE_METHOD(Rename, kChange)
  ZELKFS_GATE_METHOD(Mkdir, kChange)
  ZELKFS_GATE_METHOD(Symlink, kChange)
  ZELKFS_GATE_METHOD(Readdir, kRead)
  ZELKFS_GATE_METHOD(Open, kRead)
  ZELKFS_GATE_METHOD(Create, kChange)
  ZELKFS_GATE_METHOD(Flush, kChange)
  // An inode goes only once nothing names or holds it: what any mount's
  // last reference to it may end.
  ZELKFS_GATE_METHOD(Forget, kRead)
  ZELKFS_GATE_METHOD(Mkfs, kAdmin)
  ZELKFS_GATE_METHOD(Setxattr, kChange)
  ZELKFS_GATE_METHOD(Getxattr, kRead)
  ZELKFS_GATE_METHOD(Listxattr, kRead)
  ZELKFS_GATE_METHOD(Removexattr, kChange)
  ZELKFS_GATE_METHOD(MountOpen, kRead)
  ZELKFS_GATE_METHOD(MountRenew, kRead)
  ZELKFS_GATE_METHOD(MountClose, kRead)
  ZELKFS_GATE_METHOD(MountList, kRead)
  ZELKFS_GATE_METHOD(Release, kRead)
  // Readers lock too (SQLite takes shared locks to read).
  ZELKFS_GATE_METHOD(Lock, kRead)
#undef ZELKFS_GATE_METHOD

 private:
  struct Entry {
    SecretDigest digest;  // of the whole metadata value, "Bearer TOKEN"
    TokenScope scope;
  };

  // OK, UNAUTHENTICATED when the call lacks a known token, or
  // PERMISSION_DENIED when its token does not reach what the call needs.
  grpc::Status admit(grpc::ServerContext* context, const char* method, const std::string& fsid,
                     Access access);
  // The entry whose token the call carries; null when none.
  const Entry* find(const std::string& authorization) const;

  MetaService::Service* const target;  // not owned
  const std::string name_space;
  std::vector<Entry> entries;  // empty: no token needed

  static constexpr size_t kLoggedPeers = 256;
  LogLimiter refusals{std::chrono::minutes(1), kLoggedPeers};
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
