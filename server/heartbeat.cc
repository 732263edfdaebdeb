#include "server/heartbeat.h"

#include <glog/logging.h>
#include <stdio.h>

#include <chrono>
#include <thread>

#include "common/sds_owners.h"
#include "zelksds.h"

namespace zelkfs {

namespace {

// Announces this server in the registry: one registration of `record`,
// whose "stat.cpu" value lives in `cpu`. Registration failures are not
// retried specially: the next one follows after the next interval.
void register_once(struct zelk_cs_client_s* cs, struct zelk_cs_registration_s* record) {
  // Not reported on purpose: see above.
  GErrorPtr err(zelk_cs_client__register_service(cs, "zelkfs", record));
}

}  // namespace

void RegistryHeartbeat(const HeartbeatSettings& settings, const std::atomic<bool>& running) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();

  const std::string& address = settings.address;
  char cpu[16] = "";
  const char* tags[] = {"tag.up", "true", "stat.cpu", cpu, nullptr};
  struct zelk_cs_registration_s record = {address.c_str(), address.c_str(), tags};

  RegistryClientPtr cs(zelk_cs_client__create_proxied(settings.name_space.c_str()));
  if (!cs) {
    LOG(ERROR) << "No registry client for namespace " << settings.name_space
               << ": the server is not announced in the registry";
    return;
  }

  while (running.load()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last);
    if (elapsed.count() > settings.interval) {
      snprintf(cpu, sizeof(cpu), "%lf", zelk_sys_cpu_idle() * 100);
      register_once(cs.get(), &record);
      last = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  printf("De-registering from vigilum...\n");
  fflush(stdout);
  tags[1] = "false";
  register_once(cs.get(), &record);
}

}  // namespace zelkfs
