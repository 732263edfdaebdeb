/*
 * Brings up the processes behind one test store and takes them down again. The constructor settles
 * paths and the port, starts Redis or a Sentinel group, takes a bucket if asked, writes the
 * namespace configuration and only then launches the server, which is pointed at all of these. The
 * server and mkfs both run with process_options(), so they read the same configuration directory.
 * Start-up problems with S3 or the server are thrown, while Mkfs reports through gtest.
 */
#include "tests/util/cluster_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/util/s3_fixture.h"

namespace zelkfs {
namespace testing {

// Members are initialised in the order the class declares them: dir_ must stay ahead of the paths
// made from it, and server_port_ ahead of server_address_.
Cluster::Cluster(const Options& options)
    : options_(options),
      dir_("zelkfs-cluster"),
      conf_dir_(dir_.Sub("conf")),
      store_root_(options.store_root.empty() ? dir_.Sub("store") : options.store_root),
      server_port_(FreePort()),
      server_address_("127.0.0.1:" + std::to_string(server_port_)) {
  // Exactly one of group_ and redis_ is set; redis() and StartServer() choose by testing group_.
  if (options_.sentinels) {
    group_ = std::make_unique<SentinelGroup>();
  } else {
    redis_ = std::make_unique<RedisServer>();
  }
  if (options_.s3) {
    std::string why;
    S3Server* s3 = S3Server::Shared(&why);
    // A throw here skips ~Cluster(), but members already built are still destroyed, which stops a
    // Redis started above.
    if (s3 == nullptr) throw std::runtime_error("no S3 server: " + why);
    bucket_ = s3->NewBucket();
    s3_conf_ = s3->ConfLines(bucket_);
  }
  WriteConf(conf_dir_);
  if (options_.start_server) StartServer();
}

bool Cluster::S3Available(std::string* why) { return S3Server::Shared(why) != nullptr; }

void Cluster::WriteConf(const std::string& dir) const {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + options_.ns + ".conf";
  const std::string store =
      options_.s3 ? s3_conf_ : "backend = local\nroot = " + store_root_ + "\n";
  WriteFile(path, store + options_.extra_conf);
  // The S3 lines hold a secret key: readable by its owner only.
  chmod(path.c_str(), 0600);
}

Cluster::~Cluster() {
  // The server goes first, so that it does not outlive the Redis it uses.
  StopServer();
  redis_.reset();
  group_.reset();
}

std::map<std::string, std::string> Cluster::env() const { return {{"ZELK_CONF_DIR", conf_dir_}}; }

Process::Options Cluster::process_options() const {
  Process::Options o;
  o.env = env();
  return o;
}

void Cluster::StartServer() {
  if (server_) return;
  std::vector<std::string> argv = {BuiltBinary("server/zelkfs-server"), "-b", server_address_, "-g",
                                   std::to_string(options_.register_interval)};
  if (group_) {
    argv.insert(argv.end(), {"-s", group_->SentinelList(), "-m", group_->name()});
  } else {
    argv.insert(argv.end(), {"-r", "127.0.0.1", "-p", std::to_string(redis_->port())});
  }
  argv.insert(argv.end(), options_.server_args.begin(), options_.server_args.end());
  // The namespace is the one positional argument and stays last, after any server_args.
  argv.push_back(options_.ns);
  server_ = std::make_unique<Process>(argv, process_options());
  if (!WaitForPort(server_port_, std::chrono::seconds(30))) {
    // Stderr is read before reset() destroys the Process that holds it.
    std::string err = server_->Stderr();
    server_.reset();
    throw std::runtime_error("zelkfs-server did not start: " + err);
  }
}

void Cluster::StopServer() {
  if (!server_) return;
  server_->Stop();
  server_.reset();
}

// ASSERT_EQ returns from this function only, so a caller that must not go on has to check
// HasFatalFailure().
void Cluster::Mkfs(const std::string& url) {
  RunResult r =
      Run({BuiltBinary("mkfs/zelkfs-mkfs"), "-s", server_address_, url}, process_options());
  // The server's side of a failure is in its log: without it a rare
  // failure says nothing of its cause.
  ASSERT_EQ(0, r.code) << "zelkfs-mkfs failed:\n"
                       << r.out << r.err << "zelkfs-server said:\n"
                       << (server_ ? server_->Stderr() : std::string("(not running)"));
}

}  // namespace testing
}  // namespace zelkfs
