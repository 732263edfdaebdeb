// zelkfs-mkfs: creates a zelkfs filesystem in a storage container.
#include <getopt.h>
#include <glog/logging.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mkfs/mkfs.h"

namespace {

// The forced address lives in a 256-byte field: at most 255 characters.
constexpr size_t kMaxAddressLength = 255;

// The help test in mkfs_program_test.cc compares this text byte for byte with its own copy, so a
// change here has to be made there too. It goes to standard output both for -h and for a missing
// CONTAINER_URL.
void print_help(const char* prog) {
  printf("Usage: %s [OPTION]... CONTAINER_URL\n", prog);
  printf("\nOptions:\n");
  printf("\t-h, --help              Print this help\n");
  printf("\t-v, --verbose           Log more (repeat for more detail)\n");
  printf("\t-V, --version           Print version information\n");
  printf("\t-s, --zelkfs-server      Force zelkfs server address\n");
  printf("\t-f, --force             Erase the filesystem if it exists\n");
  printf("\nExit status:\n");
  printf("\t0    the filesystem was created\n");
  printf("\t1    a refused option value, no CONTAINER_URL, or no zelkfs server could be\n");
  printf("\t     linked to the container\n");
  printf("\t256-E  failure with error number E, among them:\n");
  printf("\t     234 (EINVAL) invalid CONTAINER_URL\n");
  printf("\t     239 (EEXIST) the filesystem or its container exists (see --force)\n");
  printf("\t     243 (EACCES) the zelkfs server refused our credentials\n");
  printf("\t     251 (EIO) the zelkfs server or its store cannot be reached\n");
}

void print_version() { printf("Not implemented\n"); }

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);

  // The flag fields are null, so getopt_long returns the last field, and a long option and its
  // letter reach the same case below. The all-zero entry ends the table.
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"version", no_argument, nullptr, 'V'},
      {"zelkfs-server", required_argument, nullptr, 's'},
      {"force", no_argument, nullptr, 'f'},
      {nullptr, 0, nullptr, 0},
  };
  std::string forced_address;
  bool force = false;
  int c;
  // Options act in the order given: -h and -V return at once, so nothing after them is looked at.
  while ((c = getopt_long(argc, argv, "hvVs:f", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        print_help(argv[0]);
        return 0;
      case 'v':
        FLAGS_v += 1;
        break;
      case 'V':
        print_version();
        return 0;
      case 'f':
        force = true;
        break;
      case 's':
        // Cutting a longer address would silently aim at another server.
        if (strlen(optarg) > kMaxAddressLength) {
          fprintf(stderr, "Server address too long (at most %zu characters): %s\n",
                  kMaxAddressLength, optarg);
          return zelkfs::kExitUsage;
        }
        forced_address = optarg;
        break;
      default:
        // getopt_long has already complained on standard error.
        break;
    }
  }

  // GNU getopt_long moves operands behind the options, so the URL may stand before or after them;
  // optind is now the index of the first operand.
  if (optind >= argc) {
    printf("Missing argument CONTAINER_URL\n");
    print_help(argv[0]);
    return zelkfs::kExitUsage;
  }
  const std::string url = argv[optind];

  // A null address makes mkfs ask the directory for a server, so an empty -s value behaves as if
  // -s had not been given.
  int r = zelkfs::mkfs(url, forced_address.empty() ? nullptr : &forced_address, force);
  if (r == 0) printf("Successfully created filesystem for [%s]\n", url.c_str());
  // For example, -EEXIST (-17) becomes 256 - 17 = 239, which fits the one byte an exit status has.
  return zelkfs::exit_status(r);
}
