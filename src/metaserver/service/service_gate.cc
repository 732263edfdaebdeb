#include "metaserver/service/service_gate.h"

#include <fcntl.h>
#include <glog/logging.h>

#include <cctype>

namespace zelkfs {

ServiceGate::ServiceGate(MetaService::Service* target, const std::string& name_space,
                         const std::vector<TokenGrant>& tokens)
    : target(target), name_space(name_space) {
  for (const TokenGrant& grant : tokens) {
    entries.push_back({DigestOf(BearerValue(grant.token)), grant.scope});
  }
}

ServiceGate::Access ServiceGate::Needs(const OpenRequest& request, Access access) {
  // The kernel truncates through Setattr, but a request may still say so.
  const int flags = request.flags();
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return Access::kChange;
  return access;
}

std::string ServiceGate::PeerHost(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string::npos || colon + 1 == peer.size()) return peer;
  for (size_t i = colon + 1; i < peer.size(); i++) {
    if (!isdigit(static_cast<unsigned char>(peer[i]))) return peer;  // unix:PATH and the like
  }
  // "ipv4:HOST:PORT" and "ipv6:[HOST]:PORT" keep their host; "ipv6:HOST"
  // alone would lose part of it, but gRPC always brackets an IPv6 host.
  return peer.substr(0, colon);
}

const ServiceGate::Entry* ServiceGate::find(const std::string& authorization) const {
  // Every entry is compared, in constant time each, so the time taken
  // tells nothing of which token matched or how close another came.
  const SecretDigest presented = DigestOf(authorization);
  const Entry* found = nullptr;
  for (const Entry& entry : entries) {
    if (SameDigest(presented, entry.digest)) found = &entry;
  }
  return found;
}

grpc::Status ServiceGate::admit(grpc::ServerContext* context, const char* method,
                                const std::string& fsid, Access access) {
  if (entries.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kAuthorizationKey);
  const bool present = it != metadata.end();
  const Entry* entry = present ? find(std::string(it->second.data(), it->second.size())) : nullptr;
  if (entry == nullptr) {
    LogRefusalAt(context->peer(), method, present ? "wrong token" : "no token",
                 LogLimiter::Clock::now());
    return grpc::Status(
        grpc::StatusCode::UNAUTHENTICATED,
        present ? "the metadata server refused the token" : "the metadata server requires a token");
  }
  // A call may ask to be held to more than its method needs (the probe
  // that comes before making a filesystem), never to less.
  auto asked = metadata.find(kAccessKey);
  if (asked != metadata.end() && asked->second == kAccessAdmin) access = Access::kAdmin;
  const TokenScope& scope = entry->scope;
  std::string why;
  if (access == Access::kAdmin && (!scope.admin || scope.read_only)) {
    why = "only an admin token may create or erase a filesystem";
  } else if (access == Access::kChange && scope.read_only) {
    why = "the token may only read";
  } else if (!scope.Covers(name_space, fsid)) {
    why = "the token's scope does not cover this filesystem";
  }
  if (why.empty()) return grpc::Status::OK;
  LogRefusalAt(context->peer(), method, why + " (scope " + scope.Text() + ")",
               LogLimiter::Clock::now());
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
}

bool ServiceGate::LogRefusalAt(const std::string& peer, const char* method, const std::string& why,
                               LogLimiter::Clock::time_point now) {
  const std::string host = PeerHost(peer);
  uint64_t suppressed = 0;
  if (!refusals.ShouldLogAt(host, now, &suppressed)) return false;
  LOG(WARNING) << "Refused " << method << " from " << host << ": " << why
               << SuppressedNote(suppressed);
  return true;
}

}  // namespace zelkfs
