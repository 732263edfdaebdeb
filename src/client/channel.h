// How libzelkfs reaches the metadata server of a namespace: the channel's
// credentials (TLS, the server checked against metadata_tls_ca, when the
// namespace's configuration names a CA; plain otherwise) and the token that
// every call carries (metadata_token_file). See meta/credentials.h for the
// rules on the files.
#ifndef ZELKFS_CLIENT_CHANNEL_H_
#define ZELKFS_CLIENT_CHANNEL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace zelkfs {

struct ChannelSecurity {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string authorization;  // the value of the "authorization" metadata; empty: none
};

// Reads the settings of namespace `ns` and the files they name. 0, or
// -EACCES (a token file that others may read), -EINVAL (an unreadable
// configuration, a malformed token), -EIO (a file that cannot be read);
// the reason is logged, naming the file, never the token.
int LoadChannelSecurity(const std::string& ns, ChannelSecurity* out);

// The result of a call that did not complete: -EACCES when the server
// refused the credentials (logged with the server's address), -EIO for
// anything else.
int CallFailure(const grpc::Status& status, const std::string& address);

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_CHANNEL_H_
