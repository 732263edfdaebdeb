// mount.zelkfs: what mount(8) runs for "mount -t zelkfs URL DIR -o ..." and
// for fstab lines of type zelkfs.
//
// It translates the mount options (fuse/mount_helper.h), starts zelkfs-fuse
// in the background and waits for the daemon's parent, which stays until the
// kernel mount exists or the start failed. So mount(8) returns once the
// filesystem can be used, or fails with the daemon's own message on
// standard error.
//
// The daemon is the zelkfs-fuse installed with this helper: beside the
// helper's own executable (a build tree), or in the bin directory that the
// install layout puts relative to its sbin directory. Both come from
// /proc/self/exe, never from the environment or the options, and the
// daemon's arguments are passed as a vector: nothing reaches a shell.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuse/mount_helper.h"

#ifndef ZELKFS_SBIN_TO_BIN
#define ZELKFS_SBIN_TO_BIN "../bin"
#endif

namespace {

const char kDaemonName[] = "zelkfs-fuse";

const char kUsage[] =
    "usage: mount.zelkfs NS/ACCOUNT/CONTAINER DIR [-sfnv] [-N namespace] [-o options]\n"
    "options: server=HOST:PORT, cache_dir=DIR, timeout=S, cache_size=SIZE, cache_free=PERCENT,\n"
    "         attr_cache=S, conf_dir=DIR, and FUSE mount options (ro, allow_other, noatime, ...)\n";

// The directory of this program's executable, symbolic links resolved; ""
// when unknown.
std::string own_directory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  std::string self(path);
  return self.substr(0, self.rfind('/'));
}

// The daemon's path, or "" with *tried listing where it was looked for.
std::string find_daemon(std::string* tried) {
  const std::string dir = own_directory();
  if (dir.empty()) {
    *tried = "(cannot read /proc/self/exe)";
    return "";
  }
  for (const std::string& candidate :
       {dir + "/" + kDaemonName, dir + "/" ZELKFS_SBIN_TO_BIN "/" + std::string(kDaemonName)}) {
    char resolved[PATH_MAX];
    if (access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), resolved) != nullptr) {
      return resolved;
    }
    *tried += (tried->empty() ? "" : ", ") + candidate;
  }
  return "";
}

// Joins the mount namespace named by -N: a pid's or a namespace file's.
// Returns "" or why not.
std::string enter_mount_namespace(const std::string& name) {
  const bool pid = name.find_first_not_of("0123456789") == std::string::npos;
  const std::string path = pid ? "/proc/" + name + "/ns/mnt" : name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + strerror(errno);
  const int r = setns(fd, CLONE_NEWNS);
  const int err = errno;
  close(fd);
  if (r != 0) return "entering the mount namespace " + path + ": " + strerror(err);
  return "";
}

// Whether `dir` is a mount point now, by /proc/self/mountinfo (where the
// mount point is the fifth field, with space, tab, newline and backslash
// written as octal escapes).
bool is_mount_point(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return false;
  std::string escaped;
  for (const char* p = resolved; *p != '\0'; p++) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\\') {
      char code[5];
      snprintf(code, sizeof(code), "\\%03o", static_cast<unsigned char>(*p));
      escaped += code;
    } else {
      escaped += *p;
    }
  }
  FILE* mountinfo = fopen("/proc/self/mountinfo", "re");
  if (mountinfo == nullptr) return false;
  bool found = false;
  char* line = nullptr;
  size_t size = 0;
  while (!found && getline(&line, &size, mountinfo) > 0) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ..."
    const char* field = line;
    for (int i = 0; i < 4 && field != nullptr; i++) {
      field = strchr(field, ' ');
      if (field != nullptr) field++;
    }
    if (field == nullptr) continue;
    const char* end = strchr(field, ' ');
    found = end != nullptr && std::string(field, end - field) == escaped;
  }
  free(line);
  fclose(mountinfo);
  return found;
}

// Runs the daemon and waits for its first process, which ends once the
// mount is made (0) or has failed (its status). Returns that status, or -1
// when it could not be run (already reported).
int run_daemon(const std::string& daemon, const zelkfs::daemon_command& command) {
  std::vector<std::string> storage = {daemon};
  storage.insert(storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    perror("mount.zelkfs: fork");
    return -1;
  }
  if (child == 0) {
    if (!command.conf_dir.empty() && setenv("ZELK_CONF_DIR", command.conf_dir.c_str(), 1) != 0) {
      perror("mount.zelkfs: setenv");
      _exit(127);
    }
    execv(argv[0], argv.data());
    fprintf(stderr, "mount.zelkfs: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("mount.zelkfs: waitpid");
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zelkfs::helper_request request;
  std::string err = zelkfs::parse_helper_args(args, &request);
  if (!err.empty()) {
    fprintf(stderr, "mount.zelkfs: %s\n%s", err.c_str(), kUsage);
    return zelkfs::kHelperUsageError;
  }
  zelkfs::daemon_command command;
  err = zelkfs::map_mount_options(request, &command);
  if (!err.empty()) {
    fprintf(stderr, "mount.zelkfs: %s\n%s", err.c_str(), kUsage);
    return zelkfs::kHelperMountFailure;
  }
  for (const std::string& option : command.dropped) {
    fprintf(stderr, "mount.zelkfs: ignoring unknown option \"%s\"\n", option.c_str());
  }

  std::string tried;
  const std::string daemon = find_daemon(&tried);
  if (daemon.empty()) {
    fprintf(stderr, "mount.zelkfs: %s not found (looked at %s)\n", kDaemonName, tried.c_str());
    return zelkfs::kHelperMountFailure;
  }
  if (request.verbose) {
    if (!command.conf_dir.empty()) printf("ZELK_CONF_DIR=%s ", command.conf_dir.c_str());
    printf("%s", daemon.c_str());
    for (const std::string& arg : command.args) printf(" %s", arg.c_str());
    printf("\n");
  }
  if (request.fake) return 0;

  if (!request.mount_ns.empty()) {
    err = enter_mount_namespace(request.mount_ns);
    if (!err.empty()) {
      fprintf(stderr, "mount.zelkfs: %s\n", err.c_str());
      return zelkfs::kHelperMountFailure;
    }
  }
  const int status = run_daemon(daemon, command);
  if (status == 0) {
    // The daemon reports its start only once the kernel mount is made; a
    // start without it would leave mount(8) claiming a mount that is not
    // there.
    if (is_mount_point(request.dir)) return 0;
    fprintf(stderr, "mount.zelkfs: %s started, but %s is not mounted\n", kDaemonName,
            request.dir.c_str());
    return zelkfs::kHelperMountFailure;
  }
  if (status > 0) {
    // The daemon has said why on standard error.
    fprintf(stderr, "mount.zelkfs: %s failed to mount %s on %s (exit status %d)\n", kDaemonName,
            request.url.c_str(), request.dir.c_str(), status);
  }
  return zelkfs::kHelperMountFailure;
}
