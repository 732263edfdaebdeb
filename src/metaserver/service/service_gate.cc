#include "metaserver/service/service_gate.h"

#include <glog/logging.h>

#include <algorithm>

#include "common/credentials.h"

namespace zelkfs {

namespace {

using std::chrono::milliseconds;

// Time kept for the reply to travel back before the caller's deadline: a
// quarter of the time left, at most 2 seconds.
constexpr milliseconds kMaxMargin(2000);

}  // namespace

constexpr std::chrono::seconds ServiceGate::kNoDeadlineLimit;
constexpr std::chrono::minutes ServiceGate::kLongestDeadline;

ServiceGate::ServiceGate(MetaService::Service* target, const std::string& token)
    : target(target), expected(token.empty() ? "" : BearerValue(token)) {}

Deadline ServiceGate::StoreDeadline(std::chrono::system_clock::time_point deadline,
                                    std::chrono::system_clock::time_point now,
                                    std::chrono::steady_clock::time_point steady_now) {
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return steady_now + kNoDeadlineLimit;
  }
  if (deadline <= now) return steady_now;
  auto left = std::min<std::chrono::system_clock::duration>(deadline - now, kLongestDeadline);
  auto margin = std::min<std::chrono::system_clock::duration>(left / 4, kMaxMargin);
  return steady_now +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left - margin);
}

grpc::Status ServiceGate::admit(grpc::ServerContext* context, const char* method) {
  if (expected.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kAuthorizationKey);
  const bool present = it != metadata.end();
  if (present && SameSecret(std::string(it->second.data(), it->second.size()), expected)) {
    return grpc::Status::OK;
  }
  const std::string peer = context->peer();
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (logged_peers.size() < kLoggedPeers) log = logged_peers.insert(peer).second;
  }
  if (log) {
    LOG(WARNING) << "Refused " << method << " from " << peer << ": "
                 << (present ? "wrong token" : "no token");
  }
  return grpc::Status(
      grpc::StatusCode::UNAUTHENTICATED,
      present ? "the metadata server refused the token" : "the metadata server requires a token");
}

}  // namespace zelkfs
