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

FileHandle* Client::new_handle(Inode* in, int flags, const MountLease::Held& held) {
  in->ref();
  {
    MutexLock lock(&in->mutex);
    in->open_handles++;
  }
  FileHandle* fh = new FileHandle(in, flags);
  fh->mount_id = held.id;
  fh->lease_epoch = held.epoch;
  return fh;
}

int Client::InodeMetadata::ConfirmInode() { return client->check_object(in); }

int Client::InodeMetadata::PublishSize(uint64_t size, bool keep_mtime, int64_t* version) {
  // The file cache refuses to grow a file beyond what the server keeps;
  // never let a larger size reach it.
  FlushRequest request;
  if (size > client->file_cache->MaxFileSize() || wire::set_size(&request, size) != 0) {
    LOG(ERROR) << "Cannot publish size " << size << " of inode " << in->ino;
    return -EFBIG;
  }
  client->mark_changed(in);
  client->inode_request(in, &request);
  request.set_keep_mtime(keep_mtime);
  FlushReply reply;
  int r = client->call(&MetaService::Stub::Flush, request, &reply);
  if (r == -ENOENT) r = -ESTALE;
  r = client->check_stale(in, r);
  if (r != 0) return r;
  client->apply_stat(in, reply.inode());
  *version = reply.inode().version();
  return 0;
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
  // Counted under the mount's lease, so that the file outlives its names
  // while this open lasts.
  MountLease::Held held;
  OpenReply reply;
  int r = call_under_lease(&MetaService::Stub::Open, &request, &reply, &held);
  // The inode is gone: whatever the kernel holds of it is stale.
  if (r == -ENOENT) r = -ESTALE;
  r = check_stale(in, r);
  if (r != 0) return r;
  const InodeStat& stat = reply.inode();
  bool stale_attributes;
  {
    MutexLock lock(&in->mutex);
    stale_attributes = in->kernel_attr_version < stat.version();
  }
  apply_stat(in, stat);

  const bool keep_cache = in->contents->Opened(wire::size_of(stat), stat.version());
  if (fh != nullptr) {
    *fh = new_handle(in, flags, held);
    (*fh)->keep_cache = keep_cache;
    (*fh)->stale_attributes = stale_attributes;
  }
  return 0;
}

int Client::Read(FileHandle* fh, off_t offset, size_t size, char* buf) {
  assert(fh != nullptr);
  Inode* in = fh->inode;
  if (is_stale(in) || handle_expired(fh)) return -ESTALE;
  InodeMetadata meta(this, in);
  ssize_t r = in->contents->Read(buf, offset, size, &meta);
  // The answer matters as much as the request: a short one ends the
  // kernel's idea of the file.
  VLOG(1) << "Read ino=" << in->ino << " off=" << offset << " size=" << size << " -> " << r;
  return static_cast<int>(r);
}

int Client::check_object(Inode* in) {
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
  return 0;
}

int Client::Write(FileHandle* fh, const char* buf, off_t offset, size_t size) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Write ino=" << in->ino << " off=" << offset << " size=" << size;
  if (is_stale(in) || handle_expired(fh)) return -ESTALE;
  ssize_t r = in->contents->Write(buf, offset, size);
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
  if (is_stale(in) || handle_expired(fh)) return -ESTALE;
  return sync_contents(in);
}

int Client::Fsync(FileHandle* fh, int datasync) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Fsync ino=" << in->ino << " datasync=" << datasync;
  if (is_stale(in) || handle_expired(fh)) return -ESTALE;
  return sync_contents(in);
}

int Client::truncate_contents(Inode* in, uint64_t size) { return in->contents->Truncate(size); }

int Client::sync_contents(Inode* in) {
  InodeMetadata meta(this, in);
  return in->contents->Sync(&meta);
}

int Client::Release(FileHandle* fh) {
  assert(nullptr != fh);
  Inode* in = fh->inode;
  VLOG(1) << "Release ino=" << in->ino;
  {
    MutexLock lock(&in->mutex);
    in->open_handles--;
  }
  // Not reported: the handle goes away whatever the outcome; the changes
  // stay and the next sync, or the unmount, tries again.
  if (in->contents->HasLocalChanges() && !is_stale(in)) {
    int r = sync_contents(in);
    if (r != 0) {
      LOG(ERROR) << "Release: failed to store the changes of inode " << in->ino << ": "
                 << strerror(-r);
    }
  }
  // After the sync, which needs the inode: this open no longer holds it.
  // An open of an expired lease holds nothing any more.
  if (!fh->mount_id.empty() && !handle_expired(fh) && !is_stale(in)) {
    ReleaseRequest request;
    inode_request(in, &request);
    request.set_mount_id(fh->mount_id);
    ReleaseReply reply;
    int r = check_stale(in, call(&MetaService::Stub::Release, request, &reply));
    if (r == 0 && reply.removed()) {
      VLOG(1) << "Release ino=" << in->ino << ": the last open of a file without a name";
      // Failures are logged there; the object stays behind.
      (void)in->contents->DeleteObject();
      check_stale(in, -ESTALE);  // the inode is gone
    } else if (r != 0 && r != -ESTALE) {
      LOG(WARNING) << "Release of inode " << in->ino << " failed (" << strerror(-r)
                   << "): the server drops the open with the mount's lease";
    }
  }
  delete fh;
  put_inode(in, 1);
  return 0;
}

}  // namespace zelkfs
