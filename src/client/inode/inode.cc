#include "client/inode/inode.h"

#include <cassert>
#include <string>

Inode::Inode(uint64_t ino, uint32_t generation) : ino(ino), generation(generation), refcount(0) {}

zelkfs::UrlPtr Inode::MakeObjectUrl(const zelk_url_s* container_url, uint64_t ino,
                                    const std::string& object) {
  zelkfs::UrlPtr url(zelk_url_dup(container_url));
  if (!url) return nullptr;
  const std::string name = object.empty() ? std::to_string(ino) : object;
  if (zelk_url_set(url.get(), ZELKURL_PATH, name.c_str()) != 0) return nullptr;
  return url;
}

void Inode::ref() { refcount.fetch_add(1); }

int Inode::unref(int count) {
  // Decrements happen under the client's table lock, so the check cannot
  // race with another decrement.
  assert(refcount >= count);
  return refcount.fetch_sub(count) - count;
}
