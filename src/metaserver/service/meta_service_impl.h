// The request handlers of zelkfs-server: the MetaService methods on top of
// the Redis store.
//
// Each handler checks the request's fsid and request id, then runs one
// Backend operation (one atomic script; Mkfs an erasing loop and its
// scripts) and reports the outcome in the reply's `result` (0 or a negated
// errno value); every call ends with gRPC status OK. An fsid must be a
// container URL "NS/ACCOUNT/CONTAINER" of the server's own namespace, without
// the characters that Redis key patterns give a meaning and without ':';
// anything else is answered -EINVAL without touching the store, and logged
// once per caller and fsid.
//
// A change is applied once per request id: the id comes from the call's
// metadata "zelkfs-request-id" (1 to 64 characters from '!' to '~', no ':';
// -EINVAL otherwise) or, without one, is made up for the call, so that only
// a caller that sends its own id gets its retries recognised.
//
// Every call's store operations must be done by the call's deadline, less a
// margin for the reply to travel back (StoreDeadline); a call without a
// deadline gets kNoDeadlineLimit.
//
// Thread-safe: gRPC runs the handlers on several worker threads at once. The
// store applies each operation atomically, so requests of one filesystem run
// concurrently; only Mkfs, which is several steps, runs alone: it holds its
// filesystem's lock exclusively, every other handler holds it shared.
//
// Owns its Backend; destroying the service closes the Redis connection.
#ifndef ZELKFS_METASERVER_SERVICE_META_SERVICE_IMPL_H_
#define ZELKFS_METASERVER_SERVICE_META_SERVICE_IMPL_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/log_limiter.h"
#include "meta.grpc.pb.h"
#include "meta.pb.h"
#include "metaserver/backend/backend.h"

namespace zelkfs {

class MetaServiceImpl final : public MetaService::Service {
 public:
  // The metadata key that carries a call's request id.
  static constexpr char kRequestIdKey[] = "zelkfs-request-id";
  // Distinct (caller, refused fsid) pairs remembered so that each is logged
  // once; the memory is forgotten when it is full, so every new pair is
  // logged.
  static constexpr size_t kRefusalsRemembered = 4096;
  // How long a call without a deadline may wait for the store.
  static constexpr std::chrono::seconds kNoDeadlineLimit{30};
  // The farthest deadline used, whatever the call asks for.
  static constexpr std::chrono::minutes kLongestDeadline{5};

  // Serves the filesystems of namespace `name_space` (the storage cluster's
  // namespace, the first component of every fsid). Creates the Backend from the
  // other arguments; no Redis connection is opened until the first request.
  MetaServiceImpl(const std::string& name_space, const std::string& redis_host, int redis_port,
                  const std::string& master_name, const std::list<Backend::Sentinel>& sentinels);
  // The same with every setting of the Redis connections (pool size,
  // replicas that confirm each change, ...).
  MetaServiceImpl(const std::string& name_space, const RedisPool::Options& redis);
  ~MetaServiceImpl() override;
  MetaServiceImpl(const MetaServiceImpl&) = delete;
  MetaServiceImpl& operator=(const MetaServiceImpl&) = delete;

  // The deadline for the store of a call whose gRPC deadline is `deadline`
  // (system_clock::time_point::max() for none), as seen at `now`: a quarter
  // of the time left, at most 2 seconds, is kept for the reply.
  static Deadline StoreDeadline(std::chrono::system_clock::time_point deadline,
                                std::chrono::system_clock::time_point now,
                                std::chrono::steady_clock::time_point steady_now);

  grpc::Status Lookup(grpc::ServerContext* context, const LookupRequest* request,
                      LookupReply* reply) override;
  grpc::Status Getattr(grpc::ServerContext* context, const GetattrRequest* request,
                       GetattrReply* reply) override;
  grpc::Status Setattr(grpc::ServerContext* context, const SetattrRequest* request,
                       SetattrReply* reply) override;
  grpc::Status Mknod(grpc::ServerContext* context, const MknodRequest* request,
                     MknodReply* reply) override;
  grpc::Status Link(grpc::ServerContext* context, const LinkRequest* request,
                    LinkReply* reply) override;
  grpc::Status Unlink(grpc::ServerContext* context, const UnlinkRequest* request,
                      UnlinkReply* reply) override;
  grpc::Status Rmdir(grpc::ServerContext* context, const RmdirRequest* request,
                     RmdirReply* reply) override;
  grpc::Status Rename(grpc::ServerContext* context, const RenameRequest* request,
                      RenameReply* reply) override;
  grpc::Status Mkdir(grpc::ServerContext* context, const MkdirRequest* request,
                     MkdirReply* reply) override;
  grpc::Status Symlink(grpc::ServerContext* context, const SymlinkRequest* request,
                       SymlinkReply* reply) override;
  grpc::Status Readdir(grpc::ServerContext* context, const ReaddirRequest* request,
                       ReaddirReply* reply) override;
  grpc::Status Open(grpc::ServerContext* context, const OpenRequest* request,
                    OpenReply* reply) override;
  grpc::Status Create(grpc::ServerContext* context, const CreateRequest* request,
                      CreateReply* reply) override;
  grpc::Status Flush(grpc::ServerContext* context, const FlushRequest* request,
                     FlushReply* reply) override;
  grpc::Status Forget(grpc::ServerContext* context, const ForgetRequest* request,
                      ForgetReply* reply) override;
  grpc::Status Mkfs(grpc::ServerContext* context, const MkfsRequest* request,
                    MkfsReply* reply) override;
  grpc::Status Setxattr(grpc::ServerContext* context, const SetxattrRequest* request,
                        SetxattrReply* reply) override;
  grpc::Status Getxattr(grpc::ServerContext* context, const GetxattrRequest* request,
                        GetxattrReply* reply) override;
  grpc::Status Listxattr(grpc::ServerContext* context, const ListxattrRequest* request,
                         ListxattrReply* reply) override;
  grpc::Status Removexattr(grpc::ServerContext* context, const RemovexattrRequest* request,
                           RemovexattrReply* reply) override;
  grpc::Status MountOpen(grpc::ServerContext* context, const MountOpenRequest* request,
                         MountOpenReply* reply) override;
  grpc::Status MountRenew(grpc::ServerContext* context, const MountRenewRequest* request,
                          MountRenewReply* reply) override;
  grpc::Status MountClose(grpc::ServerContext* context, const MountCloseRequest* request,
                          MountCloseReply* reply) override;
  grpc::Status MountList(grpc::ServerContext* context, const MountListRequest* request,
                         MountListReply* reply) override;
  grpc::Status Release(grpc::ServerContext* context, const ReleaseRequest* request,
                       ReleaseReply* reply) override;
  grpc::Status Lock(grpc::ServerContext* context, const LockRequest* request,
                    LockReply* reply) override;
  grpc::Status AdminScan(grpc::ServerContext* context, const AdminScanRequest* request,
                         AdminScanReply* reply) override;
  grpc::Status AdminEntries(grpc::ServerContext* context, const AdminEntriesRequest* request,
                            AdminEntriesReply* reply) override;
  grpc::Status AdminRepair(grpc::ServerContext* context, const AdminRepairRequest* request,
                           AdminRepairReply* reply) override;
  grpc::Status AdminLoad(grpc::ServerContext* context, const AdminLoadRequest* request,
                         AdminLoadReply* reply) override;

  // The time a mount's lease lasts after each renewal. Set before serving.
  static constexpr int kDefaultLeaseSeconds = 60;
  void SetLeaseSeconds(int seconds) { lease_seconds = seconds; }

 private:
  class FsLock;

  // What a handler's store operation needs of the call it serves.
  struct Call {
    std::string request_id;  // the call's own, or one made up for it
    Deadline deadline;       // StoreDeadline of the call
  };

  // The lock of one filesystem and the number of handlers holding or waiting
  // for it. An entry exists only while `users` > 0, so the table holds the
  // filesystems being served at this moment, not every fsid a client ever
  // sent.
  struct FsMutex {
    std::shared_mutex mutex;
    int users = 0;
  };

  // Fills *call: always its deadline, and its request id when the call may
  // go on (0); -EINVAL for an fsid that is not one of ours (logged once per
  // caller and fsid) or a malformed request id.
  int admit(const grpc::ServerContext* context, const std::string& fsid, Call* call);
  bool is_our_fsid(const std::string& fsid) const;
  void log_refusal(const std::string& peer, const std::string& fsid);

  // Runs `body(call)` for an admitted call under the shared lock of fsid
  // and puts its outcome into the reply's `result`.
  template <typename Reply, typename Body>
  grpc::Status serve(const grpc::ServerContext* context, const std::string& fsid, Reply* reply,
                     Body body);

  // Mknod, Create, Mkdir and Symlink: a new inode of `mode` named
  // request.name() in directory request.ino(); `target` is a symbolic link's,
  // `rdev` a special file's device.
  template <typename Request, typename Reply>
  grpc::Status create_node(const char* op, const grpc::ServerContext* context,
                           const Request& request, int mode, const std::string& target,
                           Reply* reply, uint64_t rdev = 0, const std::string& mount_id = "");

  const std::string name_space;
  const std::unique_ptr<Backend> backend;
  int lease_seconds = kDefaultLeaseSeconds;

  // Guards fs_mutexes (the table, not the locks in it).
  std::mutex table_mutex;
  std::unordered_map<std::string, std::unique_ptr<FsMutex>> fs_mutexes;

  // The (caller, fsid) pairs already logged, by the hash of the pair: an
  // fsid comes from the caller and may be long. Thread-safe on its own.
  LogLimiter refusals{LogLimiter::kOnce, kRefusalsRemembered, LogLimiter::WhenFull::kStartOver};
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_SERVICE_META_SERVICE_IMPL_H_
