#include "metaserver/service/service_gate.h"

#include <glog/logging.h>

#include "common/credentials.h"

namespace zelkfs {

ServiceGate::ServiceGate(MetaService::Service* target, const std::string& token)
    : target(target), expected(token.empty() ? "" : BearerValue(token)) {}

grpc::Status ServiceGate::admit(grpc::ServerContext* context, const char* method) {
  if (expected.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kAuthorizationKey);
  const bool present = it != metadata.end();
  if (present && SameSecret(std::string(it->second.data(), it->second.size()), expected)) {
    return grpc::Status::OK;
  }
  const std::string peer = context->peer();
  if (logged_peers.ShouldLog(peer)) {
    LOG(WARNING) << "Refused " << method << " from " << peer << ": "
                 << (present ? "wrong token" : "no token");
  }
  return grpc::Status(
      grpc::StatusCode::UNAUTHENTICATED,
      present ? "the metadata server refused the token" : "the metadata server requires a token");
}

}  // namespace zelkfs
