// The registry heartbeat of zelkfs-server: announces the server to the
// storage cluster's service registry while the server runs.
#ifndef ZELKFS_SERVER_HEARTBEAT_H_
#define ZELKFS_SERVER_HEARTBEAT_H_

#include <atomic>
#include <string>

namespace zelkfs {

// What the heartbeat announces, fixed before it starts.
struct HeartbeatSettings {
  std::string name_space;  // whose registry
  std::string address;     // the server's bind address: its identifier and address
  int interval = 5;        // seconds between registrations
};

// Body of the heartbeat thread. While `running` is set, registers the server
// (type "zelkfs", "tag.up" "true" and its idle CPU share as "stat.cpu") each
// time more than the interval has passed, checking once a second. Once
// `running` is cleared, sends one last registration with "tag.up" "false"
// and returns. Without a registry client for the namespace it logs one
// error line and returns at once.
void RegistryHeartbeat(const HeartbeatSettings& settings, const std::atomic<bool>& running);

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_HEARTBEAT_H_
