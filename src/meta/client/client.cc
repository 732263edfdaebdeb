// Client connection, mount, the inode table and filesystem creation.

#include "meta/client/client.h"

#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meta/credentials.h"

namespace zelkfs {

namespace {

// Channel settings for a connection that lives as long as the mount.
//
// Reconnection: after the server restarts, a channel in back-off fails every
// call at once until its next attempt; gRPC's default back-off grows to two
// minutes, which would keep a mount failing long after the server is back.
// Five seconds bounds that.
//
// Keep-alive: a connection that died silently (peer host gone, state dropped
// by a firewall) is otherwise noticed only when TCP gives up, after many
// minutes of calls each running into its deadline. A ping while calls are in
// flight, unanswered within 20 seconds, closes the transport and the channel
// reconnects. Five minutes is the smallest interval that a default gRPC
// server accepts without answering "too many pings", and pings are sent only
// while calls are active, which a default server requires too.
constexpr int kMaxReconnectBackoffMs = 5000;
constexpr int kKeepaliveTimeMs = 300000;
constexpr int kKeepaliveTimeoutMs = 20000;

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
               std::chrono::seconds timeout)
    : connected(false),
      mounted(false),
      user_url(std::move(user_url)),
      url(nullptr),
      server_address(std::move(server_address)),
      cache_dir(std::move(cache_dir)),
      sds(nullptr),
      root(nullptr),
      timeout(timeout) {}

Client::~Client() {
  zelk_sds_pfree(&sds);
  zelk_url_pclean(&url);
  // Unmount normally emptied the table. Records left (a client destroyed
  // while mounted) are freed without telling the server, which the
  // destructor never contacts.
  for (auto& entry : inodes) delete entry.second;
  inodes.clear();
  root = nullptr;
  file_cache.reset();
  stub.reset();
  channel.reset();
}

int Client::Init() { return 0; }

void Client::Shutdown() {}

int Client::_Connect() {
  if (url == nullptr) {
    url = zelk_url_init(user_url.c_str());
    if (url == nullptr) return -EINVAL;
  }
  if (sds == nullptr) {
    zelk_error_s* err = zelk_sds_init(&sds, zelk_url_get(url, ZELKURL_NS));
    if (err != nullptr) {
      LOG(ERROR) << "Failed to create SDS client: (" << zelk_error_code(err) << ") "
                 << zelk_error_message(err);
      zelk_error_pfree(&err);
      return -EIO;
    }
  }
  if (server_address.empty()) {
    zelk_directory_s* dir = zelk_directory__create_proxy(zelk_url_get(url, ZELKURL_NS));
    gchar** services = nullptr;
    GError* gerr = zelk_directory__list(dir, url, "zelkfs", 0, &services);
    zelk_directory__destroy(dir);
    if (gerr != nullptr) {
      LOG(ERROR) << "Failed to get zelkfs service for " << user_url << ": (" << gerr->code << ") "
                 << gerr->message;
      g_clear_error(&gerr);
      g_strfreev(services);
      return -EIO;
    }
    // An entry without a third field names no server: treated as no link.
    std::string address;
    if (services != nullptr && services[0] != nullptr) {
      address = extract_service_address(services[0]);
    }
    g_strfreev(services);
    if (address.empty()) {
      LOG(ERROR) << "No zelkfs service linked to " << user_url;
      return -EIO;
    }
    server_address = address;
  }
  ChannelSecurity security;
  int r = LoadChannelSecurity(zelk_url_get(url, ZELKURL_NS), &security);
  if (r != 0) return r;
  authorization = security.authorization;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  stub.reset();
  channel = grpc::CreateCustomChannel(server_address, security.credentials, args);
  stub = MetaService::NewStub(channel);
  connected = true;
  return 0;
}

void Client::_PrepareContext(grpc::ClientContext* context) {
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  if (!authorization.empty()) context->AddMetadata(kAuthorizationKey, authorization);
}

struct zelk_url_s* Client::url_from_ino(uint64_t ino) {
  struct zelk_url_s* object_url = zelk_url_dup(url);
  char name[16];
  snprintf(name, sizeof(name), "%lu", static_cast<unsigned long>(ino));
  zelk_url_set(object_url, ZELKURL_PATH, name);
  return object_url;
}

int Client::Mount() {
  std::lock_guard<std::mutex> lock(mutex);
  if (mounted) return 0;
  if (!connected) {
    int r = _Connect();
    if (r != 0) return r;
  }

  if (!file_cache) {
    const char* path = cache_dir.c_str();
    struct stat st;
    bool created = false;
    if (stat(path, &st) != 0) {
      int error = errno;
      if (error != ENOENT) {
        LOG(ERROR) << "Failed to stat cache directory " << cache_dir << ": " << strerror(error);
        return -EIO;
      }
      if (mkdir(path, 0755) != 0) {
        error = errno;
        LOG(ERROR) << "Failed to create cache directory " << cache_dir << ": " << strerror(error);
        return -EIO;
      }
      created = true;
    } else if (!S_ISDIR(st.st_mode)) {
      LOG(ERROR) << cache_dir << " is not a directory";
      return -EIO;
    }
    if (!created && access(path, W_OK) != 0) {
      int error = errno;
      LOG(ERROR) << "Cannot write in " << cache_dir << ": " << strerror(error);
      return -EIO;
    }

    // Cache files are named by the container alone: two mounts of one
    // container on one cache directory would read and cut each other's files.
    std::unique_ptr<FileCache> cache(new FileCache(sds, url, cache_dir));
    const char* user = zelk_url_get(url, ZELKURL_USER);
    std::string user_dir = cache_dir + "/" + (user != nullptr ? user : "");
    int r = cache->Lock();
    if (r == -EBUSY) {
      LOG(ERROR) << "Cache directory " << user_dir << " is in use by another mount";
      return -EBUSY;
    }
    if (r != 0) {
      LOG(ERROR) << "Failed to lock cache directory " << user_dir << ": " << strerror(-r);
      return -EIO;
    }
    file_cache = std::move(cache);
  }

  GetattrRequest request;
  request.set_fsid(user_url);
  request.set_ino(1);
  GetattrReply reply;
  grpc::ClientContext context;
  _PrepareContext(&context);
  grpc::Status status = stub->Getattr(&context, request, &reply);
  if (!status.ok()) return -EIO;

  root = new Inode(1, url_from_ino(1));
  root->mode = S_IFDIR;
  inodes[1] = root;
  mounted = true;
  return 0;
}

// ---- Inode table --------------------------------------------------------------

int Client::GetInode(uint64_t ino, Inode** out) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = inodes.find(ino);
  if (it == inodes.end()) {
    *out = nullptr;
    return -1;
  }
  ll_get_inode(it->second);
  *out = it->second;
  return 0;
}

void Client::ll_get_inode(Inode* in) { in->ref(); }

void Client::hand_out(Inode* in, struct stat* st) {
  fill_stat(in, st);
  ll_get_inode(in);
}

int Client::ll_put_inode(Inode* in, int count) {
  int remaining = in->unref(count);
  if (remaining == 0) put_inode(in, 1);
  return remaining;
}

bool Client::ForgetInode(Inode* in, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  VLOG(1) << "ForgetInode"
          << " ino=" << in->ino << ", count=" << count;
  if (in->ino == 1) return true;
  int held = in->refcount;
  if (count > held) {
    LOG(ERROR) << "ForgetInode on ino " << in->ino << " count " << count
               << " with refcount=" << held;
    ll_put_inode(in, held);
    return true;
  }
  return ll_put_inode(in, count) == 0;
}

int Client::PutInode(Inode* in) { return ForgetInode(in, 1) ? 1 : 0; }

Inode* Client::handle_inodestat(const InodeStat* stat) {
  uint64_t key = static_cast<uint64_t>(static_cast<int64_t>(stat->ino()));
  Inode* in;
  auto it = inodes.find(key);
  if (it != inodes.end()) {
    in = it->second;
  } else {
    in = new Inode(key, url_from_ino(key));
    in->mode = static_cast<uint32_t>(stat->mode()) & S_IFMT;
    inodes[key] = in;
  }
  in->generation = static_cast<uint32_t>(stat->generation());
  if ((in->mode & S_IFMT) == S_IFLNK) in->symlink = stat->symlink();
  in->mode = static_cast<uint32_t>(stat->mode());
  in->uid = static_cast<uint32_t>(stat->uid());
  in->gid = static_cast<uint32_t>(stat->gid());
  in->nlink = stat->nlink();
  in->size = static_cast<uint64_t>(static_cast<int64_t>(stat->size()));
  in->atime = static_cast<uint32_t>(stat->atime());
  in->mtime = static_cast<uint32_t>(stat->mtime());
  in->ctime = static_cast<uint32_t>(stat->ctime());
  return in;
}

void Client::fill_stat(Inode* in, struct stat* st) {
  VLOG(2) << "fill_stat"
          << "   ino=" << in->ino << ", dirty=" << (in->dirty ? 1 : 0) << ", nlink=" << in->nlink
          << ", mode=" << std::oct << in->mode << std::dec;
  memset(st, 0, sizeof(*st));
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
      st->st_size = static_cast<off_t>(in->dirty ? in->dirty_size : in->size);
      break;
  }
  // Tools read emptiness from st_blocks (du, tar --sparse): count the
  // reported size in 512-byte blocks.
  st->st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(st->st_size) + 511) / 512);
  st->st_atim.tv_sec = static_cast<time_t>(in->atime);
  st->st_mtim.tv_sec = static_cast<time_t>(in->mtime);
  st->st_ctim.tv_sec = static_cast<time_t>(in->ctime);
}

int Client::_PerformForget(Inode* in) {
  if (in->ino == 1) return 0;
  ForgetRequest request;
  request.set_fsid(user_url);
  request.set_ino(static_cast<int32_t>(in->ino));
  ForgetReply reply;
  return call(&MetaService::Stub::Forget, request, &reply);
}

void Client::put_inode(Inode* in, int /*unused*/) {
  int r = _PerformForget(in);
  if (r == 0 && (in->mode & S_IFMT) == S_IFREG) {
    VLOG(1) << "put_inode"
            << " inode " << in->ino << " nlinks dropped to zero, deleting";
    zelk_error_s* err = zelk_sds_delete(sds, in->url);
    if (err != nullptr) {
      // 404: the file's content was never uploaded.
      if (zelk_error_code(err) != ZELK_ERR_NOT_FOUND) {
        LOG(ERROR) << "Failed to delete inode " << in->ino << ": (" << zelk_error_code(err) << ") "
                   << zelk_error_message(err);
      }
      zelk_error_pfree(&err);
    }
  }
  inodes.erase(in->ino);
  if (in == root) root = nullptr;
  if (file_cache) file_cache->Forget(in);
  delete in;
}

void Client::Unmount() {
  std::lock_guard<std::mutex> lock(mutex);
  while (!inodes.empty()) put_inode(inodes.begin()->second, 1);
  mounted = false;
  if (root != nullptr) {
    delete root;
    root = nullptr;
  }
}

// ---- Filesystem creation ------------------------------------------------------

int Client::_Mkfs() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!connected) {
    int r = _Connect();
    if (r != 0) return r;
  }
  auto call_failed = [this](const grpc::Status& status) {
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
  // container without a filesystem that no later run could initialise.
  {
    GetattrRequest request;
    request.set_fsid(user_url);
    request.set_ino(1);
    GetattrReply reply;
    grpc::ClientContext context;
    _PrepareContext(&context);
    grpc::Status status = stub->Getattr(&context, request, &reply);
    if (!status.ok()) return call_failed(status);
    if (reply.result() == -EAGAIN || reply.result() == -EIO) {
      return refused(reply.result(), strerror(-reply.result()));
    }
  }

  zelk_error_s* err = zelk_sds_create(sds, url);
  if (err != nullptr) {
    int code = zelk_error_code(err);
    LOG(ERROR) << "Failed to create container for " << user_url << ": (" << code << ") "
               << zelk_error_message(err);
    zelk_error_pfree(&err);
    return code;
  }

  MkfsRequest request;
  request.set_fsid(user_url);
  MkfsReply reply;
  grpc::ClientContext context;
  _PrepareContext(&context);
  grpc::Status status = stub->Mkfs(&context, request, &reply);
  if (!status.ok()) return call_failed(status);
  if (reply.result() != 0) return refused(reply.result(), reply.error());
  return 0;
}

// ---- Locked access for the mount daemon ---------------------------------------

int Client::FileHandleEnsureOpen(FileHandle* fh) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  return fh->EnsureOpen();
}

bool Client::FileHandleGetSize(FileHandle* fh, size_t* size) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  return fh->GetSize(size);
}

int Client::FileHandleTruncate(FileHandle* fh, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  return fh->Truncate(size);
}

int Client::FileHandleChmod(FileHandle* fh, mode_t mode) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != fh);
  return fh->Chmod(mode);
}

void Client::ClearDirty(Inode* in) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  for (FileHandle* fh : handles) {
    if (fh->inode == in && (fh->is_modified || unpublished.count(fh) != 0)) return;
  }
  in->dirty = false;
}

uint32_t Client::GetGeneration(Inode* in) {
  std::lock_guard<std::mutex> lock(mutex);
  assert(nullptr != in);
  return in->generation;
}

}  // namespace zelkfs
