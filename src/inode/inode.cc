/*
 * Manages an inode record's life: it starts with zero references and attributes, counts references
 * atomically, and frees its object URL when destroyed. MakeObjectUrl derives such a URL from the
 * container's.
 */
#include "inode/inode.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>

Inode::Inode(uint64_t ino, struct zelk_url_s* url)
    : ino(ino),
      url(url),
      mode(0),
      uid(0),
      gid(0),
      size(0),
      dirty_size(0),
      atime(0),
      mtime(0),
      ctime(0),
      nlink(0),
      generation(0),
      refcount(0),
      pages(0, false),
      dirty(false) {}

Inode::~Inode() { zelk_url_pclean(&url); }

struct zelk_url_s* Inode::MakeObjectUrl(const struct zelk_url_s* container_url, uint64_t ino) {
  struct zelk_url_s* url = zelk_url_dup(container_url);
  if (url == nullptr) return nullptr;
  char name[32];
  snprintf(name, sizeof(name), "%" PRIu64, ino);
  if (zelk_url_set(url, ZELKURL_PATH, name) != 0) {
    zelk_url_pclean(&url);
    return nullptr;
  }
  return url;
}

void Inode::ref() { refcount.fetch_add(1); }

int Inode::unref(int count) {
  // Only decrements under the client lock, so the check cannot race with
  // another decrement.
  assert(refcount >= count);
  // fetch_sub returns the old value: with 5 references, unref(2) gets 5 back and returns 3.
  return refcount.fetch_sub(count) - count;
}
