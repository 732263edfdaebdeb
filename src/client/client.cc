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
#include <random>

#include "common/credentials.h"

namespace zelkfs {

namespace {

// Channel settings for a connection that lives as long as the mount.
//
// Reconnection: while the server restarts, calls wait for the channel (they
// are sent wait-for-ready); the channel retries its connection with a
// back-off that gRPC lets grow to two minutes, which would keep a mount
// waiting long after the server is back. One second bounds that.
//
// Keep-alive: a connection that died silently (peer host gone, state dropped
// by a firewall) is otherwise noticed only when TCP gives up, after many
// minutes of calls each running into its deadline. A ping while calls are in
// flight, unanswered within 20 seconds, closes the transport and the channel
// reconnects. Five minutes is the smallest interval that a default gRPC
// server accepts without answering "too many pings", and pings are sent only
// while calls are active, which a default server requires too.
constexpr int kInitialReconnectBackoffMs = 100;
constexpr int kMaxReconnectBackoffMs = 1000;
constexpr int kKeepaliveTimeMs = 300000;
constexpr int kKeepaliveTimeoutMs = 20000;

// The result a server gives for a filesystem that was never created.
constexpr int kNoFilesystem = -ENODEV;

std::string random_prefix() {
  std::random_device device;
  std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device() ^
                      static_cast<uint64_t>(getpid()));
  char buf[32];
  snprintf(buf, sizeof(buf), "%016" PRIx64, gen());
  return buf;
}

}  // namespace

std::string extract_service_address(const std::string& entry) {
  size_t first = entry.find(',');
  if (first == std::string::npos) return std::string();
  size_t second = entry.find(',', first + 1);
  if (second == std::string::npos) return std::string();
  size_t third = entry.find(',', second + 1);
  if (third == std::string::npos) return entry.substr(second + 1);
  return entry.substr(second + 1, third - second - 1);
}

Client::Client(std::string user_url, std::string server_address, std::string cache_dir,
               std::chrono::seconds timeout, CacheLimits cache_limits)
    : user_url(std::move(user_url)),
      cache_dir(std::move(cache_dir)),
      timeout(timeout),
      requested_limits(cache_limits),
      server_address(std::move(server_address)),
      request_prefix(random_prefix()) {}

Client::~Client() {
  // Unmount normally emptied the table. Records left (a client destroyed
  // while mounted) are freed without telling the server, which the
  // destructor never contacts.
  root = nullptr;
  inodes.clear();
  file_cache.reset();
  stub.reset();
  channel.reset();
}

int Client::_Connect() {
  if (connected) return 0;
  if (!url) {
    url.reset(zelk_url_init(user_url.c_str()));
    if (!url) return -EINVAL;
  }
  if (!sds) {
    zelk_sds_s* handle = nullptr;
    SdsErrorPtr err(zelk_sds_init(&handle, zelk_url_get(url.get(), ZELKURL_NS)));
    if (err) {
      LOG(ERROR) << "Failed to create SDS client: (" << zelk_error_code(err.get()) << ") "
                 << zelk_error_message(err.get());
      return -EIO;
    }
    sds.reset(handle);
  }
  if (server_address.empty()) {
    DirectoryPtr dir(zelk_directory__create_proxy(zelk_url_get(url.get(), ZELKURL_NS)));
    gchar** raw = nullptr;
    GErrorPtr gerr(zelk_directory__list(dir.get(), url.get(), "zelkfs", 0, &raw));
    StrvPtr services(raw);
    if (gerr) {
      LOG(ERROR) << "Failed to get zelkfs service for " << user_url << ": (" << gerr->code << ") "
                 << gerr->message;
      return -EIO;
    }
    // An entry without a third field names no server: treated as no link.
    std::string address;
    if (services && services.get()[0] != nullptr) {
      address = extract_service_address(services.get()[0]);
    }
    if (address.empty()) {
      LOG(ERROR) << "No zelkfs service linked to " << user_url;
      return -EIO;
    }
    server_address = address;
  }
  ChannelSecurity security;
  int r = LoadChannelSecurity(zelk_url_get(url.get(), ZELKURL_NS), &security);
  if (r != 0) return r;
  authorization = security.authorization;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  channel = grpc::CreateCustomChannel(server_address, security.credentials, args);
  stub = MetaService::NewStub(channel);
  connected = true;
  return 0;
}

std::string Client::next_request_id() {
  return request_prefix + "-" + std::to_string(request_counter.fetch_add(1) + 1);
}

int Client::call_failed(const char* method, const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  bool first;
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    first = logged_failures.insert(code).second;
  }
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    return first ? CallFailure(status, server_address) : -EACCES;
  }
  if (first) {
    LOG(ERROR) << method << " to the metadata server at " << server_address << " failed: (" << code
               << ") " << status.error_message();
  }
  return -EIO;
}

CacheLimits Client::cache_limits() const {
  return file_cache ? file_cache->limits() : requested_limits;
}

uint64_t Client::CacheUsedBytes() { return file_cache ? file_cache->UsedBytes() : 0; }

int Client::Mount() {
  std::lock_guard<std::mutex> connect_lock(connect_mutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (mounted) return 0;
  }
  int r = _Connect();
  if (r != 0) return r;

  if (!file_cache) {
    // Cache files are named by the container alone: two mounts of one
    // container on one cache directory would read and cut each other's files.
    std::unique_ptr<FileCache> cache(
        new FileCache(sds.get(), url.get(), cache_dir, requested_limits));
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
  if (!leftovers_recovered) {
    // Before any inode uses the cache, and with the server known to
    // answer: what a mount killed before it could store its changes left.
    file_cache->RecoverLeftovers(recovery_calls());
    leftovers_recovered = true;
  }

  const uint32_t generation = static_cast<uint32_t>(reply.inode().generation());
  auto record = std::make_unique<Inode>(1, generation);
  record->contents = file_cache->Attach(1, generation, Inode::MakeObjectUrl(url.get(), 1, ""));
  apply_stat(record.get(), reply.inode());
  std::lock_guard<std::mutex> lock(mutex);
  root = record.get();
  inodes[1] = std::move(record);
  mounted = true;
  return 0;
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
    if (size > static_cast<uint64_t>(INT32_MAX)) return -EFBIG;
    FlushRequest request;
    request.set_fsid(user_url);
    request.set_ino(static_cast<int32_t>(ino));
    request.set_generation(static_cast<int32_t>(generation));
    request.set_size(static_cast<int32_t>(size));
    request.set_keep_mtime(keep_mtime);
    request.set_base_version(base_version);
    FlushReply reply;
    return call(&MetaService::Stub::Flush, request, &reply);
  };
  return calls;
}

// ---- Inode table --------------------------------------------------------------

uint64_t Client::NodeId(const Inode* in) {
  if (in->ino == 1) return 1;
  return (static_cast<uint64_t>(in->generation) << 32) | (in->ino & 0xffffffffu);
}

int Client::GetInode(uint64_t nodeid, Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = inodes.find(nodeid);
  if (it == inodes.end()) {
    *out = nullptr;
    return -1;
  }
  it->second->ref();
  *out = it->second.get();
  return 0;
}

void Client::ll_get_inode(Inode* in) { in->ref(); }

void Client::hand_out(Inode* in, struct stat* st) { fill_stat(in, st); }

Inode* Client::take_inode(const InodeStat& stat, uint64_t listed_seq) {
  const uint64_t ino = static_cast<uint64_t>(static_cast<int64_t>(stat.ino()));
  if (ino == 0) return nullptr;
  Inode probe(ino, static_cast<uint32_t>(stat.generation()));
  const uint64_t nodeid = NodeId(&probe);
  Inode* in;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // A record being dropped still owns its cache file; wait until it is
    // gone before making its successor.
    drops_done.wait(lock, [&] { return dropping.count(nodeid) == 0; });
    auto it = inodes.find(nodeid);
    if (it != inodes.end()) {
      in = it->second.get();
    } else {
      auto record = std::make_unique<Inode>(ino, probe.generation);
      in = record.get();
      in->contents = file_cache->Attach(ino, probe.generation,
                                        Inode::MakeObjectUrl(url.get(), ino, stat.object()));
      {
        MutexLock attrs(&in->mutex);
        in->mode = static_cast<uint32_t>(stat.mode());
      }
      inodes[nodeid] = std::move(record);
    }
    in->ref();
  }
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
  in->size = static_cast<uint64_t>(static_cast<int64_t>(stat.size()));
  in->atime = static_cast<uint32_t>(stat.atime());
  in->mtime = static_cast<uint32_t>(stat.mtime());
  in->ctime = static_cast<uint32_t>(stat.ctime());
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
  st->st_atim.tv_sec = static_cast<time_t>(in->atime);
  st->st_mtim.tv_sec = static_cast<time_t>(in->mtime);
  st->st_ctim.tv_sec = static_cast<time_t>(in->ctime);
}

bool Client::ForgetInode(Inode* in, int count) {
  assert(nullptr != in);
  VLOG(1) << "ForgetInode ino=" << in->ino << " count=" << count;
  if (in->ino == 1) return true;
  return put_inode(in, count) == 0;
}

int Client::PutInode(Inode* in) { return ForgetInode(in, 1) ? 1 : 0; }

int Client::put_inode(Inode* in, int count) {
  std::unique_ptr<Inode> dropped;
  int remaining;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const int held = in->refcount;
    if (count > held) {
      LOG(ERROR) << "ForgetInode on ino " << in->ino << " count " << count
                 << " with refcount=" << held;
      count = held;
    }
    remaining = in->unref(count);
    if (remaining != 0 || in == root) return remaining;
    auto it = inodes.find(NodeId(in));
    if (it == inodes.end() || it->second.get() != in) return 0;
    dropped = std::move(it->second);
    inodes.erase(it);
    dropping.insert(NodeId(in));
  }
  const uint64_t nodeid = NodeId(dropped.get());
  drop_record(std::move(dropped));
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropping.erase(nodeid);
  }
  drops_done.notify_all();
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
    int r = _Sync(in.get());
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
  std::vector<Inode*> pinned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : inodes) {
      entry.second->ref();
      pinned.push_back(entry.second.get());
    }
  }
  for (Inode* in : pinned) {
    if (in->contents->HasLocalChanges() && !is_stale(in)) {
      int r = _Sync(in);
      if (r != 0) {
        LOG(ERROR) << "Unmount: failed to store the changes of inode " << in->ino << ": "
                   << strerror(-r);
      }
    }
  }
  std::vector<std::unique_ptr<Inode>> records;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : inodes) records.push_back(std::move(entry.second));
    inodes.clear();
    root = nullptr;
    mounted = false;
  }
  for (auto& record : records) drop_record(std::move(record));
  listed.Clear();
}

// ---- Filesystem creation ------------------------------------------------------

int Client::_Mkfs(bool force, int* existing_entries) {
  std::lock_guard<std::mutex> connect_lock(connect_mutex);
  int r = _Connect();
  if (r != 0) return r;
  auto call_status = [this](auto method, const auto& request, auto* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    context.set_wait_for_ready(true);
    context.AddMetadata("zelkfs-request-id", next_request_id());
    if (!authorization.empty()) context.AddMetadata(kAuthorizationKey, authorization);
    return (stub.get()->*method)(&context, request, reply);
  };
  auto call_failed = [this](const grpc::Status& status) {
    CallFailure(status, server_address);
    LOG(ERROR) << "Failed to create filesystem for " << user_url << ": ("
               << static_cast<int>(status.error_code()) << ") " << status.error_message();
    return static_cast<int>(status.error_code());
  };
  auto refused = [this](int result, const std::string& error) {
    LOG(ERROR) << "Failed to create filesystem for " << user_url << ": (" << result << ") "
               << (error.empty() ? "no error message" : error);
    return result;
  };

  // The container is created before the filesystem and never taken back,
  // and creating it twice is refused: make sure the server and its store
  // answer first, so that a server or Redis that is down does not leave a
  // container without a filesystem that no later run could initialise. The
  // same answer tells whether the filesystem exists: the store's
  // configuration on this machine may not be the one its mounts use, so
  // the container's absence here proves nothing.
  {
    LookupRequest request;
    request.set_fsid(user_url);
    request.set_ino(1);
    request.set_name(".");
    LookupReply reply;
    grpc::Status status = call_status(&MetaService::Stub::Lookup, request, &reply);
    if (!status.ok()) return call_failed(status);
    if (reply.result() == 0 && !force) {
      if (existing_entries != nullptr) *existing_entries = std::max(0, reply.inode().entries() - 2);
      return -EEXIST;
    }
    if (reply.result() != 0 && reply.result() != kNoFilesystem) {
      return refused(reply.result(), strerror(-reply.result()));
    }
  }

  SdsErrorPtr err(zelk_sds_create(sds.get(), url.get()));
  // Asked to start over, an existing container is what it starts over in.
  if (err && !(force && zelk_error_code(err.get()) == ZELK_ERR_EXISTS)) {
    int code = zelk_error_code(err.get());
    LOG(ERROR) << "Failed to create container for " << user_url << ": (" << code << ") "
               << zelk_error_message(err.get());
    return code;
  }

  MkfsRequest request;
  request.set_fsid(user_url);
  request.set_force(force);
  MkfsReply reply;
  grpc::Status status = call_status(&MetaService::Stub::Mkfs, request, &reply);
  if (!status.ok()) return call_failed(status);
  if (reply.result() != 0) return refused(reply.result(), reply.error());
  return 0;
}

}  // namespace zelkfs
