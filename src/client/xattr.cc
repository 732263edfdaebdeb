// Extended attributes: kept by the metadata server with the inode, asked
// for on every call (another mount may change them), but for the one
// absence the kernel checks before every write (see Inode::no_capability).

#include <errno.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cassert>
#include <cstring>
#include <string>

#include "client/client.h"

namespace zelkfs {

namespace {

bool has_prefix(const std::string& name, const char* prefix) {
  return name.compare(0, strlen(prefix), prefix) == 0;
}

const char kCapabilityName[] = "security.capability";

// This client changed the inode's attributes.
void attributes_changed(Inode* in) {
  MutexLock lock(&in->mutex);
  in->no_capability = false;
  in->xattr_epoch++;
}

}  // namespace

int Client::xattr_access(Inode* in, const std::string& name, bool change, int uid) {
  // As Linux filesystems: trusted attributes are for the superuser alone,
  // and hidden from everyone else; user attributes only on regular files
  // and directories (a device's or a link's permissions are not its
  // owner's to share).
  if (has_prefix(name, "trusted.") && uid != 0) return change ? -EPERM : -ENODATA;
  if (has_prefix(name, "user.")) {
    uint32_t mode;
    {
      MutexLock lock(&in->mutex);
      mode = in->mode;
    }
    if (!S_ISREG(mode) && !S_ISDIR(mode)) return change ? -EPERM : -ENODATA;
  }
  return 0;
}

int Client::Setxattr(Inode* in, const std::string& name, const std::string& value, int flags,
                     int uid) {
  assert(nullptr != in);
  VLOG(1) << "Setxattr ino=" << in->ino << " name=" << name << " size=" << value.size()
          << " flags=" << flags << " uid=" << uid;
  if (is_stale(in)) return -ESTALE;
  int r = xattr_access(in, name, true, uid);
  if (r != 0) return r;
  SetxattrRequest request;
  inode_request(in, &request);
  request.set_name(name);
  request.set_value(value);
  request.set_flags(flags);
  SetxattrReply reply;
  r = check_stale(in, call(&MetaService::Stub::Setxattr, request, &reply));
  if (r == 0) {
    mark_changed(in);  // its ctime moved
    attributes_changed(in);
  }
  return r;
}

int Client::Getxattr(Inode* in, const std::string& name, std::string* value, int uid) {
  assert(nullptr != in);
  VLOG(1) << "Getxattr ino=" << in->ino << " name=" << name << " uid=" << uid;
  if (is_stale(in)) return -ESTALE;
  int r = xattr_access(in, name, false, uid);
  if (r != 0) return r;
  const bool capability = name == kCapabilityName;
  uint64_t epoch = 0;
  if (capability) {
    MutexLock lock(&in->mutex);
    if (in->no_capability) return -ENODATA;
    epoch = in->xattr_epoch;
  }
  GetxattrRequest request;
  inode_request(in, &request);
  request.set_name(name);
  GetxattrReply reply;
  r = check_stale(in, call(&MetaService::Stub::Getxattr, request, &reply));
  if (r == 0) *value = reply.value();
  if (capability && r == -ENODATA) {
    MutexLock lock(&in->mutex);
    if (in->xattr_epoch == epoch) in->no_capability = true;
  }
  return r;
}

int Client::Listxattr(Inode* in, std::string* names, int uid) {
  assert(nullptr != in);
  VLOG(1) << "Listxattr ino=" << in->ino << " uid=" << uid;
  if (is_stale(in)) return -ESTALE;
  ListxattrRequest request;
  inode_request(in, &request);
  ListxattrReply reply;
  int r = check_stale(in, call(&MetaService::Stub::Listxattr, request, &reply));
  if (r != 0) return r;
  names->clear();
  for (const std::string& name : reply.names()) {
    if (xattr_access(in, name, false, uid) != 0) continue;
    names->append(name);
    names->push_back('\0');
  }
  return 0;
}

int Client::Removexattr(Inode* in, const std::string& name, int uid) {
  assert(nullptr != in);
  VLOG(1) << "Removexattr ino=" << in->ino << " name=" << name << " uid=" << uid;
  if (is_stale(in)) return -ESTALE;
  int r = xattr_access(in, name, true, uid);
  if (r != 0) return r;
  RemovexattrRequest request;
  inode_request(in, &request);
  request.set_name(name);
  RemovexattrReply reply;
  r = check_stale(in, call(&MetaService::Stub::Removexattr, request, &reply));
  if (r == 0) {
    mark_changed(in);
    attributes_changed(in);
  }
  return r;
}

}  // namespace zelkfs
