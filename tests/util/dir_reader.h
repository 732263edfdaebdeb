// Reading a Client's directory stream the way the C library reads one, on
// top of Client::ReaddirRCb and Client::Seekdir: one entry at a time, or
// whole dirent records packed into a buffer as getdents(2) does. For tests.
#ifndef ZELKFS_TESTS_UTIL_DIR_READER_H_
#define ZELKFS_TESTS_UTIL_DIR_READER_H_

#include <dirent.h>
#include <string.h>

#include "client/client.h"

namespace zelkfs {
namespace testing {

constexpr int kDirentRecord = 280;

// Packs whole dirent records into buf: the bytes filled (0 at the end),
// -ERANGE when not even one record fits, or a fetch's error.
inline int Getdents(Client* client, dir_result_t* dirp, char* buf, int buflen) {
  struct Packed {
    char* buf;
    int buflen;
    int pos;
  } packed{buf, buflen, 0};
  auto pack = [](void* arg, struct dirent* de, struct stat*, int, wire::Cookie) {
    Packed* p = static_cast<Packed*>(arg);
    if (p->pos + kDirentRecord > p->buflen) return -1;
    memcpy(p->buf + p->pos, de, kDirentRecord);
    p->pos += kDirentRecord;
    return 0;
  };
  int r = client->ReaddirRCb(dirp, pack, &packed);
  if (r >= 0) return packed.pos;
  if (r == -1) return packed.pos > 0 ? packed.pos : -ERANGE;
  return r;
}

// The next entry of the stream, in a record that the reader keeps (each
// call overwrites it), or null at the end and after a failed fetch.
class DirReader {
 public:
  struct dirent* Next(Client* client, dir_result_t* dirp) {
    bool taken = false;
    struct Slot {
      struct dirent* de;
      bool* taken;
    } slot{&entry, &taken};
    auto take = [](void* arg, struct dirent* de, struct stat*, int, wire::Cookie) {
      Slot* s = static_cast<Slot*>(arg);
      if (*s->taken) return -1;
      *s->de = *de;
      *s->taken = true;
      return 1;
    };
    int r = client->ReaddirRCb(dirp, take, &slot);
    if (r < -1) return nullptr;
    return taken ? &entry : nullptr;
  }

 private:
  struct dirent entry;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_DIR_READER_H_
