// The command line of zelkfs-fuse: the options record that the option parser
// fills, and the parsing itself (libfuse's fuse_opt_parse with our table).
//
// The record is filled on the main thread before the session starts and is
// read-only afterwards; its address is the FUSE session's user data, through
// which every operation of the adapter reaches the client.
#ifndef ZELKFS_FUSE_MOUNT_OPTIONS_H_
#define ZELKFS_FUSE_MOUNT_OPTIONS_H_

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse_opt.h>

#include <string>

struct fuse_chan;

namespace zelkfs {

class Client;
class FuseMetrics;

// Defaults of the texts that the command line may leave empty.
extern const char kDefaultUserUrl[];        // "NS/myaccount/1"
extern const char kDefaultServerAddress[];  // "": found through the directory
constexpr int kDefaultTimeout = 30;         // seconds
constexpr int kMaxTimeout = 86400;          // seconds
constexpr int kDefaultCacheFree = 10;       // percent of the cache's filesystem kept free
constexpr int kDefaultAttrCache = 1;        // seconds the kernel keeps names and attributes
constexpr int kMaxAttrCache = 3600;         // seconds

// The default cache directory of the effective user: /var/cache/zelkfs for
// root, $XDG_CACHE_HOME/zelkfs (or ~/.cache/zelkfs) for others.
std::string default_cache_dir();

// Everything the daemon was told on its command line, then its client.
//
// The texts are malloc'ed and owned by the record (null until an option or
// the defaults set them); free_mount_options releases those that the run is
// done with. `client` and `metrics` are owned by the daemon's main, which
// deletes them at the end of the run.
struct mount_options {
  int verbose;                    // count of -v / --verbose
  char* syslog_id;                // --syslog-id; null: log to standard error
  char* user_url;                 // --zelkfs-user-url
  char* server_address;           // --zelkfs-server; "" finds the server through the directory
  char* cache_dir;                // --zelkfs-cache-dir
  int timeout;                    // --zelkfs-timeout, seconds
  unsigned long long cache_size;  // --zelkfs-cache-size, bytes; 0: the default
  int cache_free;                 // --zelkfs-cache-free, percent
  int attr_cache;                 // --zelkfs-attr-cache, seconds; 0: ask on every use
  char* metrics_address;          // --zelkfs-metrics, "HOST:PORT"; null: no metrics
  int foreground;                 // set by -f, -d or -o debug: the daemon stays attached
  Client* client;                 // set once the client is built
  FuseMetrics* metrics;           // with --zelkfs-metrics, set before the session starts
  struct fuse_chan* chan;         // the mounted channel, set before requests arrive
};

// Keys of fuse_opt templates, handed to the option callback.
enum {
  KEY_KEEP = 1,         // "debug", "-d", "-f": kept for libfuse
  KEY_HELP = 2,         // "-h", "--help"
  KEY_VERBOSE = 7,      // "-v", "--verbose"
  KEY_VERSION = 8,      // "-V", "--version"
  KEY_TIMEOUT = 9,      // "--zelkfs-timeout"
  KEY_CACHE_SIZE = 10,  // "--zelkfs-cache-size"
  KEY_CACHE_FREE = 11,  // "--zelkfs-cache-free"
  KEY_ATTR_CACHE = 12,  // "--zelkfs-attr-cache"
};

// A record with every text null, `verbose` and `foreground` 0, `timeout`
// kDefaultTimeout, the default cache limits and attribute cache time, and
// no client.
mount_options make_mount_options();

// Parses `args` with fuse_opt_parse into *opts. On return `args` holds what
// libfuse is to see: the program name, the mount point, the FUSE options and
// "-d" / "-f" / "debug"; our own options are gone. -1 when parsing fails
// (libfuse or this parser has printed why on standard error), else 0.
//
// "-h" prints our usage text to standard output, then libfuse's option help
// (run_session on the arguments collected so far and "-ho"), and ends the
// process with status 1. "-V" prints libfuse's versions (run_session with
// "--version") and ends the process with status 0. Both exit inside the
// parsing, before any client exists.
int parse_mount_options(struct fuse_args* args, mount_options* opts);

// Whether the FUSE mount options of `args` ("-o a,b" or "-oa,b") name
// `option`.
bool has_mount_option(const struct fuse_args* args, const std::string& option);

// The mount point that `args` name, as an absolute path when it exists;
// empty when they name none.
std::string find_mountpoint(const struct fuse_args* args);

// Fills the user URL, server address and cache directory where the command
// line left them unset.
void fill_default_options(mount_options* opts);

// Releases the user URL, server address, cache directory and metrics
// address texts. The
// syslog id stays: the system logger keeps using it until the process ends.
void free_mount_options(mount_options* opts);

}  // namespace zelkfs

#endif  // ZELKFS_FUSE_MOUNT_OPTIONS_H_
