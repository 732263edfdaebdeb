/*
 * Gathers settings through setters that only store them, then turns them into a running gRPC
 * server in one step. BuildAndStart() sends incoming calls through a gate to the service, which
 * gets the Redis options completed there. The gate and the service stay with the builder, while
 * the returned Server holds only the gRPC server.
 */
#include "server/server.h"

#include <errno.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>

#include <climits>
#include <utility>

namespace zelkfs {

Server::Server(std::shared_ptr<grpc::Server> server) : server(std::move(server)) {}

void Server::Wait() { server->Wait(); }

void Server::Shutdown() { server->Shutdown(); }

ServerBuilder::ServerBuilder() = default;

ServerBuilder::~ServerBuilder() = default;

void ServerBuilder::AddListeningPort(const std::string& address) { addresses.push_back(address); }

void ServerBuilder::SetNamespace(const std::string& name_space) { this->name_space = name_space; }

void ServerBuilder::SetRedisHost(const std::string& host) { redis_host = host; }

void ServerBuilder::SetRedisPort(int port) { redis_port = port; }

void ServerBuilder::SetSentinelMasterName(const std::string& name) { master_name = name; }

void ServerBuilder::SetRedisConnections(int connections) { redis.connections = connections; }

void ServerBuilder::SetRedisWaitReplicas(int replicas) { redis.wait_replicas = replicas; }

void ServerBuilder::SetRedisWaitTimeout(std::chrono::milliseconds timeout) {
  redis.wait_timeout = timeout;
}

void ServerBuilder::SetSecurity(const ServerSecurity& value) { security = value; }

void ServerBuilder::SetRedisCredentials(const RedisCredentials& credentials) {
  redis.login = credentials.redis;
  redis.sentinel_login = credentials.sentinel;
  redis.tls = credentials.tls;
}

void ServerBuilder::AddSentinels(const std::string& text) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A piece is empty between two commas, after a trailing one and for an empty text; it has no
    // colon and so drops out here.
    size_t colon = piece.find(':');
    if (colon != std::string::npos) {
      const char* port_text = piece.c_str() + colon + 1;
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
      // reject a good port.
      errno = 0;
      long port = strtol(port_text, &end, 10);
      // No digits leave end at port_text. Text after the number is ignored: "12abc" gives 12.
      if (end != port_text && errno == 0 && port >= INT_MIN && port <= INT_MAX) {
        sentinel_list.emplace_back(piece.substr(0, colon), static_cast<int>(port));
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

std::unique_ptr<Server> ServerBuilder::BuildAndStart() {
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!security.tls_cert.empty()) {
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first, then the certificate chain.
    tls.pem_key_cert_pairs.push_back({security.tls_key, security.tls_cert});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  for (const std::string& address : addresses) builder.AddListeningPort(address, credentials);
  // gRPC binds with SO_REUSEPORT by default, so a second server on a busy
  // address would start and silently take a share of its connections.
  // Without it, an address in use makes the start fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Starts from the settings stored directly in redis; those kept in fields of their own are added
  // below.
  RedisPool::Options options = redis;
  options.host = redis_host;
  options.port = redis_port;
  options.master_name = master_name;
  options.sentinels = sentinel_list;
  options.metrics = metrics;
  service.reset(new MetaServiceImpl(name_space, options));
  service->SetLeaseSeconds(lease_seconds);
  // The gate is given a plain pointer to the service, so the service has to exist first and be
  // destroyed last.
  gate.reset(new ServiceGate(service.get(), name_space, security.tokens));
  if (metrics != nullptr) gate->SetMetrics(metrics);
  builder.RegisterService(gate.get());
  std::unique_ptr<grpc::Server> started = builder.BuildAndStart();
  if (!started) return nullptr;
  return std::unique_ptr<Server>(new Server(std::shared_ptr<grpc::Server>(std::move(started))));
}

}  // namespace zelkfs
