#include "mkfs/mkfs.h"

#include <errno.h>
#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "client/client.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

// The tool never mounts, so its client never uses this directory.
const char kCacheDir[] = "/tmp/zelkfs-cache";
constexpr std::chrono::seconds kTimeout(30);

// Links a metadata server to the container and returns its address in
// *address. 0; -ENOLINK when the directory refuses; -EIO when its answer
// names no usable service.
int link_service(const zelk::sds::Url& url, std::string* address) {
  zelk::sds::Directory dir = zelk::sds::Directory::Open(url.Namespace());
  std::vector<std::string> services;
  zelk::sds::Error err = dir.Link(url, "zelkfs", true, &services);
  if (!err.ok()) {
    LOG(ERROR) << "Failed to prepare filesystem: " << err.Text();
    return -ENOLINK;
  }
  if (!services.empty()) *address = zelk::sds::Directory::ServiceAddress(services[0]);
  if (address->empty()) {
    LOG(ERROR) << "No zelkfs service linked to " << url.Text();
    return -EIO;
  }
  return 0;
}

}  // namespace

int mkfs_errno(int result) {
  if (result <= 0) return result;
  // The storage layer's codes are HTTP-like numbers, gRPC's are below 17.
  if (result >= ZELK_ERR_BAD_REQUEST) return zelk::sds::Error(result, "").ToErrno();
  switch (static_cast<grpc::StatusCode>(result)) {
    case grpc::StatusCode::UNAUTHENTICATED:
    case grpc::StatusCode::PERMISSION_DENIED:
      return -EACCES;
    default:
      return -EIO;
  }
}

int exit_status(int result) {
  if (result == 0) return kExitSuccess;
  if (result == -ENOLINK) return kExitNoServer;
  if (result < 0 && result >= -255) return 256 + result;
  return 255;  // no errno value is that large: nothing better to say
}

int mkfs(const std::string& url_text, const std::string* forced_address, bool force) {
  // Checked before anything else, so a bad URL never reaches the directory
  // nor the server, whichever way the server is found.
  zelk::sds::Url url = zelk::sds::Url::Parse(url_text);
  if (!url) {
    LOG(ERROR) << "Invalid container URL [" << url_text << "]";
    return -EINVAL;
  }

  std::string address;
  int r = 0;
  if (forced_address != nullptr) {
    address = *forced_address;
  } else {
    r = link_service(url, &address);
  }
  // Set by the client only when it finds the filesystem itself: an -EEXIST
  // without it is the container's.
  int entries = -1;
  if (r == 0) {
    Client client(url_text, address, kCacheDir, kTimeout);
    r = mkfs_errno(client._Mkfs(force, &entries));
  }
  if (r == -EEXIST && entries >= 0) {
    fprintf(stderr,
            "Filesystem [%s] already exists: its root directory holds %d %s. Nothing was "
            "erased.\n"
            "With --force, zelkfs-mkfs erases it and makes it empty: every file, directory and "
            "link in it is lost for good (the objects of its files stay in the container, "
            "belonging to no file). Unmount it everywhere first.\n",
            url_text.c_str(), entries, entries == 1 ? "name" : "names");
  } else if (r == -EEXIST) {
    fprintf(stderr,
            "Container [%s] already exists: its filesystem is left as it is. "
            "Nothing was erased.\n",
            url_text.c_str());
  }
  return r;
}

}  // namespace zelkfs
