#include "client/make_filesystem.h"

#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelkfs {

namespace {

// The result a server gives for a filesystem that was never created.
constexpr int kNoFilesystem = -ENODEV;

}  // namespace

int MakeFilesystem(Connection* connection, bool force, ExistingFilesystem* existing) {
  ExistingFilesystem found;
  if (existing == nullptr) existing = &found;
  *existing = ExistingFilesystem();
  int r = connection->Connect();
  if (r != 0) return r;
  const std::string& fsid = connection->user_url();
  auto failed = [&](int result, const std::string& error) {
    LOG(ERROR) << "Failed to create filesystem for " << fsid << ": (" << result << ") "
               << (error.empty() ? "no error message" : error);
    return result;
  };

  // The container is created before the filesystem and never taken back,
  // and creating it twice is refused: make sure the server and its store
  // answer first, so that a server or Redis that is down does not leave a
  // container without a filesystem that no later run could initialise. The
  // same answer tells whether the filesystem exists: the store's
  // configuration on this machine may not be the one its mounts use, so
  // the container's absence here proves nothing. The probe is held to what
  // Mkfs needs, so a token that may not make filesystems leaves no
  // container behind either.
  {
    LookupRequest request;
    request.set_fsid(fsid);
    request.set_ino(1);
    request.set_name(".");
    LookupReply reply;
    r = connection->CallAsAdmin(&MetaService::Stub::Lookup, request, &reply);
    if (r == 0 && !force) {
      existing->kind = ExistingFilesystem::kFilesystem;
      existing->entries = std::max(0, reply.inode().entries() - 2);
      return -EEXIST;
    }
    if (r != 0 && r != kNoFilesystem) return failed(r, strerror(-r));
  }

  const zelk::sds::Error err = connection->sds().Create(connection->url());
  // Asked to start over, an existing container is what it starts over in.
  if (!err.ok() && !(force && err.Code() == ZELK_ERR_EXISTS)) {
    const int code = err.Code();
    LOG(ERROR) << "Failed to create container for " << fsid << ": " << err.Text();
    if (code == ZELK_ERR_EXISTS) {
      existing->kind = ExistingFilesystem::kContainer;
      return -EEXIST;
    }
    return code == ZELK_ERR_FORBIDDEN ? -EACCES : -EIO;
  }

  MkfsRequest request;
  request.set_fsid(fsid);
  request.set_force(force);
  MkfsReply reply;
  // Sent once: the server does not know to apply an Mkfs once.
  r = connection->CallOnce(&MetaService::Stub::Mkfs, request, &reply);
  if (r != 0) return failed(r, reply.error());
  return 0;
}

}  // namespace zelkfs
