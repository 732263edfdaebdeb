// A whole zelkfs back end for process-level tests: a real redis-server, an
// object store (a local one in a temporary directory, or with Options::s3 a
// fresh bucket of the program's S3 server), described by a namespace
// configuration in its own ZELK_CONF_DIR, and a zelkfs-server process on a
// free loopback port. Programs started with env() share that store.
#ifndef ZELKFS_TESTS_UTIL_CLUSTER_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_CLUSTER_FIXTURE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"

namespace zelkfs {
namespace testing {

class Cluster {
 public:
  struct Options {
    std::string ns = "NS";
    int register_interval = -1;  // -g of zelkfs-server; -1: no heartbeat
    bool start_server = true;
    std::vector<std::string> server_args;  // extra arguments for zelkfs-server
    std::string extra_conf;                // more lines for NS.conf
    bool s3 = false;                       // the store is a bucket of S3Server::Shared()
    // The local store's root; empty: the cluster's own. Another cluster's
    // gives a second Redis and server over the same objects.
    std::string store_root;
    // Redis is a SentinelGroup (master, replica, three Sentinels) that the
    // server finds through the Sentinels.
    bool sentinels = false;
  };

  // Whether clusters with Options::s3 can be made; *why says why not.
  static bool S3Available(std::string* why);

  Cluster() : Cluster(Options()) {}
  explicit Cluster(const Options& options);
  ~Cluster();

  const std::string& ns() const { return options_.ns; }
  // "127.0.0.1:PORT" of the metadata server.
  const std::string& server_address() const { return server_address_; }
  const std::string& conf_dir() const { return conf_dir_; }
  const std::string& store_root() const { return store_root_; }
  // With Options::s3: the bucket, and the NS.conf lines that reach it.
  const std::string& bucket() const { return bucket_; }
  const std::string& s3_conf() const { return s3_conf_; }
  // Writes NS.conf (mode 0600) into `dir` for this cluster's store, as a
  // second machine on the same store would have it.
  void WriteConf(const std::string& dir) const;
  // A scratch directory that lives as long as the cluster.
  const TempDir& dir() const { return dir_; }
  // The Redis server; with Options::sentinels the group's first master.
  RedisServer& redis() { return group_ ? group_->master() : *redis_; }
  const RedisServer& redis() const { return group_ ? group_->master() : *redis_; }
  // With Options::sentinels, the group; null otherwise.
  SentinelGroup* sentinels() { return group_.get(); }
  Process* server() { return server_.get(); }

  // Environment for programs that use the store: ZELK_CONF_DIR.
  std::map<std::string, std::string> env() const;
  Process::Options process_options() const;

  // Starts (again) or stops the metadata server on the same port.
  void StartServer();
  void StopServer();

  // Runs zelkfs-mkfs with `-s <server address>` on the container URL and
  // fails the current test when it does not succeed.
  void Mkfs(const std::string& url);

 private:
  Options options_;
  TempDir dir_;
  std::string conf_dir_;
  std::string store_root_;
  std::string bucket_;
  std::string s3_conf_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<SentinelGroup> group_;
  int server_port_;
  std::string server_address_;
  std::unique_ptr<Process> server_;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_CLUSTER_FIXTURE_H_
