// Move-only owners of the C resources held across the tree: file descriptors
// and GLib's allocations. Each frees its resource with the one call that
// belongs to it, so an early return cannot leak. The storage layer's handles
// have theirs in zelksds.hpp.
#ifndef ZELKFS_COMMON_OWNERS_H_
#define ZELKFS_COMMON_OWNERS_H_

#include <glib.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace zelkfs {

// A file descriptor, closed when the owner goes. -1 means none. The one fd
// owner of the tree; the storage layer, below src/common, has the same class
// as zelksds::UniqueFd.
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

// Memory that GLib (or the storage layer, through g_malloc) handed out.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_OWNERS_H_
