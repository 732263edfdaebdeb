// Process-wide settings of zelkfs-server and its running flag.
//
// The settings are filled from the command line before any other thread
// starts and are not changed afterwards, so any thread may read them without
// a lock. The running flag is set while the server serves and cleared when
// shutdown begins.
#ifndef ZELKFS_SERVER_SETTINGS_H_
#define ZELKFS_SERVER_SETTINGS_H_

#include <atomic>
#include <string>

namespace zelkfs {

struct ServerSettings {
  std::string bind_address = "127.0.0.1:4341";  // at most 255 characters
  std::string redis_host = "127.0.0.1";         // at most 255 characters
  int redis_port = 6379;                        // 1 to 65535
  std::string sentinels;                        // "IP:PORT,...", at most 1023 characters
  std::string master_name = "zelk";             // at most 127 characters
  int register_interval = 5;                    // seconds; <= 0: no registration
  std::string name_space;                       // the storage cluster's namespace
};

extern ServerSettings settings;
extern std::atomic<bool> running;

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_SETTINGS_H_
