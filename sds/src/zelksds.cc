// The C interface of the storage layer, over ObjectStore (containers and
// objects) and ServiceCatalog (registry and directory).
#include "zelksds.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sds/src/file_util.h"
#include "sds/src/local_store.h"
#include "sds/src/log.h"
#include "sds/src/namespace_config.h"
#include "sds/src/object_store.h"
#include "sds/src/s3_store.h"
#include "sds/src/service_catalog.h"
#include "sds/src/status.h"

// Holds the failure of one call, on the heap and owned by the C caller, who gives it back through
// zelk_error_pfree. Success has no such object: the functions return a null pointer instead.
struct zelk_error_s {
  int code;
  std::string message;
};

struct zelk_url_s {
  // Indexed by zelk_url_field_e; slots 0 and 4 stay empty.
  std::optional<std::string> fields[6];
};

// Constant after zelk_sds_init; the store is thread-safe, so a handle serves
// several threads at once.
struct zelk_sds_s {
  // Kept after opening because later calls read the namespace's name and quota from it. It is
  // declared before store, so it is destroyed after it.
  zelksds::NamespaceConfig config;
  std::unique_ptr<zelksds::ObjectStore> store;
};

// ns is kept beside the catalog so that ContainerOf can refuse URLs of another namespace.
struct zelk_directory_s {
  std::string ns;
  std::unique_ptr<zelksds::ServiceCatalog> catalog;
};

struct zelk_cs_client_s {
  std::unique_ptr<zelksds::ServiceCatalog> catalog;
};

namespace {

using zelksds::Status;

// Turns a Status into the C interface's error, where null means success. The object is allocated
// here and ownership passes to the caller, so a result that is dropped leaks.
zelk_error_s* ToError(const Status& s) {
  if (s.ok()) return nullptr;
  return new zelk_error_s{s.Code(), s.Message()};
}

// The GError counterpart of ToError, used by the directory and registry calls. The literal variant
// takes the message as it is, so a '%' in a URL or tag name is not read as a format.
GError* ToGError(const Status& s) {
  if (s.ok()) return nullptr;
  return g_error_new_literal(ZELK_SDS_ERROR, s.Code(), s.Message().c_str());
}

// Guards each use of a caller's field number as an index into zelk_url_s::fields: the enum arrives
// from C and may hold any integer, and slots 0 and 4 are not fields.
bool ValidField(int field) {
  return field == ZELKURL_NS || field == ZELKURL_ACCOUNT || field == ZELKURL_USER ||
         field == ZELKURL_PATH;
}

// Renders a URL for error messages, with "?" for a field that is not set, so a URL that is
// incomplete can still be reported. With namespace NS and account ACME alone it gives
// "NS/ACME/?/?".
std::string UrlText(const zelk_url_s* url) {
  std::string text;
  for (int f : {ZELKURL_NS, ZELKURL_ACCOUNT, ZELKURL_USER, ZELKURL_PATH}) {
    if (!text.empty()) text += "/";
    text += url->fields[f] ? *url->fields[f] : "?";
  }
  return text;
}

// The container a URL names, checked against the namespace of the handle.
Status ContainerOf(const zelk_url_s* url, const std::string& ns, zelksds::ContainerId* out) {
  // The null check is made here for the callers, which pass their URL on unchecked. A URL without
  // a namespace is accepted and taken to mean the handle's own; *out is written only once all
  // checks have passed.
  if (url == nullptr) return Status(ZELK_ERR_BAD_REQUEST, "no URL");
  if (!url->fields[ZELKURL_ACCOUNT] || !url->fields[ZELKURL_USER]) {
    return Status(ZELK_ERR_BAD_REQUEST, "URL " + UrlText(url) + " names no container");
  }
  // A URL of another namespace would silently reach the wrong store.
  if (url->fields[ZELKURL_NS] && *url->fields[ZELKURL_NS] != ns) {
    return Status(ZELK_ERR_BAD_REQUEST, "URL " + UrlText(url) + " is not in namespace " + ns);
  }
  out->account = *url->fields[ZELKURL_ACCOUNT];
  out->container = *url->fields[ZELKURL_USER];
  return Status::OK();
}

// Builds on ContainerOf, so an object URL passes the same namespace check. When the path is
// missing, out->container is already filled, so *out is meaningful only on success.
Status ObjectOf(const zelk_url_s* url, const std::string& ns, zelksds::ObjectId* out) {
  Status s = ContainerOf(url, ns, &out->container);
  if (!s.ok()) return s;
  if (!url->fields[ZELKURL_PATH]) {
    return Status(ZELK_ERR_BAD_REQUEST, "URL " + UrlText(url) + " names no object");
  }
  out->name = *url->fields[ZELKURL_PATH];
  return Status::OK();
}

// Process-wide transfer counters.
std::mutex stats_mutex;
zelk_sds_stats_s stats;  // guarded by stats_mutex

// Adds n to the counter chosen by a pointer to member, so one locked function serves all counters.
// Each call takes the lock on its own: two counters updated by two calls can be seen between them.
void CountStats(uint64_t zelk_sds_stats_s::*field, uint64_t n) {
  std::lock_guard<std::mutex> lock(stats_mutex);
  stats.*field += n;
}

// The caller's upload callback, held to give exactly `size` bytes.
class HookSource : public zelksds::UploadSource {
 public:
  // size is what the caller announced. From here on given + left stays equal to it: each accepted
  // read moves the same number of bytes from left to given.
  HookSource(zelk_sds_read_hook cb, void* ctx, uint64_t size) : cb(cb), ctx(ctx), left(size) {}

  // Returns OK with *count above 0 for data and OK with *count = 0 for the end. With 10 bytes
  // announced, a capacity of 4 and a callback that fills each request, it asks for 4, 4 and 2
  // bytes; the next call has left = 0, asks for 4 again and expects ZELK_READ_EOF.
  Status Read(unsigned char* buf, size_t capacity, size_t* count) override {
    *count = 0;
    const uint64_t announced = given + left;
    for (;;) {
      // Once everything is in, one more call must say the end: more bytes
      // would mean the source is not what the caller announced.
      size_t ask = left > 0 && left < capacity ? static_cast<size_t>(left) : capacity;
      size_t r = cb(ctx, buf, ask);
      // The two special results are tested before r is used as a byte count, since they share the
      // type of a real count.
      if (r == ZELK_READ_ERROR) {
        return Status(ZELK_ERR_CALLBACK,
                      "upload source failed after " + std::to_string(given) + " bytes");
      }
      if (r == ZELK_READ_EOF) {
        // The end is good only when all announced bytes have come. An early end is an error, so a
        // truncated source is not taken for a complete object.
        if (left == 0) return Status::OK();
        return Status(ZELK_ERR_BAD_REQUEST, "upload source ended after " + std::to_string(given) +
                                                " of " + std::to_string(announced) + " bytes");
      }
      if (r == 0) continue;  // nothing this time; the end comes with ZELK_READ_EOF
      // Must come before the subtraction below: a count above left would wrap the unsigned value
      // round to a huge remainder. ask is at most left while bytes are due, so r <= ask is enough
      // then; once left is 0, any byte is one too many.
      if (r > ask || left == 0) {
        return Status(ZELK_ERR_BAD_REQUEST, "upload source gives more than the " +
                                                std::to_string(announced) + " bytes announced");
      }
      left -= r;
      given += r;
      *count = r;
      return Status::OK();
    }
  }

  // Stays the announced size throughout the upload, whatever has been read so far.
  uint64_t Size() const override { return given + left; }

 private:
  const zelk_sds_read_hook cb;
  void* const ctx;
  uint64_t left;
  uint64_t given = 0;
};

}  // namespace

extern "C" {

// GLib keeps the pointer instead of copying the string, so it must live as long as the process, as
// a literal does.
GQuark zelk_sds_error_quark(void) { return g_quark_from_static_string("zelksds"); }

/* ---- Errors ---- */

int zelk_error_code(const zelk_error_s* err) { return err != nullptr ? err->code : 0; }

// The text belongs to err and is valid until err is freed. A null err, which means success, gives
// an empty string, so the result can be printed without a check.
const char* zelk_error_message(const zelk_error_s* err) {
  return err != nullptr ? err->message.c_str() : "";
}

// Takes the address of the caller's pointer so that it can be cleared; a second call then deletes
// null, which does nothing. The other pfree and pclean functions work the same way.
void zelk_error_pfree(zelk_error_s** perr) {
  if (perr == nullptr) return;
  delete *perr;
  *perr = nullptr;
}

/* ---- URLs ---- */

zelk_url_s* zelk_url_init(const char* text) {
  // Parses "NS/ACCOUNT/USER" or "NS/ACCOUNT/USER/PATH". Null stands for any text that is not such
  // a URL; a result belongs to the caller, who frees it with zelk_url_pclean.
  if (text == nullptr) return nullptr;
  std::vector<std::string> parts;
  const char* start = text;
  for (const char* p = text;; ++p) {
    // The terminating zero closes a part just as '/' does, so the last part is added before the
    // loop ends. Two slashes in a row yield an empty part, which is kept so that the checks below
    // see it.
    if (*p == '/' || *p == '\0') {
      parts.emplace_back(start, p);
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  // Three parts name a container and four an object. There is no escaping, so an object name
  // holding '/' does not fit: "a/b/c/d/e" has five parts and is refused.
  if (parts.size() < 3 || parts.size() > 4) return nullptr;
  for (const std::string& part : parts) {
    if (!zelksds::IsSafeComponent(part)) return nullptr;
  }
  auto url = std::make_unique<zelk_url_s>();
  url->fields[ZELKURL_NS] = parts[0];
  url->fields[ZELKURL_ACCOUNT] = parts[1];
  url->fields[ZELKURL_USER] = parts[2];
  if (parts.size() == 4) url->fields[ZELKURL_PATH] = parts[3];
  return url.release();
}

zelk_url_s* zelk_url_dup(const zelk_url_s* url) {
  // Copies the strings too, so changing or freeing one URL leaves the other as it was.
  return url != nullptr ? new zelk_url_s(*url) : nullptr;
}

// Null means a bad field number or a field that is not set. The text belongs to the URL and is
// valid until that field is set again or the URL is freed.
const char* zelk_url_get(const zelk_url_s* url, enum zelk_url_field_e field) {
  if (url == nullptr || !ValidField(field) || !url->fields[field]) return nullptr;
  return url->fields[field]->c_str();
}

// Returns 0 when the field was changed and -1 when it was not, in which case the old value stays.
// A null text clears the field; other text must pass the same check as in zelk_url_init, so
// setting a field cannot bring in a part that parsing would refuse.
int zelk_url_set(zelk_url_s* url, enum zelk_url_field_e field, const char* text) {
  if (url == nullptr || !ValidField(field)) return -1;
  if (text == nullptr) {
    url->fields[field].reset();
    return 0;
  }
  if (!zelksds::IsSafeComponent(text)) return -1;
  url->fields[field] = text;
  return 0;
}

void zelk_url_pclean(zelk_url_s** purl) {
  if (purl == nullptr) return;
  delete *purl;
  *purl = nullptr;
}

/* ---- Object storage ---- */

zelk_error_s* zelk_sds_init(zelk_sds_s** out, const char* ns) {
  // From here on *out is null unless the whole opening succeeds, so a caller that ignores the
  // error does not hold a stale handle.
  if (out == nullptr) return ToError(Status(ZELK_ERR_BAD_REQUEST, "no handle to fill"));
  *out = nullptr;
  if (ns == nullptr) return ToError(Status(ZELK_ERR_BAD_REQUEST, "no namespace"));
  // Owned by the unique_ptr until release(), so a failure in loading or opening frees the
  // half-built handle.
  auto sds = std::make_unique<zelk_sds_s>();
  Status s = zelksds::LoadNamespaceConfig(ns, &sds->config);
  if (s.ok()) {
    // Only "s3" selects the S3 store; any other backend value that gets this far opens the local
    // store under config.root.
    s = sds->config.backend == "s3" ? zelksds::S3Store::Open(sds->config, &sds->store)
                                    : zelksds::LocalStore::Open(sds->config.root, &sds->store);
  }
  if (!s.ok()) return ToError(s);  // the caller reports it
  *out = sds.release();
  return nullptr;
}

void zelk_sds_pfree(zelk_sds_s** psds) {
  if (psds == nullptr) return;
  delete *psds;
  *psds = nullptr;
}

zelk_error_s* zelk_sds_create(zelk_sds_s* sds, zelk_url_s* url) {
  if (sds == nullptr) return ToError(Status(ZELK_ERR_BAD_REQUEST, "no storage handle"));
  zelksds::ContainerId id;
  Status s = ContainerOf(url, sds->config.name, &id);
  if (s.ok()) s = sds->store->CreateContainer(id);
  return ToError(s);
}

zelk_error_s* zelk_sds_delete(zelk_sds_s* sds, zelk_url_s* url) {
  // Counts calls, not deleted objects: it comes before the checks, so a refused or failed delete
  // is counted as well. Downloads and uploads are counted in the same way.
  CountStats(&zelk_sds_stats_s::deletes, 1);
  if (sds == nullptr) return ToError(Status(ZELK_ERR_BAD_REQUEST, "no storage handle"));
  zelksds::ObjectId id;
  Status s = ObjectOf(url, sds->config.name, &id);
  if (s.ok()) s = sds->store->Delete(id);
  return ToError(s);
}

zelk_error_s* zelk_sds_get_usage(zelk_sds_s* sds, zelk_url_s* url, zelk_sds_usage_s* out) {
  if (sds == nullptr || out == nullptr) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "no storage handle or usage record"));
  }
  // Cleared before the work, so an error leaves zeros rather than the caller's old numbers.
  out->used_bytes = 0;
  out->quota_bytes = 0;
  zelksds::ContainerId id;
  uint64_t used = 0, available = 0;
  Status s = ContainerOf(url, sds->config.name, &id);
  if (s.ok()) s = sds->store->GetUsage(id, &used, &available);
  if (!s.ok()) return ToError(s);
  out->used_bytes = used;
  // A quota of 0 means none is configured; the limit reported is then what the store could hold in
  // total. With 30 bytes used and 70 available it is 100, while a configured quota of 50 would be
  // reported as 50.
  out->quota_bytes = sds->config.quota != 0 ? sds->config.quota : used + available;
  return nullptr;
}

zelk_error_s* zelk_sds_list(zelk_sds_s* sds, zelk_url_s* url, zelk_sds_list_hook cb, void* ctx) {
  if (sds == nullptr || cb == nullptr) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "no storage handle or listing callback"));
  }
  zelksds::ContainerId id;
  Status s = ContainerOf(url, sds->config.name, &id);
  if (s.ok()) {
    // Bridges the C callback to the store's listing: a non-zero return becomes an error Status
    // handed back to List. The name passed belongs to info, so a callback that needs it later must
    // copy it.
    s = sds->store->List(id, [cb, ctx](const zelksds::ObjectInfo& info) {
      if (cb(ctx, info.name.c_str(), info.size, info.modified_sec) != 0) {
        return Status(ZELK_ERR_CALLBACK, "listing stopped by its callback");
      }
      return Status::OK();
    });
  }
  return ToError(s);
}

zelk_error_s* zelk_sds_download(zelk_sds_s* sds, zelk_sds_dl_src_s* src, zelk_sds_dl_dst_s* dst) {
  CountStats(&zelk_sds_stats_s::downloads, 1);
  if (dst != nullptr) dst->out_size = 0;
  // ranges itself must be present, but may be an empty list, whose first entry is null; the store
  // then gets an empty vector. out_size is cleared above this check, so it is 0 for refused
  // requests too.
  if (sds == nullptr || src == nullptr || dst == nullptr || src->ranges == nullptr ||
      dst->type != ZELK_DST_HOOK || dst->data.cb == nullptr) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "incomplete download request"));
  }
  zelksds::ObjectId id;
  Status s = ObjectOf(src->url, sds->config.name, &id);
  if (!s.ok()) return ToError(s);
  std::vector<zelksds::ByteRange> ranges;
  // The array ends with a null pointer, not with a count. The ranges are copied in the caller's
  // order.
  for (zelk_sds_range_s** r = src->ranges; *r != nullptr; ++r) {
    ranges.push_back({(*r)->offset, (*r)->size});
  }
  zelk_sds_write_hook cb = dst->data.cb;
  void* ctx = dst->data.ctx;
  uint64_t delivered = 0;
  s = sds->store->Download(
      id, ranges,
      [cb, ctx](const unsigned char* data, size_t size) {
        if (cb(ctx, data, size) != 0) {
          return Status(ZELK_ERR_CALLBACK, "download stopped by its sink");
        }
        return Status::OK();
      },
      &delivered);
  // Set before the outcome is looked at: after a failure part way, the caller and the counters
  // still learn how many bytes the store reports as delivered.
  dst->out_size = delivered;
  CountStats(&zelk_sds_stats_s::download_bytes, delivered);
  return ToError(s);
}

zelk_error_s* zelk_sds_upload(zelk_sds_s* sds, zelk_sds_ul_src_s* src, zelk_sds_ul_dst_s* dst) {
  CountStats(&zelk_sds_stats_s::uploads, 1);
  if (dst != nullptr) dst->out_size = 0;
  // reserved must be 0 and autocreate exactly 0 or 1, so a structure filled with stray values is
  // refused instead of being read as a request to replace an object.
  if (sds == nullptr || src == nullptr || dst == nullptr || src->type != ZELK_DST_HOOK ||
      src->data.cb == nullptr || dst->reserved != 0 ||
      (dst->autocreate != 0 && dst->autocreate != 1)) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "incomplete upload request"));
  }
  zelksds::ObjectId id;
  Status s = ObjectOf(dst->url, sds->config.name, &id);
  if (!s.ok()) return ToError(s);
  // Refused before the source is read: S3 would refuse it only after parts
  // had gone out.
  const uint64_t max_size = sds->store->MaxObjectSize();
  // An object of exactly the largest size passes; one byte more is refused.
  if (src->data.size > max_size) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "object " + UrlText(dst->url) + " of " +
                                                    std::to_string(src->data.size) +
                                                    " bytes is larger than the store's largest (" +
                                                    std::to_string(max_size) + " bytes)"));
  }
  HookSource source(src->data.cb, src->data.ctx, src->data.size);
  uint64_t stored = 0;
  // The field's historical name: it asks to replace an existing object.
  const bool replace = dst->autocreate == 1;
  s = sds->store->Upload(id, replace, &source, &stored);
  if (!s.ok()) return ToError(s);
  // Unlike a download, a failed upload leaves out_size at 0 and adds nothing to upload_bytes.
  dst->out_size = stored;
  CountStats(&zelk_sds_stats_s::upload_bytes, stored);
  return nullptr;
}

// 0 stands for a missing handle, as there is no error to return here.
uint64_t zelk_sds_max_object_size(zelk_sds_s* sds) {
  return sds != nullptr ? sds->store->MaxObjectSize() : 0;
}

void zelk_sds_stats_get(zelk_sds_stats_s* out) {
  // Copies all counters under one lock. A transfer still running may already be in its call
  // counter but not yet in the byte counter, because the two are added separately.
  std::lock_guard<std::mutex> lock(stats_mutex);
  *out = stats;
}

void zelk_sds_stats_reset(void) {
  std::lock_guard<std::mutex> lock(stats_mutex);
  stats = zelk_sds_stats_s{};
}

/* ---- Directory ---- */

zelk_directory_s* zelk_directory__create_proxy(const char* ns) {
  // The return value has no room for an error: failures of loading or opening go to the log, while
  // a null name returns null without a log line.
  if (ns == nullptr) return nullptr;
  zelksds::NamespaceConfig config;
  auto dir = std::make_unique<zelk_directory_s>();
  dir->ns = ns;
  Status s = zelksds::LoadNamespaceConfig(ns, &config);
  if (s.ok()) s = zelksds::ServiceCatalog::Open(config, &dir->catalog);
  if (!s.ok()) {
    ZSDS_LOG(ERROR) << "cannot open the directory of namespace " << ns << ": " << s.Message();
    return nullptr;
  }
  return dir.release();
}

void zelk_directory__destroy(zelk_directory_s* dir) { delete dir; }

// Shared by list and link, which differ in the catalog method called; link_if_missing matters only
// when link is set. The out pointer is checked and cleared first, so it is null after each later
// failure.
static GError* directory_call(zelk_directory_s* dir, zelk_url_s* url, const char* srvtype,
                              bool link, int link_if_missing, gchar*** out_services) {
  if (out_services == nullptr) {
    return ToGError(Status(ZELK_ERR_BAD_REQUEST, "no place for the services"));
  }
  *out_services = nullptr;
  if (dir == nullptr) return ToGError(Status(ZELK_ERR_BAD_REQUEST, "no directory client"));
  if (srvtype == nullptr) return ToGError(Status(ZELK_ERR_BAD_REQUEST, "no service type"));
  zelksds::ContainerId id;
  Status s = ContainerOf(url, dir->ns, &id);
  std::vector<std::string> entries;
  if (s.ok()) {
    s = link ? dir->catalog->Link(id, srvtype, link_if_missing != 0, &entries)
             : dir->catalog->ListLinks(id, srvtype, &entries);
  }
  if (!s.ok()) return ToGError(s);
  // The extra zeroed slot is the null that ends the array. With no entries the result is still an
  // array, holding just that null, so nothing linked differs from an error. Array and strings are
  // GLib allocations owned by the caller; g_strfreev frees both.
  gchar** result = g_new0(gchar*, entries.size() + 1);
  for (size_t i = 0; i < entries.size(); ++i) result[i] = g_strdup(entries[i].c_str());
  *out_services = result;
  return nullptr;
}

GError* zelk_directory__list(zelk_directory_s* dir, zelk_url_s* url, const char* srvtype, int flags,
                             gchar*** out_services) {
  if (flags != 0) {
    // directory_call is not reached on this path, so the result has to be cleared here.
    if (out_services != nullptr) *out_services = nullptr;
    return ToGError(Status(ZELK_ERR_BAD_REQUEST, "unknown directory flags"));
  }
  return directory_call(dir, url, srvtype, false, 0, out_services);
}

GError* zelk_directory__link(zelk_directory_s* dir, zelk_url_s* url, const char* srvtype,
                             int link_if_missing, gchar*** out_services) {
  return directory_call(dir, url, srvtype, true, link_if_missing, out_services);
}

/* ---- Registry ---- */

zelk_cs_client_s* zelk_cs_client__create_proxied(const char* ns) {
  if (ns == nullptr) return nullptr;
  zelksds::NamespaceConfig config;
  auto cs = std::make_unique<zelk_cs_client_s>();
  Status s = zelksds::LoadNamespaceConfig(ns, &config);
  if (s.ok()) s = zelksds::ServiceCatalog::Open(config, &cs->catalog);
  if (!s.ok()) {
    ZSDS_LOG(ERROR) << "cannot open the registry of namespace " << ns << ": " << s.Message();
    return nullptr;
  }
  return cs.release();
}

void zelk_cs_client__destroy(zelk_cs_client_s* cs) { delete cs; }

GError* zelk_cs_client__register_service(zelk_cs_client_s* cs, const char* srvtype,
                                         zelk_cs_registration_s* reg) {
  if (cs == nullptr) return ToGError(Status(ZELK_ERR_BAD_REQUEST, "no registry client"));
  if (srvtype == nullptr || reg == nullptr || reg->id == nullptr || reg->url == nullptr) {
    return ToGError(Status(ZELK_ERR_BAD_REQUEST, "incomplete registration"));
  }
  // time_ms is left at 0, since Register sets the time itself.
  zelksds::Registration r;
  r.type = srvtype;
  r.id = reg->id;
  r.address = reg->url;
  if (reg->kv_tags != nullptr) {
    // kv_tags is a flat list of names and values in turn, ended by a null in a name's place:
    // "tag.up", "true", "stat.cpu", "80", null gives two tags.
    for (const char* const* t = reg->kv_tags; *t != nullptr; t += 2) {
      // Catches a list that ends after a name. Without it the value would be built from null, and
      // the step of two would carry t past the terminator.
      if (t[1] == nullptr) {
        return ToGError(Status(ZELK_ERR_BAD_REQUEST, std::string("tag ") + t[0] + " has no value"));
      }
      r.tags.emplace_back(t[0], t[1]);
    }
  }
  return ToGError(cs->catalog->Register(std::move(r)));
}

/* ---- Configuration ---- */

zelk_error_s* zelk_sds_config_get(const char* ns, const char* key, char** out) {
  if (out == nullptr) return ToError(Status(ZELK_ERR_BAD_REQUEST, "no value to fill"));
  *out = nullptr;
  if (ns == nullptr || key == nullptr) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "no namespace or key"));
  }
  // Separates a key that no setting has, which is an error, from a known setting without a value
  // in this namespace, which succeeds and leaves *out null. A value found is a copy the caller
  // frees with g_free.
  if (zelksds::FindProgramSetting(key) == nullptr) {
    return ToError(Status(ZELK_ERR_BAD_REQUEST, "no such setting \"" + std::string(key) + "\""));
  }
  zelksds::NamespaceConfig config;
  Status s = zelksds::LoadNamespaceConfig(ns, &config);
  if (!s.ok()) return ToError(s);
  auto it = config.metadata.find(key);
  if (it != config.metadata.end()) *out = g_strdup(it->second.c_str());
  return nullptr;
}

/* ---- System ---- */

double zelk_sys_cpu_idle(void) {
  // The idle share is computed from the growth of the kernel's counters between two calls, so the
  // previous reading is kept for the whole process and all callers share it. The first call
  // compares with 0 and so yields the average since the counters started.
  static std::mutex mutex;
  static uint64_t prev_idle = 0, prev_total = 0;
  static double last = 0;
  std::lock_guard<std::mutex> lock(mutex);

  FILE* f = fopen("/proc/stat", "re");
  if (f == nullptr) {
    ZSDS_LOG(ERROR) << "cannot open /proc/stat: " << strerror(errno);
    // Failures return the last good share, or 0 if there has been none, and leave the stored
    // reading alone, so the next success covers the longer interval.
    return last;
  }
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice";
  // guest time is already counted in user and nice.
  uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int n = fscanf(f,
                 "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                 " %" SCNu64 " %" SCNu64,
                 &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
  fclose(f);
  // The first four numbers, up to idle, are required. Later ones that are absent stay 0 and do not
  // affect the sums.
  if (n < 4) {
    ZSDS_LOG(ERROR) << "cannot parse /proc/stat";
    return last;
  }
  // Time waiting for I/O is time the CPU could have run other work.
  uint64_t idle = v[3] + v[4];
  uint64_t total = 0;
  for (uint64_t x : v) total += x;
  // Two calls within one counter tick see no growth; the test then avoids a division by zero and
  // the last share is returned again.
  if (total > prev_total) {
    // iowait may step backwards on some kernels: never below 0 or above 1.
    double d_idle = idle > prev_idle ? static_cast<double>(idle - prev_idle) : 0.0;
    // If idle went from 1000 to 1060 while total went from 4000 to 4100, the share is 60 / 100 =
    // 0.6.
    double share = d_idle / static_cast<double>(total - prev_total);
    last = share < 0 ? 0 : share > 1 ? 1 : share;
  }
  // Stored even when total did not grow, so the next interval starts from the newest reading.
  prev_idle = idle;
  prev_total = total;
  return last;
}

}  // extern "C"
