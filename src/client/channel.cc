/*
 * Turns a namespace's settings into channel credentials and an authorization value, and maps
 * failed calls to errno values.
 */
#include "client/channel.h"

#include <errno.h>
#include <glog/logging.h>

#include "common/credentials.h"

namespace zelkfs {

int LoadChannelSecurity(const std::string& ns, ChannelSecurity* out) {
  std::string token_file, ca_file, error;
  // Each step runs only while r is 0, so the first failure's code and text are the ones reported.
  int r = ReadSetting(ns, "metadata_token_file", &token_file, &error);
  if (r == 0) r = ReadSetting(ns, "metadata_tls_ca", &ca_file, &error);
  // Filled locally and moved out last: a failure leaves *out untouched.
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
    // Replaces gRPC's default roots: a server certificate that chains to none of these fails the
    // handshake.
    tls.pem_root_certs = ca;
    security.credentials = grpc::SslCredentials(tls);
  }
  *out = std::move(security);
  return 0;
}

int CallFailure(const grpc::Status& status, const std::string& address) {
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    LOG(ERROR) << "The metadata server at " << address
               << " refused the credentials of this client (" << status.error_message()
               << "): check metadata_token_file in the namespace's configuration";
    return -EACCES;
  }
  // PERMISSION_DENIED and DEADLINE_EXCEEDED also end here, with nothing logged.
  return -EIO;
}

}  // namespace zelkfs
