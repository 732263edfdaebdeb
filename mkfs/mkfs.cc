#include "mkfs/mkfs.h"

#include <errno.h>
#include <glog/logging.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "client/make_filesystem.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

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
  ExistingFilesystem existing;
  if (r == 0) {
    Connection connection(url_text, address, kTimeout);
    r = MakeFilesystem(&connection, force, &existing);
  }
  const int entries = existing.entries;
  if (existing.kind == ExistingFilesystem::kFilesystem) {
    fprintf(stderr,
            "Filesystem [%s] already exists: its root directory holds %d %s. Nothing was "
            "erased.\n"
            "With --force, zelkfs-mkfs erases it and makes it empty: every file, directory and "
            "link in it is lost for good (the objects of its files stay in the container, "
            "belonging to no file). Unmount it everywhere first.\n",
            url_text.c_str(), entries, entries == 1 ? "name" : "names");
  } else if (existing.kind == ExistingFilesystem::kContainer) {
    fprintf(stderr,
            "Container [%s] already exists: its filesystem is left as it is. "
            "Nothing was erased.\n",
            url_text.c_str());
  }
  return r;
}

}  // namespace zelkfs
