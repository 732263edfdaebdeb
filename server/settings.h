// The settings of zelkfs-server, filled from the command line before any
// other thread starts and not changed afterwards.
#ifndef ZELKFS_SERVER_SETTINGS_H_
#define ZELKFS_SERVER_SETTINGS_H_

#include <string>

#include "server/redis_credentials.h"

namespace zelkfs {

struct ServerSettings {
  std::string bind_address = "127.0.0.1:4341";  // at most 255 characters
  std::string redis_host = "127.0.0.1";         // at most 255 characters
  int redis_port = 6379;                        // 1 to 65535
  std::string sentinels;                        // "IP:PORT,...", at most 1023 characters
  std::string master_name = "zelk";             // at most 127 characters
  int register_interval = 5;                    // seconds; < 0: no registration; never 0
  int redis_connections = 4;                    // 1 to 64
  int redis_wait_replicas = 0;                  // 0 to 64
  int redis_wait_timeout_ms = 1000;             // 1 to 60000
  int lease_seconds = 60;                       // mount leases: 1 to 86400
  std::string metrics_address;                  // "HOST:PORT" of GET /metrics; empty: none
  std::string name_space;                       // the storage cluster's namespace
  RedisCredentialFiles redis_credentials;       // each at most 4095 characters
};

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_SETTINGS_H_
