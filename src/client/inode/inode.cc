#include "client/inode/inode.h"

#include <cassert>
#include <string>

Inode::Inode(uint64_t ino, uint32_t generation) : ino(ino), generation(generation), refcount(0) {}

zelk::sds::Url Inode::MakeObjectUrl(const zelk::sds::Url& container_url, uint64_t ino,
                                    const std::string& object) {
  return container_url.WithObject(object.empty() ? std::to_string(ino) : object);
}

void Inode::ref() { refcount.fetch_add(1); }

int Inode::unref(int count) {
  // Decrements happen under the client's table lock, so the check cannot
  // race with another decrement.
  assert(refcount >= count);
  return refcount.fetch_sub(count) - count;
}
