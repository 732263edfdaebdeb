// zelkfs-admin: looks after zelkfs filesystems from the operator's side.
// One program, one subcommand per task.
#include <errno.h>
#include <getopt.h>
#include <glog/logging.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>

#include "admin/status.h"

namespace {

constexpr int kExitUsage = 1;
// The forced address lives in a 256-byte field on the client side.
constexpr size_t kMaxAddressLength = 255;

void usage(const char* prog) {
  printf("Usage: %s COMMAND [OPTION]... ARGUMENTS\n", prog);
  printf("\nCommands:\n");
  printf("\tstatus [-s SERVER] [--json] URL  The filesystem's server, usage and mounts\n");
  printf("\nRun '%s COMMAND --help' for the options of a command.\n", prog);
}

void status_usage(const char* prog) {
  printf("Usage: %s status [OPTION]... CONTAINER_URL\n", prog);
  printf("\nShows where the filesystem is served from, what its container holds and\n");
  printf("which machines mount it (host, mount point, daemon pid and version, last\n");
  printf("heartbeat).\n");
  printf("\nOptions:\n");
  printf("\t-h, --help              Print this help\n");
  printf("\t-s, --zelkfs-server     The metadata server's address (HOST:PORT); without it,\n");
  printf("\t                        the server linked to the container in the directory\n");
  printf("\t-j, --json              One JSON object instead of text\n");
  printf("\t-v, --verbose           Log more (repeat for more detail)\n");
  printf("\nExit status:\n");
  printf("\t0      the report was printed\n");
  printf("\t1      a refused option or argument\n");
  printf("\t256-E  failure with error number E, among them:\n");
  printf("\t       234 (EINVAL) invalid CONTAINER_URL\n");
  printf("\t       237 (ENODEV) no filesystem in the container\n");
  printf("\t       243 (EACCES) the zelkfs server refused our credentials\n");
  printf("\t       251 (EIO) the zelkfs server or its store cannot be reached\n");
}

int exit_status(int result) {
  if (result == 0) return 0;
  if (result < 0 && result >= -255) return 256 + result;
  return 255;
}

int status_main(const char* prog, int argc, char** argv) {
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"zelkfs-server", required_argument, nullptr, 's'},
      {"json", no_argument, nullptr, 'j'},
      {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  std::string server;
  bool json = false;
  int c;
  while ((c = getopt_long(argc, argv, "hs:jv", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        status_usage(prog);
        return 0;
      case 's':
        if (strlen(optarg) > kMaxAddressLength) {
          fprintf(stderr, "Server address too long (at most %zu characters)\n", kMaxAddressLength);
          return kExitUsage;
        }
        server = optarg;
        break;
      case 'j':
        json = true;
        break;
      case 'v':
        FLAGS_v += 1;
        break;
      default:
        // getopt_long has already said what it refused.
        status_usage(prog);
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "Missing argument CONTAINER_URL\n");
    status_usage(prog);
    return kExitUsage;
  }
  if (optind + 1 < argc) {
    fprintf(stderr, "Unexpected argument: %s\n", argv[optind + 1]);
    status_usage(prog);
    return kExitUsage;
  }
  zelkfs::FilesystemStatus status;
  const int r = zelkfs::GetFilesystemStatus(argv[optind], server, &status);
  if (r == -ENODEV) fprintf(stderr, "No filesystem in %s\n", argv[optind]);
  if (r != 0) return exit_status(r);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string report = json ? zelkfs::StatusJson(status) : zelkfs::StatusText(status, now_ms);
  fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  if (argc < 2) {
    usage(argv[0]);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    usage(argv[0]);
    return 0;
  }
  // The subcommand parses the rest as if it were the program.
  if (command == "status") return status_main(argv[0], argc - 1, argv + 1);
  fprintf(stderr, "Unknown command: %s\n", command.c_str());
  usage(argv[0]);
  return kExitUsage;
}
