/*
 * Checks, forwards and measures every call to the metadata service. Each RPC method is generated
 * from one macro list: it notes the start time, runs admit, calls the target only if that returned
 * OK, then reports the final status to Metrics if one is set. admit looks the caller's token up by
 * digest and weighs its scope against the access that Needs worked out, logging refusals through a
 * limiter keyed by host. The entries are filled in the constructor and only read afterwards, so
 * concurrent calls search them without a lock.
 */
#include "metaserver/service/service_gate.h"

#include <fcntl.h>
#include <glog/logging.h>

#include <cctype>

namespace zelkfs {

namespace {

// Keeps only the method's name, as a string. The Method enum expands the same list in the same
// order, so a Method value indexes this array directly.
#define ZELKFS_GATE_METHOD_NAME(Name, access) #Name,
const char* const kMethodNames[] = {ZELKFS_GATE_METHODS(ZELKFS_GATE_METHOD_NAME)};
#undef ZELKFS_GATE_METHOD_NAME

// gRPC's names of its status codes, by number.
const char* const kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

}  // namespace

ServiceGate::ServiceGate(MetaService::Service* target, const std::string& name_space,
                         const std::vector<TokenGrant>& tokens)
    : target(target), name_space(name_space) {
  for (const TokenGrant& grant : tokens) {
    // The digest covers the whole "Bearer TOKEN" value, so find can hash the metadata as received
    // without parsing it.
    entries.push_back({DigestOf(BearerValue(grant.token)), grant.scope});
  }
}

// Calls read this pointer without synchronization, which is why it must be set before serving
// starts.
void ServiceGate::SetMetrics(MetricsRegistry* registry) { metrics.reset(new Metrics(registry)); }

void ServiceGate::Metrics::Served(Method method, const grpc::Status& status,
                                  Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  PerMethod& m = methods[static_cast<int>(method)];
  const char* name = kMethodNames[static_cast<int>(method)];
  // Two first calls may both ask the registry: it gives both the same child.
  Histogram* latency = m.latency.load(std::memory_order_acquire);
  if (latency == nullptr) {
    latency = registry->GetHistogram("zelkfs_server_request_duration_seconds",
                                     "Time from a call's arrival to its answer, by method.",
                                     LatencyBuckets(), {{"method", name}});
    // The release store pairs with the acquire load above: a thread that sees the pointer also
    // sees the histogram it points to fully built.
    m.latency.store(latency, std::memory_order_release);
  }
  latency->Observe(seconds);
  // The code indexes both m.calls and kCodeNames, so a status outside 0 to 16 must be folded in: a
  // handler returning 42 is counted as UNKNOWN.
  const int code = status.error_code() >= 0 && status.error_code() < kCodes
                       ? static_cast<int>(status.error_code())
                       : static_cast<int>(grpc::StatusCode::UNKNOWN);
  Counter* calls = m.calls[code].load(std::memory_order_acquire);
  if (calls == nullptr) {
    calls = registry->GetCounter("zelkfs_server_requests_total",
                                 "Calls answered, by method and gRPC status.",
                                 {{"method", name}, {"result", kCodeNames[code]}});
    m.calls[code].store(calls, std::memory_order_release);
  }
  calls->Add();
}

ServiceGate::Access ServiceGate::Needs(const OpenRequest& request, Access access) {
  // The kernel truncates through Setattr, but a request may still say so.
  const int flags = request.flags();
  // O_RDWR gives kChange, and so does O_RDONLY with O_TRUNC, since truncating alters the file even
  // when nothing is written through the handle.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return Access::kChange;
  return access;
}

std::string ServiceGate::PeerHost(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  // A trailing colon needs its own test: the digit loop would have nothing to reject, and "unix:"
  // would be cut to "unix".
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
    // There is no early exit, so if one token was granted twice, the later grant's scope applies.
    if (SameDigest(presented, entry.digest)) found = &entry;
  }
  return found;
}

grpc::Status ServiceGate::admit(grpc::ServerContext* context, const char* method,
                                const std::string& fsid, Access access) {
  // Without tokens the call is admitted before its metadata is read, so asking for admin access
  // has no effect here.
  if (entries.empty()) return grpc::Status::OK;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(kAuthorizationKey);
  const bool present = it != metadata.end();
  // gRPC's metadata values are not null-terminated, hence the copy by explicit length.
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
  // The first failing test supplies the reason. A read-only admin token fails here for Mkfs, but
  // for AdminScan it passes on to the Covers test, which admin tokens must meet too.
  if (access == Access::kAdmin && (!scope.admin || scope.read_only)) {
    why = "only an admin token that may write may make, erase, repair or load a filesystem";
  } else if (access == Access::kAdminRead && !scope.admin) {
    why = "only an admin token may read a filesystem's records as stored";
  } else if (access == Access::kChange && scope.read_only) {
    why = "the token may only read";
  } else if (!scope.Covers(name_space, fsid)) {
    why = "the token's scope does not cover this filesystem";
  }
  if (why.empty()) return grpc::Status::OK;
  // The scope's text goes to the log only; the caller is told just the reason.
  LogRefusalAt(context->peer(), method, why + " (scope " + scope.Text() + ")",
               LogLimiter::Clock::now());
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
}

bool ServiceGate::LogRefusalAt(const std::string& peer, const char* method, const std::string& why,
                               LogLimiter::Clock::time_point now) {
  const std::string host = PeerHost(peer);
  uint64_t suppressed = 0;
  // The limiter is keyed by host without port, so a client reconnecting from 5123 and then 5124
  // shares one allowance.
  if (!refusals.ShouldLogAt(host, now, &suppressed)) return false;
  LOG(WARNING) << "Refused " << method << " from " << host << ": " << why
               << SuppressedNote(suppressed);
  return true;
}

}  // namespace zelkfs
