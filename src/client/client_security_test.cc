// The client's credentials against a real metadata service behind its
// front (ServiceGate), through real gRPC channels: the token from NS.conf
// on every call, token files that others may read, and TLS.
#include <errno.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "client/make_filesystem.h"
#include "metaserver/service/service_gate.h"
#include "tests/util/client_fixture.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using testing::LogCapture;
using testing::RedisServer;
using testing::TempDir;
using testing::WriteFile;

// The part before the first slash, NS, is the namespace, so the client takes its settings from
// NS.conf; the whole text prefixes the Redis keys that HasEntry reads.
const char kUrl[] = "NS/account/1";
const char kToken[] = "client-token-0123456789";

class ClientSecurityTest : public ::testing::Test {
 protected:
  ClientSecurityTest() : port(testing::FreePort()), address("127.0.0.1:" + std::to_string(port)) {}

  void SetUp() override {
    setenv("ZELK_CONF_DIR", conf.path().c_str(), 1);
    redis = std::make_unique<RedisServer>();
    service = std::make_unique<MetaServiceImpl>("NS", "127.0.0.1", redis->port(), "zelk",
                                                std::list<Backend::Sentinel>());
    token_file = files.Sub("token");
    // The newline is not part of the token: the server is given kToken without it, and the two
    // must still match.
    WriteFile(token_file, std::string(kToken) + "\n");
    // Set explicitly so the umask does not decide the mode; group or other access would make each
    // mount fail with -EACCES.
    chmod(token_file.c_str(), 0600);
  }

  void TearDown() override {
    Stop();
    unsetenv("ZELK_CONF_DIR");
  }

  // Serves on `port`, requiring `token` (none when empty), over TLS with the
  // test certificate when `tls`.
  void Serve(const std::string& token, bool tls) {
    // Frees the port first, so a second Serve in one test can bind the same address that a mounted
    // client already uses.
    Stop();
    std::vector<TokenGrant> tokens;
    if (!token.empty()) {
      tokens.push_back({token, {}});
      // Making a filesystem takes an admin token, so without this scope Mkfs would be refused.
      tokens.back().scope.admin = true;
    }
    // Only the gate is new on each Serve; the service behind it stays, so a filesystem made
    // earlier survives a change of token.
    gate = std::make_unique<ServiceGate>(service.get(), "NS", tokens);
    std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
    if (tls) {
      grpc::SslServerCredentialsOptions options;
      options.pem_key_cert_pairs.push_back({testing::ReadFile(certificates.server_key()),
                                            testing::ReadFile(certificates.server_cert())});
      credentials = grpc::SslServerCredentials(options);
    }
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, credentials);
    builder.RegisterService(gate.get());
    server = builder.BuildAndStart();
    ASSERT_NE(nullptr, server);
  }

  void Stop() {
    // The server holds a plain pointer to the gate, so it must be shut down and destroyed before
    // the gate. With nothing running this does nothing, so Serve and TearDown may both call it.
    if (server) server->Shutdown();
    server.reset();
    gate.reset();
  }

  // NS.conf: the local store, then `extra` lines.
  void Conf(const std::string& extra) {
    // A Connection reads this file while connecting and not again, so write it before Mount or
    // Mkfs; a client already connected keeps its old credentials.
    WriteFile(conf.Sub("NS.conf"), "root = " + files.Sub("store") + "\n" + extra);
  }

  std::unique_ptr<Client> NewClient() {
    return std::make_unique<Client>(kUrl, address, cache.path(), std::chrono::seconds(10));
  }

  // Creates the filesystem, as zelkfs-mkfs does.
  int Mkfs() {
    // Uses a connection of its own, which reads NS.conf separately from any client in the test.
    Connection connection(kUrl, address, std::chrono::seconds(10));
    return MakeFilesystem(&connection, false);
  }

  // Makes directory `name` under the root of a mounted client.
  static int Mkdir(Client* client, const std::string& name) {
    Inode* root = nullptr;
    int r = client->GetInode(1, &root);
    if (r != 0) return r;
    struct stat st;
    Inode* made = nullptr;
    r = client->Mkdir(root, name, 0755, &st, 0, 0, &made);
    // On failure no inode may have been handed out, hence the check; the root is given back only
    // after the call that uses it.
    if (made != nullptr) client->PutInode(made);
    client->PutInode(root);
    return r;
  }

  bool HasEntry(const std::string& name) {
    // Asks Redis directly, so neither the client's cache nor its credentials affect the answer.
    // For "d" it looks up field d of NS/account/1:dirent:1:index, and a missing field prints as
    // "(nil)".
    return redis->Command({"HGET", std::string(kUrl) + ":dirent:1:index", name}) != "(nil)";
  }

  TempDir conf{"zelkfs-conf"};
  TempDir files{"zelkfs-files"};
  TempDir cache{"zelkfs-cache"};
  testing::TestCertificates certificates;
  const int port;
  const std::string address;
  std::string token_file;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<MetaServiceImpl> service;
  std::unique_ptr<ServiceGate> gate;
  std::unique_ptr<grpc::Server> server;
  LogCapture log;
};

TEST_F(ClientSecurityTest, TokenFromTheConfigurationOnEveryCall) {
  Conf("metadata_token_file = " + token_file + "\n");
  Serve(kToken, false);
  auto client = NewClient();
  ASSERT_EQ(0, Mkfs());
  ASSERT_EQ(0, client->Mount());
  EXPECT_EQ(0, Mkdir(client.get(), "d"));
  EXPECT_TRUE(HasEntry("d"));
  client->Unmount();
}

// A server whose token no longer matches refuses every call: EACCES, a
// line naming the server (never the token), nothing changed.
TEST_F(ClientSecurityTest, RefusedTokenIsEaccesAndChangesNothing) {
  Conf("metadata_token_file = " + token_file + "\n");
  Serve(kToken, false);
  auto client = NewClient();
  ASSERT_EQ(0, Mkfs());
  ASSERT_EQ(0, client->Mount());
  // Same address and same service, another token: the client reconnects by itself but still sends
  // the token it read when it connected. Connection::call does not retry UNAUTHENTICATED, and
  // call_failed turns it into -EACCES.
  Serve("another-token", false);
  EXPECT_EQ(-EACCES, Mkdir(client.get(), "refused"));
  EXPECT_FALSE(HasEntry("refused"));
  EXPECT_TRUE(log.HasError("The metadata server at " + address + " refused the credentials"))
      << log.Dump();
  EXPECT_FALSE(log.Has(kToken)) << log.Dump();
  EXPECT_FALSE(log.Has("another-token")) << log.Dump();
  client->Unmount();
}

TEST_F(ClientSecurityTest, TokenFileThatOthersMayReadIsRefused) {
  Serve(kToken, false);
  // Any read or write bit for group or others is refused: 0620 and 0602 grant no reading beyond
  // the owner, yet fail like 0640. A directory gives -EACCES and a missing file -EIO.
  struct Case {
    std::string path;
    mode_t mode;  // 0: left as it is
    int result;
  } cases[] = {
      {token_file, 0640, -EACCES},     {token_file, 0604, -EACCES}, {token_file, 0620, -EACCES},
      {token_file, 0602, -EACCES},     {token_file, 0644, -EACCES}, {files.path(), 0, -EACCES},
      {files.Sub("missing"), 0, -EIO},
  };
  for (const Case& c : cases) {
    if (c.mode != 0) chmod(c.path.c_str(), c.mode);
    Conf("metadata_token_file = " + c.path + "\n");
    auto client = NewClient();
    EXPECT_EQ(c.result, client->Mount()) << c.path << " " << std::oct << c.mode;
    EXPECT_TRUE(log.HasError(c.path)) << log.Dump();
  }
  EXPECT_FALSE(log.Has(kToken)) << log.Dump();
  // Owner only (and owner-executable) is fine.
  bool made = false;
  for (mode_t mode : {0400, 0600, 0700}) {
    chmod(token_file.c_str(), mode);
    Conf("metadata_token_file = " + token_file + "\n");
    auto client = NewClient();
    // The service keeps the filesystem across passes, so it is made once, under mode 0400; each
    // pass still needs a new client to read the file again.
    if (!made) {
      ASSERT_EQ(0, Mkfs());
      made = true;
    }
    EXPECT_EQ(0, client->Mount()) << std::oct << mode;
    client->Unmount();
  }
}

TEST_F(ClientSecurityTest, TlsServerReachedWithItsCaOnly) {
  Serve(kToken, true);
  const std::string token_line = "metadata_token_file = " + token_file + "\n";
  // An empty CA makes the client speak plain text to a TLS server, and the other CA fails the
  // certificate check. Neither channel becomes ready, so a call can wait out its 10-second
  // deadline before it ends as -EIO.
  for (const std::string& ca : {std::string(), certificates.other_ca()}) {
    Conf(token_line + (ca.empty() ? "" : "metadata_tls_ca = " + ca + "\n"));
    EXPECT_EQ(-EIO, NewClient()->Mount()) << ca;
  }
  Conf(token_line + "metadata_tls_ca = " + certificates.ca() + "\n");
  auto client = NewClient();
  ASSERT_EQ(0, Mkfs());
  ASSERT_EQ(0, client->Mount());
  EXPECT_EQ(0, Mkdir(client.get(), "over tls"));
  EXPECT_TRUE(HasEntry("over tls"));
  client->Unmount();
}

}  // namespace
}  // namespace zelkfs
