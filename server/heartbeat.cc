#include "server/heartbeat.h"

#include <glog/logging.h>
#include <stdio.h>

#include <chrono>
#include <thread>

#include "zelksds.hpp"

namespace zelkfs {

namespace {

// Announces this server in the registry. Registration failures are not
// retried specially: the next one follows after the next interval.
void register_once(const zelk::sds::Registry& registry, const zelk::sds::Registration& record) {
  // Not reported on purpose: see above.
  (void)registry.Register("zelkfs", record);
}

}  // namespace

void RegistryHeartbeat(const HeartbeatSettings& settings, const std::atomic<bool>& running) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();

  // Tags: "tag.up", then "stat.cpu", the idle share of the CPU in percent.
  zelk::sds::Registration record{
      settings.address, settings.address, {{"tag.up", "true"}, {"stat.cpu", ""}}};

  zelk::sds::Registry registry = zelk::sds::Registry::Open(settings.name_space);
  if (!registry) {
    LOG(ERROR) << "No registry client for namespace " << settings.name_space
               << ": the server is not announced in the registry";
    return;
  }

  while (running.load()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last);
    if (elapsed.count() > settings.interval) {
      char cpu[16] = "";
      snprintf(cpu, sizeof(cpu), "%lf", zelk::sds::CpuIdle() * 100);
      record.tags[1].second = cpu;
      register_once(registry, record);
      last = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  printf("De-registering from vigilum...\n");
  fflush(stdout);
  record.tags[0].second = "false";
  register_once(registry, record);
}

}  // namespace zelkfs
