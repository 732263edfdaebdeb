// The credential files of the metadata service, named in the namespace's
// configuration (NS.conf, read through zelk_sds_config_get): the token that
// every request carries, and the TLS files of the server and its clients.
// zelkfs-server and libzelkfs read them through these functions so that
// both apply the same rules.
//
// A file holding a secret (a token file, a password file, a TLS key) must
// be a regular file that only its owner can read or write, and that owner
// must be the user running the program or root: any group or other
// permission bit, or another owner, makes it refused, since a secret that
// others can read or replace protects nothing.
//
// A token file holds one token per line, "TOKEN SCOPE [rw|ro]"; blank lines
// and lines starting with '#' are skipped. SCOPE is "admin" (every
// filesystem of the server's namespace, and Mkfs) or the filesystems of
// one account, "ACCOUNT", or one filesystem, "ACCOUNT/CONTAINER"; "ro"
// allows reading only. A file whose only line is a bare token grants that
// token "admin", as before scopes existed. A client sends the first field
// of the first line: one file serves a client and a server alike.
//
// Results are 0 or a negated errno value; on failure *error says why and
// names the file (never its content).
#ifndef ZELKFS_COMMON_CREDENTIALS_H_
#define ZELKFS_COMMON_CREDENTIALS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelkfs {

// The gRPC metadata key that carries the token, as "Bearer TOKEN".
constexpr char kAuthorizationKey[] = "authorization";
// The gRPC metadata key by which a call asks to be held to more than its
// method needs, and its value asking for an admin token.
constexpr char kAccessKey[] = "zelkfs-access";
constexpr char kAccessAdmin[] = "admin";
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
// What a token may reach.
struct TokenScope {
  bool admin = false;     // every filesystem of the namespace, and Mkfs
  std::string account;    // without admin: the account whose filesystems it reaches
  std::string container;  // empty: every container of the account; else that one only
  bool read_only = false;

  // As written in a token file: "admin", "ACCOUNT" or "ACCOUNT/CONTAINER",
  // then " ro" for a read-only scope.
  std::string Text() const;
  // Whether filesystem `fsid` ("NS/ACCOUNT/CONTAINER", NS being
  // `name_space`) lies within the scope.
  bool Covers(const std::string& name_space, const std::string& fsid) const;
};

struct TokenGrant {
  std::string token;
  TokenScope scope;
};

// The token a client sends, from a token file (see above): the first field
// of its first line, 1 to kMaxTokenSize printable ASCII characters other
// than space. -EINVAL for a file without one; errors as ReadPrivateFile.
int ReadTokenFile(const std::string& path, std::string* token, std::string* error);
// Every token of a server's token file with its scope. -EINVAL, naming the
// file and line (never a token), for a malformed line, an unknown mode, a
// token given twice, a bare token beside others, or no token at all;
// errors as ReadPrivateFile.
int ReadTokenGrants(const std::string& path, std::vector<TokenGrant>* grants, std::string* error);

// The metadata value that carries `token`.
std::string BearerValue(const std::string& token);

// Whether two secrets are equal, in a time that tells nothing of where they
// differ or how long either is.
bool SameSecret(const std::string& a, const std::string& b);

// The SHA-256 digest of a secret, and the comparison of two digests in a
// time that does not depend on where they differ: a server keeps the
// digests of its tokens and compares each call's against all of them.
using SecretDigest = std::array<uint8_t, 32>;
SecretDigest DigestOf(const std::string& secret);
bool SameDigest(const SecretDigest& a, const SecretDigest& b);

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_CREDENTIALS_H_
