// The request handlers of zelkfs-server: the sixteen MetaService methods on
// top of the Redis store.
//
// Each handler turns one request into a short, fixed sequence of Backend
// operations, stops at the first failing step and reports the outcome in the
// reply's `result` (0 or a negated errno value); every call ends with gRPC
// status OK. Handlers keep no state between requests.
//
// Thread-safe: gRPC runs the handlers on several worker threads at once. The
// store applies each single operation atomically, but not a handler's
// sequence of them, so every handler that touches the store runs under the
// lock of its filesystem (one mutex per fsid). Requests for one filesystem
// therefore never interleave their steps, while requests for different
// filesystems only meet in the Backend's own lock.
//
// Owns its Backend; destroying the service closes the Redis connection.
#ifndef ZELKFS_META_SERVICE_META_SERVICE_IMPL_H_
#define ZELKFS_META_SERVICE_META_SERVICE_IMPL_H_

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "meta.grpc.pb.h"
#include "meta.pb.h"
#include "meta/backend/backend.h"

namespace zelkfs {

class MetaServiceImpl final : public MetaService::Service {
 public:
  // Creates the Backend from its arguments; no Redis connection is opened
  // until the first request.
  MetaServiceImpl(const std::string& redis_host, int redis_port, const std::string& master_name,
                  const std::list<Backend::Sentinel>& sentinels);
  explicit MetaServiceImpl(const RedisPool::Options& redis);
  ~MetaServiceImpl() override;
  MetaServiceImpl(const MetaServiceImpl&) = delete;
  MetaServiceImpl& operator=(const MetaServiceImpl&) = delete;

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

 private:
  class FsLock;

  // The lock of one filesystem and the number of handlers holding or waiting
  // for it. An entry exists only while `users` > 0, so the table holds the
  // filesystems being served at this moment, not every fsid a client ever
  // sent.
  struct FsMutex {
    std::mutex mutex;
    int users = 0;
  };

  // Shared by Mknod and Create, which differ only in their traces.
  // REQUIRES: lock of fsid held.
  int create_node(const std::string& fsid, int parent, int mode, int uid, int gid,
                  const std::string& name, InodeStat** out);

  const std::unique_ptr<Backend> backend;

  // Guards fs_mutexes (the table, not the locks in it).
  std::mutex table_mutex;
  std::unordered_map<std::string, std::unique_ptr<FsMutex>> fs_mutexes;
};

}  // namespace zelkfs

#endif  // ZELKFS_META_SERVICE_META_SERVICE_IMPL_H_
