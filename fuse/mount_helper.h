// mount.zelkfs, the helper that mount(8) runs for "-t zelkfs" and for fstab
// lines of type zelkfs: its command line, and the translation of mount
// options into the command line of zelkfs-fuse.
//
// Everything here is pure: no file, process or environment is touched, so
// that the translation can be checked case by case. The program around it
// (mount_zelkfs.cc) finds the daemon, runs it and waits.
#ifndef ZELKFS_FUSE_MOUNT_HELPER_H_
#define ZELKFS_FUSE_MOUNT_HELPER_H_

#include <string>
#include <vector>

namespace zelkfs {

// Exit statuses that mount(8) expects from a helper.
constexpr int kHelperUsageError = 1;     // bad command line of the helper
constexpr int kHelperMountFailure = 32;  // bad options, or the mount failed

// The helper's command line as util-linux passes it:
//   mount.zelkfs URL DIR [-sfnv] [-N namespace] [-o options] [-t type]
struct helper_request {
  std::string url;       // the filesystem, "NS/ACCOUNT/CONTAINER"
  std::string dir;       // the mount point
  std::string options;   // the -o lists joined with commas
  std::string type;      // -t; informational only
  std::string mount_ns;  // -N: a mount namespace (a path or a pid) to mount in
  bool sloppy = false;   // -s: drop unknown options instead of failing
  bool fake = false;     // -f: check everything, mount nothing
  bool verbose = false;  // -v: print the daemon's command line
};

// Parses the helper's arguments (without the program name) into *out.
// Flags may come before, between or after URL and DIR, and may be grouped
// ("-sv"); "-n" is accepted and has no effect (there is no mtab to write).
// Returns "" on success, else a message for the user.
std::string parse_helper_args(const std::vector<std::string>& args, helper_request* out);

// The zelkfs-fuse run that a request turns into.
struct daemon_command {
  std::vector<std::string> args;     // the daemon's arguments after its program name
  std::string conf_dir;              // ZELK_CONF_DIR for the daemon; "": the helper's own
  std::vector<std::string> dropped;  // unknown options left out under -s
};

// Translates a request into the daemon's command line:
//   server=, cache_dir=, timeout=, cache_size=, cache_free=, attr_cache=
//       -> --zelkfs-server=, --zelkfs-cache-dir=, --zelkfs-timeout=, ... (the
//          daemon checks the values)
//   conf_dir=        -> ZELK_CONF_DIR of the daemon
//   ro, allow_other, noatime, nosuid, nodev, ... and max_read= and the other
//       transfer sizes  -> the daemon's "-o", which libfuse takes
//   rw, defaults, auto, noauto, user, nouser, users, owner, group, nofail,
//   _netdev, comment=..., x-...  -> dropped: they are for mount(8) and
//       systemd, not for the filesystem ("rw" undoes an earlier "ro")
// The source name in the mount table is URL and the type "fuse.zelkfs".
// A later value of the same key replaces an earlier one. Anything else is
// refused (or, with -s, dropped and listed), as is an empty value, an empty
// URL, or a URL or DIR that starts with "-". Returns "" on success, else
// a message for the user; *out is then left in any state.
std::string map_mount_options(const helper_request& request, daemon_command* out);

}  // namespace zelkfs

#endif  // ZELKFS_FUSE_MOUNT_HELPER_H_
