// The registry heartbeat of zelkfs-server: announces the server to the
// storage cluster's service registry while the running flag is set.
#ifndef ZELKFS_SERVER_HEARTBEAT_H_
#define ZELKFS_SERVER_HEARTBEAT_H_

namespace zelkfs {

// Body of the heartbeat thread. While the running flag is set, registers the
// server (type "zelkfs", at the bind address, "tag.up" "true" and its idle CPU
// share as "stat.cpu") each time more than the registration interval has
// passed, checking once a second. Once the flag is cleared, sends one last
// registration with "tag.up" "false" and returns. Without a registry client
// for the namespace it logs one error line and returns at once.
void RegistryHeartbeat();

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_HEARTBEAT_H_
