// The registry heartbeat of zelkfs-server: announces the server to the
// storage cluster's service registry while the running flag is set.
#ifndef ZELKFS_SERVER_HEARTBEAT_H_
#define ZELKFS_SERVER_HEARTBEAT_H_

namespace zelkfs {

// Body of the heartbeat thread. Reads the process-wide settings and returns
// once the running flag has been cleared.
void RegistryHeartbeat();

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_HEARTBEAT_H_
