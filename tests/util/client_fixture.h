// Test support for zelkfs::Client: a real redis-server, a real metadata
// service (MetaServiceImpl of namespace "NS" behind an in-process gRPC server
// on a free loopback port) and the storage layer's local store in a temporary
// directory, with a filesystem created in container "NS/account/1".
//
// The service sits behind ServiceProxy, which counts the calls of every
// method, records their request ids and can make chosen methods fail, so
// tests can see what a client sent and inject server and transport faults.
#ifndef ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_

#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/owners.h"
#include "meta.grpc.pb.h"
#include "metaserver/service/meta_service_impl.h"
#include "proto/wire.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace testing {

// Forwards every MetaService method to a target service. Counts calls per
// method name ("Lookup", "Forget", ...) and records the request id each call
// carried. A method can be made to answer a given result without reaching
// the target, or to end with a gRPC status instead of an answer: before the
// target sees the call, or after it applied it (the answer is lost on the
// way back). Thread-safe.
class ServiceProxy : public MetaService::Service {
 public:
  // The status of an injected transport fault that clients do not retry.
  static constexpr grpc::StatusCode kTransportFault = grpc::StatusCode::INTERNAL;

  explicit ServiceProxy(MetaService::Service* target) : target(target) {}

  int Calls(const std::string& method) const;
  // Calls of all methods.
  int TotalCalls() const;
  // The "zelkfs-request-id" of each call of `method`, in order ("" for a
  // call without one).
  std::vector<std::string> RequestIds(const std::string& method) const;

  // Calls of `method` answer `result` without reaching the target; 0 clears.
  void FailWith(const std::string& method, int result);
  // While `on`, calls of `method` end with kTransportFault before reaching
  // the target.
  void FailTransport(const std::string& method, bool on);
  // The next `times` calls of `method` end with status `code`: before they
  // reach the target or, with `after_target`, once the target has applied
  // them. Replaces the method's earlier status fault; `times` 0 clears it.
  void FailStatus(const std::string& method, grpc::StatusCode code, int times,
                  bool after_target = false);

#define ZELKFS_PROXY_METHOD(Name)                                               \
  grpc::Status Name(grpc::ServerContext* context, const Name##Request* request, \
                    Name##Reply* reply) override {                              \
    Fault fault = Enter(#Name, *context);                                       \
    if (fault.status_before) return *fault.status_before;                       \
    if (fault.result != 0) {                                                    \
      reply->set_result(fault.result);                                          \
      return grpc::Status::OK;                                                  \
    }                                                                           \
    grpc::Status status = target->Name(context, request, reply);                \
    return fault.status_after ? *fault.status_after : status;                   \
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
  // What one call meets: a status instead of the target's (before or after
  // it), else an injected result (0: none).
  struct Fault {
    std::unique_ptr<grpc::Status> status_before;
    std::unique_ptr<grpc::Status> status_after;
    int result = 0;
  };
  struct StatusFault {
    grpc::StatusCode code = grpc::StatusCode::OK;
    int remaining = 0;  // calls still to fail; -1: every call
    bool after_target = false;
  };

  // Counts the call, records its request id and returns its fault.
  Fault Enter(const char* method, const grpc::ServerContext& context);

  MetaService::Service* const target;  // not owned

  // Guarded by `mutex`.
  mutable std::mutex mutex;
  std::map<std::string, int> calls;
  std::map<std::string, std::vector<std::string>> request_ids;
  std::map<std::string, int> results;
  std::map<std::string, StatusFault> status_faults;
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
  // The test's own storage handle on NS, opened on first use.
  const zelk::sds::Store& store();
  // Storage error code of creating the container of `url` (0 on success).
  int CreateContainer(const std::string& url);
  // Both: a container and a filesystem in it. 0 or the first failure.
  int MakeFilesystem(const std::string& url);

  // Objects are named by the server ("INO.GEN" for files made now, the
  // number alone for older ones): the name of a record's object, and the
  // name the server holds for inode `ino` (its number when the server has no
  // name or no such inode).
  static std::string ObjectName(const Inode* in);
  std::string ObjectName(uint64_t ino);
  // Stores `data` as object `object` of kUrl's container; the storage error
  // code.
  int PutObject(const std::string& object, const std::string& data);
  // Success when object `object` holds exactly `expected`.
  ::testing::AssertionResult HasObject(const std::string& object, const std::string& expected);
  ::testing::AssertionResult HasObject(const Inode* in, const std::string& expected) {
    return HasObject(ObjectName(in), expected);
  }
  // `size` bytes at `offset` of the object of `in`, or "error <code>".
  std::string ObjectRange(const Inode* in, uint64_t offset, uint64_t size);
  // Whether object `object` exists at all.
  bool ObjectExists(const std::string& object);
  bool ObjectExists(const Inode* in) { return ObjectExists(ObjectName(in)); }
  // The store's directory of kUrl's container.
  std::string ContainerDir() const;
  zelk_sds_stats_s Stats() const;
  uint64_t Uploads() const { return Stats().uploads; }
  uint64_t Downloads() const { return Stats().downloads; }

  // ---- Metadata server, called directly (no request id) ----
  std::string server_address() const { return address; }
  GetattrReply ServerGetattr(uint64_t ino, const std::string& fsid = kUrl);
  // The size the server holds for `ino`, or its negative result.
  int ServerSize(uint64_t ino);
  // The content version the server holds for `ino`, or its negative result.
  int64_t ServerVersion(uint64_t ino);
  // The inode `name` names in `dir`, or the negative result.
  int ServerLookup(uint64_t dir, const std::string& name);
  // The names in directory `dir` after cookie `offset` (one page).
  std::vector<std::string> ServerReaddir(uint64_t dir, int offset = 0);
  // Unlink of `name` in `dir`: its result.
  int ServerUnlink(uint64_t dir, const std::string& name);
  // The Forget call for `ino`: its result.
  int ServerForget(uint64_t ino);
  // Creates `count` regular files "<prefix><i>" in `dir` (Mknod calls).
  void MakeFiles(uint64_t dir, const std::string& prefix, int count);
  int MkfsCall(const std::string& fsid);
  // Inode records Redis holds for kUrl's filesystem.
  int InodesInRedis() const;

  // ---- Clients ----
  // A client of `url` (kUrl) with the fixture's server address and cache
  // directory unless given.
  std::unique_ptr<Client> NewClient(const std::string& url = kUrl,
                                    const std::string& server = "use-fixture",
                                    const std::string& cache = "",
                                    std::chrono::seconds timeout = std::chrono::seconds(10));
  // A mounted client (fails the test when Mount fails).
  std::unique_ptr<Client> Mounted(const std::string& url = kUrl, const std::string& cache = "");
  // The root inode of a mounted client, with its attributes fetched; the
  // reference taken is given back.
  Inode* Root(Client* client);
  // Whether `client`'s table holds a record under `nodeid`.
  static bool InTable(Client* client, uint64_t nodeid);
  // The cache file of a record of kUrl's container (in the fixture's cache
  // directory).
  std::string CacheFile(const Inode* in) const;
  std::string cache_dir() const { return cache_root.Sub("cache"); }

  ServiceProxy& proxy() { return *service_proxy; }
  RedisServer& redis() { return *redis_server; }

  TempDir conf_dir{"zelkfs-client-conf"};
  TempDir store_dir{"zelkfs-client-store"};
  TempDir cache_root{"zelkfs-client-cache"};
  const std::string store_root;
  LogCapture log;

 private:
  std::unique_ptr<RedisServer> redis_server;
  std::unique_ptr<MetaServiceImpl> service;
  std::unique_ptr<ServiceProxy> service_proxy;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<MetaService::Stub> stub;
  std::string address;
  zelk::sds::Store sds_store;
};

// Fixture with one client of kUrl, mounted, and its root inode; the client
// is unmounted after the test.
class MountedClientTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (HasFatalFailure()) return;
    client = Mounted();
    root = Root(client.get());
    ASSERT_NE(nullptr, root);
  }
  void TearDown() override {
    if (client) client->Unmount();
    client.reset();
    ClientTest::TearDown();
  }

  // Creates `name` in `dir` through `c` (the fixture's client by default)
  // with `data` written, and releases the handle, which stores the data. One
  // reference on the record is held for the caller; null on failure.
  Inode* NewFile(const std::string& name, const std::string& data = "", Client* c = nullptr,
                 Inode* dir = nullptr);
  // The whole content of `in` read through `c` (an open, reads, a release),
  // or "ERR:" and the failing result.
  std::string ReadBack(Inode* in, Client* c = nullptr);

  std::unique_ptr<Client> client;
  Inode* root = nullptr;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_CLIENT_FIXTURE_H_
