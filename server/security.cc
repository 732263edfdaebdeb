/*
 * Turns three settings of a namespace into the server's tokens and TLS pair, stopping at the first
 * failure and handing over a result only once every read has succeeded.
 */
#include "server/security.h"

#include <errno.h>

#include "common/credentials.h"

namespace zelkfs {

int LoadServerSecurity(const std::string& ns, ServerSecurity* out, std::string* error) {
  std::string token_file, cert_file, key_file;
  int r = ReadSetting(ns, "metadata_token_file", &token_file, error);
  if (r == 0) r = ReadSetting(ns, "metadata_tls_cert", &cert_file, error);
  if (r == 0) r = ReadSetting(ns, "metadata_tls_key", &key_file, error);
  if (r != 0) return r;
  // True when exactly one of the two is set; both empty passes and means no TLS.
  if (cert_file.empty() != key_file.empty()) {
    *error = "metadata_tls_cert and metadata_tls_key of namespace " + ns + " must be set together";
    return -EINVAL;
  }
  // Filled aside, so a failed read leaves *out as the caller had it.
  ServerSecurity security;
  if (!token_file.empty()) r = ReadTokenGrants(token_file, &security.tokens, error);
  if (r == 0 && !cert_file.empty()) r = ReadPublicFile(cert_file, &security.tls_cert, error);
  if (r == 0 && !key_file.empty()) r = ReadPrivateFile(key_file, &security.tls_key, error);
  if (r != 0) return r;
  *out = std::move(security);
  return 0;
}

}  // namespace zelkfs
