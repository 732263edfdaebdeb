// Assembly and life of the RPC server of zelkfs-server.
//
// ServerBuilder collects the listening addresses and the Redis settings and
// builds a gRPC server that serves MetaService through one MetaServiceImpl;
// Server wraps the running gRPC server.
#ifndef ZELKFS_SERVER_SERVER_H_
#define ZELKFS_SERVER_SERVER_H_

#include <grpcpp/server.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "metaserver/backend/backend.h"
#include "metaserver/service/meta_service_impl.h"
#include "metaserver/service/service_gate.h"
#include "server/redis_credentials.h"
#include "server/security.h"

namespace zelkfs {

// A running gRPC server.
//
// Thread-safe: Wait() and Shutdown() may be called from different threads,
// which is how the program uses them (main thread waits, the signal thread
// shuts down).
class Server {
 public:
  explicit Server(std::shared_ptr<grpc::Server> server);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until the server has shut down.
  void Wait();
  // Stops accepting calls and returns once the calls in progress have run to
  // their end; there is no deadline.
  void Shutdown();

 private:
  std::shared_ptr<grpc::Server> server;
};

// Collects what is needed to build the server, then builds and starts it.
//
// Not thread-safe. Owns the MetaServiceImpl created by BuildAndStart (and
// with it the Backend and its Redis connections) and the ServiceGate in
// front of it: the builder must outlive the calls served, and destroying it
// destroys both.
class ServerBuilder {
 public:
  ServerBuilder();
  ~ServerBuilder();
  ServerBuilder(const ServerBuilder&) = delete;
  ServerBuilder& operator=(const ServerBuilder&) = delete;

  // Appends an address ("host:port") to listen on.
  void AddListeningPort(const std::string& address);
  // The storage cluster's namespace: only its containers are served.
  void SetNamespace(const std::string& name_space);
  void SetRedisHost(const std::string& host);
  void SetRedisPort(int port);
  void SetSentinelMasterName(const std::string& name);
  // Connections to Redis (RedisPool::Options::connections).
  void SetRedisConnections(int connections);
  // Replicas that must confirm each write, and how long a write waits for
  // them (RedisPool::Options).
  void SetRedisWaitReplicas(int replicas);
  void SetRedisWaitTimeout(std::chrono::milliseconds timeout);
  // The tokens that calls must carry, with their scopes, and the TLS
  // certificate and key to serve with; by default none (no token, no TLS).
  void SetSecurity(const ServerSecurity& security);
  // How the Redis connections log in to the nodes and the Sentinels, and
  // their TLS; by default no password and no TLS.
  void SetRedisCredentials(const RedisCredentials& credentials);
  // Where the service counts its calls and its use of Redis; by default
  // nowhere. Not owned; it must outlive the server and the builder.
  void SetMetrics(MetricsRegistry* registry) { metrics = registry; }
  // The time of the mounts' leases (MetaServiceImpl::SetLeaseSeconds).
  void SetLeaseSeconds(int seconds) { lease_seconds = seconds; }
  // Parses "IP:PORT,IP:PORT,..." and appends its entries in order. A piece
  // without a colon, or whose port does not start with a number that fits an
  // int, is skipped. The host is the text before the first colon, untrimmed.
  void AddSentinels(const std::string& text);

  // Builds and starts the gRPC server with the service behind its gate, over
  // TLS when a certificate is set. The Backend connects to Redis on its
  // first use, so this succeeds whether or not Redis is reachable. Returns nullptr when the gRPC
  // server cannot be built or started (address malformed or in use). REQUIRES: called at most once.
  std::unique_ptr<Server> BuildAndStart();

  const std::list<Backend::Sentinel>& Sentinels() const { return sentinel_list; }

 private:
  // Declared first so that the service, declared last, goes first.
  std::vector<std::string> addresses;
  std::string name_space;
  std::string master_name;
  std::list<Backend::Sentinel> sentinel_list;
  std::string redis_host;
  int redis_port = 0;
  RedisPool::Options redis;  // the connection settings besides those above
  ServerSecurity security;
  int lease_seconds = MetaServiceImpl::kDefaultLeaseSeconds;
  MetricsRegistry* metrics = nullptr;  // not owned
  std::unique_ptr<MetaServiceImpl> service;
  std::unique_ptr<ServiceGate> gate;  // in front of service; goes first
};

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_SERVER_H_
