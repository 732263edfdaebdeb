// The registry heartbeat of zelkfs-server, observed through the storage
// layer's registry and directory while the server runs as a process.
#include "server/heartbeat.h"

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/cluster_fixture.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace {

using testing::Cluster;

// Links a "zelkfs" service to the container, as zelkfs-mkfs does. Returns
// the linked entries; an empty list when no service is up.
std::vector<std::string> Link(const std::string& ns, const std::string& url_text) {
  std::vector<std::string> out;
  // An error leaves the list empty, as when no service is up.
  (void)zelk::sds::Directory::Open(ns).Link(zelk::sds::Url::Parse(url_text), "zelkfs", true, &out);
  return out;
}

// The tags of the server's last registration, read from the store's record
// of it (a key file per service).
std::vector<std::string> RegisteredTags(const Cluster& cluster) {
  std::vector<std::string> tags;
  const std::string dir = cluster.store_root() + "/services/zelkfs";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return tags;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, (dir + "/" + e->d_name).c_str(), G_KEY_FILE_NONE, nullptr)) {
      gsize n = 0;
      gchar** list = g_key_file_get_string_list(kf, "zelksds", "tags", &n, nullptr);
      for (gsize i = 0; i < n; i++) tags.push_back(list[i]);
      g_strfreev(list);
    }
    g_key_file_free(kf);
  }
  closedir(d);
  return tags;
}

// "%lf" of a percentage: digits, a point, six digits.
bool IsPercentText(const std::string& text) {
  size_t point = text.find('.');
  if (point == std::string::npos || point == 0 || text.size() != point + 7) return false;
  for (size_t i = 0; i < text.size(); i++) {
    if (i != point && !isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void Start(int interval) {
    Cluster::Options options;
    options.register_interval = interval;
    cluster = std::make_unique<Cluster>(options);
    setenv("ZELK_CONF_DIR", cluster->conf_dir().c_str(), 1);
  }

  std::unique_ptr<Cluster> cluster;
};

TEST_F(HeartbeatTest, RegistersWhileServingAndGoesDownAtShutdown) {
  Start(1);
  std::vector<std::string> linked;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        linked = Link(cluster->ns(), "NS/acct/first");
        return !linked.empty();
      },
      std::chrono::seconds(15)))
      << "the server never showed up as a service that is up";
  ASSERT_EQ(1u, linked.size());
  EXPECT_NE(std::string::npos, linked[0].find("," + cluster->server_address()));

  std::vector<std::string> tags = RegisteredTags(*cluster);
  ASSERT_EQ(4u, tags.size());
  EXPECT_EQ("tag.up", tags[0]);
  EXPECT_EQ("true", tags[1]);
  EXPECT_EQ("stat.cpu", tags[2]);
  EXPECT_TRUE(IsPercentText(tags[3])) << tags[3];

  testing::Process* server = cluster->server();
  server->Signal(SIGTERM);
  ASSERT_TRUE(server->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(0, server->exit_code());
  EXPECT_EQ("Shutting down...\nDe-registering from vigilum...\n", server->Stdout());

  // Down at once: nothing new can be linked to it, while the existing link stays.
  EXPECT_EQ("false", RegisteredTags(*cluster).at(1));
  EXPECT_TRUE(Link(cluster->ns(), "NS/acct/second").empty());
  EXPECT_EQ(linked, Link(cluster->ns(), "NS/acct/first"));
}

TEST_F(HeartbeatTest, NegativeIntervalRegistersNothing) {
  Start(-1);
  // Longer than a first registration with an interval of 1 would take.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(RegisteredTags(*cluster).empty());
  EXPECT_TRUE(Link(cluster->ns(), "NS/acct/first").empty());

  testing::Process* server = cluster->server();
  server->Signal(SIGTERM);
  ASSERT_TRUE(server->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(0, server->exit_code());
  EXPECT_EQ("Shutting down...\n", server->Stdout());
}

TEST_F(HeartbeatTest, ShutdownBeforeTheFirstRegistrationStillGoesDown) {
  Start(60);
  testing::Process* server = cluster->server();
  server->Signal(SIGINT);
  ASSERT_TRUE(server->Wait(std::chrono::seconds(20)));
  EXPECT_EQ(0, server->exit_code());
  EXPECT_EQ("Shutting down...\nDe-registering from vigilum...\n", server->Stdout());
  std::vector<std::string> tags = RegisteredTags(*cluster);
  ASSERT_EQ(4u, tags.size());
  EXPECT_EQ("false", tags[1]);
}

// Without a usable configuration the server cannot tell whether requests
// need a token, so it does not start; the message names the file.
TEST_F(HeartbeatTest, UnusableConfigurationStopsTheStart) {
  Cluster::Options options;
  options.register_interval = 1;
  options.extra_conf = "colour = blue\n";  // an unknown key
  options.start_server = false;
  cluster = std::make_unique<Cluster>(options);
  testing::RunResult r =
      testing::Run({testing::BuiltBinary("server/zelkfs-server"), "-b",
                    "127.0.0.1:" + std::to_string(testing::FreePort()), "-g", "1", "NS"},
                   cluster->process_options(), std::chrono::seconds(60));
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos,
            r.err.find("Cannot start the metadata server: cannot read the configuration of "
                       "namespace NS: " +
                       cluster->conf_dir() + "/NS.conf:3: unknown key \"colour\""))
      << r.err;
  EXPECT_EQ("", r.out);
}

// The heartbeat in this process: what it registers, and its last
// registration once the running flag is cleared.
TEST_F(HeartbeatTest, InProcessRegistersUntilStopped) {
  Cluster::Options options;
  options.start_server = false;
  cluster = std::make_unique<Cluster>(options);
  setenv("ZELK_CONF_DIR", cluster->conf_dir().c_str(), 1);
  std::atomic<bool> running(true);
  const HeartbeatSettings settings = {"NS", "127.0.0.1:4999", 1};
  std::thread heartbeat(RegistryHeartbeat, std::cref(settings), std::cref(running));
  std::vector<std::string> linked;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        linked = Link("NS", "NS/acct/first");
        return !linked.empty();
      },
      std::chrono::seconds(15)));
  ASSERT_EQ(1u, linked.size());
  EXPECT_NE(std::string::npos, linked[0].find(",127.0.0.1:4999"));
  EXPECT_EQ("true", RegisteredTags(*cluster).at(1));
  running = false;
  heartbeat.join();
  EXPECT_EQ("false", RegisteredTags(*cluster).at(1));
  EXPECT_TRUE(Link("NS", "NS/acct/second").empty());
}

// Without a registry client for the namespace the heartbeat logs why and
// ends at once, while the flag is still set.
TEST_F(HeartbeatTest, InProcessWithoutRegistryEndsAtOnce) {
  Cluster::Options options;
  options.start_server = false;
  options.extra_conf = "colour = blue\n";
  cluster = std::make_unique<Cluster>(options);
  setenv("ZELK_CONF_DIR", cluster->conf_dir().c_str(), 1);
  std::atomic<bool> running(true);
  const HeartbeatSettings settings = {"NS", "127.0.0.1:4999", 1};
  std::thread heartbeat(RegistryHeartbeat, std::cref(settings), std::cref(running));
  heartbeat.join();
  EXPECT_TRUE(running.load());
  EXPECT_TRUE(RegisteredTags(*cluster).empty());
}

}  // namespace
}  // namespace zelkfs
