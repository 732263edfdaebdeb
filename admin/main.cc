// zelkfs-admin: looks after zelkfs filesystems from the operator's side.
// One program, one subcommand per task.
#include <errno.h>
#include <getopt.h>
#include <glog/logging.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admin/dump.h"
#include "admin/fsck.h"
#include "admin/gc.h"
#include "admin/status.h"
#include "client/connection.h"

namespace {

// Hardly to be confused with a failure from exit_status: that gives 1 for error number 255 alone,
// which Linux does not use.
constexpr int kExitUsage = 1;
// The forced address lives in a 256-byte field on the client side.
constexpr size_t kMaxAddressLength = 255;

// A new subcommand needs a line here, a CommandInfo table and a branch in main; nothing ties the
// three together.
void usage(const char* prog) {
  printf("Usage: %s COMMAND [OPTION]... ARGUMENTS\n", prog);
  printf("\nCommands:\n");
  printf("\tstatus [-s SERVER] [--json] URL   The filesystem's server, usage and mounts\n");
  printf("\tfsck [-s SERVER] [--repair] URL   Check the metadata and objects; repair what is safe\n");
  printf("\tgc [-s SERVER] [--delete] URL     List (and delete) objects and inodes nothing uses\n");
  printf("\tdump [-s SERVER] URL FILE         Write the whole namespace to FILE (- for stdout)\n");
  printf("\tload [-s SERVER] URL FILE         Load a dump into an empty filesystem\n");
  printf("\nRun '%s COMMAND --help' for the options of a command.\n", prog);
}

// 0 for 0, 256-E for a negated errno value -E.
int exit_status(int result) {
  if (result == 0) return 0;
  // An exit status keeps eight bits, and 256 - 256 would be 0 and look like success. Results in
  // range map as -5 (EIO) to 251 and -13 (EACCES) to 243; positive ones and those below -255 end
  // as 255.
  if (result < 0 && result >= -255) return 256 + result;
  return 255;
}

// A command's options, parsed.
struct CommandLine {
  std::string server;
  bool json = false;
  bool flag = false;  // --repair or --delete
  // After parse_command has returned -1 the count is right for the command: [0] is the URL and,
  // for dump and load, [1] the file.
  std::vector<std::string> operands;
};

// One command's table entry. parse_command and command_usage both read it, so an option is
// accepted exactly when the help shows it.
struct CommandInfo {
  const char* name;
  const char* operands;     // "URL" or "URL FILE"
  const char* flag;         // the long name of its flag, or null
  const char* flag_help;
  const char* description;  // lines of the help text
  const char* exits;        // its exit statuses besides the failures
  bool json;                // takes --json
  bool long_run;            // shows progress
};

const CommandInfo kStatus = {
    "status", "CONTAINER_URL", nullptr, nullptr,
    "Shows where the filesystem is served from, what its container holds, how many\n"
    "inodes it has (with an admin token) and which machines mount it (host, mount\n"
    "point, daemon pid and version, last heartbeat).\n",
    "\t0      the report was printed\n", true, false};

// The second line of the flag's help starts with a tab and 24 spaces to line up under the first:
// command_usage prints two dashes and a name padded to 22.
const CommandInfo kFsck = {
    "fsck", "CONTAINER_URL", "repair",
    "Repair what is safe to repair (most repairs need the filesystem\n"
    "\t                        unmounted everywhere), and say what was done",
    "Checks every inode record, bitmap bit, entry, link count, directory count\n"
    "and parent of the filesystem, and each regular file's object in the\n"
    "container, and reports each problem with the inode and its path.\n",
    "\t0      clean\n"
    "\t2      problems found and left (or not all repaired)\n"
    "\t3      problems found and all repaired\n",
    true, true};
const CommandInfo kGc = {
    "gc", "CONTAINER_URL", "delete",
    "Delete what is listed (without it, nothing changes)",
    "Lists the objects of the container that belong to no inode, and the inodes\n"
    "that no entry names and no mount holds. An object written since gc began\n"
    "is never taken: its inode may still be uploading it.\n",
    "\t0      the report was printed (and with --delete, everything listed deleted)\n"
    "\t2      with --delete, something could not be deleted\n",
    true, true};
const CommandInfo kDump = {
    "dump", "CONTAINER_URL FILE", nullptr, nullptr,
    "Writes the whole namespace (inodes with all their attributes, entries, link\n"
    "targets, extended attributes) to FILE as JSON Lines, streamed; FILE must not\n"
    "exist; - writes to standard output. Objects stay in the container.\n",
    "\t0      the dump is complete\n", false, true};
// Unlike fsck, load has no status 3: load_main folds a completed repair into 0.
const CommandInfo kLoad = {
    "load", "CONTAINER_URL FILE", nullptr, nullptr,
    "Loads a dump (FILE, or - for standard input) into the filesystem, which must\n"
    "hold nothing yet and have no mount: one just made by zelkfs-mkfs, or none at\n"
    "all on this server (load makes it; the container, which keeps the files'\n"
    "bytes, must exist). Then checks it and repairs what a dump taken while\n"
    "clients wrote may hold, as fsck --repair does.\n",
    "\t0      loaded, and the check found it clean or repaired it\n"
    "\t2      loaded, but the check left problems\n",
    false, true};

void command_usage(const char* prog, const CommandInfo& c) {
  printf("Usage: %s %s [OPTION]... %s\n\n%s", prog, c.name, c.operands, c.description);
  printf("\nOptions:\n");
  printf("\t-h, --help              Print this help\n");
  printf("\t-s, --zelkfs-server     The metadata server's address (HOST:PORT); without it,\n");
  printf("\t                        the server linked to the container in the directory\n");
  if (c.flag != nullptr) printf("\t--%-22s%s\n", c.flag, c.flag_help);
  if (c.json) printf("\t-j, --json              One JSON object instead of text\n");
  printf("\t-v, --verbose           Log more (repeat for more detail)\n");
  if (c.long_run) {
    printf("\nProgress (done, rate, time left) shows on standard error when it is a terminal.\n");
  }
  printf("\nExit status:\n%s", c.exits);
  printf("\t1      a refused option or argument\n");
  // The numbers below are 256 minus Linux's errno values; ENOTEMPTY, for example, is 39 and gives
  // 217. They are written out by hand, so they do not follow a platform with other values.
  printf("\t256-E  failure with error number E, among them:\n");
  printf("\t       234 (EINVAL) invalid CONTAINER_URL, or a file that is not a dump\n");
  printf("\t       237 (ENODEV) no filesystem in the container\n");
  printf("\t       243 (EACCES) the zelkfs server refused our credentials (all but\n");
  printf("\t                    status need an admin token)\n");
  printf("\t       240 (EBUSY) the filesystem is mounted\n");
  printf("\t       217 (ENOTEMPTY) load: the filesystem is not empty\n");
  printf("\t       254 (ENOENT) load: no such container, or no such FILE\n");
  printf("\t       251 (EIO) the zelkfs server or its store cannot be reached\n");
}

// Parses the options of command `c`; -1 to go on, else the exit status.
int parse_command(const char* prog, const CommandInfo& c, int argc, char** argv, CommandLine* out) {
  std::vector<struct option> options = {
      {"help", no_argument, nullptr, 'h'},
      {"zelkfs-server", required_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},
  };
  if (c.json) options.push_back({"json", no_argument, nullptr, 'j'});
  // 'f' is just the value getopt_long returns for the flag. It is not among the short options, so
  // -f is refused and --repair or --delete has to be given as a long option.
  if (c.flag != nullptr) options.push_back({c.flag, no_argument, nullptr, 'f'});
  options.push_back({nullptr, 0, nullptr, 0});
  // Has to agree with the long options pushed above: j is listed just for commands that take
  // --json, and the colon gives s its argument.
  const std::string short_options = c.json ? "hs:vj" : "hs:v";
  int opt;
  // Parsing starts at argv[1], since argv[0] is the subcommand's name. GNU getopt_long by default
  // moves operands behind the options, so "fsck URL --repair" works too.
  while ((opt = getopt_long(argc, argv, short_options.c_str(), options.data(), nullptr)) != -1) {
    switch (opt) {
      case 'h':
        command_usage(prog, c);
        return 0;
      case 's':
        // A length of 255 passes and fills a 256-byte field together with its terminating null;
        // 256 is refused.
        if (strlen(optarg) > kMaxAddressLength) {
          fprintf(stderr, "Server address too long (at most %zu characters)\n", kMaxAddressLength);
          return kExitUsage;
        }
        out->server = optarg;
        break;
      case 'j':
        out->json = true;
        break;
      case 'f':
        out->flag = true;
        break;
      case 'v':
        FLAGS_v += 1;
        break;
      default:
        command_usage(prog, c);
        return kExitUsage;
    }
  }
  // The operand text doubles as the count: "CONTAINER_URL" has no space and needs one operand,
  // "CONTAINER_URL FILE" needs two. Rewording it with a space changes what is accepted.
  const size_t wanted = strchr(c.operands, ' ') == nullptr ? 1 : 2;
  for (int i = optind; i < argc; i++) out->operands.push_back(argv[i]);
  if (out->operands.size() < wanted) {
    fprintf(stderr, "Missing argument %s\n", wanted == 2 && out->operands.size() == 1
                                                ? "FILE"
                                                : "CONTAINER_URL");
    command_usage(prog, c);
    return kExitUsage;
  }
  if (out->operands.size() > wanted) {
    fprintf(stderr, "Unexpected argument: %s\n", out->operands[wanted].c_str());
    command_usage(prog, c);
    return kExitUsage;
  }
  return -1;
}

// Parses the command line of `c` and connects to the filesystem's server:
// -1 to go on with *line and *connection, else the exit status.
int start_command(const char* prog, const CommandInfo& c, int argc, char** argv,
                  CommandLine* line, std::unique_ptr<zelkfs::Connection>* connection) {
  // The 0 from --help ends the command just as an error does, so the test is for >= 0, not for
  // nonzero.
  const int status = parse_command(prog, c, argc, argv, line);
  if (status >= 0) return status;
  constexpr std::chrono::seconds kTimeout(60);
  // The object belongs to the caller's unique_ptr from here on, also when Connect fails.
  // operands[0] exists because parse_command has checked the count.
  connection->reset(new zelkfs::Connection(line->operands[0], line->server, kTimeout));
  const int r = (*connection)->Connect();
  // For a nonzero r exit_status returns 1 to 255, so a failed connection is never taken for the -1
  // that means go on.
  return r == 0 ? -1 : exit_status(r);
}

// The exit status of a command that failed with `r`, after saying what it
// means where the log may not.
int failed(int r) {
  if (r == -EACCES) {
    fprintf(stderr, "The server refused the token: this needs an admin token\n");
  } else if (r == -ENODEV) {
    fprintf(stderr, "No filesystem in the container\n");
  }
  return exit_status(r);
}

// Runs one check and prints its report. start_command has to come first, as it fills both line and
// connection; problems found do not make Fsck fail and reach the shell through FsckExitStatus.
int fsck_main(const char* prog, int argc, char** argv) {
  CommandLine line;
  std::unique_ptr<zelkfs::Connection> connection;
  const int status = start_command(prog, kFsck, argc, argv, &line, &connection);
  if (status >= 0) return status;
  zelkfs::FsckReport report;
  const int r = zelkfs::Fsck(connection.get(), line.flag, &report);
  if (r != 0) return failed(r);
  const std::string& url = line.operands[0];
  fputs((line.json ? zelkfs::FsckJson(url, report) : zelkfs::FsckText(url, report)).c_str(),
        stdout);
  return zelkfs::FsckExitStatus(report);
}

// Follows the same path as fsck_main, but the flag is used twice: Gc acts on it, and the printers
// word the report by it.
int gc_main(const char* prog, int argc, char** argv) {
  CommandLine line;
  std::unique_ptr<zelkfs::Connection> connection;
  const int status = start_command(prog, kGc, argc, argv, &line, &connection);
  if (status >= 0) return status;
  zelkfs::GcReport report;
  const int r = zelkfs::Gc(connection.get(), line.flag, &report);
  if (r != 0) return failed(r);
  const std::string& url = line.operands[0];
  fputs((line.json ? zelkfs::GcJson(url, report, line.flag)
                   : zelkfs::GcText(url, report, line.flag))
            .c_str(),
        stdout);
  // Gc returns 0 even when deletions failed, and sets failures just when deleting, so a plain
  // listing ends with 0.
  return report.failures ? 2 : 0;
}

int dump_main(const char* prog, int argc, char** argv) {
  CommandLine line;
  std::unique_ptr<zelkfs::Connection> connection;
  const int status = start_command(prog, kDump, argc, argv, &line, &connection);
  if (status >= 0) return status;
  zelkfs::DumpCounts counts;
  const int r = zelkfs::Dump(connection.get(), line.operands[1], &counts);
  if (r != 0) return failed(r);
  // The report goes to standard error: the dump itself may be on standard output.
  fprintf(stderr, "Dumped %lld inodes and %lld entries of %s to %s\n",
          static_cast<long long>(counts.inodes), static_cast<long long>(counts.entries),
          line.operands[0].c_str(), line.operands[1].c_str());
  // Live mounts bring a warning and leave the status at 0, so a script that needs a quiet
  // filesystem has to read standard error.
  if (counts.live_mounts > 0) {
    fprintf(stderr,
            "%lld mounts were live: changes they made meanwhile may be in the dump in part "
            "(load repairs what this leaves)\n",
            static_cast<long long>(counts.live_mounts));
  }
  return 0;
}

// Load fills two results: the counts of what it loaded and the report of the check that follows.
// Both are printed when r is 0, even if the check left problems.
int load_main(const char* prog, int argc, char** argv) {
  CommandLine line;
  std::unique_ptr<zelkfs::Connection> connection;
  const int status = start_command(prog, kLoad, argc, argv, &line, &connection);
  if (status >= 0) return status;
  zelkfs::DumpCounts counts;
  zelkfs::FsckReport check;
  const int r = zelkfs::Load(connection.get(), line.operands[1], &counts, &check);
  if (r != 0) return failed(r);
  printf("Loaded %lld inodes and %lld entries into %s\n", static_cast<long long>(counts.inodes),
         static_cast<long long>(counts.entries), line.operands[0].c_str());
  fputs(zelkfs::FsckText(line.operands[0], check).c_str(), stdout);
  // kFsckRepaired (3) becomes 0 here along with kFsckClean, since a dump taken while clients wrote
  // may well need repairs. Scripts that run load need not know 3.
  return zelkfs::FsckExitStatus(check) == zelkfs::kFsckProblemsLeft ? 2 : 0;
}

// Does without start_command and a Connection: GetFilesystemStatus takes the URL and server
// itself. Its failures do not go through failed either, so the message for -ENODEV is its own and
// an admin token is not mentioned.
int status_main(const char* prog, int argc, char** argv) {
  CommandLine line;
  const int parsed = parse_command(prog, kStatus, argc, argv, &line);
  if (parsed >= 0) return parsed;
  const std::string& url = line.operands[0];
  zelkfs::FilesystemStatus status;
  const int r = zelkfs::GetFilesystemStatus(url, line.server, &status);
  if (r == -ENODEV) fprintf(stderr, "No filesystem in %s\n", url.c_str());
  if (r != 0) return exit_status(r);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string report =
      line.json ? zelkfs::StatusJson(status) : zelkfs::StatusText(status, now_ms);
  fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

// Picks the subcommand from argv[1]; options before it are not accepted, apart from -h and --help.
int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // Keeps log lines off standard output, where dump may be writing its data and the other commands
  // their reports.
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
  // Dropping argv[0] makes the subcommand's name the new argv[0], which getopt_long skips. The
  // real program name goes along separately for the usage text.
  if (command == "fsck") return fsck_main(argv[0], argc - 1, argv + 1);
  if (command == "gc") return gc_main(argv[0], argc - 1, argv + 1);
  if (command == "dump") return dump_main(argv[0], argc - 1, argv + 1);
  if (command == "load") return load_main(argv[0], argc - 1, argv + 1);
  fprintf(stderr, "Unknown command: %s\n", command.c_str());
  usage(argv[0]);
  return kExitUsage;
}
