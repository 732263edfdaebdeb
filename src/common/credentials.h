// The credential files of the metadata service, named in the namespace's
// configuration (NS.conf, read through zelk_sds_config_get): the token that
// every request carries, and the TLS files of the server and its clients.
// zelkfs-server and libzelkfs read them through these functions so that
// both apply the same rules.
//
// A file holding a secret (the token, the server's TLS key) must be a
// regular file that only its owner can read or write: any group or other
// permission bit makes it refused, since a secret that others can read
// protects nothing.
//
// Results are 0 or a negated errno value; on failure *error says why and
// names the file (never its content).
#ifndef ZELKFS_COMMON_CREDENTIALS_H_
#define ZELKFS_COMMON_CREDENTIALS_H_

#include <cstddef>
#include <string>

namespace zelkfs {

// The gRPC metadata key that carries the token, as "Bearer TOKEN".
constexpr char kAuthorizationKey[] = "authorization";
// The longest token accepted, in characters.
constexpr size_t kMaxTokenSize = 1024;

// Setting `key` of namespace `ns`: 0 and *value (empty when unset); -EINVAL
// when the configuration cannot be read.
int ReadSetting(const std::string& ns, const std::string& key, std::string* value,
                std::string* error);

// The content of a secret file (see above). -EACCES when others may access
// it or it is not a regular file, -EIO when it cannot be read or is over
// 1 MiB.
int ReadPrivateFile(const std::string& path, std::string* content, std::string* error);
// The content of a file anyone may read (a certificate). -EIO as above.
int ReadPublicFile(const std::string& path, std::string* content, std::string* error);
// The token in a secret file: its text without surrounding white space,
// 1 to kMaxTokenSize printable ASCII characters other than space. -EINVAL
// for anything else; errors as ReadPrivateFile.
int ReadTokenFile(const std::string& path, std::string* token, std::string* error);

// The metadata value that carries `token`.
std::string BearerValue(const std::string& token);

// Whether two secrets are equal, in a time that tells nothing of where they
// differ or how long either is.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_CREDENTIALS_H_
