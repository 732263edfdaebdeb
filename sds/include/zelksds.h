/*
 * zelksds: the object-storage layer under zelkfs.
 *
 * A plain C interface over one store per namespace: containers of whole
 * objects, read by byte range and written whole; a directory that links
 * services to containers; a registry where services announce themselves.
 *
 * A namespace NS is described by the file NS.conf in the configuration
 * directory ($ZELK_CONF_DIR, or /etc/zelk when unset). Without such a file,
 * NS is an embedded local store under /var/lib/zelk/NS. The file holds
 * "key = value" lines. A '#' at the start of a line or after white space
 * starts a comment, which runs to the end of the line; blank lines are
 * skipped. The key ends at the first '='; the value is the rest of the
 * line with the white space around it removed, taken as written: any other
 * '#', '=', '/' or '+' is part of it. A value cannot begin or end with
 * white space, nor hold white space followed by '#'; white space inside a
 * value is kept, and only paths may hold it:
 *
 *   backend = local          local (the default) or s3
 *   root = /path/to/store    where the local store keeps everything
 *   quota = 1073741824       container quota in bytes (0: none)
 *   service_expiry = 30      seconds a registration counts as up
 *
 * and, for the metadata service of zelkfs (absolute paths; see
 * zelk_sds_config_get):
 *
 *   metadata_token_file = P  the token that every request must carry
 *   metadata_tls_cert = P    the server's TLS certificate chain (PEM)
 *   metadata_tls_key = P     the server's TLS private key (PEM)
 *   metadata_tls_ca = P      the CA certificates clients check the server with
 *
 * and, for the metadata server's Redis connections (paths absolute, users
 * one word):
 *
 *   redis_user = NAME            the ACL user (without it: the default user)
 *   redis_password_file = P      its password, the file's first line
 *   redis_tls_ca = P             TLS to Redis, checked against these CAs
 *   redis_tls_cert = P           a client certificate for Redis (PEM)
 *   redis_tls_key = P            and its private key (PEM)
 *   sentinel_user = NAME         the Sentinels' user and password, when they
 *   sentinel_password_file = P   differ from Redis'
 *
 * With backend = s3 the namespace is one existing bucket of an S3 store:
 *
 *   endpoint = https://host:port   bucket = NAME   region = us-east-1
 *   access_key = ...   secret_key = ...   (else $AWS_ACCESS_KEY_ID and
 *                                          $AWS_SECRET_ACCESS_KEY)
 *   addressing = path | virtual   multipart_threshold = BYTES
 *   part_size = BYTES   upload_threads = N   retries = N   timeout = SECONDS
 *
 * region, bucket, access_key and secret_key are taken as issued: any
 * printable ASCII characters but space ('/', '+' and '=' included), except
 * '/' in a bucket and '/' or ':' in a region. The secret key never appears
 * in a log line or a message.
 *
 * The file must belong to the user running the program or to root, and
 * neither its group nor others may write it; one holding secret_key must
 * be readable by its owner only. Otherwise it is refused, with a message
 * naming it.
 *
 * An unknown key, a malformed line or a bad value makes zelk_sds_init fail
 * with ZELK_ERR_BAD_REQUEST and a message naming the file and the line. A
 * namespace name must be usable as one file name (no '/', not "." or "..").
 *
 * C++ callers have owners of these handles and calls taking std::string and
 * std::function in zelksds.hpp.
 *
 * Handles are opaque and released with their own release calls; the `p...`
 * forms take the handle's address and clear it. Every call is safe to use
 * from several processes on one store at once, and from several threads on
 * one handle at once (storage, directory and registry handles alike); a URL
 * may be shared by threads that only read it.
 */
#ifndef ZELKSDS_H_
#define ZELKSDS_H_

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------- */

/* An error of this layer: a code and a message. Null means success. */
struct zelk_error_s;

/* Codes, in the manner of HTTP statuses. */
enum {
  ZELK_ERR_BAD_REQUEST = 400, /* malformed argument, URL or configuration
                                 (an S3 bucket that does not exist) */
  ZELK_ERR_FORBIDDEN = 403,   /* the object store refuses our credentials */
  ZELK_ERR_NOT_FOUND = 404,   /* no such object or container */
  ZELK_ERR_EXISTS = 409,      /* container already exists */
  ZELK_ERR_RANGE = 416,       /* range reaches past the object's end */
  ZELK_ERR_CALLBACK = 499,    /* the caller's callback stopped the transfer */
  ZELK_ERR_INTERNAL = 500,    /* I/O failure, local or of the object store
                                 (after its retries) */
  ZELK_ERR_UNAVAILABLE = 503, /* no service can answer; the object store's
                                 endpoint cannot be reached */
};

/* The directory and registry calls report errors as GError records of this
 * domain, with the same codes. */
GQuark zelk_sds_error_quark(void);
#define ZELK_SDS_ERROR (zelk_sds_error_quark())

int zelk_error_code(const struct zelk_error_s* err);
const char* zelk_error_message(const struct zelk_error_s* err);
void zelk_error_pfree(struct zelk_error_s** perr);

/* ---- URLs --------------------------------------------------------------- */

/* Text form: NAMESPACE/ACCOUNT/CONTAINER[/OBJECT]. */
struct zelk_url_s;

enum zelk_url_field_e {
  ZELKURL_NS = 1,      /* namespace */
  ZELKURL_ACCOUNT = 2, /* account */
  ZELKURL_USER = 3,    /* container */
  ZELKURL_PATH = 5,    /* object name */
};

/* Parses `text`. Returns null for anything unusable: fewer than 3 or more
 * than 4 parts, an empty part, a part "." or "..", control characters, a part
 * over 255 bytes. */
struct zelk_url_s* zelk_url_init(const char* text);
/* An independent copy; null when `url` is null. */
struct zelk_url_s* zelk_url_dup(const struct zelk_url_s* url);
/* The text of field `field`, owned by the URL; null when unset or unknown. */
const char* zelk_url_get(const struct zelk_url_s* url, enum zelk_url_field_e field);
/* Replaces field `field` (null text unsets it). Returns 0, or -1 for an
 * unknown field or a text that is not an acceptable part (see zelk_url_init;
 * '/' is refused too); the URL then keeps its previous value. */
int zelk_url_set(struct zelk_url_s* url, enum zelk_url_field_e field, const char* text);
void zelk_url_pclean(struct zelk_url_s** purl);

/* ---- Object storage ----------------------------------------------------- */

struct zelk_sds_s;

/* Opens the store of namespace `ns`, making the store's directory when
 * missing. On success *out holds the handle and the result is null; on
 * failure *out is null. Every call below refuses (ZELK_ERR_BAD_REQUEST) a URL
 * of another namespace or one lacking the parts it needs. */
struct zelk_error_s* zelk_sds_init(struct zelk_sds_s** out, const char* ns);
void zelk_sds_pfree(struct zelk_sds_s** psds);

/* Creates the container that `url` names. A container that exists is an
 * error (ZELK_ERR_EXISTS): its content is never touched. */
struct zelk_error_s* zelk_sds_create(struct zelk_sds_s* sds, struct zelk_url_s* url);

/* Deletes the object that `url` names; ZELK_ERR_NOT_FOUND when there is none
 * (or no such container). */
struct zelk_error_s* zelk_sds_delete(struct zelk_sds_s* sds, struct zelk_url_s* url);

struct zelk_sds_usage_s {
  uint64_t used_bytes;  /* bytes held by the container's objects */
  uint64_t quota_bytes; /* the configured quota, or used bytes plus the free
                           space of the disk under the store */
};
/* *out is zeroed first; ZELK_ERR_NOT_FOUND without the container. */
struct zelk_error_s* zelk_sds_get_usage(struct zelk_sds_s* sds, struct zelk_url_s* url,
                                        struct zelk_sds_usage_s* out);

/* Listing callback: receives one object of the container, its name, its size
 * in bytes and the time it was stored (seconds since the epoch). `name` is
 * valid during the call only. Returns 0 to go on, non-zero to stop the
 * listing (it then fails with ZELK_ERR_CALLBACK). */
typedef int (*zelk_sds_list_hook)(void* ctx, const char* name, uint64_t size, int64_t modified_sec);

/* Calls `cb` with every object of the container `url` names, in byte order of
 * the names (strcmp order) on every backend, so that a caller can walk the
 * listing beside another sorted list. The listing is streamed: a container
 * of millions of objects is never held in memory (S3: one page of up to 1000
 * keys at a time; the local store: the names, to sort them). Uploads in
 * progress never show; an object stored or deleted while the listing runs
 * may or may not. ZELK_ERR_NOT_FOUND without the container,
 * ZELK_ERR_CALLBACK when `cb` stops it. */
struct zelk_error_s* zelk_sds_list(struct zelk_sds_s* sds, struct zelk_url_s* url,
                                   zelk_sds_list_hook cb, void* ctx);

struct zelk_sds_range_s {
  uint64_t offset;
  uint64_t size;
};

/* Download sink: receives the bytes of each range in order. Returns 0 to go
 * on, -1 to stop the download (it then fails with ZELK_ERR_CALLBACK). */
typedef int (*zelk_sds_write_hook)(void* ctx, const unsigned char* data, size_t size);

enum zelk_sds_dst_type_e {
  ZELK_DST_HOOK = 1,
};

struct zelk_sds_dl_src_s {
  struct zelk_url_s* url;
  /* Null-terminated array of ranges, served in order. */
  struct zelk_sds_range_s** ranges;
};

struct zelk_sds_dl_dst_s {
  uint64_t out_size; /* set by the download: bytes delivered */
  enum zelk_sds_dst_type_e type;
  struct {
    zelk_sds_write_hook cb;
    void* ctx;
    uint64_t length; /* bytes expected in all (informative; not checked) */
  } data;
};

/* Streams each range of the object to the sink, in order, in pieces of at
 * most 64 KiB, without holding a whole range in memory. ZELK_ERR_NOT_FOUND for
 * a missing object, ZELK_ERR_RANGE for a range that reaches past the object's
 * end (checked before anything is sent), ZELK_ERR_CALLBACK when the sink
 * stops it. dst->out_size = bytes given to the sink, also on failure. */
struct zelk_error_s* zelk_sds_download(struct zelk_sds_s* sds, struct zelk_sds_dl_src_s* src,
                                       struct zelk_sds_dl_dst_s* dst);

/* Upload source: fills `buf` with up to `capacity` bytes and returns the
 * count, ZELK_READ_EOF at the end, ZELK_READ_ERROR on failure. A count of 0
 * gives nothing and is followed by another call. */
typedef size_t (*zelk_sds_read_hook)(void* ctx, unsigned char* buf, size_t capacity);
#define ZELK_READ_EOF ((size_t)-1)
#define ZELK_READ_ERROR ((size_t)-2)

struct zelk_sds_ul_src_s {
  enum zelk_sds_dst_type_e type;
  struct {
    zelk_sds_read_hook cb;
    void* ctx;
    uint64_t size; /* total bytes the source will give */
  } data;
};

struct zelk_sds_ul_dst_s {
  struct zelk_url_s* url;
  int autocreate;    /* means "replace": 1 replaces the object if it exists;
                        0 makes an existing object an error (ZELK_ERR_EXISTS).
                        The name stays for callers compiled against it. */
  uint64_t out_size; /* set by the upload: bytes stored */
  uint64_t reserved; /* must be 0 */
};

/* Stores the whole object atomically: readers see the previous content or the
 * complete new one, never a mix, also when the source fails or the process
 * dies mid-way. The container must exist (ZELK_ERR_NOT_FOUND otherwise). The
 * source must give exactly data.size bytes and then ZELK_READ_EOF: fewer or
 * more is ZELK_ERR_BAD_REQUEST, ZELK_READ_ERROR is ZELK_ERR_CALLBACK; in
 * every such case nothing is stored. dst->out_size = bytes stored. */
struct zelk_error_s* zelk_sds_upload(struct zelk_sds_s* sds, struct zelk_sds_ul_src_s* src,
                                     struct zelk_sds_ul_dst_s* dst);

/* The size of the largest object the store of `sds` can hold, in bytes; 0
 * for a null handle. On S3, 5 TiB (5 * 2^40, AWS's limit for one object).
 * On the local store, INT64_MAX (the largest file offset): the filesystem
 * under the store has its own limit, 16 TiB on ext4 with 4 KiB blocks, and
 * an upload past it fails with ZELK_ERR_INTERNAL naming its EFBIG. An upload
 * announcing a data.size larger than this fails at once with
 * ZELK_ERR_BAD_REQUEST, before its source is read or anything is sent. */
uint64_t zelk_sds_max_object_size(struct zelk_sds_s* sds);

/* Counters of calls and bytes made through this process, for tests and
 * benchmarks. Thread-safe. Failed calls count too. */
struct zelk_sds_stats_s {
  uint64_t downloads;      /* download calls */
  uint64_t download_bytes; /* bytes given to download sinks */
  uint64_t uploads;        /* upload calls */
  uint64_t upload_bytes;   /* bytes stored by successful uploads */
  uint64_t deletes;        /* delete calls */
};
void zelk_sds_stats_get(struct zelk_sds_stats_s* out);
void zelk_sds_stats_reset(void);

/* ---- Directory: services linked to containers ---------------------------- */

struct zelk_directory_s;

/* Null when the namespace cannot be used (the reason is logged); the calls
 * below then fail with ZELK_ERR_BAD_REQUEST. */
struct zelk_directory_s* zelk_directory__create_proxy(const char* ns);
void zelk_directory__destroy(struct zelk_directory_s* dir);

/* The services of type `srvtype` linked to the container of `url`, as a
 * null-terminated array (free with g_strfreev) of entries
 * "SEQ,TYPE,HOST:PORT,ARGS": the service address is the third
 * comma-separated field. `flags` must be 0. When nothing is linked the call
 * succeeds with an array holding no entry (its first element is null). On an
 * error *out_services is null. The container need not exist. */
GError* zelk_directory__list(struct zelk_directory_s* dir, struct zelk_url_s* url,
                             const char* srvtype, int flags, gchar*** out_services);

/* Like zelk_directory__list; when nothing is linked and `link_if_missing` is set,
 * first links the up service of that type with the highest "stat.cpu" (most
 * idle CPU). Fails with ZELK_ERR_UNAVAILABLE when no service is up.
 * Concurrent callers, in any processes, end with one link. An existing link
 * is returned as it is, whether its service is up or not. */
GError* zelk_directory__link(struct zelk_directory_s* dir, struct zelk_url_s* url,
                             const char* srvtype, int link_if_missing, gchar*** out_services);

/* ---- Registry: services announcing themselves --------------------------- */

struct zelk_cs_client_s;

struct zelk_cs_registration_s {
  const char* id;             /* service identifier */
  const char* url;            /* service address, "host:port" */
  const char* const* kv_tags; /* null-terminated name, value, name, value... */
};

/* Null when the namespace cannot be used. */
struct zelk_cs_client_s* zelk_cs_client__create_proxied(const char* ns);
void zelk_cs_client__destroy(struct zelk_cs_client_s* cs);

/* Records a registration with its time. A service counts as up while its last
 * registration has "tag.up" "true" and is less than service_expiry seconds
 * old; "false" takes it down at once. Type, identifier and address must be
 * non-empty UTF-8 without ',' or control characters (ZELK_ERR_BAD_REQUEST). */
GError* zelk_cs_client__register_service(struct zelk_cs_client_s* cs, const char* srvtype,
                                         struct zelk_cs_registration_s* reg);

/* ---- Configuration ------------------------------------------------------ */

/* Reads setting `key` of namespace `ns` from its configuration file. Only
 * the metadata_*, redis_* and sentinel_* keys above can be asked for. On success the result is null
 * and *out is the value (free it with g_free), or null when the key is not
 * set (also when the namespace has no file). Errors (ZELK_ERR_BAD_REQUEST,
 * *out null): an unusable file, as for zelk_sds_init, or another key. */
struct zelk_error_s* zelk_sds_config_get(const char* ns, const char* key, char** out);

/* ---- System and logging -------------------------------------------------- */

/* Idle share of the machine's CPU time since the previous call (or since
 * boot for the first), from 0 to 1. */
double zelk_sys_cpu_idle(void);

/* The layer's log. Its lines are glog lines: the program chooses where they
 * go through glog's own settings (log files, standard error with
 * GLOG_logtostderr, ...); before glog is initialised they go to standard
 * error. In front of glog the layer keeps its own level: a line is written
 * when the level is at least its severity's threshold below, and 0 silences
 * the layer. The default, and the value callers pass to zelk_log_init_level,
 * is 2048: errors and warnings. Each zelk_log_verbose raises the level to the
 * next threshold above it (a mount daemon's -v: info, then debug). Errors,
 * warnings and info lines go to glog at those severities, debug lines as
 * info. After zelk_log_to_syslog the layer's lines also go to syslog (with
 * the program's openlog settings, priorities LOG_ERR, LOG_WARNING and
 * LOG_INFO, each prefixed "zelksds: SEVERITY: "); zelk_log_to_stderr stops
 * that, leaving glog's destinations only. These calls affect the storage
 * layer's lines only, never the program's other glog lines. */
#define ZELK_LOG_LEVEL_ERROR 1024
#define ZELK_LOG_LEVEL_WARNING 2048
#define ZELK_LOG_LEVEL_INFO 4096
#define ZELK_LOG_LEVEL_DEBUG 8192
#define ZELK_LOG_LEVEL_DEFAULT ZELK_LOG_LEVEL_WARNING

void zelk_log_to_syslog(void);
void zelk_log_to_stderr(void);
void zelk_log_init_level(int level);
void zelk_log_verbose(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELKSDS_H_ */
