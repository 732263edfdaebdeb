#include "fuse/mount_options.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuse/session.h"

namespace zelkfs {

const char kDefaultUserUrl[] = "NS/myaccount/1";
const char kDefaultServerAddress[] = "";

namespace {

const char kTimeoutOption[] = "--zelkfs-timeout";
const char kCacheSizeOption[] = "--zelkfs-cache-size";
const char kCacheFreeOption[] = "--zelkfs-cache-free";
const char kAttrCacheOption[] = "--zelkfs-attr-cache";

const char kUsage[] =
    "usage: %s [zelk] mountpoint [options]\n"
    "\n"
    "general options:\n"
    "    -o opt,[opt...]        mount options\n"
    "    -h   --help            print help\n"
    "    -V   --version         print version\n"
    "\n"
    "ZELKFS options:\n"
    "    -v   --verbose              be verbose\n"
    "    --syslog-id <id>            set syslog id\n"
    "    --zelkfs-cache-dir <dir>     set zelkfs cache directory\n"
    "    --zelkfs-user-url <url>      set zelkfs target user URL\n"
    "    --zelkfs-server <host:port>  set zelkfs server address\n"
    "    --zelkfs-timeout <seconds>   set zelkfs RPC timeout (1 to 86400)\n"
    "    --zelkfs-cache-size <size>   largest size of cached data (K, M, G suffixes;\n"
    "                                 default: half of the cache's filesystem)\n"
    "    --zelkfs-cache-free <percent> share of the cache's filesystem kept free\n"
    "                                 (0 to 99, default 10)\n"
    "    --zelkfs-attr-cache <seconds> how long the kernel keeps names and attributes\n"
    "                                 (0 to 3600, default 1; 0: ask the server each time)\n"
    "    --zelkfs-metrics <host:port> serve Prometheus metrics at\n"
    "                                 http://host:port/metrics (off by default)\n"
    "\n";

#define ZELKFS_OPT(templ, field) \
  { templ, offsetof(mount_options, field), 0 }

// libfuse 2.9 runs every template that matches an argument, and a template
// "--opt %d" also matches "--opt=5" (as "--opt" followed by "=5"), which its
// sscanf then refuses: a "%d" pair of templates cannot accept both spellings.
// The numeric options therefore go through one key template each, which
// matches both "--opt N" and "--opt=N", and opt_proc reads the number. The
// "%s" pairs work (the "=" template runs last and wins).
const struct fuse_opt kOptions[] = {
    FUSE_OPT_KEY("-v", KEY_VERBOSE),
    FUSE_OPT_KEY("--verbose", KEY_VERBOSE),
    FUSE_OPT_KEY("-V", KEY_VERSION),
    FUSE_OPT_KEY("--version", KEY_VERSION),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("debug", KEY_KEEP),
    FUSE_OPT_KEY("-d", KEY_KEEP),
    FUSE_OPT_KEY("-f", KEY_KEEP),
    ZELKFS_OPT("--zelkfs-cache-dir %s", cache_dir),
    FUSE_OPT_KEY("--zelkfs-timeout ", KEY_TIMEOUT),
    FUSE_OPT_KEY("--zelkfs-cache-size ", KEY_CACHE_SIZE),
    FUSE_OPT_KEY("--zelkfs-cache-free ", KEY_CACHE_FREE),
    FUSE_OPT_KEY("--zelkfs-attr-cache ", KEY_ATTR_CACHE),
    ZELKFS_OPT("--zelkfs-user-url %s", user_url),
    ZELKFS_OPT("--zelkfs-server %s", server_address),
    ZELKFS_OPT("--zelkfs-metrics %s", metrics_address),
    ZELKFS_OPT("--syslog-id %s", syslog_id),
    ZELKFS_OPT("--zelkfs-cache-dir=%s", cache_dir),
    ZELKFS_OPT("--zelkfs-user-url=%s", user_url),
    ZELKFS_OPT("--zelkfs-server=%s", server_address),
    ZELKFS_OPT("--zelkfs-metrics=%s", metrics_address),
    ZELKFS_OPT("--syslog-id=%s", syslog_id),
    FUSE_OPT_END,
};

#undef ZELKFS_OPT

// The text of "--optN" or "--opt=N" after the option's name (libfuse joins
// the two-argument form into one); null when it is empty.
const char* option_value(const char* arg, const char* option) {
  const char* text = arg + strlen(option);
  if (*text == '=') text++;
  return *text == '\0' ? nullptr : text;
}

// A whole decimal number in [min, max], nothing else.
bool parse_number(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || !(*text >= '0' && *text <= '9')) return false;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// A size: a whole number of bytes, or of KiB, MiB or GiB with a K, M or G
// suffix (upper or lower case), at least 1 MiB.
bool parse_size(const char* text, unsigned long long* out) {
  if (text == nullptr) return false;
  std::string digits(text);
  unsigned long long unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        unit = 1ull << 10;
        break;
      case 'm':
      case 'M':
        unit = 1ull << 20;
        break;
      case 'g':
      case 'G':
        unit = 1ull << 30;
        break;
      default:
        break;
    }
    if (unit != 1) digits.pop_back();
  }
  long long value = 0;
  if (!parse_number(digits.c_str(), 1, LLONG_MAX / static_cast<long long>(unit), &value)) {
    return false;
  }
  unsigned long long bytes = static_cast<unsigned long long>(value) * unit;
  if (bytes < (1ull << 20)) return false;
  *out = bytes;
  return true;
}

int bad_value(const char* arg) {
  fprintf(stderr, "fuse: invalid parameter in option `%s'\n", arg);
  return -1;
}

// A numeric option "--optN" or "--opt=N" in [min, max] into *field: 0, or
// -1 (with libfuse's message) for anything else.
int int_option(const char* arg, const char* option, int min, int max, int* field) {
  long long value = 0;
  if (!parse_number(option_value(arg, option), min, max, &value)) return bad_value(arg);
  *field = static_cast<int>(value);
  return 0;
}

// Runs libfuse on the arguments collected so far plus `extra`, so that it
// prints its own help or versions.
void run_libfuse_info(struct fuse_args* outargs, const char* extra, mount_options* opts) {
  fuse_opt_add_arg(outargs, extra);
  run_session(outargs->argc, outargs->argv, opts);
}

// fuse_opt_parse's callback: 1 keeps the argument for libfuse, 0 drops it,
// -1 fails the parse.
int opt_proc(void* data, const char* arg, int key, struct fuse_args* outargs) {
  mount_options* opts = static_cast<mount_options*>(data);
  switch (key) {
    case KEY_KEEP:
      // libfuse stays in the foreground for each of these too.
      opts->foreground = 1;
      return 1;
    case KEY_VERBOSE:
      opts->verbose++;
      return 0;
    case KEY_TIMEOUT:
      return int_option(arg, kTimeoutOption, 1, kMaxTimeout, &opts->timeout);
    case KEY_CACHE_SIZE:
      if (!parse_size(option_value(arg, kCacheSizeOption), &opts->cache_size)) {
        return bad_value(arg);
      }
      return 0;
    case KEY_CACHE_FREE:
      return int_option(arg, kCacheFreeOption, 0, 99, &opts->cache_free);
    case KEY_ATTR_CACHE:
      return int_option(arg, kAttrCacheOption, 0, kMaxAttrCache, &opts->attr_cache);
    case KEY_HELP:
      printf(kUsage, outargs->argv[0]);
      fflush(stdout);
      run_libfuse_info(outargs, "-ho", opts);
      exit(1);
    case KEY_VERSION:
      run_libfuse_info(outargs, "--version", opts);
      exit(0);
    default:
      // Unmatched options and the mount point belong to libfuse.
      return 1;
  }
}

void set_default(char** field, const char* value) {
  if (*field == nullptr || **field == '\0') {
    free(*field);
    *field = strdup(value);
  }
}

}  // namespace

bool has_mount_option(const struct fuse_args* args, const std::string& option) {
  // libfuse's own parser, on a copy, reads the option lists as libfuse will.
  struct fuse_args copy = FUSE_ARGS_INIT(args->argc, args->argv);
  const struct fuse_opt match[] = {{option.c_str(), 0, 1}, FUSE_OPT_END};
  int found = 0;
  const int parsed = fuse_opt_parse(&copy, &found, match, nullptr);
  fuse_opt_free_args(&copy);
  return parsed == 0 && found != 0;
}

std::string find_mountpoint(const struct fuse_args* args) {
  // The first operand, as libfuse's command line parser takes it.
  struct fuse_args copy = FUSE_ARGS_INIT(args->argc, args->argv);
  std::string found;
  const int parsed = fuse_opt_parse(&copy, &found, nullptr,
                                    [](void* data, const char* arg, int key, struct fuse_args*) {
                                      std::string* out = static_cast<std::string*>(data);
                                      if (key == FUSE_OPT_KEY_NONOPT && out->empty()) *out = arg;
                                      return 1;
                                    });
  fuse_opt_free_args(&copy);
  if (parsed != 0 || found.empty()) return "";
  char resolved[PATH_MAX];
  return realpath(found.c_str(), resolved) != nullptr ? resolved : found;
}

mount_options make_mount_options() {
  mount_options opts;
  memset(&opts, 0, sizeof(opts));
  opts.timeout = kDefaultTimeout;
  opts.cache_free = kDefaultCacheFree;
  opts.attr_cache = kDefaultAttrCache;
  return opts;
}

std::string default_cache_dir() {
  if (geteuid() == 0) return "/var/cache/zelkfs";
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zelkfs";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    struct passwd* pw = getpwuid(geteuid());
    home = pw != nullptr ? pw->pw_dir : "/";
  }
  return std::string(home) + "/.cache/zelkfs";
}

int parse_mount_options(struct fuse_args* args, mount_options* opts) {
  return fuse_opt_parse(args, opts, kOptions, opt_proc);
}

void fill_default_options(mount_options* opts) {
  set_default(&opts->user_url, kDefaultUserUrl);
  set_default(&opts->server_address, kDefaultServerAddress);
  set_default(&opts->cache_dir, default_cache_dir().c_str());
}

void free_mount_options(mount_options* opts) {
  free(opts->user_url);
  opts->user_url = nullptr;
  free(opts->server_address);
  opts->server_address = nullptr;
  free(opts->cache_dir);
  opts->cache_dir = nullptr;
  free(opts->metrics_address);
  opts->metrics_address = nullptr;
}

}  // namespace zelkfs
