// File I/O of the client: opening, reading and writing through the file
// handles, uploading on flush and publishing the new size to the server.

#include <fcntl.h>
#include <glog/logging.h>

#include <cassert>
#include <cerrno>
#include <cstdint>

#include "meta/client/client.h"

namespace zelkfs {

int Client::Open(Inode* in, int flags, mode_t mode, int uid, int gid, FileHandle** fh) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  assert(!(flags & 0100));
  VLOG(1) << "Open"
          << " ino=" << in->ino << ", mode=" << std::oct << mode << std::dec << ", uid=" << uid
          << ", gid=" << gid;
  return _Open(in, flags, mode, uid, gid, fh);
}

int Client::_Open(Inode* in, int flags, mode_t mode, int /*uid*/, int /*gid*/, FileHandle** fh) {
  OpenRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(in->ino));
  request.set_flags(flags & ~O_CREAT);
  request.set_mode(static_cast<int32_t>(mode));
  OpenReply reply;
  grpc::ClientContext context;
  _PrepareContext(&context);
  // The reply carries nothing: only whether the call got through matters.
  if (!stub->Open(&context, request, &reply).ok()) return -EIO;
  if (fh != nullptr) {
    *fh = file_cache->CreateFileHandle(in, mode);
    handles.insert(*fh);
  }
  return 0;
}

int Client::Read(FileHandle* fh, off_t offset, size_t size, char* buf) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(fh != nullptr);
  VLOG(1) << "Read"
          << " fd=" << fh->fd << ", ino=" << fh->inode->ino << ", offset=" << offset
          << ", size=" << size;
  return static_cast<int>(fh->Read(buf, offset, size, false));
}

int Client::Write(FileHandle* fh, const char* buf, off_t offset, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  VLOG(1) << "Write"
          << " fd=" << fh->fd << ", ino=" << fh->inode->ino << ", offset=" << offset
          << ", size=" << size;
  return static_cast<int>(fh->Write(buf, offset, size));
}

int Client::Fallocate(FileHandle* fh, int /*mode*/, loff_t /*offset*/, loff_t /*length*/) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  return -EOPNOTSUPP;
}

int Client::Flush(FileHandle* fh) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  VLOG(1) << "Flush"
          << ", fd=" << fh->fd << ", ino=" << fh->inode->ino;
  return _Sync(fh, 0);
}

int Client::Fsync(FileHandle* fh, int datasync) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  VLOG(1) << "Fsync"
          << ", fd=" << fh->fd << ", ino=" << fh->inode->ino << ", datasync=" << datasync;
  return _Sync(fh, datasync);
}

int Client::_Sync(FileHandle* fh, int datasync) {
  VLOG(1) << "_Sync"
          << ", fd=" << fh->fd << ", ino=" << fh->inode->ino << ", datasync=" << datasync;
  bool was_modified = fh->is_modified;
  int rc = fh->DataFlush(false);
  if (rc != 0) return rc;
  // Something to publish: what was just uploaded, or an earlier upload whose
  // size the server did not take.
  if (!was_modified && unpublished.count(fh) == 0) return 0;
  // A data-only sync still publishes a changed size: without it the stored
  // bytes past the old end could not be read back.
  if (datasync != 0 && fh->flushed_size == fh->inode->size) return 0;
  return _SyncMetadata(fh);
}

int Client::_SyncMetadata(FileHandle* fh) {
  VLOG(1) << "_SyncMetadata"
          << " fd=" << fh->fd << ", ino=" << fh->inode->ino << ", size=" << fh->flushed_size;
  // The file cache refuses to grow a file beyond what the protocol carries;
  // never let a larger size wrap into a wrong one.
  if (fh->flushed_size > static_cast<uint64_t>(INT32_MAX)) {
    LOG(ERROR) << "Cannot publish size " << fh->flushed_size << " of inode " << fh->inode->ino;
    return -EFBIG;
  }
  FlushRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(fh->inode->ino));
  request.set_size(static_cast<int32_t>(fh->flushed_size));
  FlushReply reply;
  int r = call(&MetaService::Stub::Flush, request, &reply);
  if (r != 0) {
    unpublished.insert(fh);
    return r;
  }
  unpublished.erase(fh);
  handle_inodestat(&reply.inode());
  return 0;
}

int Client::Release(FileHandle* fh) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  VLOG(1) << "Release"
          << ", fd=" << fh->fd << ", ino=" << fh->inode->ino;
  return _ReleaseFileHandle(fh);
}

int Client::_ReleaseFileHandle(FileHandle* fh) {
  // Not reported: the handle goes away whatever the outcome.
  if (fh->inode->dirty) (void)_Sync(fh, 0);
  unpublished.erase(fh);
  handles.erase(fh);
  file_cache->Close(fh);
  return 0;
}

}  // namespace zelkfs
