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
// a container), and the calls that write a filesystem's records as stored
// (AdminRepair, AdminLoad). Those that read them whole (AdminScan,
// AdminEntries) need an "admin" token, read-only or not. Otherwise the call ends with PERMISSION_DENIED. Either way
// its handler never runs, so nothing is read or changed. Tokens are compared in constant time and
// never logged. An admitted call goes to the service behind, on the same thread. With metrics
// (SetMetrics), every call is counted by method and status and timed.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "common/log_limiter.h"
#include "common/metrics.h"
#include "meta.grpc.pb.h"

namespace zelkfs {

class ServiceGate final : public MetaService::Service {
 public:
  // What a call needs of its token.
  enum class Access {
    kRead,    // reads, or takes part in mounting
    kChange,  // changes the filesystem
    kAdmin,   // creates or erases a filesystem, or writes its records as stored
    kAdminRead,  // reads a filesystem's records as stored (read-only admin tokens too)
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

  // Every method of the service, with what it needs of its token.
#define ZELKFS_GATE_METHODS(X)                                              \
  X(Lookup, kRead)                                                          \
  X(Getattr, kRead)                                                         \
  X(Setattr, kChange)                                                       \
  X(Mknod, kChange)                                                         \
  X(Link, kChange)                                                          \
  X(Unlink, kChange)                                                        \
  X(Rmdir, kChange)                                                         \
  X(Rename, kChange)                                                        \
  X(Mkdir, kChange)                                                         \
  X(Symlink, kChange)                                                       \
  X(Readdir, kRead)                                                         \
  X(Open, kRead)                                                            \
  X(Create, kChange)                                                        \
  X(Flush, kChange)                                                         \
  /* An inode goes only once nothing names or holds it: what any mount's */ \
  /* last reference to it may end. */                                       \
  X(Forget, kRead)                                                          \
  X(Mkfs, kAdmin)                                                           \
  X(Setxattr, kChange)                                                      \
  X(Getxattr, kRead)                                                        \
  X(Listxattr, kRead)                                                       \
  X(Removexattr, kChange)                                                   \
  X(MountOpen, kRead)                                                       \
  X(MountRenew, kRead)                                                      \
  X(MountClose, kRead)                                                      \
  X(MountList, kRead)                                                       \
  X(Release, kRead)                                                         \
  /* Readers lock too (SQLite takes shared locks to read). */               \
  X(Lock, kRead)                                                            \
  X(AdminScan, kAdminRead)                                                  \
  X(AdminEntries, kAdminRead)                                               \
  X(AdminRepair, kAdmin)                                                    \
  X(AdminLoad, kAdmin)

  // Counts every call (refused ones too) by method and status, and times
  // it, into `registry` (not owned; it must outlive the gate). REQUIRES:
  // called before the first call is served.
  void SetMetrics(MetricsRegistry* registry);

#define ZELKFS_GATE_METHOD(Name, access)                                                           \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request,                    \
                    Name##Reply* reply) override {                                                 \
    const Clock::time_point start = Clock::now();                                                  \
    grpc::Status status = admit(context, #Name, request->fsid(), Needs(*request, Access::access)); \
    if (status.ok()) status = target->Name(context, request, reply);                               \
    if (metrics != nullptr) metrics->Served(Method::k##Name, status, start);                       \
    return status;                                                                                 \
  }
  ZELKFS_GATE_METHODS(ZELKFS_GATE_METHOD)
#undef ZELKFS_GATE_METHOD

 private:
  using Clock = std::chrono::steady_clock;

#define ZELKFS_GATE_METHOD_ENUM(Name, access) k##Name,
  enum class Method { ZELKFS_GATE_METHODS(ZELKFS_GATE_METHOD_ENUM) kCount };
#undef ZELKFS_GATE_METHOD_ENUM

  // What the gate counts, in the registry given to SetMetrics. A method's
  // children are made on its first call, so that the page shows only the
  // methods and statuses that occurred; their pointers are kept, so that a
  // call after that takes no lock.
  class Metrics {
   public:
    explicit Metrics(MetricsRegistry* registry) : registry(registry) {}
    // A call to `method` that began at `start` ended with `status`.
    void Served(Method method, const grpc::Status& status, Clock::time_point start);

   private:
    // gRPC's status codes are 0 to 16.
    static constexpr int kCodes = 17;
    struct PerMethod {
      std::atomic<Histogram*> latency{nullptr};
      std::atomic<Counter*> calls[kCodes] = {};
    };
    MetricsRegistry* const registry;  // not owned
    PerMethod methods[static_cast<int>(Method::kCount)];
  };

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

  std::unique_ptr<Metrics> metrics;  // null: nothing counted

  static constexpr size_t kLoggedPeers = 256;
  LogLimiter refusals{std::chrono::minutes(1), kLoggedPeers};
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_SERVICE_SERVICE_GATE_H_
