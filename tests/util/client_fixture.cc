/*
 * Gives client tests a live backend together with ways to watch and disturb it. SetUp starts
 * Redis, a metadata service on top of it, a proxy in front of that service and a gRPC server
 * exposing the proxy, then makes a filesystem; TearDown takes these down in reverse. Clients under
 * test and the Server* helpers both reach the service through the proxy, so its counters and
 * injected faults cover both. Object helpers bypass the service and use a storage handle that
 * store() opens on demand. Server and logging threads write the proxy's and the log sink's state
 * while the test reads it, so each has its own mutex.
 */
#include "tests/util/client_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

namespace zelkfs {
namespace testing {

// ---- ServiceProxy -------------------------------------------------------------

int ServiceProxy::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = calls.find(method);
  return it == calls.end() ? 0 : it->second;
}

int ServiceProxy::TotalCalls() const {
  std::lock_guard<std::mutex> lock(mutex);
  int total = 0;
  for (const auto& entry : calls) total += entry.second;
  return total;
}

std::vector<std::string> ServiceProxy::RequestIds(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = request_ids.find(method);
  return it == request_ids.end() ? std::vector<std::string>() : it->second;
}

void ServiceProxy::FailWith(const std::string& method, int result) {
  std::lock_guard<std::mutex> lock(mutex);
  // A stored 0 needs no erasing: Enter copies it into the fault, where 0 means that the call is
  // forwarded.
  results[method] = result;
}

void ServiceProxy::FailTransport(const std::string& method, bool on) {
  // Uses the same per-method slot as FailStatus, so switching this off also drops a status fault
  // set there. The -1 is never counted down by Enter, and 0 makes it skip the entry.
  FailStatus(method, kTransportFault, on ? -1 : 0);
}

void ServiceProxy::FailStatus(const std::string& method, grpc::StatusCode code, int times,
                              bool after_target) {
  std::lock_guard<std::mutex> lock(mutex);
  status_faults[method] = StatusFault{code, times, after_target};
}

// Decides the fate of one call before the target is involved. The lock covers only this
// bookkeeping; the generated proxy method calls the target after it is released, so a slow call
// does not hold up others or the test's queries.
ServiceProxy::Fault ServiceProxy::Enter(const char* method, const grpc::ServerContext& context) {
  std::string id;
  const auto& metadata = context.client_metadata();
  auto found = metadata.find(MetaServiceImpl::kRequestIdKey);
  // gRPC metadata values are not null-terminated, so the length has to come from size().
  if (found != metadata.end()) id.assign(found->second.data(), found->second.size());

  std::lock_guard<std::mutex> lock(mutex);
  // Counting comes before the fault is chosen, so calls that are made to fail are counted too, and
  // a retry shows up as one more call.
  calls[method]++;
  request_ids[method].push_back(id);
  Fault fault;
  auto status = status_faults.find(method);
  // With `times` 2, remaining goes 2, 1, 0 over two failing calls and the third one passes; a
  // negative value stays as it is and fails every call.
  if (status != status_faults.end() && status->second.remaining != 0) {
    if (status->second.remaining > 0) status->second.remaining--;
    auto injected = std::make_unique<grpc::Status>(status->second.code, "injected transport fault");
    // With status_after the target still runs and its changes stand; only its own status is
    // replaced.
    if (status->second.after_target) {
      fault.status_after = std::move(injected);
    } else {
      fault.status_before = std::move(injected);
    }
    // A status fault takes precedence: FailWith's result is not looked up for this call, so an
    // after-target fault reaches the target even when a result is set for the same method.
    return fault;
  }
  auto result = results.find(method);
  if (result != results.end()) fault.result = result->second;
  return fault;
}

// ---- LogCapture -----------------------------------------------------------------

LogCapture::LogCapture() { google::AddLogSink(this); }

// Unregistering in the destructor body ends delivery before the mutex and the lines are destroyed.
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

// glog calls this on whichever thread logs and may hold its own locks meanwhile, so nothing in
// here may log.
void LogCapture::send(google::LogSeverity severity, const char*, const char*, int,
                      const google::LogMessageTime&, const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lock(mutex);
  // The text is not null-terminated and belongs to glog, hence the copy by length.
  lines.emplace_back(severity, std::string(message, message_len));
}

bool LogCapture::HasError(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& line : lines) {
    // Matches the ERROR severity exactly; warnings and verbose lines with the same text do not
    // count.
    if (line.first == google::GLOG_ERROR && line.second.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool LogCapture::Has(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& line : lines) {
    if (line.second.find(text) != std::string::npos) return true;
  }
  return false;
}

int LogCapture::ErrorCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  int count = 0;
  for (const auto& line : lines) count += line.first == google::GLOG_ERROR;
  return count;
}

std::string LogCapture::Dump() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::string text;
  for (const auto& line : lines) text += line.second + "\n";
  return text;
}

// ---- ClientTest -------------------------------------------------------------------

const char ClientTest::kUrl[] = "NS/account/1";

namespace {

// kUrl, for the helpers below.
constexpr char kContainerUrl[] = "NS/account/1";

// The storage error code (0 for none) of `err`, its message into *message.
int error_code(const zelk::sds::Error& err, std::string* message = nullptr) {
  if (message != nullptr) *message = err.Message();
  return err.Code();
}

// Object "12.3" becomes "NS/account/1/12.3". The result can be an invalid Url, which callers test
// before using it.
zelk::sds::Url object_url(const std::string& object) {
  return zelk::sds::Url::Parse(std::string(kContainerUrl) + "/" + object);
}

// Downloads [offset, offset + size) of object `object`; the storage error
// code, its message into *message.
int download(const zelk::sds::Store& store, const std::string& object, uint64_t offset,
             uint64_t size, std::string* out, std::string* message) {
  zelk::sds::Url url = object_url(object);
  if (!url) {
    if (message != nullptr) *message = "not an object name";
    return ZELK_ERR_BAD_REQUEST;
  }
  return error_code(store.Download(url, offset, size,
                                   [out](const unsigned char* data, size_t n) {
                                     // Data may arrive in several pieces, so each is appended;
                                     // `out` is not cleared first and must be empty when passed
                                     // in.
                                     out->append(reinterpret_cast<const char*>(data), n);
                                     return true;
                                   }),
                    message);
}

}  // namespace

// store_root is built from store_dir, which works because store_dir is declared before it in the
// class.
ClientTest::ClientTest() : store_root(store_dir.Sub("store")) {
  // Every operation line and detail line is produced (and so exercised).
  FLAGS_v = 2;
}

ClientTest::~ClientTest() {}

// The order matters: the configuration must exist before a store is opened, the service needs the
// port of a running Redis, and MakeFilesystem needs both the store and the stub. A failed ASSERT
// leaves the later members null.
void ClientTest::SetUp() {
  setenv("ZELK_CONF_DIR", conf_dir.path().c_str(), 1);
  WriteConf("");
  redis_server = std::make_unique<RedisServer>();
  service = std::make_unique<MetaServiceImpl>("NS", "127.0.0.1", redis_server->port(), "zelk",
                                              std::list<Backend::Sentinel>());
  service_proxy = std::make_unique<ServiceProxy>(service.get());
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free one. gRPC fills in `port` during BuildAndStart, so it can
  // be read only after that, and it stays 0 if binding failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_proxy.get());
  server = builder.BuildAndStart();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(0, port);
  address = "127.0.0.1:" + std::to_string(port);
  stub = MetaService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  // This Mkfs passes through the proxy, so a test starts with one call already counted.
  ASSERT_EQ(0, MakeFilesystem(kUrl));
}

// Also runs after a SetUp that stopped early, hence the check on the server. The server refers to
// the proxy and the proxy to the service by plain pointer, so each must go before what it points
// to.
void ClientTest::TearDown() {
  stub.reset();
  // Shutdown waits for running handlers to finish, so none can still be inside the proxy when it
  // is destroyed.
  if (server) server->Shutdown();
  server.reset();
  service_proxy.reset();
  service.reset();
  redis_server.reset();
  sds_store = zelk::sds::Store();
  unsetenv("ZELK_CONF_DIR");
}

// SetUp already opens the handle behind store() by way of MakeFilesystem, so extra lines written
// later in a test do not affect that handle, only those opened afterwards.
void ClientTest::WriteConf(const std::string& extra) {
  WriteFile(conf_dir.Sub("NS.conf"), "root = " + store_root + "\n" + extra);
}

const zelk::sds::Store& ClientTest::store() {
  if (!sds_store) {
    std::string message;
    // The comparison runs error_code first, which fills `message` before it is streamed into the
    // failure text.
    EXPECT_EQ(0, error_code(zelk::sds::Store::Open("NS", &sds_store), &message)) << message;
  }
  return sds_store;
}

int ClientTest::CreateContainer(const std::string& url) {
  zelk::sds::Url parsed = zelk::sds::Url::Parse(url);
  if (!parsed) return ZELK_ERR_BAD_REQUEST;
  return error_code(store().Create(parsed));
}

int ClientTest::MakeFilesystem(const std::string& url) {
  int code = CreateContainer(url);
  // The container comes first, and Mkfs is skipped if that fails. A nonzero return is therefore
  // either a storage error code or a result of the metadata server.
  return code != 0 ? code : MkfsCall(url);
}

std::string ClientTest::ObjectName(const Inode* in) {
  return in->contents != nullptr ? in->contents->ObjectName() : "";
}

std::string ClientTest::ObjectName(uint64_t ino) {
  // This asks the server, so it adds a Getattr to the proxy's count and is subject to faults
  // injected for Getattr.
  GetattrReply reply = ServerGetattr(ino);
  if (reply.result() != 0 || reply.inode().object().empty()) return std::to_string(ino);
  return reply.inode().object();
}

int ClientTest::PutObject(const std::string& object, const std::string& data) {
  zelk::sds::Url url = object_url(object);
  if (!url) return ZELK_ERR_BAD_REQUEST;
  return error_code(store().Upload(url, data));
}

::testing::AssertionResult ClientTest::HasObject(const std::string& object,
                                                 const std::string& expected) {
  std::string content, message;
  // Equality takes two downloads, as a range read alone cannot show that the object ends there.
  // For "abc", bytes [0, 3) must match and asking for [0, 4) must give ZELK_ERR_RANGE.
  int code = download(store(), object, 0, expected.size(), &content, &message);
  if (code != 0) {
    return ::testing::AssertionFailure()
           << "Download object=" << object << " size=" << expected.size() << ": (" << code << ") "
           << message;
  }
  if (content != expected) {
    return ::testing::AssertionFailure()
           << "Download object=" << object << " holds \"" << content.substr(0, 64)
           << "\", expected \"" << expected.substr(0, 64) << "\"";
  }
  // Nothing beyond: one more byte is out of range.
  std::string more;
  code = download(store(), object, 0, expected.size() + 1, &more, nullptr);
  if (code != ZELK_ERR_RANGE) {
    return ::testing::AssertionFailure()
           << "Download object=" << object << " is longer than " << expected.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

std::string ClientTest::ObjectRange(const Inode* in, uint64_t offset, uint64_t size) {
  std::string content;
  const int code = download(store(), ObjectName(in), offset, size, &content, nullptr);
  // The failure is returned as text, so a plain string comparison in a test shows the code when it
  // fails.
  return code == 0 ? content : "error " + std::to_string(code);
}

bool ClientTest::ObjectExists(const std::string& object) {
  std::string content;
  // A download of zero bytes is enough to tell a present object from a missing one. Other codes,
  // such as the one for a malformed name, fail the test instead of passing for "missing".
  int code = download(store(), object, 0, 0, &content, nullptr);
  EXPECT_TRUE(code == 0 || code == ZELK_ERR_NOT_FOUND)
      << "Download object=" << object << ": " << code;
  return code == 0;
}

std::string ClientTest::ContainerDir() const { return store_root + "/containers/account/1"; }

// No store handle is passed, so the figures cannot be asked for per client; tests compare values
// taken before and after a step.
zelk_sds_stats_s ClientTest::Stats() const { return zelk::sds::GetStats(); }

namespace {

// The wire's field for inode number `ino`: a number the wire cannot carry
// is a mistake of the test.
int32_t wire_ino(uint64_t ino) {
  int32_t field = 0;
  // EXPECT lets the helper go on and return a value, but the test is already marked as failed.
  EXPECT_EQ(0, wire::to_wire_ino(ino, &field)) << "inode number " << ino << " is not for the wire";
  return field;
}

}  // namespace

// Calls one method of the server directly and checks that the call itself
// got through: failures travel in the reply's result.
#define SERVER_CALL(method, request, reply)                                \
  do {                                                                     \
    grpc::ClientContext context;                                           \
    grpc::Status status = stub->method(&context, request, &reply);         \
    EXPECT_TRUE(status.ok()) << #method << ": " << status.error_message(); \
  } while (0)

GetattrReply ClientTest::ServerGetattr(uint64_t ino, const std::string& fsid) {
  GetattrRequest request;
  request.set_fsid(fsid);
  request.set_ino(wire_ino(ino));
  GetattrReply reply;
  SERVER_CALL(Getattr, request, reply);
  return reply;
}

int ClientTest::ServerSize(uint64_t ino) {
  GetattrReply reply = ServerGetattr(ino);
  // Size and error share one int: negative values are results, and the size must fit, so this
  // suits files below 2 GiB.
  return reply.result() != 0 ? reply.result() : static_cast<int>(wire::size_of(reply.inode()));
}

int64_t ClientTest::ServerVersion(uint64_t ino) {
  GetattrReply reply = ServerGetattr(ino);
  return reply.result() != 0 ? reply.result() : reply.inode().version();
}

int ClientTest::ServerLookup(uint64_t dir, const std::string& name) {
  LookupRequest request;
  request.set_fsid(kUrl);
  request.set_ino(wire_ino(dir));
  request.set_name(name);
  LookupReply reply;
  SERVER_CALL(Lookup, request, reply);
  // Inode numbers are positive and failures negative, so the sign tells the caller which one it
  // got.
  return reply.result() != 0 ? reply.result() : reply.inode().ino();
}

std::vector<std::string> ClientTest::ServerReaddir(uint64_t dir, int offset) {
  ReaddirRequest request;
  request.set_fsid(kUrl);
  request.set_ino(wire_ino(dir));
  request.set_offset(offset);
  ReaddirReply reply;
  SERVER_CALL(Readdir, request, reply);
  std::vector<std::string> names;
  for (const DirStat& entry : reply.dirents()) names.push_back(entry.name());
  return names;
}

// Removes the name through the fixture's own stub, so a test can change a directory without the
// client under test sending the call.
int ClientTest::ServerUnlink(uint64_t dir, const std::string& name) {
  UnlinkRequest request;
  request.set_fsid(kUrl);
  request.set_ino(wire_ino(dir));
  request.set_name(name);
  UnlinkReply reply;
  SERVER_CALL(Unlink, request, reply);
  return reply.result();
}

int ClientTest::ServerForget(uint64_t ino) {
  ForgetRequest request;
  request.set_fsid(kUrl);
  request.set_ino(wire_ino(ino));
  ForgetReply reply;
  SERVER_CALL(Forget, request, reply);
  return reply.result();
}

// With prefix "f" and count 3 this makes f0, f1 and f2, adding three Mknod calls to the proxy's
// count. The ASSERT leaves only this function, so a caller that depends on the files has to check
// for a fatal failure itself.
void ClientTest::MakeFiles(uint64_t dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; i++) {
    MknodRequest request;
    request.set_fsid(kUrl);
    request.set_ino(wire_ino(dir));
    request.set_mode(S_IFREG | 0644);
    request.set_name(prefix + std::to_string(i));
    MknodReply reply;
    SERVER_CALL(Mknod, request, reply);
    ASSERT_EQ(0, reply.result()) << request.name();
  }
}

int ClientTest::MkfsCall(const std::string& fsid) {
  MkfsRequest request;
  request.set_fsid(fsid);
  MkfsReply reply;
  SERVER_CALL(Mkfs, request, reply);
  return reply.result();
}

#undef SERVER_CALL

int ClientTest::InodesInRedis() const {
  // Looks at the keys directly, here "NS/account/1:inode:*", so it leaves the proxy's counters
  // unchanged.
  return static_cast<int>(redis_server->Keys(std::string(kUrl) + ":inode:*").size());
}

std::unique_ptr<Client> ClientTest::NewClient(const std::string& url, const std::string& server,
                                              const std::string& cache,
                                              std::chrono::seconds timeout) {
  // A default argument cannot name the member `address`, which is also unknown until SetUp has
  // run, so the literal "use-fixture" stands for it. An empty server string is passed on
  // unchanged.
  return std::make_unique<Client>(url, server == "use-fixture" ? address : server,
                                  cache.empty() ? cache_dir() : cache, timeout);
}

std::unique_ptr<Client> ClientTest::Mounted(const std::string& url, const std::string& cache) {
  std::unique_ptr<Client> client = NewClient(url, "use-fixture", cache);
  // The client is returned even when Mount failed; the captured log goes into the failure message
  // to show why.
  EXPECT_EQ(0, client->Mount()) << log.Dump();
  return client;
}

Inode* ClientTest::Root(Client* client) {
  Inode* root = nullptr;
  EXPECT_EQ(0, client->GetInode(1, &root));
  if (root == nullptr) return nullptr;
  struct stat st;
  EXPECT_EQ(0, client->Getattr(root, &st, 0, 0));
  // Balances GetInode above. The returned pointer carries no reference of its own, so callers must
  // not put it again.
  client->PutInode(root);
  return root;
}

bool ClientTest::InTable(Client* client, uint64_t nodeid) {
  Inode* in = nullptr;
  if (client->GetInode(nodeid, &in) != 0) {
    EXPECT_EQ(nullptr, in);
    return false;
  }
  // GetInode took a reference on success; giving it back keeps this check from changing the
  // record's count.
  client->PutInode(in);
  return true;
}

std::string ClientTest::CacheFile(const Inode* in) const {
  // Inode 12 of generation 3 maps to "/1/inode-12.3" below the cache directory. The "1" is fixed
  // and matches the last part of kUrl, so other containers are not covered.
  return cache_dir() + "/1/inode-" + std::to_string(in->ino) + "." + std::to_string(in->generation);
}

// ---- MountedClientTest -------------------------------------------------------------

Inode* MountedClientTest::NewFile(const std::string& name, const std::string& data, Client* c,
                                  Inode* dir) {
  if (c == nullptr) c = client.get();
  // Inode records belong to one client, so the default is the root of `c` and not the fixture's
  // `root`, which would be wrong for a second client. That is why `c` is settled first.
  if (dir == nullptr) dir = Root(c);
  struct stat st;
  Inode* in = nullptr;
  FileHandle* fh = nullptr;
  // Create hands out both a record and an open handle. Only the handle is released below; the
  // record's reference passes to the caller.
  int r = c->Create(dir, name, 0644, O_CREAT | O_RDWR, &st, 0, 0, &in, &fh);
  EXPECT_EQ(0, r) << "Create name=" << name;
  if (r != 0) return nullptr;
  // Empty data sends no Write at all, leaving a file that was created and released untouched.
  if (!data.empty()) {
    EXPECT_EQ(static_cast<int>(data.size()), c->Write(fh, data.data(), 0, data.size()))
        << "Write name=" << name;
  }
  // The release stores what was written.
  EXPECT_EQ(0, c->Release(fh));
  return in;
}

std::string MountedClientTest::ReadBack(Inode* in, Client* c) {
  if (c == nullptr) c = client.get();
  FileHandle* fh = nullptr;
  int r = c->Open(in, O_RDONLY, 0, 0, 0, &fh);
  if (r != 0) return "ERR:" + std::to_string(r);
  std::string content;
  char buf[65536];
  for (;;) {
    // The bytes collected so far are the next offset. A file of 100000 bytes gives 65536 at offset
    // 0, 34464 at 65536, and then 0 at 100000, which ends the loop.
    r = c->Read(fh, static_cast<off_t>(content.size()), sizeof(buf), buf);
    if (r <= 0) break;
    content.append(buf, static_cast<size_t>(r));
  }
  // Reached after a read error as well, so the handle is not leaked. The result of Release is not
  // stored in `r`, which still holds the last read's result for the return below.
  c->Release(fh);
  return r < 0 ? "ERR:" + std::to_string(r) : content;
}

}  // namespace testing
}  // namespace zelkfs
