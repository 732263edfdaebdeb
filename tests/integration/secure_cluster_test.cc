// The programs with the metadata service's token and TLS set in NS.conf:
// zelkfs-server refuses a token file that others may read, zelkfs-mkfs and
// zelkfs-fuse reach a TLS server with the token, a client without the
// token changes nothing, and tokens reach no further than their scopes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using testing::BuiltBinary;
using testing::Cluster;
using testing::Process;
using testing::RunResult;

const char kUrl[] = "NS/acct/secure";

class SecureClusterTest : public ::testing::Test {
 protected:
  SecureClusterTest() : files("zelkfs-secrets"), token_file(files.Sub("token")) {
    testing::WriteFile(token_file, "program-token-42\n");
    chmod(token_file.c_str(), 0600);
  }

  // The NS.conf lines of the token and TLS.
  std::string SecureConf() const {
    return "metadata_token_file = " + token_file +
           "\nmetadata_tls_cert = " + certificates.server_cert() +
           "\nmetadata_tls_key = " + certificates.server_key() +
           "\nmetadata_tls_ca = " + certificates.ca() + "\n";
  }

  // Rewrites NS.conf of `cluster` with `extra` lines.
  static void Rewrite(const Cluster& cluster, const std::string& extra) {
    testing::WriteFile(cluster.conf_dir() + "/NS.conf",
                       "backend = local\nroot = " + cluster.store_root() + "\n" + extra);
  }

  RunResult Mkfs(const Cluster& cluster, const std::string& url) {
    return testing::Run({BuiltBinary("mkfs/zelkfs-mkfs"), "-s", cluster.server_address(), url},
                        cluster.process_options());
  }

  // Whether the container of `url` exists: creating it again says so.
  static bool ContainerExists(const Cluster& cluster, const std::string& url) {
    setenv("ZELK_CONF_DIR", cluster.conf_dir().c_str(), 1);
    zelk::sds::Store store;
    zelk::sds::Error err = zelk::sds::Store::Open("NS", &store);
    if (err.ok()) err = store.Create(zelk::sds::Url::Parse(url));
    return err.Code() == ZELK_ERR_EXISTS;
  }

  testing::TempDir files;
  const std::string token_file;
  testing::TestCertificates certificates;
};

TEST_F(SecureClusterTest, ServerRefusesATokenFileOthersMayRead) {
  Cluster::Options options;
  options.start_server = false;
  options.extra_conf = "metadata_token_file = " + token_file + "\n";
  Cluster cluster(options);
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    chmod(token_file.c_str(), mode);
    RunResult r = testing::Run(
        {BuiltBinary("server/zelkfs-server"), "-b", cluster.server_address(), "-g", "-1", "NS"},
        cluster.process_options());
    EXPECT_EQ(1, r.code) << std::oct << mode;
    EXPECT_NE(std::string::npos,
              r.err.find("Cannot start the metadata server: " + token_file + " has mode 0"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("program-token-42")) << r.err;
  }
  // A certificate without its key, or the key open to others, is refused too.
  chmod(token_file.c_str(), 0600);
  Rewrite(cluster, "metadata_tls_cert = " + certificates.server_cert() + "\n");
  RunResult r = testing::Run(
      {BuiltBinary("server/zelkfs-server"), "-b", cluster.server_address(), "-g", "-1", "NS"},
      cluster.process_options());
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("must be set together")) << r.err;
  chmod(certificates.server_key().c_str(), 0644);
  Rewrite(cluster, SecureConf());
  r = testing::Run(
      {BuiltBinary("server/zelkfs-server"), "-b", cluster.server_address(), "-g", "-1", "NS"},
      cluster.process_options());
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find(certificates.server_key() + " has mode 0644")) << r.err;
}

TEST_F(SecureClusterTest, MkfsAndMountWithTokenOverTls) {
  Cluster::Options options;
  options.extra_conf = SecureConf();
  Cluster cluster(options);
  RunResult made = Mkfs(cluster, kUrl);
  ASSERT_EQ(0, made.code) << made.out << made.err;

  // Without the token (the server keeps the one it read at start): refused,
  // and no container is left behind.
  Rewrite(cluster, "metadata_tls_ca = " + certificates.ca() + "\n");
  RunResult refused = Mkfs(cluster, "NS/acct/other");
  EXPECT_NE(0, refused.code);
  EXPECT_TRUE(cluster.redis().Keys("NS/acct/other*").empty());
  EXPECT_FALSE(ContainerExists(cluster, "NS/acct/other"));
  Rewrite(cluster, SecureConf());

  if (!testing::CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  testing::FuseMount::Options mount_options;
  mount_options.url = kUrl;
  testing::FuseMount mount(cluster, mount_options);
  ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
  ASSERT_EQ(0, testing::WritePath(mount.Path("f"), "over tls", O_WRONLY | O_CREAT));
  EXPECT_EQ("over tls", testing::ReadPath(mount.Path("f")));
  EXPECT_EQ(0, mount.UnmountWithFusermount());
}

// Tokens with scopes, through the programs: only an admin token makes a
// filesystem; an account's token mounts its filesystems and no others; a
// read-only token mounts read-only and changes nothing, even on a mount
// that is not read-only.
TEST_F(SecureClusterTest, ScopedTokensThroughThePrograms) {
  const std::string server_tokens = files.Sub("server-tokens");
  testing::WriteFile(server_tokens,
                     "# the metadata server's tokens\n"
                     "adm-token admin\n"
                     "acct-token acct\n"
                     "ro-token acct/secure ro\n"
                     "other-token other\n");
  chmod(server_tokens.c_str(), 0600);
  Cluster::Options options;
  options.extra_conf = "metadata_token_file = " + server_tokens + "\n";
  Cluster cluster(options);
  // Each client's NS.conf names its own token file.
  auto client = [&](const std::string& token) {
    const std::string dir = files.Sub("conf-" + token);
    const std::string file = files.Sub(token);
    testing::WriteFile(file, token + "\n");
    chmod(file.c_str(), 0600);
    mkdir(dir.c_str(), 0755);
    testing::WriteFile(dir + "/NS.conf", "backend = local\nroot = " + cluster.store_root() +
                                             "\nmetadata_token_file = " + file + "\n");
    Process::Options run = cluster.process_options();
    run.env["ZELK_CONF_DIR"] = dir;
    return run;
  };
  auto mkfs = [&](const std::string& token, const std::string& url) {
    return testing::Run({BuiltBinary("mkfs/zelkfs-mkfs"), "-s", cluster.server_address(), url},
                        client(token));
  };
  for (const char* token : {"acct-token", "ro-token", "other-token"}) {
    RunResult refused = mkfs(token, kUrl);
    EXPECT_NE(0, refused.code) << token;
    EXPECT_TRUE(cluster.redis().Keys("NS/acct/secure*").empty()) << token;
  }
  RunResult made = mkfs("adm-token", kUrl);
  ASSERT_EQ(0, made.code) << made.out << made.err;

  if (!testing::CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  auto mount_with = [&](const std::string& token, std::vector<std::string> args) {
    testing::FuseMount::Options o;
    o.url = kUrl;
    o.env = client(token).env;
    o.extra_args = std::move(args);
    return std::make_unique<testing::FuseMount>(cluster, o);
  };
  {
    auto writer = mount_with("acct-token", {});
    ASSERT_TRUE(writer->mounted()) << writer->daemon().Stderr();
    ASSERT_EQ(0, mkdir(writer->Path("d").c_str(), 0755));
    ASSERT_EQ(0, testing::WritePath(writer->Path("d/f"), "scoped", O_WRONLY | O_CREAT));
    EXPECT_EQ(0, writer->UnmountWithFusermount());
  }
  {
    // Another account's token reaches nothing here: the mount fails.
    auto stranger = mount_with("other-token", {});
    EXPECT_FALSE(stranger->mounted());
  }
  for (bool ro_mount : {true, false}) {
    SCOPED_TRACE(ro_mount ? "-o ro" : "read-write mount");
    auto reader = mount_with(
        "ro-token", ro_mount ? std::vector<std::string>{"-o", "ro"} : std::vector<std::string>{});
    ASSERT_TRUE(reader->mounted()) << reader->daemon().Stderr();
    EXPECT_EQ("scoped", testing::ReadPath(reader->Path("d/f")));
    const int refused = ro_mount ? EROFS : EACCES;
    errno = 0;
    EXPECT_EQ(-1, mkdir(reader->Path("new").c_str(), 0755));
    EXPECT_EQ(refused, errno);
    errno = 0;
    EXPECT_EQ(-1, open(reader->Path("d/f").c_str(), O_WRONLY));
    EXPECT_EQ(refused, errno);
    errno = 0;
    EXPECT_EQ(-1, unlink(reader->Path("d/f").c_str()));
    EXPECT_EQ(refused, errno);
    errno = 0;
    EXPECT_EQ(-1, chmod(reader->Path("d/f").c_str(), 0600));
    EXPECT_EQ(refused, errno);
    EXPECT_EQ("scoped", testing::ReadPath(reader->Path("d/f")));
    EXPECT_EQ(0, reader->UnmountWithFusermount());
  }
  // Nothing the read-only token asked for was applied.
  auto writer = mount_with("acct-token", {});
  ASSERT_TRUE(writer->mounted()) << writer->daemon().Stderr();
  struct stat st;
  EXPECT_NE(0, stat(writer->Path("new").c_str(), &st));
  ASSERT_EQ(0, stat(writer->Path("d/f").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(0, writer->UnmountWithFusermount());
}

}  // namespace
}  // namespace zelkfs
