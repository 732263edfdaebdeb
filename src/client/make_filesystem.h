// Creating a filesystem: the container, and an empty filesystem in it on the
// metadata server. What zelkfs-mkfs runs, through a Connection alone (no
// cache directory, no mount).
#ifndef ZELKFS_CLIENT_MAKE_FILESYSTEM_H_
#define ZELKFS_CLIENT_MAKE_FILESYSTEM_H_

#include "client/connection.h"

namespace zelkfs {

// What MakeFilesystem found in its way when it answers -EEXIST.
struct ExistingFilesystem {
  enum Kind {
    kNone,        // nothing: MakeFilesystem did not answer -EEXIST
    kFilesystem,  // the filesystem exists; `entries` names are in its root
    kContainer,   // the container exists without a filesystem
  };
  Kind kind = kNone;
  int entries = 0;
};

// Connects, checks that the server and its store answer (a lookup in the
// root), creates the container and asks the server to initialise an empty
// filesystem in it. A filesystem that exists is erased only with `force`
// (an existing container is then used as it is). 0; -EEXIST when the
// filesystem (without `force`) or the container exists, nothing erased, and
// *existing says which (when given); the connection's error (see
// Connection::Connect); -EIO or -EACCES when a call fails; the server's
// result; for a container that cannot be created, the storage layer's error
// as an errno value (-EACCES refused, -EIO otherwise). Failures are logged.
int MakeFilesystem(Connection* connection, bool force, ExistingFilesystem* existing = nullptr);

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_MAKE_FILESYSTEM_H_
