// Client connection, mount, the inode table and filesystem creation.

#include "client/client.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "common/credentials.h"

namespace zelkfs {

namespace {

// The result a server gives for a filesystem that was never created.
constexpr int kNoFilesystem = -ENODEV;

}  // namespace

Client::Client(std::string user_url, std::string server_address, std::string cache_dir,
               std::chrono::seconds timeout, CacheLimits cache_limits)
    : user_url(user_url),
      cache_dir(std::move(cache_dir)),
      requested_limits(cache_limits),
      connection(std::move(user_url), std::move(server_address), timeout) {}

Client::~Client() {
  // Unmount normally emptied the table. Records left (a client destroyed
  // while mounted) are freed without telling the server, which the
  // destructor never contacts, and before the cache their contents belong to.
  table.TakeAll();
  file_cache.reset();
}

CacheLimits Client::cache_limits() const {
  return file_cache ? file_cache->limits() : requested_limits;
}

CacheStats Client::CacheStatistics() const {
  return file_cache ? file_cache->Stats() : CacheStats();
}

int Client::Mount() {
  std::lock_guard<std::mutex> mount_lock(mount_mutex);
  if (table.Mounted()) return 0;
  int r = connection.Connect();
  if (r != 0) return r;

  if (!file_cache) {
    // Cache files are named by the container alone: two mounts of one
    // container on one cache directory would read and cut each other's files.
    std::unique_ptr<FileCache> cache(
        new FileCache(connection.sds(), connection.url(), cache_dir, requested_limits));
    std::string error;
    r = cache->Open(&error);
    if (r != 0) {
      LOG(ERROR) << error;
      return r == -EBUSY || r == -EPERM ? r : -EIO;
    }
    file_cache = std::move(cache);
  }

  GetattrRequest request;
  request.set_fsid(user_url);
  request.set_ino(1);
  GetattrReply reply;
  r = call(&MetaService::Stub::Getattr, request, &reply);
  if (r == kNoFilesystem || r == -ENOENT) {
    LOG(ERROR) << "no filesystem at " << user_url << "; create it with zelkfs-mkfs";
    return -ENODEV;
  }
  if (r != 0) {
    if (r != -EIO && r != -EACCES) {
      LOG(ERROR) << "Failed to mount " << user_url << ": " << strerror(-r);
    }
    return r == -EACCES ? r : -EIO;
  }
  // A server that answers without the added fields keeps sizes in 32 bits:
  // files stay below 2 GiB on it.
  file_cache->SetServerFileLimit(wire::has_wide_fields(reply.inode()) ? wire::kMaxFileSize
                                                                      : wire::kMaxNarrowFileSize);
  if (!leftovers_recovered) {
    // Before any inode uses the cache, and with the server known to
    // answer: what a mount killed before it could store its changes left.
    file_cache->RecoverLeftovers(recovery_calls());
    leftovers_recovered = true;
  }

  const uint32_t generation = static_cast<uint32_t>(reply.inode().generation());
  auto record = std::make_unique<Inode>(1, generation);
  record->contents =
      file_cache->Attach(1, generation, Inode::MakeObjectUrl(connection.url(), 1, ""));
  apply_stat(record.get(), reply.inode());

  // Open files and locks hang on the mount's lease.
  if (!lease) {
    lease.reset(new MountLease(
        &connection, [this](const std::vector<std::string>& names) { delete_objects(names); }));
  }
  MountInfo info;
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  info.set_host(host);
  info.set_mount_point(mount_point);
  info.set_pid(static_cast<int32_t>(getpid()));
  info.set_version(ZELKFS_VERSION);
  info.set_start_time(static_cast<int64_t>(time(nullptr)));
  r = lease->Open(info);
  if (r == -EOPNOTSUPP) {
    LOG(WARNING) << "The metadata server keeps no mount leases: locks stay local to this mount, "
                    "and a file removed elsewhere while open here is gone";
    lease.reset();
  } else if (r != 0) {
    return r == -EACCES ? r : -EIO;
  }
  table.SetRoot(std::move(record));
  return 0;
}

MountLease::Held Client::current_lease() { return lease ? lease->Current() : MountLease::Held(); }

bool Client::lease_replaced(const MountLease::Held& held) {
  return lease && held.epoch != 0 && lease->Replaced(held.epoch);
}

bool Client::handle_expired(FileHandle* fh) {
  return fh->lease_epoch != 0 && lease && fh->lease_epoch != lease->Epoch();
}

void Client::delete_objects(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const zelk::sds::Url url = Inode::MakeObjectUrl(connection.url(), 0, name);
    if (!url) {
      LOG(ERROR) << "Cannot delete object \"" << name << "\": not an object name";
      continue;
    }
    const zelk::sds::Error err = connection.sds().Delete(url);
    if (!err.ok() && err.Code() != ZELK_ERR_NOT_FOUND) {
      LOG(ERROR) << "Failed to delete object " << name << ": " << err.Text();
    } else {
      VLOG(1) << "Deleted object " << name << " of a file that only an expired mount held";
    }
  }
}

RecoveryCalls Client::recovery_calls() {
  RecoveryCalls calls;
  calls.version = [this](uint64_t ino, uint32_t generation, int64_t* version) {
    GetattrRequest request;
    request.set_fsid(user_url);
    request.set_ino(static_cast<int32_t>(ino));
    request.set_generation(static_cast<int32_t>(generation));
    GetattrReply reply;
    int r = call(&MetaService::Stub::Getattr, request, &reply);
    if (r == 0) *version = reply.inode().version();
    return r;
  };
  calls.publish = [this](uint64_t ino, uint32_t generation, uint64_t size, bool keep_mtime,
                         int64_t base_version) {
    FlushRequest request;
    if (size > file_cache->MaxFileSize() || wire::set_size(&request, size) != 0) return -EFBIG;
    request.set_fsid(user_url);
    request.set_ino(static_cast<int32_t>(ino));
    request.set_generation(static_cast<int32_t>(generation));
    request.set_keep_mtime(keep_mtime);
    request.set_base_version(base_version);
    FlushReply reply;
    return call(&MetaService::Stub::Flush, request, &reply);
  };
  return calls;
}

// ---- Inode table --------------------------------------------------------------

int Client::GetInode(uint64_t nodeid, Inode** out) {
  *out = table.Get(nodeid);
  return *out != nullptr ? 0 : -ENOENT;
}

void Client::hand_out(Inode* in, struct stat* st) { fill_stat(in, st); }

Inode* Client::take_inode(const InodeStat& stat, uint64_t listed_seq) {
  const uint64_t ino = static_cast<uint64_t>(static_cast<int64_t>(stat.ino()));
  if (ino == 0) return nullptr;
  const uint32_t generation = static_cast<uint32_t>(stat.generation());
  Inode* in = table.Take(ino, generation, [&] {
    auto record = std::make_unique<Inode>(ino, generation);
    record->contents = file_cache->Attach(
        ino, generation, Inode::MakeObjectUrl(connection.url(), ino, stat.object()));
    {
      MutexLock attrs(&record->mutex);
      record->mode = static_cast<uint32_t>(stat.mode());
    }
    return record;
  });
  if (!apply_stat(in, stat, listed_seq)) {
    put_inode(in, 1);
    return nullptr;
  }
  return in;
}

bool Client::apply_stat(Inode* in, const InodeStat& stat, uint64_t listed_seq) {
  MutexLock lock(&in->mutex);
  // Under the record's lock, so that attributes of a listing never land
  // after a newer answer.
  if (listed_seq == 0) {
    in->answered_seq = listed.InodeChanged(in->ino);
    in->answered_at = std::chrono::steady_clock::now();
  } else if (listed.ChangedSince(in->ino, listed_seq)) {
    return false;
  }
  // An answer read before a sync that has been applied since (a lookup of
  // another thread, say) is older than what the record holds: taking it
  // would move the size back, and the kernel would cut its pages there.
  // Versions only grow.
  if (stat.version() < in->version) return true;
  if ((stat.mode() & S_IFMT) == S_IFLNK) in->symlink = stat.symlink();
  in->mode = static_cast<uint32_t>(stat.mode());
  in->uid = static_cast<uint32_t>(stat.uid());
  in->gid = static_cast<uint32_t>(stat.gid());
  in->nlink = stat.nlink();
  in->size = wire::size_of(stat);
  in->atime = wire::get_atime(stat);
  in->mtime = wire::get_mtime(stat);
  const timespec ctime = wire::get_ctime(stat);
  if (ctime.tv_sec != in->ctime.tv_sec || ctime.tv_nsec != in->ctime.tv_nsec) {
    in->no_capability = false;
    in->xattr_epoch++;
  }
  in->ctime = ctime;
  in->rdev = stat.rdev();
  in->version = stat.version();
  return true;
}

void Client::mark_changed(Inode* in) {
  MutexLock lock(&in->mutex);
  listed.InodeChanged(in->ino);
}

void Client::fill_stat(Inode* in, struct stat* st) {
  MutexLock lock(&in->mutex);
  // While the cache holds changes the server does not know yet, the size
  // is the cache's.
  uint64_t local_size = 0;
  const bool local_changes = in->contents != nullptr && in->contents->LocalSize(&local_size);
  VLOG(2) << "FillStat ino=" << in->ino << " local_changes=" << local_changes
          << " size=" << (local_changes ? local_size : in->size) << " version=" << in->version
          << " nlink=" << in->nlink << " mode=" << std::oct << in->mode << std::dec;
  memset(st, 0, sizeof(*st));
  in->kernel_attr_version = in->version;
  st->st_ino = in->ino;
  st->st_mode = in->mode;
  st->st_nlink = static_cast<nlink_t>(static_cast<int64_t>(in->nlink));
  st->st_uid = in->uid;
  st->st_gid = in->gid;
  switch (in->mode & S_IFMT) {
    case S_IFDIR:
      st->st_size = 0;
      break;
    case S_IFLNK:
      // POSIX: a symbolic link's size is the length of its target.
      st->st_size = static_cast<off_t>(in->symlink.size());
      break;
    default:
      st->st_size = static_cast<off_t>(local_changes ? local_size : in->size);
      break;
  }
  // Tools read emptiness from st_blocks (du, tar --sparse): count the
  // reported size in 512-byte blocks.
  st->st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(st->st_size) + 511) / 512);
  st->st_blksize = 131072;
  st->st_atim = in->atime;
  st->st_mtim = in->mtime;
  st->st_ctim = in->ctime;
  st->st_rdev = static_cast<dev_t>(in->rdev);
}

bool Client::ForgetInode(Inode* in, int count) {
  assert(nullptr != in);
  VLOG(1) << "ForgetInode ino=" << in->ino << " count=" << count;
  if (in->ino == 1) return true;
  return put_inode(in, count) == 0;
}

bool Client::PutInode(Inode* in) { return ForgetInode(in, 1); }

int Client::put_inode(Inode* in, int count) {
  std::unique_ptr<Inode> dropped;
  const int remaining = table.Release(in, count, &dropped);
  if (dropped == nullptr) return remaining;
  const uint64_t nodeid = NodeId(dropped.get());
  drop_record(std::move(dropped));
  table.DropDone(nodeid);
  return 0;
}

void Client::drop_record(std::unique_ptr<Inode> in) {
  bool linked;
  bool regular;
  {
    MutexLock lock(&in->mutex);
    linked = in->nlink > 0 && !in->stale;
    regular = (in->mode & S_IFMT) == S_IFREG;
  }
  bool keep = false;
  if (in->contents != nullptr && in->contents->HasLocalChanges() && linked) {
    int r = sync_contents(in.get());
    if (r != 0) keep = true;
  }

  int r = 0;
  if (in->ino != 1 && !is_stale(in.get())) {
    ForgetRequest request;
    inode_request(in.get(), &request);
    ForgetReply reply;
    r = call(&MetaService::Stub::Forget, request, &reply);
  } else {
    r = -ESTALE;
  }
  if (r == 0 && regular && in->contents != nullptr) {
    VLOG(1) << "PutInode ino=" << in->ino << " nlinks dropped to zero, deleting";
    // Failures are logged there; the object stays behind.
    (void)in->contents->DeleteObject();
    keep = false;
  }
  if (file_cache && in->contents != nullptr) {
    std::string kept;
    file_cache->Forget(in->contents, keep, &kept);
    in->contents = nullptr;
    if (keep) {
      LOG(ERROR) << "Changes of inode " << in->ino << " could not be stored; they are kept in "
                 << kept;
    }
  }
}

int Client::check_stale(Inode* in, int result) {
  if (result != -ESTALE) return result;
  MutexLock lock(&in->mutex);
  if (!in->stale) VLOG(1) << "Stale ino=" << in->ino << " generation=" << in->generation;
  in->stale = true;
  return -ESTALE;
}

int Client::find_stale(Inode* a, Inode* b) {
  for (Inode* in : {a, b}) {
    GetattrRequest request;
    inode_request(in, &request);
    GetattrReply reply;
    const int r = call(&MetaService::Stub::Getattr, request, &reply);
    if (r == -ESTALE || r == -ENOENT) check_stale(in, -ESTALE);
  }
  return -ESTALE;
}

bool Client::is_stale(Inode* in) {
  MutexLock lock(&in->mutex);
  return in->stale;
}

uint32_t Client::GetGeneration(Inode* in) {
  assert(nullptr != in);
  return in->generation;
}

void Client::Unmount() {
  // Every record still holding changes is stored first, while the server
  // and the store can still take them.
  for (Inode* in : table.PinAll()) {
    if (in->contents->HasLocalChanges() && !is_stale(in)) {
      int r = sync_contents(in);
      if (r != 0) {
        LOG(ERROR) << "Unmount: failed to store the changes of inode " << in->ino << ": "
                   << strerror(-r);
      }
    }
  }
  for (auto& record : table.TakeAll()) drop_record(std::move(record));
  listed.Clear();
  // Last: the records dropped above may have needed it.
  if (lease) lease->Close();
}

}  // namespace zelkfs
