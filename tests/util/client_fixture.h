// Test support for zelkfs::Client: a real redis-server, a real metadata
// service (MetaServiceImpl behind an in-process gRPC server on a free loopback
// port) and the storage layer's local store in a temporary directory, with a
// filesystem created in container "NS/account/1".
//
// The service sits behind ServiceProxy, which counts the calls of every
// method and can make chosen methods fail, so tests can see what a client
// sent and inject server and transport faults.
#ifndef ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_

#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meta.grpc.pb.h"
#include "meta/client/client.h"
#include "meta/service/meta_service_impl.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"
#include "zelksds.h"

namespace zelkfs {
namespace testing {

// Forwards every MetaService method to a target service. Counts calls per
// method name ("Lookup", "Forget", ...); a method can be made to answer a
// given result without reaching the target, or to fail at the transport level
// (status UNAVAILABLE). Thread-safe.
class ServiceProxy : public MetaService::Service {
 public:
  explicit ServiceProxy(MetaService::Service* target) : target(target) {}

  int Calls(const std::string& method) const;
  // Calls of all methods.
  int TotalCalls() const;
  // result 0 clears the fault.
  void FailWith(const std::string& method, int result);
  void FailTransport(const std::string& method, bool on);

#define ZELKFS_PROXY_METHOD(Name)                                                     \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request,       \
                    Name##Reply* reply) override {                                    \
    int result = 0;                                                                   \
    if (Enter(#Name, &result)) {                                                      \
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected transport fault"); \
    }                                                                                 \
    if (result != 0) {                                                                \
      reply->set_result(result);                                                      \
      return grpc::Status::OK;                                                        \
    }                                                                                 \
    return target->Name(context, request, reply);                                     \
  }
  ZELKFS_PROXY_METHOD(Lookup)
  ZELKFS_PROXY_METHOD(Getattr)
  ZELKFS_PROXY_METHOD(Setattr)
  ZELKFS_PROXY_METHOD(Mknod)
  ZELKFS_PROXY_METHOD(Link)
  ZELKFS_PROXY_METHOD(Unlink)
  ZELKFS_PROXY_METHOD(Rmdir)
  ZELKFS_PROXY_METHOD(Rename)
  ZELKFS_PROXY_METHOD(Mkdir)
  ZELKFS_PROXY_METHOD(Symlink)
  ZELKFS_PROXY_METHOD(Readdir)
  ZELKFS_PROXY_METHOD(Open)
  ZELKFS_PROXY_METHOD(Create)
  ZELKFS_PROXY_METHOD(Flush)
  ZELKFS_PROXY_METHOD(Forget)
  ZELKFS_PROXY_METHOD(Mkfs)
#undef ZELKFS_PROXY_METHOD

 private:
  // Counts the call; true for a transport fault, else *result = the
  // injected result (0: none).
  bool Enter(const char* method, int* result);

  MetaService::Service* const target;
  mutable std::mutex mutex;
  std::map<std::string, int> calls;
  std::map<std::string, int> results;
  std::map<std::string, bool> transport_faults;
};

// Collects glog lines (verbose ones included, as far as FLAGS_v lets them
// through) while it lives.
class LogCapture : public google::LogSink {
 public:
  LogCapture();
  ~LogCapture() override;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;

  // Whether an error line contains `text`.
  bool HasError(const std::string& text) const;
  // Whether any line contains `text`.
  bool Has(const std::string& text) const;
  int ErrorCount() const;
  // All lines, one per line, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mutex;
  std::vector<std::pair<google::LogSeverity, std::string>> lines;
};

// Fixture: a fresh Redis, service and store for each test, and a filesystem
// made by Mkfs in kUrl's container.
class ClientTest : public ::testing::Test {
 protected:
  static const char kUrl[];  // "NS/account/1"

  ClientTest();
  ~ClientTest() override;
  void SetUp() override;
  void TearDown() override;

  // ---- Storage layer ----
  // Rewrites NS.conf: the store root, then `extra` lines. Read by storage
  // handles made afterwards.
  void WriteConf(const std::string& extra);
  // The test's own storage handle on NS.
  zelk_sds_s* sds();
  // Storage error code of creating the container of `url` (0 on success).
  int CreateContainer(const std::string& url);
  // Stores `data` as the object of inode `ino` in kUrl's container.
  int PutObject(uint64_t ino, const std::string& data);
  // Success when the object of inode `ino` holds exactly `expected`.
  ::testing::AssertionResult HasObject(uint64_t ino, const std::string& expected);
  // Whether inode `ino` has an object at all.
  bool ObjectExists(uint64_t ino);
  // The store's directory of kUrl's container.
  std::string ContainerDir() const;
  zelk_sds_stats_s Stats() const;

  // ---- Metadata server, called directly ----
  std::string server_address() const { return address; }
  GetattrReply ServerGetattr(uint64_t ino, const std::string& fsid = kUrl);
  // The size the server holds for `ino`, or its negative result.
  int ServerSize(uint64_t ino);
  // The inode `name` names in `dir`, or the negative result.
  int ServerLookup(uint64_t dir, const std::string& name);
  // The names in directory `dir` from position `offset` (one page).
  std::vector<std::string> ServerReaddir(uint64_t dir, int offset = 0);
  // The Forget call for `ino`: its result.
  int ServerForget(uint64_t ino);
  // Creates `count` regular files "<prefix><i>" in `dir` (Mknod calls).
  void MakeFiles(uint64_t dir, const std::string& prefix, int count);
  int MkfsCall(const std::string& fsid);

  // ---- Clients ----
  // A client of `url` (kUrl) with the fixture's server address and cache
  // directory unless given.
  std::unique_ptr<Client> NewClient(const std::string& url = kUrl,
                                    const std::string& server = "use-fixture",
                                    const std::string& cache = "",
                                    std::chrono::seconds timeout = std::chrono::seconds(10));
  // A mounted client (fails the test when Mount fails).
  std::unique_ptr<Client> Mounted(const std::string& url = kUrl);
  // The root inode of a mounted client, with its attributes fetched; the
  // reference taken is given back.
  Inode* Root(Client* client);
  // The cache file of inode `ino` of kUrl's container.
  std::string CacheFile(uint64_t ino) const;
  std::string cache_dir() const { return cache_root.Sub("cache"); }

  ServiceProxy& proxy() { return *service_proxy; }
  RedisServer& redis() { return *redis_server; }

  TempDir conf_dir{"zelkfs-client-conf"};
  TempDir store_dir{"zelkfs-client-store"};
  TempDir cache_root{"zelkfs-client-cache"};
  const std::string store_root;
  LogCapture log;

 private:
  struct SdsDeleter {
    void operator()(zelk_sds_s* handle) const { zelk_sds_pfree(&handle); }
  };

  std::unique_ptr<RedisServer> redis_server;
  std::unique_ptr<MetaServiceImpl> service;
  std::unique_ptr<ServiceProxy> service_proxy;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<MetaService::Stub> stub;
  std::string address;
  std::unique_ptr<zelk_sds_s, SdsDeleter> sds_handle;
};

// Fixture with one client of kUrl, mounted, and its root inode; the client
// is unmounted after the test.
class MountedClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    client = Mounted();
    root = Root(client.get());
    ASSERT_NE(nullptr, root);
  }
  void TearDown() override {
    if (client) client->Unmount();
    client.reset();
    ClientTest::TearDown();
  }

  std::unique_ptr<Client> client;
  Inode* root = nullptr;
};

// Holds the real user id of the process at `uid` (the effective one stays),
// so access() answers for that user even when the tests run as root.
class RealUid {
 public:
  explicit RealUid(uid_t uid);
  ~RealUid();

 private:
  uid_t saved;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_
