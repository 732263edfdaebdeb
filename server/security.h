// The credentials of zelkfs-server, from its namespace's configuration:
// the tokens that requests must carry, each with its scope
// (metadata_token_file), and the TLS certificate and key it serves with
// (metadata_tls_cert, metadata_tls_key). See common/credentials.h for the
// rules on the files.
#ifndef ZELKFS_SERVER_SECURITY_H_
#define ZELKFS_SERVER_SECURITY_H_

#include <string>
#include <vector>

#include "common/credentials.h"

namespace zelkfs {

struct ServerSecurity {
  std::vector<TokenGrant> tokens;  // empty: requests need no token
  std::string tls_cert;            // PEM certificate chain; empty: no TLS
  std::string tls_key;             // PEM private key; set exactly when tls_cert is
};

// Reads the settings of namespace `ns` and the files they name. 0, or a
// negated errno value with *error naming the file or setting at fault: a
// secret file that others may read or that another user owns, an
// unreadable file, a malformed token file, a certificate without its key
// or the other way round.
int LoadServerSecurity(const std::string& ns, ServerSecurity* out, std::string* error);

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_SECURITY_H_
