#include "fuse/mount_options.h"

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuse/session.h"

namespace zelkfs {

const char kDefaultUserUrl[] = "NS/myaccount/1";
const char kDefaultServerAddress[] = "";
const char kDefaultCacheDir[] = "/tmp/zelkfs-cache";

namespace {

const char kTimeoutOption[] = "--zelkfs-timeout";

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
    "    --zelkfs-timeout <seconds>   set zelkfs RPC timeout\n"
    "\n";

#define ZELKFS_OPT(templ, field) \
  { templ, offsetof(mount_options, field), 0 }

// libfuse 2.9 runs every template that matches an argument, and a template
// "--opt %d" also matches "--opt=5" (as "--opt" followed by "=5"), which its
// sscanf then refuses: a "%d" pair of templates cannot accept both spellings.
// The timeout therefore goes through one key template, which matches both
// "--zelkfs-timeout N" and "--zelkfs-timeout=N", and opt_proc reads the
// number. The "%s" pairs work (the "=" template runs last and wins).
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
    ZELKFS_OPT("--zelkfs-user-url %s", user_url),
    ZELKFS_OPT("--zelkfs-server %s", server_address),
    ZELKFS_OPT("--syslog-id %s", syslog_id),
    ZELKFS_OPT("--zelkfs-cache-dir=%s", cache_dir),
    ZELKFS_OPT("--zelkfs-user-url=%s", user_url),
    ZELKFS_OPT("--zelkfs-server=%s", server_address),
    ZELKFS_OPT("--syslog-id=%s", syslog_id),
    FUSE_OPT_END,
};

#undef ZELKFS_OPT

// The seconds of "--zelkfs-timeoutN" or "--zelkfs-timeout=N" (libfuse joins
// the two-argument form into one). False when N is not a whole int.
bool parse_timeout(const char* arg, int* seconds) {
  const char* text = arg + strlen(kTimeoutOption);
  if (*text == '=') text++;
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *seconds = static_cast<int>(value);
  return true;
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
      if (!parse_timeout(arg, &opts->timeout)) {
        fprintf(stderr, "fuse: invalid parameter in option `%s'\n", arg);
        return -1;
      }
      return 0;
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

mount_options make_mount_options() {
  mount_options opts;
  memset(&opts, 0, sizeof(opts));
  opts.timeout = kDefaultTimeout;
  return opts;
}

int parse_mount_options(struct fuse_args* args, mount_options* opts) {
  return fuse_opt_parse(args, opts, kOptions, opt_proc);
}

void fill_default_options(mount_options* opts) {
  set_default(&opts->user_url, kDefaultUserUrl);
  set_default(&opts->server_address, kDefaultServerAddress);
  set_default(&opts->cache_dir, kDefaultCacheDir);
}

void free_mount_options(mount_options* opts) {
  free(opts->user_url);
  opts->user_url = nullptr;
  free(opts->server_address);
  opts->server_address = nullptr;
  free(opts->cache_dir);
  opts->cache_dir = nullptr;
}

}  // namespace zelkfs
