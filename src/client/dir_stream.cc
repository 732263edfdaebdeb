// Directory streams: pages of entries fetched from the server and handed out
// one at a time through a callback.

#include <glog/logging.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "client/client.h"

namespace zelkfs {

namespace {

constexpr int kDirentSize = 280;
static_assert(sizeof(struct dirent) == kDirentSize, "dirent records are 280 bytes");

}  // namespace

int Client::fill_dirent(struct dirent* de, const char* name, int type, wire::Ino ino,
                        wire::Cookie cookie) {
  de->d_ino = ino;
  de->d_off = cookie;
  de->d_reclen = kDirentSize;
  de->d_type = static_cast<unsigned char>(type);
  strncpy(de->d_name, name, 255);
  de->d_name[255] = '\0';
  return kDirentSize;
}

int Client::Opendir(Inode* in, int uid, int gid, dir_result_t** out) {
  assert(nullptr != in);
  VLOG(1) << "Opendir ino=" << in->ino << " uid=" << uid << " gid=" << gid;
  {
    MutexLock lock(&in->mutex);
    if ((in->mode & S_IFMT) != S_IFDIR) return -ENOTDIR;
    if (in->stale) return -ESTALE;
  }
  dir_result_t* dirp = new dir_result_t;
  in->ref();
  dirp->inode = in;
  *out = dirp;
  return 0;
}

int Client::fetch_page(dir_result_t* dirp) {
  ReaddirRequest request;
  inode_request(dirp->inode, &request);
  // Cookies beyond what the protocol carries hold nothing.
  std::vector<dir_entry_t> entries;
  int32_t wire_cookie;
  if (wire::to_wire_cookie(dirp->cookie, &wire_cookie) == 0) {
    request.set_offset(wire_cookie);
    // The lookups that usually follow a listing are answered from it.
    request.set_with_stats(listed.enabled());
    dirp->page_limit =
        listed.enabled() ? dir_result_t::kReaddirStatsPage : dir_result_t::kReaddirPage;
    const uint64_t seq = listed.Next();
    const auto asked = ListedEntries::Clock::now();
    ReaddirReply reply;
    int r = check_stale(dirp->inode, call(&MetaService::Stub::Readdir, request, &reply));
    if (r != 0) {
      dirp->at_end = true;
      return r;
    }
    entries.reserve(reply.dirents_size());
    const uint64_t dir_id = NodeId(dirp->inode);
    for (const DirStat& entry : reply.dirents()) {
      if (entry.has_inode() && entry.inode().ino() == entry.ino()) {
        listed.Add(dir_id, entry.name(), entry.inode(), seq, asked);
      }
      // A type that is no file type reads as unknown: the caller then asks.
      const int32_t type = entry.type() >= 0 && entry.type() <= 15 ? entry.type() : DT_UNKNOWN;
      entries.push_back(dir_entry_t{entry.name(), static_cast<wire::Ino>(entry.ino()),
                                    static_cast<wire::Cookie>(entry.offset()),
                                    static_cast<unsigned char>(type)});
    }
  }
  dirp->buffer = std::move(entries);
  dirp->next = 0;
  dirp->fetched = true;
  dirp->fetched_after = dirp->cookie;
  return 0;
}

int Client::ReaddirRCb(dir_result_t* dirp, add_dirent_cb_t cb, void* arg) {
  assert(nullptr != dirp);
  if (dirp->at_end) return 0;
  int consumed = 0;
  for (;;) {
    const bool exhausted = dirp->fetched && dirp->next >= dirp->buffer.size();
    const bool full_page = dirp->buffer.size() >= dirp->page_limit;
    if (!dirp->fetched || (exhausted && full_page)) {
      // A full page may be followed by more entries. Fetch the next page
      // only before handing anything out in this call, so a failed fetch is
      // reported and never hides entries the caller has already taken.
      if (consumed > 0) return 0;
      int r = fetch_page(dirp);
      if (r != 0) return r;
      continue;
    }
    if (exhausted) {
      dirp->at_end = true;
      return 0;
    }
    const dir_entry_t& entry = dirp->buffer[dirp->next];
    struct dirent de;
    struct stat st;
    memset(&st, 0, sizeof(st));
    st.st_mode = DTTOIF(entry.type);
    fill_dirent(&de, entry.name.c_str(), entry.type, entry.ino, entry.cookie);
    int r = cb(arg, &de, &st, 0, entry.cookie);
    if (r < 0) return r;
    dirp->cookie = entry.cookie;
    dirp->next++;
    consumed++;
    if (r > 0) return r;
  }
}

void Client::Seekdir(dir_result_t* dirp, wire::Cookie cookie) {
  assert(nullptr != dirp);
  // The start always rewinds, so a new listing sees the directory as it is now.
  if (cookie != wire::kStartCookie && (cookie < wire::kStartCookie || cookie == dirp->cookie)) {
    return;
  }
  // The next read fetches what follows the cookie.
  dirp->buffer.clear();
  dirp->next = 0;
  dirp->fetched = false;
  dirp->cookie = cookie;
  dirp->at_end = false;
}

int Client::Releasedir(dir_result_t* dirp) {
  assert(nullptr != dirp);
  Inode* in = dirp->inode;
  delete dirp;
  put_inode(in, 1);
  return 0;
}

}  // namespace zelkfs
