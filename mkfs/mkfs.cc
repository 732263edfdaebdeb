#include "mkfs/mkfs.h"

#include <errno.h>
#include <glib.h>
#include <glog/logging.h>
#include <stdio.h>

#include <chrono>

#include "common/sds_owners.h"
#include "client/make_filesystem.h"
#include "zelksds.h"

namespace zelkfs {

namespace {

constexpr std::chrono::seconds kTimeout(30);

// Links a metadata server to the container and returns its address in
// *address. 0, 1 when the directory refuses, -EIO when its answer names no
// usable service.
int link_service(struct zelk_url_s* url, const std::string& url_text, std::string* address) {
  DirectoryPtr dir(zelk_directory__create_proxy(zelk_url_get(url, ZELKURL_NS)));
  gchar** services = nullptr;
  GErrorPtr err(zelk_directory__link(dir.get(), url, "zelkfs", 1, &services));
  StrvPtr owned_services(services);
  if (err) {
    LOG(ERROR) << "Failed to prepare filesystem: (" << err->code << ") " << err->message;
    return 1;
  }
  if (services != nullptr && services[0] != nullptr) {
    *address = extract_service_address(services[0]);
  }
  if (address->empty()) {
    LOG(ERROR) << "No zelkfs service linked to " << url_text;
    return -EIO;
  }
  return 0;
}

}  // namespace

int mkfs(const std::string& url_text, const std::string* forced_address, bool force) {
  // Checked before anything else, so a bad URL never reaches the directory
  // nor the server, whichever way the server is found.
  UrlPtr url(zelk_url_init(url_text.c_str()));
  if (!url) {
    LOG(ERROR) << "Invalid container URL [" << url_text << "]";
    return -EINVAL;
  }

  std::string address;
  int r = 0;
  if (forced_address != nullptr) {
    address = *forced_address;
  } else {
    r = link_service(url.get(), url_text, &address);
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
