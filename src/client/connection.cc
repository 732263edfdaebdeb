#include "client/connection.h"

#include <glog/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <vector>

namespace zelkfs {

namespace {

// Channel settings for a connection that lives as long as the mount.
//
// Reconnection: while the server restarts, calls wait for the channel (they
// are sent wait-for-ready); the channel retries its connection with a
// back-off that gRPC lets grow to two minutes, which would keep a mount
// waiting long after the server is back. One second bounds that.
//
// Keep-alive: a connection that died silently (peer host gone, state dropped
// by a firewall) is otherwise noticed only when TCP gives up, after many
// minutes of calls each running into its deadline. A ping while calls are in
// flight, unanswered within 20 seconds, closes the transport and the channel
// reconnects. Five minutes is the smallest interval that a default gRPC
// server accepts without answering "too many pings", and pings are sent only
// while calls are active, which a default server requires too.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr int kKeepaliveTimeMs = 300000;
constexpr int kKeepaliveTimeoutMs = 20000;

std::string random_prefix() {
  std::random_device device;
  std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device() ^
                      static_cast<uint64_t>(getpid()));
  char buf[32];
  snprintf(buf, sizeof(buf), "%016" PRIx64, gen());
  return buf;
}

struct ChannelSecurity {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string authorization;  // the value of the "authorization" metadata; empty: none
};

// How the metadata server of namespace `ns` is reached: TLS, the server
// checked against metadata_tls_ca, when the namespace's configuration names
// a CA (plain otherwise), and the token that every call carries
// (metadata_token_file). 0, or -EACCES (a token file that others may
// read), -EINVAL (an unreadable configuration, a malformed token), -EIO (a
// file that cannot be read); the reason is logged, naming the file, never
// the token. See common/credentials.h for the rules on the files.
int load_channel_security(const std::string& ns, ChannelSecurity* out) {
  std::string token_file, ca_file, error;
  int r = ReadSetting(ns, "metadata_token_file", &token_file, &error);
  if (r == 0) r = ReadSetting(ns, "metadata_tls_ca", &ca_file, &error);
  ChannelSecurity security;
  std::string token;
  if (r == 0 && !token_file.empty()) r = ReadTokenFile(token_file, &token, &error);
  std::string ca;
  if (r == 0 && !ca_file.empty()) r = ReadPublicFile(ca_file, &ca, &error);
  if (r != 0) {
    LOG(ERROR) << "Cannot reach the metadata server: " << error;
    return r;
  }
  if (!token.empty()) security.authorization = BearerValue(token);
  if (ca.empty()) {
    security.credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca;
    security.credentials = grpc::SslCredentials(tls);
  }
  *out = std::move(security);
  return 0;
}

}  // namespace

Connection::Connection(std::string user_url, std::string server_address,
                       std::chrono::seconds timeout)
    : user_url_text(std::move(user_url)),
      timeout(timeout),
      request_prefix(random_prefix()),
      address(std::move(server_address)) {}

int Connection::Connect() {
  if (connected.load()) return 0;
  std::lock_guard<std::mutex> lock(connect_mutex);
  if (connected.load()) return 0;
  int r = connect_locked();
  if (r == 0) connected.store(true);
  return r;
}

int Connection::connect_locked() {
  if (!parsed_url) {
    parsed_url = zelk::sds::Url::Parse(user_url_text);
    if (!parsed_url) return -EINVAL;
  }
  const std::string ns = parsed_url.Namespace();
  if (!store) {
    const zelk::sds::Error err = zelk::sds::Store::Open(ns, &store);
    if (!err.ok()) {
      LOG(ERROR) << "Failed to create SDS client: " << err.Text();
      return -EIO;
    }
  }
  if (address.empty()) {
    const zelk::sds::Directory dir = zelk::sds::Directory::Open(ns);
    std::vector<std::string> services;
    const zelk::sds::Error err = dir.List(parsed_url, "zelkfs", &services);
    if (!err.ok()) {
      LOG(ERROR) << "Failed to get zelkfs service for " << user_url_text << ": " << err.Text();
      return -EIO;
    }
    // An entry without a third field names no server: treated as no link.
    std::string found;
    if (!services.empty()) found = zelk::sds::Directory::ServiceAddress(services[0]);
    if (found.empty()) {
      LOG(ERROR) << "No zelkfs service linked to " << user_url_text;
      return -EIO;
    }
    address = found;
  }
  ChannelSecurity security;
  int r = load_channel_security(ns, &security);
  if (r != 0) return r;
  authorization = security.authorization;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  channel = grpc::CreateCustomChannel(address, security.credentials, args);
  stub = MetaService::NewStub(channel);
  return 0;
}

std::string Connection::next_request_id() {
  return request_prefix + "-" + std::to_string(request_counter.fetch_add(1) + 1);
}

int Connection::call_failed(const char* method, const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  const bool first = logged_failures.ShouldLog(std::to_string(code));
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    if (first) {
      LOG(ERROR) << "The metadata server at " << address
                 << " refused the credentials of this client (" << status.error_message()
                 << "): check metadata_token_file in the namespace's configuration";
    }
    return -EACCES;
  }
  if (status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    // Logged once per kind of refusal, not per call: a read-only token on a
    // busy mount would otherwise log every write.
    if (logged_failures.ShouldLog(std::string(method) + "/" + status.error_message())) {
      LOG(ERROR) << "The metadata server at " << address << " refused " << method << ": "
                 << status.error_message();
    }
    return -EACCES;
  }
  // A server older than a method (extended attributes) does not offer it.
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    if (first) {
      LOG(WARNING) << "The metadata server at " << address << " does not offer " << method
                   << ": it is older than this client";
    }
    return -EOPNOTSUPP;
  }
  if (first) {
    LOG(ERROR) << method << " to the metadata server at " << address << " failed: (" << code << ") "
               << status.error_message();
  }
  return -EIO;
}

}  // namespace zelkfs
