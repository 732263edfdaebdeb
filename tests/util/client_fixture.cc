#include "tests/util/client_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void ServiceProxy::FailWith(const std::string& method, int result) {
  std::lock_guard<std::mutex> lock(mutex);
  results[method] = result;
}

void ServiceProxy::FailTransport(const std::string& method, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  transport_faults[method] = on;
}

bool ServiceProxy::Enter(const char* method, int* result) {
  std::lock_guard<std::mutex> lock(mutex);
  calls[method]++;
  auto fault = transport_faults.find(method);
  if (fault != transport_faults.end() && fault->second) return true;
  auto it = results.find(method);
  *result = it == results.end() ? 0 : it->second;
  return false;
}

// ---- LogCapture -----------------------------------------------------------------

LogCapture::LogCapture() { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int,
                      const google::LogMessageTime&, const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lock(mutex);
  lines.emplace_back(severity, std::string(message, message_len));
}

bool LogCapture::HasError(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& line : lines) {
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

ClientTest::ClientTest() : store_root(store_dir.Sub("store")) {
  // Every operation line and detail line is produced (and so exercised).
  FLAGS_v = 2;
}

ClientTest::~ClientTest() {}

void ClientTest::SetUp() {
  setenv("ZELK_CONF_DIR", conf_dir.path().c_str(), 1);
  WriteConf("");
  redis_server.reset(new RedisServer());
  service.reset(new MetaServiceImpl("127.0.0.1", redis_server->port(), "zelk",
                                    std::list<Backend::Sentinel>()));
  service_proxy.reset(new ServiceProxy(service.get()));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_proxy.get());
  server = builder.BuildAndStart();
  ASSERT_NE(nullptr, server);
  ASSERT_NE(0, port);
  address = "127.0.0.1:" + std::to_string(port);
  stub = MetaService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  ASSERT_EQ(0, CreateContainer(kUrl));
  ASSERT_EQ(0, MkfsCall(kUrl));
}

void ClientTest::TearDown() {
  stub.reset();
  if (server) server->Shutdown();
  server.reset();
  service_proxy.reset();
  service.reset();
  redis_server.reset();
  sds_handle.reset();
  unsetenv("ZELK_CONF_DIR");
}

void ClientTest::WriteConf(const std::string& extra) {
  WriteFile(conf_dir.Sub("NS.conf"), "root = " + store_root + "\n" + extra);
}

zelk_sds_s* ClientTest::sds() {
  if (!sds_handle) {
    zelk_sds_s* handle = nullptr;
    zelk_error_s* err = zelk_sds_init(&handle, "NS");
    EXPECT_EQ(nullptr, err) << (err ? zelk_error_message(err) : "");
    zelk_error_pfree(&err);
    sds_handle.reset(handle);
  }
  return sds_handle.get();
}

int ClientTest::CreateContainer(const std::string& url) {
  zelk_url_s* u = zelk_url_init(url.c_str());
  zelk_error_s* err = zelk_sds_create(sds(), u);
  int code = err ? zelk_error_code(err) : 0;
  zelk_error_pfree(&err);
  zelk_url_pclean(&u);
  return code;
}

namespace {

constexpr char kContainerUrl[] = "NS/account/1";

zelk_url_s* object_url(uint64_t ino) {
  return zelk_url_init((std::string(kContainerUrl) + "/" + std::to_string(ino)).c_str());
}

struct StringSource {
  const std::string* data;
  size_t pos;
  static size_t Read(void* ctx, unsigned char* buf, size_t capacity) {
    StringSource* s = static_cast<StringSource*>(ctx);
    if (s->pos == s->data->size()) return ZELK_READ_EOF;
    size_t n = std::min(capacity, s->data->size() - s->pos);
    memcpy(buf, s->data->data() + s->pos, n);
    s->pos += n;
    return n;
  }
};

int append_hook(void* ctx, const unsigned char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
  return 0;
}

}  // namespace

int ClientTest::PutObject(uint64_t ino, const std::string& data) {
  zelk_url_s* url = object_url(ino);
  StringSource source{&data, 0};
  zelk_sds_ul_src_s src{};
  src.type = ZELK_DST_HOOK;
  src.data.cb = StringSource::Read;
  src.data.ctx = &source;
  src.data.size = data.size();
  zelk_sds_ul_dst_s dst{url, 1, 0, 0};
  zelk_error_s* err = zelk_sds_upload(sds(), &src, &dst);
  int code = err ? zelk_error_code(err) : 0;
  zelk_error_pfree(&err);
  zelk_url_pclean(&url);
  return code;
}

// Downloads [offset, offset + size) of the object; the storage error code.
static int download(zelk_sds_s* sds, uint64_t ino, uint64_t offset, uint64_t size, std::string* out,
                    std::string* message) {
  zelk_url_s* url = object_url(ino);
  zelk_sds_range_s range{offset, size};
  zelk_sds_range_s* ranges[] = {&range, nullptr};
  zelk_sds_dl_src_s src{url, ranges};
  zelk_sds_dl_dst_s dst{};
  dst.type = ZELK_DST_HOOK;
  dst.data.cb = append_hook;
  dst.data.ctx = out;
  dst.data.length = size;
  zelk_error_s* err = zelk_sds_download(sds, &src, &dst);
  int code = err ? zelk_error_code(err) : 0;
  if (err && message) *message = zelk_error_message(err);
  zelk_error_pfree(&err);
  zelk_url_pclean(&url);
  return code;
}

::testing::AssertionResult ClientTest::HasObject(uint64_t ino, const std::string& expected) {
  std::string content, message;
  int code = download(sds(), ino, 0, expected.size(), &content, &message);
  if (code != 0) {
    return ::testing::AssertionFailure() << "object " << ino << ": download of " << expected.size()
                                         << " bytes: (" << code << ") " << message;
  }
  if (content != expected) {
    return ::testing::AssertionFailure() << "object " << ino << " holds \"" << content.substr(0, 64)
                                         << "\", expected \"" << expected.substr(0, 64) << "\"";
  }
  // Nothing beyond: one more byte is out of range.
  std::string more;
  code = download(sds(), ino, 0, expected.size() + 1, &more, nullptr);
  if (code != ZELK_ERR_RANGE) {
    return ::testing::AssertionFailure()
           << "object " << ino << " is longer than " << expected.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

bool ClientTest::ObjectExists(uint64_t ino) {
  std::string content;
  int code = download(sds(), ino, 0, 0, &content, nullptr);
  EXPECT_TRUE(code == 0 || code == ZELK_ERR_NOT_FOUND) << code;
  return code == 0;
}

std::string ClientTest::ContainerDir() const { return store_root + "/containers/account/1"; }

zelk_sds_stats_s ClientTest::Stats() const {
  zelk_sds_stats_s stats;
  zelk_sds_stats_get(&stats);
  return stats;
}

GetattrReply ClientTest::ServerGetattr(uint64_t ino, const std::string& fsid) {
  GetattrRequest request;
  request.set_fsid(fsid);
  request.set_ino(static_cast<int32_t>(ino));
  GetattrReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub->Getattr(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply;
}

int ClientTest::ServerSize(uint64_t ino) {
  GetattrReply reply = ServerGetattr(ino);
  return reply.result() != 0 ? reply.result() : reply.inode().size();
}

int ClientTest::ServerLookup(uint64_t dir, const std::string& name) {
  LookupRequest request;
  request.set_fsid(kUrl);
  request.set_ino(static_cast<int32_t>(dir));
  request.set_name(name);
  LookupReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub->Lookup(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.result() != 0 ? reply.result() : reply.inode().ino();
}

std::vector<std::string> ClientTest::ServerReaddir(uint64_t dir, int offset) {
  ReaddirRequest request;
  request.set_fsid(kUrl);
  request.set_ino(static_cast<int32_t>(dir));
  request.set_offset(offset);
  ReaddirReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub->Readdir(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::vector<std::string> names;
  for (const DirStat& entry : reply.dirents()) names.push_back(entry.name());
  return names;
}

int ClientTest::ServerForget(uint64_t ino) {
  ForgetRequest request;
  request.set_fsid(kUrl);
  request.set_ino(static_cast<int32_t>(ino));
  ForgetReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub->Forget(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.result();
}

void ClientTest::MakeFiles(uint64_t dir, const std::string& prefix, int count) {
  for (int i = 0; i < count; i++) {
    MknodRequest request;
    request.set_fsid(kUrl);
    request.set_ino(static_cast<int32_t>(dir));
    request.set_mode(S_IFREG | 0644);
    request.set_name(prefix + std::to_string(i));
    MknodReply reply;
    grpc::ClientContext context;
    grpc::Status status = stub->Mknod(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(0, reply.result()) << request.name();
  }
}

int ClientTest::MkfsCall(const std::string& fsid) {
  MkfsRequest request;
  request.set_fsid(fsid);
  MkfsReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub->Mkfs(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.result();
}

std::unique_ptr<Client> ClientTest::NewClient(const std::string& url, const std::string& server,
                                              const std::string& cache,
                                              std::chrono::seconds timeout) {
  return std::unique_ptr<Client>(new Client(url, server == "use-fixture" ? address : server,
                                            cache.empty() ? cache_dir() : cache, timeout));
}

std::unique_ptr<Client> ClientTest::Mounted(const std::string& url) {
  std::unique_ptr<Client> client = NewClient(url);
  EXPECT_EQ(0, client->Mount()) << log.Dump();
  return client;
}

Inode* ClientTest::Root(Client* client) {
  Inode* root = nullptr;
  EXPECT_EQ(0, client->GetInode(1, &root));
  if (root == nullptr) return nullptr;
  struct stat st;
  EXPECT_EQ(0, client->Getattr(root, &st, 0, 0));
  client->PutInode(root);
  return root;
}

std::string ClientTest::CacheFile(uint64_t ino) const {
  return cache_dir() + "/1/inode-" + std::to_string(ino);
}

// ---- RealUid ------------------------------------------------------------------------

RealUid::RealUid(uid_t uid) : saved(getuid()) {
  EXPECT_EQ(0, setresuid(uid, static_cast<uid_t>(-1), static_cast<uid_t>(-1))) << strerror(errno);
}

RealUid::~RealUid() {
  EXPECT_EQ(0, setresuid(saved, static_cast<uid_t>(-1), static_cast<uid_t>(-1))) << strerror(errno);
}

}  // namespace testing
}  // namespace zelkfs
