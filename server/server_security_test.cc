// The server's front (ServiceGate) through real gRPC channels: the token
// on every method, TLS, and the deadline that each call gives the store.
#include <errno.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "meta.grpc.pb.h"
#include "server/server.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using std::chrono::seconds;
using testing::RedisServer;

const char kToken[] = "s3cret-Token_42";

// A server built by ServerBuilder on a free loopback port.
class RunningServer {
 public:
  RunningServer(int redis_port, const ServerSecurity& security)
      : address("127.0.0.1:" + std::to_string(testing::FreePort())) {
    builder.AddListeningPort(address);
    builder.SetNamespace("NS");
    builder.SetRedisHost("127.0.0.1");
    builder.SetRedisPort(redis_port);
    builder.SetSecurity(security);
    server = builder.BuildAndStart();
    if (!server) throw std::runtime_error("the server did not start on " + address);
  }
  ~RunningServer() {
    server->Shutdown();
    server->Wait();
  }

  const std::string address;

 private:
  ServerBuilder builder;
  std::unique_ptr<Server> server;
};

// The full paths of every MetaService method, from the schema, so that a
// method the front does not guard cannot go unnoticed.
std::vector<std::string> AllMethods() {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          MetaService::service_full_name());
  std::vector<std::string> paths;
  for (int i = 0; i < service->method_count(); i++) {
    paths.push_back("/" + service->full_name() + "/" + service->method(i)->name());
  }
  return paths;
}

// Calls `path` with a request that names filesystem NS/a/1 and nothing else
// (every request has the fsid as its field 1); the call's status code.
grpc::StatusCode CallWith(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          const std::string& authorization) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(30));
  if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  MkfsRequest fsid_only;
  fsid_only.set_fsid("NS/a/1");
  grpc::Slice bytes(fsid_only.SerializeAsString());
  grpc::ByteBuffer request(&bytes, 1);
  grpc::ByteBuffer reply;
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, path, request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  return status.error_code();
}

std::shared_ptr<grpc::Channel> Plain(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

std::shared_ptr<grpc::Channel> Tls(const std::string& address, const std::string& ca_file) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = testing::ReadFile(ca_file);
  return grpc::CreateChannel(address, grpc::SslCredentials(tls));
}

TEST(ServerSecurityTest, EveryMethodNeedsTheToken) {
  RedisServer redis;
  ServerSecurity security;
  security.token = kToken;
  RunningServer server(redis.port(), security);
  auto channel = Plain(server.address);
  const std::string right = std::string("Bearer ") + kToken;
  const std::vector<std::string> refused = {
      "",  // none
      "Bearer wrong",
      "Bearer ",
      right.substr(0, right.size() - 1),
      right + "x",
      std::string("bearer ") + kToken,
      kToken,
      "Basic " + std::string(kToken),
  };
  const std::vector<std::string> methods = AllMethods();
  ASSERT_EQ(26u, methods.size());
  for (const std::string& method : methods) {
    for (const std::string& authorization : refused) {
      EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED, CallWith(channel, method, authorization))
          << method << " with \"" << authorization << "\"";
    }
  }
  // Nothing reached the store.
  EXPECT_TRUE(redis.Keys("*").empty());
  for (const std::string& method : methods) {
    EXPECT_EQ(grpc::StatusCode::OK, CallWith(channel, method, right)) << method;
  }
  EXPECT_FALSE(redis.Keys("*").empty());
}

TEST(ServerSecurityTest, WithoutATokenEveryoneIsServed) {
  RedisServer redis;
  RunningServer server(redis.port(), ServerSecurity());
  auto channel = Plain(server.address);
  for (const std::string& method : AllMethods()) {
    EXPECT_EQ(grpc::StatusCode::OK, CallWith(channel, method, "")) << method;
    EXPECT_EQ(grpc::StatusCode::OK, CallWith(channel, method, "Bearer anything")) << method;
  }
}

TEST(ServerSecurityTest, TlsServerNeedsItsCa) {
  testing::TestCertificates certificates;
  RedisServer redis;
  ServerSecurity security;
  security.tls_cert = testing::ReadFile(certificates.server_cert());
  security.tls_key = testing::ReadFile(certificates.server_key());
  security.token = kToken;
  RunningServer server(redis.port(), security);
  const std::string mkfs = "/zelkfs.MetaService/Mkfs";
  const std::string right = std::string("Bearer ") + kToken;
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE, CallWith(Plain(server.address), mkfs, right));
  EXPECT_EQ(grpc::StatusCode::UNAVAILABLE,
            CallWith(Tls(server.address, certificates.other_ca()), mkfs, right));
  EXPECT_TRUE(redis.Keys("*").empty());
  auto channel = Tls(server.address, certificates.ca());
  EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED, CallWith(channel, mkfs, ""));
  EXPECT_TRUE(redis.Keys("*").empty());
  EXPECT_EQ(grpc::StatusCode::OK, CallWith(channel, mkfs, right));
  EXPECT_FALSE(redis.Keys("*").empty());
}

// A call whose store does not answer ends with its result before its
// deadline: the store is given the call's deadline less a margin.
TEST(ServerSecurityTest, StoreGetsTheCallsDeadline) {
  RedisServer redis;
  RunningServer server(redis.port(), ServerSecurity());
  auto stub = MetaService::NewStub(Plain(server.address));
  ASSERT_EQ(0, kill(redis.pid(), SIGSTOP));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(4));
  GetattrRequest request;
  request.set_fsid("NS/a/1");
  request.set_ino(1);
  GetattrReply reply;
  grpc::Status status = stub->Getattr(&context, request, &reply);
  ASSERT_EQ(0, kill(redis.pid(), SIGCONT));
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(-EAGAIN, reply.result());
}

TEST(ServiceGateTest, StoreDeadline) {
  using std::chrono::milliseconds;
  const auto now = std::chrono::system_clock::now();
  const auto steady = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::chrono::system_clock::time_point deadline;
    milliseconds expected;  // after `steady`
  } cases[] = {
      {"none", std::chrono::system_clock::time_point::max(), milliseconds(30000)},
      {"passed", now - seconds(1), milliseconds(0)},
      {"now", now, milliseconds(0)},
      {"short: a quarter kept", now + milliseconds(2000), milliseconds(1500)},
      {"long: 2 s kept", now + seconds(30), milliseconds(28000)},
      {"very long: 5 min", now + std::chrono::hours(48), milliseconds(298000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, std::chrono::duration_cast<milliseconds>(
                              MetaServiceImpl::StoreDeadline(c.deadline, now, steady) - steady))
        << c.what;
  }
}

}  // namespace
}  // namespace zelkfs
