// The server's front (ServiceGate) through real gRPC channels: the token
// on every method, TLS, and the deadline that each call gives the store.
#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "meta.grpc.pb.h"
#include "server/server.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using std::chrono::seconds;
using testing::RedisServer;

const char kToken[] = "s3cret-Token_42";

TokenScope Admin() {
  TokenScope scope;
  scope.admin = true;
  return scope;
}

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

// Calls `path` with `request` (serialized); the call's status code.
grpc::StatusCode CallWithRequest(const std::shared_ptr<grpc::Channel>& channel,
                                 const std::string& path, const std::string& request_bytes,
                                 const std::string& authorization) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(30));
  if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  grpc::Slice bytes(request_bytes);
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

// A request that names filesystem `fsid` and nothing else (every request
// has the fsid as its field 1).
std::string FsidOnly(const std::string& fsid) {
  MkfsRequest request;
  request.set_fsid(fsid);
  return request.SerializeAsString();
}

// Calls `path` with a request naming filesystem NS/a/1 and nothing else.
grpc::StatusCode CallWith(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          const std::string& authorization) {
  return CallWithRequest(channel, path, FsidOnly("NS/a/1"), authorization);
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
  security.tokens = {{kToken, Admin()}};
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
  ASSERT_EQ(30u, methods.size());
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

// What each method needs of a token. Every method of the schema must be
// here, so that a new one cannot go unclassified.
enum class Needs { kRead, kChange, kAdmin, kAdminRead };
const std::map<std::string, Needs>& MethodNeeds() {
  static const std::map<std::string, Needs> needs = {
      {"Lookup", Needs::kRead},     {"Getattr", Needs::kRead},       {"Setattr", Needs::kChange},
      {"Mknod", Needs::kChange},    {"Link", Needs::kChange},        {"Unlink", Needs::kChange},
      {"Rmdir", Needs::kChange},    {"Rename", Needs::kChange},      {"Mkdir", Needs::kChange},
      {"Symlink", Needs::kChange},  {"Readdir", Needs::kRead},       {"Open", Needs::kRead},
      {"Create", Needs::kChange},   {"Flush", Needs::kChange},       {"Forget", Needs::kRead},
      {"Mkfs", Needs::kAdmin},      {"Setxattr", Needs::kChange},    {"Getxattr", Needs::kRead},
      {"Listxattr", Needs::kRead},  {"Removexattr", Needs::kChange}, {"MountOpen", Needs::kRead},
      {"MountRenew", Needs::kRead}, {"MountClose", Needs::kRead},    {"MountList", Needs::kRead},
      {"Release", Needs::kRead},    {"Lock", Needs::kRead},          {"AdminScan", Needs::kAdminRead},
      {"AdminEntries", Needs::kAdminRead}, {"AdminRepair", Needs::kAdmin},
      {"AdminLoad", Needs::kAdmin},
  };
  return needs;
}

// Every scope against every method and filesystem: a call beyond its
// token's scope or mode ends PERMISSION_DENIED before the store is touched;
// one within it is served.
TEST(ServerSecurityTest, ScopedTokens) {
  testing::TempDir dir;
  const std::string file = dir.Sub("tokens");
  testing::WriteFile(file,
                     "# scopes\n"
                     "t-admin admin\n"
                     "t-admin-ro admin ro\n"
                     "t-acct acct rw\n"
                     "t-acct-ro acct ro\n"
                     "t-fs acct/1\n"
                     "t-fs-ro acct/1 ro\n");
  chmod(file.c_str(), 0600);
  ServerSecurity security;
  std::string error;
  ASSERT_EQ(0, ReadTokenGrants(file, &security.tokens, &error)) << error;
  RedisServer redis;
  RunningServer server(redis.port(), security);
  auto channel = Plain(server.address);

  struct Token {
    std::string token;
    bool admin;              // reaches every filesystem of the namespace
    std::string filesystem;  // otherwise: "acct/" (the account) or "acct/1"
    bool read_only;
  } tokens[] = {
      {"t-admin", true, "", false},      {"t-admin-ro", true, "", true},
      {"t-acct", false, "acct/", false}, {"t-acct-ro", false, "acct/", true},
      {"t-fs", false, "acct/1", false},  {"t-fs-ro", false, "acct/1", true},
  };
  // Hostile ids too: only the exact account and container components count.
  const std::vector<std::string> fsids = {"NS/acct/1",   "NS/acct/2",  "NS/other/1", "NS/acctX/1",
                                          "NS/acct/1/x", "NS/acct//1", "NS/acct",    "XX/acct/1"};
  auto allowed = [](const Token& t, Needs needs, const std::string& fsid) {
    if (needs == Needs::kAdmin) return t.admin && !t.read_only;
    if (needs == Needs::kAdminRead) return t.admin;
    if (needs == Needs::kChange && t.read_only) return false;
    if (t.admin) return true;
    const std::string prefix = "NS/" + t.filesystem;
    if (fsid.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = fsid.substr(prefix.size());
    return t.filesystem.back() == '/' ? !rest.empty() && rest.find('/') == std::string::npos
                                      : rest.empty();
  };
  const std::vector<std::string> methods = AllMethods();
  ASSERT_EQ(MethodNeeds().size(), methods.size());
  // The refusals first: none of them may reach the store.
  int refused = 0;
  for (bool want_allowed : {false, true}) {
    for (const std::string& path : methods) {
      const std::string name = path.substr(path.rfind('/') + 1);
      ASSERT_EQ(1u, MethodNeeds().count(name)) << name;
      const Needs needs = MethodNeeds().at(name);
      for (const Token& t : tokens) {
        for (const std::string& fsid : fsids) {
          if (allowed(t, needs, fsid) != want_allowed) continue;
          refused += want_allowed ? 0 : 1;
          EXPECT_EQ(want_allowed ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED,
                    CallWithRequest(channel, path, FsidOnly(fsid), "Bearer " + t.token))
              << name << " on " << fsid << " with " << t.token;
        }
      }
    }
    if (!want_allowed) {
      EXPECT_GT(refused, 100);
      EXPECT_TRUE(redis.Keys("*").empty()) << "a refused call reached the store";
    }
  }

  // An open that may write changes the file: not for read-only tokens.
  struct OpenCase {
    int flags;
    bool changes;
  } opens[] = {{O_RDONLY, false},
               {O_WRONLY, true},
               {O_RDWR, true},
               {O_RDONLY | O_TRUNC, true},
               {O_ACCMODE, true}};
  for (const OpenCase& o : opens) {
    OpenRequest request;
    request.set_fsid("NS/acct/1");
    request.set_ino(1);
    request.set_flags(o.flags);
    for (const Token& t : tokens) {
      EXPECT_EQ(
          o.changes && t.read_only ? grpc::StatusCode::PERMISSION_DENIED : grpc::StatusCode::OK,
          CallWithRequest(channel, "/zelkfs.MetaService/Open", request.SerializeAsString(),
                          "Bearer " + t.token))
          << std::oct << o.flags << " with " << t.token;
    }
  }
  // An unknown token is still not authenticated at all.
  EXPECT_EQ(grpc::StatusCode::UNAUTHENTICATED,
            CallWith(channel, "/zelkfs.MetaService/Getattr", "Bearer t-unknown"));
}

// Refused callers stay in the log however many there are: each peer host
// at most once a minute, and those beyond the first few hundred on one
// shared line a minute that counts them.
TEST(ServiceGateTest, RefusalsAreRateLimitedNotSilenced) {
  EXPECT_EQ("ipv4:10.0.0.7", ServiceGate::PeerHost("ipv4:10.0.0.7:5123"));
  EXPECT_EQ("ipv6:[::1]", ServiceGate::PeerHost("ipv6:[::1]:40000"));
  EXPECT_EQ("unix:/run/x", ServiceGate::PeerHost("unix:/run/x"));
  EXPECT_EQ("odd:", ServiceGate::PeerHost("odd:"));

  ServiceGate gate(nullptr, "NS", {{kToken, Admin()}});
  const auto t0 = LogLimiter::Clock::now();
  const auto peer = [](int i) {
    return "ipv4:10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
           ".1:" + std::to_string(1000 + i);
  };
  int logged = 0;
  for (int i = 0; i < 1000; i++) logged += gate.LogRefusalAt(peer(i), "Mkfs", "no token", t0);
  // The first peers each, then one line for all the others.
  EXPECT_GT(logged, 100);
  EXPECT_LT(logged, 1000);
  // The same peers again within the minute, from other ports: nothing.
  int again = 0;
  for (int i = 0; i < 1000; i++) {
    again += gate.LogRefusalAt(peer(i) + "0", "Mkfs", "no token", t0 + std::chrono::seconds(30));
  }
  EXPECT_EQ(0, again);
  // A minute on, the known peers and the crowd beyond them are heard again.
  const auto later = t0 + std::chrono::seconds(61);
  EXPECT_TRUE(gate.LogRefusalAt(peer(0), "Mkfs", "no token", later));
  EXPECT_TRUE(gate.LogRefusalAt(peer(999), "Mkfs", "no token", later));
  EXPECT_FALSE(gate.LogRefusalAt(peer(998), "Mkfs", "no token", later));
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
  security.tokens = {{kToken, Admin()}};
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
