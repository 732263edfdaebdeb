// File I/O of the client: opening, reading and writing through the cache,
// storing on sync and publishing the new size to the server.

#include <fcntl.h>
#include <glog/logging.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>

#include "client/client.h"

namespace zelkfs {

FileHandle* Client::new_handle(Inode* in, int flags) {
  in->ref();
  in->open_handles++;
  return new FileHandle(in, flags);
}

int Client::Open(Inode* in, int flags, mode_t mode, int uid, int gid, FileHandle** fh) {
  assert(nullptr != in);
  assert(!(flags & O_CREAT));
  VLOG(1) << "Open ino=" << in->ino << " flags=" << std::oct << flags << " mode=" << mode
          << std::dec << " uid=" << uid << " gid=" << gid;
  if (is_stale(in)) return -ESTALE;
  OpenRequest request;
  inode_request(in, &request);
  request.set_flags(flags);
  request.set_mode(static_cast<int32_t>(mode));
  OpenReply reply;
  int r = call(&MetaService::Stub::Open, request, &reply);
  // The inode is gone: whatever the kernel holds of it is stale.
  if (r == -ENOENT) r = -ESTALE;
  r = check_stale(in, r);
  if (r != 0) return r;
  const InodeStat& stat = reply.inode();
  bool stale_attributes;
  {
    std::lock_guard<std::mutex> lock(in->mutex);
    stale_attributes = in->kernel_attr_version < stat.version();
  }
  apply_stat(in, stat);

  std::lock_guard<std::mutex> io(in->io);
  // Close-to-open: cached contents stay only when they come from the version
  // the server holds now. Local changes are kept whatever the server says:
  // they replace its contents at the next sync. An answer older than the
  // cache (read before a sync of another thread that finished first)
  // changes nothing: versions only grow.
  const int64_t version = stat.version();
  if (!in->modified && !in->unpublished && in->data_version < version) {
    file_cache->Reset(in, static_cast<uint64_t>(stat.size()), version);
  }
  if (fh != nullptr) {
    *fh = new_handle(in, flags);
    (*fh)->keep_cache = in->kernel_version >= version;
    (*fh)->stale_attributes = stale_attributes;
  }
  in->kernel_version = std::max(in->kernel_version, version);
  return 0;
}

int Client::Read(FileHandle* fh, off_t offset, size_t size, char* buf) {
  assert(fh != nullptr);
  Inode* in = fh->inode;
  if (is_stale(in)) return -ESTALE;
  std::lock_guard<std::mutex> io(in->io);
  ssize_t r = file_cache->Read(in, buf, offset, size);
  if (r == -ENODATA) {
    r = _CheckObject(in);
    if (r == 0) r = file_cache->Read(in, buf, offset, size);
  }
  // The answer matters as much as the request: a short one ends the
  // kernel's idea of the file.
  VLOG(1) << "Read ino=" << in->ino << " off=" << offset << " size=" << size << " -> " << r;
  return static_cast<int>(r);
}

int Client::_CheckObject(Inode* in) {
  // The object holds less than the file: either the inode is gone (its
  // object deleted by the client that dropped it) and this record is stale,
  // or the missing bytes were never stored and read as zeros.
  GetattrRequest request;
  inode_request(in, &request);
  GetattrReply reply;
  int r = call(&MetaService::Stub::Getattr, request, &reply);
  if (r == -ENOENT) r = -ESTALE;
  r = check_stale(in, r);
  if (r != 0) return r;
  apply_stat(in, reply.inode());
  in->object_checked = true;
  return 0;
}

int Client::Write(FileHandle* fh, const char* buf, off_t offset, size_t size) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Write ino=" << in->ino << " off=" << offset << " size=" << size;
  if (is_stale(in)) return -ESTALE;
  std::lock_guard<std::mutex> io(in->io);
  ssize_t r = file_cache->Write(in, buf, offset, size);
  return static_cast<int>(r);
}

int Client::Fallocate(FileHandle* fh, int /*mode*/, loff_t /*offset*/, loff_t /*length*/) {
  assert(nullptr != fh);
  return -EOPNOTSUPP;
}

int Client::Flush(FileHandle* fh) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Flush ino=" << in->ino;
  if (is_stale(in)) return -ESTALE;
  std::lock_guard<std::mutex> io(in->io);
  return _Sync(in);
}

int Client::Fsync(FileHandle* fh, int datasync) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Fsync ino=" << in->ino << " datasync=" << datasync;
  if (is_stale(in)) return -ESTALE;
  std::lock_guard<std::mutex> io(in->io);
  return _Sync(in);
}

int Client::_Truncate(Inode* in, uint64_t size) { return file_cache->Truncate(in, size); }

int Client::_Sync(Inode* in) {
  if (!in->modified && !in->unpublished) return 0;
  VLOG(1) << "Sync ino=" << in->ino << " modified=" << in->modified
          << " unpublished=" << in->unpublished;
  const bool uploaded = in->modified;
  if (in->modified) {
    uint64_t size = 0;
    int r = file_cache->Upload(in, &size);
    if (r == -ENODATA) {
      r = _CheckObject(in);
      if (r == 0) r = file_cache->Upload(in, &size);
    }
    if (r != 0) return r;
  }
  // The file cache refuses to grow a file beyond what the protocol carries;
  // never let a larger size wrap into a wrong one.
  if (in->stored_size > static_cast<uint64_t>(INT32_MAX)) {
    LOG(ERROR) << "Cannot publish size " << in->stored_size << " of inode " << in->ino;
    return -EFBIG;
  }
  mark_changed(in);
  FlushRequest request;
  inode_request(in, &request);
  request.set_size(static_cast<int32_t>(in->stored_size));
  request.set_keep_mtime(in->mtime_set);
  FlushReply reply;
  int r = call(&MetaService::Stub::Flush, request, &reply);
  if (r == -ENOENT) r = -ESTALE;
  r = check_stale(in, r);
  if (r == -ESTALE && uploaded) {
    // The inode is gone: what was just stored under its object's name
    // belongs to no file. The name carries the generation, so it is no
    // other file's either.
    SdsErrorPtr err(zelk_sds_delete(connection.sds(), in->object_url.get()));
    file_cache->Orphaned(in);
  }
  if (r != 0) return r;
  apply_stat(in, reply.inode());
  file_cache->Published(in, reply.inode().version());
  return 0;
}

int Client::Release(FileHandle* fh) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Release ino=" << in->ino;
  {
    std::lock_guard<std::mutex> io(in->io);
    in->open_handles--;
    // Not reported: the handle goes away whatever the outcome; the changes
    // stay and the next sync, or the unmount, tries again.
    if ((in->modified || in->unpublished) && !is_stale(in)) {
      int r = _Sync(in);
      if (r != 0) {
        LOG(ERROR) << "Release: failed to store the changes of inode " << in->ino << ": "
                   << strerror(-r);
      }
    }
  }
  delete fh;
  put_inode(in, 1);
  return 0;
}

}  // namespace zelkfs
