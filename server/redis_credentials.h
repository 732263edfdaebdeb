// How zelkfs-server logs in to Redis and its Sentinels: the user, the
// password file and the TLS files named in its namespace's configuration
// (redis_user, redis_password_file, redis_tls_ca, redis_tls_cert,
// redis_tls_key, sentinel_user, sentinel_password_file), each of which a
// command-line option can replace. See common/credentials.h for the rules
// on the files: a password file and a key are secret files.
#ifndef ZELKFS_SERVER_REDIS_CREDENTIALS_H_
#define ZELKFS_SERVER_REDIS_CREDENTIALS_H_

#include <string>

#include "metaserver/backend/redis_link.h"
#include "metaserver/backend/redis_tls.h"

namespace zelkfs {

// The settings as the command line gives them; an empty one is taken from
// the namespace's configuration.
struct RedisCredentialFiles {
  std::string user;
  std::string password_file;
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  std::string sentinel_user;
  std::string sentinel_password_file;
};

struct RedisCredentials {
  RedisLogin redis;
  // Without sentinel_password_file the Sentinels are logged in to as the
  // Redis nodes are.
  RedisLogin sentinel;
  RedisTlsSettings tls;  // for the nodes and the Sentinels alike
};

// Reads the settings of namespace `ns`, replaced by those of `given` that
// are set, and the files they name. A password is the first line of its
// file, without its line end. 0, or a negated errno value with *error
// naming the setting and the file at fault (never a password): a secret
// file that others may read or write or that another user owns, an
// unreadable or empty file, a certificate without its key or the other way
// round, a client certificate or a user without what it needs, TLS files
// that OpenSSL cannot use.
int LoadRedisCredentials(const std::string& ns, const RedisCredentialFiles& given,
                         RedisCredentials* out, std::string* error);

}  // namespace zelkfs

#endif  // ZELKFS_SERVER_REDIS_CREDENTIALS_H_
