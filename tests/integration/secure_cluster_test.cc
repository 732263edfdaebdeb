// The programs with the metadata service's token and TLS set in NS.conf:
// zelkfs-server refuses a token file that others may read, zelkfs-mkfs and
// zelkfs-fuse reach a TLS server with the token, and a client without the
// token changes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/integration/mount_fixture.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using testing::BuiltBinary;
using testing::Cluster;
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

}  // namespace
}  // namespace zelkfs
