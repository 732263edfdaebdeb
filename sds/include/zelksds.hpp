// zelksds for C++: owners of the storage layer's handles, and its calls with
// std::string, std::vector and std::function instead of GError, gchar** and
// void* callbacks.
//
// Header-only, over the C interface of zelksds.h (which stays what outside
// callers use): nothing here changes what a call does, only how it is
// spelled. Each handle has one move-only owner that releases it with the
// call that belongs to it; errors come back as zelk::sds::Error values (a
// code of zelksds.h and its message), already taken from the C layer and
// freed. Thread-safety is the C layer's: a Store, Directory or Registry may
// serve several threads at once; a Url may be shared by threads that only
// read it.
//
//   zelk::sds::Url url = zelk::sds::Url::Parse("NS/acct/fs1/obj");
//   zelk::sds::Store store;
//   zelk::sds::Error err = zelk::sds::Store::Open("NS", &store);
//   if (err.ok()) err = store.Download(url, 0, 4096, [&](const unsigned char* p, size_t n) {
//     data.append(reinterpret_cast<const char*>(p), n);
//     return true;
//   });
//   if (!err.ok()) LOG(ERROR) << "download: " << err.Text();
#ifndef ZELKSDS_HPP_
#define ZELKSDS_HPP_

#include <errno.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelksds.h"

namespace zelk {
namespace sds {

// ---- Errors ----------------------------------------------------------------

// The outcome of a call: a ZELK_ERR_* code and its message; code 0 is
// success and has no message. A value: copy it freely.
class Error {
 public:
  Error() = default;
  Error(int code, std::string message) : code(code), message(std::move(message)) {}

  // Takes (and frees) an error of the C layer; null is success.
  static Error Take(zelk_error_s* err) {
    if (err == nullptr) return Error();
    Error e(zelk_error_code(err), zelk_error_message(err));
    zelk_error_pfree(&err);
    return e;
  }
  // Takes (and frees) an error of the directory and registry calls.
  static Error Take(GError* err) {
    if (err == nullptr) return Error();
    Error e(err->code, err->message != nullptr ? err->message : "");
    g_error_free(err);
    return e;
  }

  bool ok() const { return code == 0; }
  int Code() const { return code; }
  const std::string& Message() const { return message; }
  // "(CODE) MESSAGE", the form our logs give an error in.
  std::string Text() const { return "(" + std::to_string(code) + ") " + message; }

  // The errno value for the code, negated (0 for success): what a filesystem
  // call reports when this error ends it.
  int ToErrno() const {
    switch (code) {
      case 0:
        return 0;
      case ZELK_ERR_BAD_REQUEST:
        return -EINVAL;
      case ZELK_ERR_FORBIDDEN:
        return -EACCES;
      case ZELK_ERR_NOT_FOUND:
        return -ENOENT;
      case ZELK_ERR_EXISTS:
        return -EEXIST;
      case ZELK_ERR_RANGE:
        return -ERANGE;
      case ZELK_ERR_CALLBACK:
        return -ECANCELED;
      case ZELK_ERR_UNAVAILABLE:
        return -EAGAIN;
      default:
        return -EIO;
    }
  }

 private:
  int code = 0;
  std::string message;
};

// ---- URLs ------------------------------------------------------------------

// Owner of a zelk_url_s: NAMESPACE/ACCOUNT/CONTAINER[/OBJECT]. Empty (false)
// when default-made or when Parse refused its text.
class Url {
 public:
  Url() = default;
  // Takes ownership of `url` (may be null).
  explicit Url(zelk_url_s* url) : url(url) {}
  ~Url() { zelk_url_pclean(&url); }
  Url(Url&& other) noexcept : url(std::exchange(other.url, nullptr)) {}
  Url& operator=(Url&& other) noexcept {
    if (this != &other) {
      zelk_url_pclean(&url);
      url = std::exchange(other.url, nullptr);
    }
    return *this;
  }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // The URL of `text`; empty for anything zelk_url_init refuses.
  static Url Parse(const std::string& text) { return Url(zelk_url_init(text.c_str())); }

  explicit operator bool() const { return url != nullptr; }
  // The C handle, still owned here (null when empty). The C calls take a
  // non-const pointer but never change a URL they are given.
  zelk_url_s* get() const { return url; }
  zelk_url_s* Release() { return std::exchange(url, nullptr); }

  // An independent copy (empty when this one is).
  Url Copy() const { return Url(zelk_url_dup(url)); }

  // Fields; "" when unset or when the URL is empty.
  std::string Namespace() const { return Field(ZELKURL_NS); }
  std::string Account() const { return Field(ZELKURL_ACCOUNT); }
  std::string Container() const { return Field(ZELKURL_USER); }
  std::string Object() const { return Field(ZELKURL_PATH); }
  bool HasObject() const { return zelk_url_get(url, ZELKURL_PATH) != nullptr; }
  // "NS/ACCOUNT/CONTAINER[/OBJECT]".
  std::string Text() const {
    if (url == nullptr) return "";
    std::string text = Namespace() + "/" + Account() + "/" + Container();
    if (HasObject()) text += "/" + Object();
    return text;
  }

  // The same container with object `name` (empty: no object); an empty Url
  // when this one is empty or `name` is not an acceptable part.
  Url WithObject(const std::string& name) const {
    Url copy = Copy();
    if (copy &&
        zelk_url_set(copy.get(), ZELKURL_PATH, name.empty() ? nullptr : name.c_str()) != 0) {
      return Url();
    }
    return copy;
  }

 private:
  std::string Field(zelk_url_field_e field) const {
    const char* text = zelk_url_get(url, field);
    return text != nullptr ? text : "";
  }

  zelk_url_s* url = nullptr;
};

// ---- Object storage --------------------------------------------------------

struct Range {
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct Usage {
  uint64_t used_bytes = 0;
  uint64_t quota_bytes = 0;
};

// One object of a container, as Store::List gives it.
struct ObjectInfo {
  std::string name;
  uint64_t size = 0;         // bytes
  int64_t modified_sec = 0;  // when it was stored, seconds since the epoch
};

// Receives each object of a listing; false stops it (it then fails with
// ZELK_ERR_CALLBACK).
using Lister = std::function<bool(const ObjectInfo& object)>;

// Receives downloaded bytes in order; false stops the download (it then
// fails with ZELK_ERR_CALLBACK).
using Sink = std::function<bool(const unsigned char* data, size_t size)>;
// Fills `buf` with up to `capacity` bytes and returns the count,
// ZELK_READ_EOF at the end or ZELK_READ_ERROR on failure (see zelksds.h).
using Source = std::function<size_t(unsigned char* buf, size_t capacity)>;

// Owner of a zelk_sds_s: the object store of one namespace.
class Store {
 public:
  Store() = default;
  explicit Store(zelk_sds_s* sds) : sds(sds) {}
  ~Store() { zelk_sds_pfree(&sds); }
  Store(Store&& other) noexcept : sds(std::exchange(other.sds, nullptr)) {}
  Store& operator=(Store&& other) noexcept {
    if (this != &other) {
      zelk_sds_pfree(&sds);
      sds = std::exchange(other.sds, nullptr);
    }
    return *this;
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the store of namespace `ns` into *out (left empty on failure).
  static Error Open(const std::string& ns, Store* out) {
    zelk_sds_s* handle = nullptr;
    Error err = Error::Take(zelk_sds_init(&handle, ns.c_str()));
    *out = Store(handle);
    return err;
  }

  explicit operator bool() const { return sds != nullptr; }
  zelk_sds_s* get() const { return sds; }

  // Creates the container `url` names (ZELK_ERR_EXISTS when it exists).
  Error Create(const Url& url) const { return Error::Take(zelk_sds_create(sds, url.get())); }
  // Deletes the object `url` names (ZELK_ERR_NOT_FOUND when missing).
  Error Delete(const Url& url) const { return Error::Take(zelk_sds_delete(sds, url.get())); }

  // The container's usage into *out (zeroed first).
  Error GetUsage(const Url& url, Usage* out) const {
    zelk_sds_usage_s usage = {0, 0};
    Error err = Error::Take(zelk_sds_get_usage(sds, url.get(), &usage));
    out->used_bytes = usage.used_bytes;
    out->quota_bytes = usage.quota_bytes;
    return err;
  }

  // Calls `each` with every object of `container`, in byte order of the
  // names, streamed (see zelk_sds_list).
  Error List(const Url& container, const Lister& each) const {
    return Error::Take(
        zelk_sds_list(sds, container.get(), &Store::list_hook, const_cast<Lister*>(&each)));
  }

  // Streams the ranges of the object, in order, to `sink`. *delivered (when
  // given) = bytes given to the sink, also on failure.
  Error Download(const Url& url, const std::vector<Range>& ranges, const Sink& sink,
                 uint64_t* delivered = nullptr) const {
    std::vector<zelk_sds_range_s> items;
    items.reserve(ranges.size());
    for (const Range& r : ranges) items.push_back({r.offset, r.size});
    std::vector<zelk_sds_range_s*> list;
    for (zelk_sds_range_s& item : items) list.push_back(&item);
    list.push_back(nullptr);
    zelk_sds_dl_src_s src = {url.get(), list.data()};
    zelk_sds_dl_dst_s dst = {};
    dst.type = ZELK_DST_HOOK;
    dst.data.cb = &Store::write_hook;
    dst.data.ctx = const_cast<Sink*>(&sink);
    Error err = Error::Take(zelk_sds_download(sds, &src, &dst));
    if (delivered != nullptr) *delivered = dst.out_size;
    return err;
  }
  // One range.
  Error Download(const Url& url, uint64_t offset, uint64_t size, const Sink& sink,
                 uint64_t* delivered = nullptr) const {
    return Download(url, {Range{offset, size}}, sink, delivered);
  }

  // Stores the object whole from `source`, which gives exactly `size` bytes
  // then ZELK_READ_EOF. With `replace`, an existing object is replaced;
  // without, it is an error (ZELK_ERR_EXISTS). *stored (when given) = bytes
  // stored.
  Error Upload(const Url& url, uint64_t size, const Source& source, bool replace = true,
               uint64_t* stored = nullptr) const {
    zelk_sds_ul_src_s src = {};
    src.type = ZELK_DST_HOOK;
    src.data.cb = &Store::read_hook;
    src.data.ctx = const_cast<Source*>(&source);
    src.data.size = size;
    zelk_sds_ul_dst_s dst = {url.get(), replace ? 1 : 0, 0, 0};
    Error err = Error::Take(zelk_sds_upload(sds, &src, &dst));
    if (stored != nullptr) *stored = dst.out_size;
    return err;
  }
  // The size of the largest object the store holds (0 when empty): 5 TiB on
  // S3, INT64_MAX on the local store, whose filesystem may stop short of it
  // (see zelk_sds_max_object_size). An Upload of more fails at once with
  // ZELK_ERR_BAD_REQUEST.
  uint64_t MaxObjectSize() const { return zelk_sds_max_object_size(sds); }

  // The whole of `data`.
  Error Upload(const Url& url, const std::string& data, bool replace = true) const {
    size_t pos = 0;
    return Upload(
        url, data.size(),
        [&data, &pos](unsigned char* buf, size_t capacity) -> size_t {
          if (pos == data.size()) return ZELK_READ_EOF;
          const size_t n = std::min(capacity, data.size() - pos);
          data.copy(reinterpret_cast<char*>(buf), n, pos);
          pos += n;
          return n;
        },
        replace);
  }

 private:
  static int write_hook(void* ctx, const unsigned char* data, size_t size) {
    return (*static_cast<const Sink*>(ctx))(data, size) ? 0 : -1;
  }
  static int list_hook(void* ctx, const char* name, uint64_t size, int64_t modified_sec) {
    return (*static_cast<const Lister*>(ctx))(ObjectInfo{name, size, modified_sec}) ? 0 : -1;
  }
  static size_t read_hook(void* ctx, unsigned char* buf, size_t capacity) {
    return (*static_cast<const Source*>(ctx))(buf, capacity);
  }

  zelk_sds_s* sds = nullptr;
};

// ---- Directory: services linked to containers -------------------------------

// Owner of a zelk_directory_s. Empty when the namespace cannot be used (the
// C layer logs why).
class Directory {
 public:
  Directory() = default;
  explicit Directory(zelk_directory_s* dir) : dir(dir) {}
  ~Directory() { zelk_directory__destroy(dir); }
  Directory(Directory&& other) noexcept : dir(std::exchange(other.dir, nullptr)) {}
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      zelk_directory__destroy(dir);
      dir = std::exchange(other.dir, nullptr);
    }
    return *this;
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  static Directory Open(const std::string& ns) {
    return Directory(zelk_directory__create_proxy(ns.c_str()));
  }

  explicit operator bool() const { return dir != nullptr; }
  zelk_directory_s* get() const { return dir; }

  // The entries "SEQ,TYPE,HOST:PORT,ARGS" of the services of `type` linked
  // to the container of `url` (none: an empty list). *services is cleared
  // first, and stays empty on error.
  Error List(const Url& url, const std::string& type, std::vector<std::string>* services) const {
    gchar** raw = nullptr;
    Error err = Error::Take(zelk_directory__list(dir, url.get(), type.c_str(), 0, &raw));
    take_list(raw, services);
    return err;
  }
  // As List; when nothing is linked and `link_if_missing` is set, links the
  // up service of `type` with the most idle CPU first.
  Error Link(const Url& url, const std::string& type, bool link_if_missing,
             std::vector<std::string>* services) const {
    gchar** raw = nullptr;
    Error err = Error::Take(
        zelk_directory__link(dir, url.get(), type.c_str(), link_if_missing ? 1 : 0, &raw));
    take_list(raw, services);
    return err;
  }

  // The service address of a directory entry: its third comma-separated
  // field ("" when it has fewer than three).
  static std::string ServiceAddress(const std::string& entry) {
    size_t start = 0;
    for (int field = 0; field < 2; field++) {
      start = entry.find(',', start);
      if (start == std::string::npos) return "";
      start++;
    }
    return entry.substr(start, entry.find(',', start) - start);
  }

 private:
  static void take_list(gchar** raw, std::vector<std::string>* out) {
    out->clear();
    for (gchar** p = raw; p != nullptr && *p != nullptr; ++p) out->emplace_back(*p);
    g_strfreev(raw);
  }

  zelk_directory_s* dir = nullptr;
};

// ---- Registry: services announcing themselves --------------------------------

struct Registration {
  std::string id;                                         // service identifier
  std::string address;                                    // "host:port"
  std::vector<std::pair<std::string, std::string>> tags;  // "tag.up", "stat.cpu", ...
};

// Owner of a zelk_cs_client_s. Empty when the namespace cannot be used.
class Registry {
 public:
  Registry() = default;
  explicit Registry(zelk_cs_client_s* cs) : cs(cs) {}
  ~Registry() { zelk_cs_client__destroy(cs); }
  Registry(Registry&& other) noexcept : cs(std::exchange(other.cs, nullptr)) {}
  Registry& operator=(Registry&& other) noexcept {
    if (this != &other) {
      zelk_cs_client__destroy(cs);
      cs = std::exchange(other.cs, nullptr);
    }
    return *this;
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static Registry Open(const std::string& ns) {
    return Registry(zelk_cs_client__create_proxied(ns.c_str()));
  }

  explicit operator bool() const { return cs != nullptr; }
  zelk_cs_client_s* get() const { return cs; }

  // Records the registration of a service of `type`, with its time.
  Error Register(const std::string& type, const Registration& reg) const {
    std::vector<const char*> tags;
    for (const auto& tag : reg.tags) {
      tags.push_back(tag.first.c_str());
      tags.push_back(tag.second.c_str());
    }
    tags.push_back(nullptr);
    zelk_cs_registration_s record = {reg.id.c_str(), reg.address.c_str(), tags.data()};
    return Error::Take(zelk_cs_client__register_service(cs, type.c_str(), &record));
  }

 private:
  zelk_cs_client_s* cs = nullptr;
};

// ---- Configuration and statistics -------------------------------------------

// Setting `key` (a metadata_*, redis_* or sentinel_* key) of namespace `ns` into *value: nullopt
// when it is not set. Errors as zelk_sds_config_get.
inline Error GetSetting(const std::string& ns, const std::string& key,
                        std::optional<std::string>* value) {
  char* text = nullptr;
  Error err = Error::Take(zelk_sds_config_get(ns.c_str(), key.c_str(), &text));
  if (text != nullptr) {
    *value = std::string(text);
    g_free(text);
  } else {
    value->reset();
  }
  return err;
}

// The counters of this process's calls (see zelk_sds_stats_s).
inline zelk_sds_stats_s GetStats() {
  zelk_sds_stats_s stats;
  zelk_sds_stats_get(&stats);
  return stats;
}
// Sets every counter back to 0.
inline void ResetStats() { zelk_sds_stats_reset(); }

// Idle share of the machine's CPU time since the previous call (or since
// boot for the first), from 0 to 1.
inline double CpuIdle() { return zelk_sys_cpu_idle(); }

}  // namespace sds
}  // namespace zelk

#endif  // ZELKSDS_HPP_
