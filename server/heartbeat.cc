#include "server/heartbeat.h"

#include <chrono>
#include <thread>

#include "server/settings.h"

namespace zelkfs {

void RegistryHeartbeat() {
  // Registration with the registry comes here; until then the thread only
  // follows the server's life.
  while (running.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace zelkfs
