// Move-only owners of the C resources that the client and the programs hold:
// file descriptors and the storage layer's handles. Each frees its resource
// with the one call that belongs to it, so an early return cannot leak.
#ifndef ZELKFS_COMMON_OWNERS_H_
#define ZELKFS_COMMON_OWNERS_H_

#include <glib.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "zelksds.h"

namespace zelkfs {

// A file descriptor, closed when the owner goes. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd, -1); }
  // Closes the held descriptor (a close error is of no use here: the
  // descriptor is gone either way) and holds `new_fd` instead.
  void Reset(int new_fd = -1) {
    if (fd >= 0) (void)::close(fd);
    fd = new_fd;
  }

 private:
  int fd = -1;
};

struct UrlFree {
  void operator()(zelk_url_s* url) const { zelk_url_pclean(&url); }
};
using UrlPtr = std::unique_ptr<zelk_url_s, UrlFree>;

struct SdsFree {
  void operator()(zelk_sds_s* sds) const { zelk_sds_pfree(&sds); }
};
using SdsPtr = std::unique_ptr<zelk_sds_s, SdsFree>;

struct SdsErrorFree {
  void operator()(zelk_error_s* err) const { zelk_error_pfree(&err); }
};
using SdsErrorPtr = std::unique_ptr<zelk_error_s, SdsErrorFree>;

struct GErrorFree {
  void operator()(GError* err) const { g_error_free(err); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct DirectoryFree {
  void operator()(zelk_directory_s* dir) const { zelk_directory__destroy(dir); }
};
using DirectoryPtr = std::unique_ptr<zelk_directory_s, DirectoryFree>;

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_OWNERS_H_
