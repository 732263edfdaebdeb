// zelkfs-fuse: mounts one zelkfs filesystem (one container of the object
// store) on a local directory and serves it through FUSE.
//
// Parses its own options and the FUSE ones, builds and mounts the client
// (connection and server probe happen here, while still attached to the
// terminal), then runs the FUSE session until the kernel unmounts the
// filesystem or a termination signal arrives, and finally unmounts the
// client: every inode is forgotten at the server and the cache files go.
//
// A daemon bound for the background forks before it builds its client (the
// gRPC runtime does not survive a fork); its parent stays until the start
// has succeeded or failed and exits with that outcome.

#include <glog/logging.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/client.h"
#include "common/metrics.h"
#include "common/metrics_listener.h"
#include "fuse/fuse_metrics.h"
#include "fuse/mount_options.h"
#include "fuse/session.h"
#include "zelksds.h"

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  zelk_log_to_syslog();
  zelk_log_init_level(ZELK_LOG_LEVEL_DEFAULT);

  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  zelkfs::mount_options opts = zelkfs::make_mount_options();
  if (zelkfs::parse_mount_options(&args, &opts) == -1) exit(1);
  // Full-size transfers: writes of up to 128 KiB (libfuse 2.9's largest) in
  // one request instead of 4 KiB pages, and large read-ahead. Put first, so
  // that the user's own -o options still win.
  fuse_opt_insert_arg(&args, 1, "-obig_writes,max_write=131072,max_readahead=4194304");
  // The client checks no access rights: when other users may enter the
  // mount, the kernel must check them, on the modes and owners the server
  // gives, whatever the cache time.
  if (zelkfs::has_mount_option(&args, "allow_other")) {
    fuse_opt_insert_arg(&args, 1, "-odefault_permissions");
  }
  zelkfs::fill_default_options(&opts);

  int started_fd = -1;
  if (!opts.foreground) started_fd = zelkfs::detach_daemon();

  // The metrics page, when asked for: its thread starts after the fork, and
  // an address it cannot have fails the start (the parent passes the status
  // on).
  zelkfs::MetricsRegistry registry;
  std::unique_ptr<zelkfs::FuseMetrics> metrics;
  zelkfs::MetricsListener metrics_listener([&registry] { return registry.Render(); });
  if (opts.metrics_address != nullptr) {
    metrics.reset(new zelkfs::FuseMetrics(&registry));
    std::string error;
    if (metrics_listener.Start(opts.metrics_address, &error) != 0) {
      fprintf(stderr, "zelkfs-fuse: metrics: %s\n", error.c_str());
      exit(1);
    }
    opts.metrics = metrics.get();
  }

  CacheLimits limits;
  limits.max_bytes = opts.cache_size;
  limits.min_free_percent = opts.cache_free;
  opts.client = new zelkfs::Client(opts.user_url, opts.server_address, opts.cache_dir,
                                   std::chrono::seconds(opts.timeout), limits);
  // A name another mount adds may stay unseen as long as the kernel keeps
  // names anyway.
  opts.client->SetNameCacheTime(opts.attr_cache);
  opts.client->SetMountPoint(zelkfs::find_mountpoint(&args));

  zelk_log_init_level(ZELK_LOG_LEVEL_DEFAULT);
  if (opts.syslog_id != nullptr) {
    zelk_log_to_syslog();
    openlog(opts.syslog_id, LOG_NDELAY, LOG_LOCAL0);
  } else {
    zelk_log_to_stderr();
  }
  for (int i = 0; i < opts.verbose; i++) {
    zelk_log_verbose();
    FLAGS_v += 1;
  }

  // The client has logged why.
  if (opts.client->Mount() != 0) exit(1);
  if (metrics) metrics->AddClient(opts.client);

  int r = started_fd >= 0 ? zelkfs::run_detached_session(args.argc, args.argv, &opts, started_fd)
                          : zelkfs::run_session(args.argc, args.argv, &opts);

  printf("Unmounting...\n");
  fflush(stdout);
  opts.client->Unmount();
  printf("Unmounted\n");
  fflush(stdout);

  // The page reads the client: it goes first.
  metrics_listener.Stop();
  zelkfs::free_mount_options(&opts);
  fuse_opt_free_args(&args);
  delete opts.client;
  opts.client = nullptr;
  return r;
}
