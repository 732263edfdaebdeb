// zelkfs-server: the metadata server of zelkfs.
//
// Parses the command line into the process-wide settings, builds the gRPC
// server over the Redis store, and serves until SIGTERM, SIGINT, SIGQUIT or
// SIGHUP; the calls in progress then run to their end and the process exits 0.

#include <getopt.h>
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "server/heartbeat.h"
#include "server/server.h"
#include "server/settings.h"

namespace zelkfs {

ServerSettings settings;
std::atomic<bool> running(true);

}  // namespace zelkfs

namespace {

// The running server; reached by the signal thread.
std::unique_ptr<zelkfs::Server> server;

void usage(const char* program) {
  printf("Usage: %s [OPTIONS] NAMESPACE\n", program);
  printf("\nOptions:\n");
  printf(
      "\t-b, --bind <host:port>   Specify the host and port where to listen\n"
      "\t                        (\"127.0.0.1:4341\" by default)\n");
  printf("\t-d, --debug              Enable debug traces (not implemented)\n");
  printf(
      "\t-g, --register-interval <seconds> Interval between vigilum registrations (5s by "
      "default)\n");
  printf("\t-h, --help               Print this help\n");
  printf("\t-m, --master-name <name> Specify the name of master Redis when using Sentinels\n");
  printf("\t-p, --redis-port <port>  Set the port of the Redis backend\n");
  printf(
      "\t-r, --redis-host <addr>  Set the IP addr of the Redis backend\n"
      "\t                        (\"127.0.0.1\" by default)\n");
  printf("\t-s, --sentinels <IP:PORT,IP:PORT,...> Specify the list of Redis sentinels\n");
}

// The first `max` characters of text.
std::string cut(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

// The leading decimal number of text (0 when there is none), clamped to int.
long leading_number(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return value;
}

// Parses the options into the settings. Returns the index of the first
// operand, or -1 when the program is to exit with status 0 (help printed).
int parse_options(int argc, char** argv) {
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"bind", required_argument, nullptr, 'b'},
      {"register-interval", required_argument, nullptr, 'g'},
      {"master-name", required_argument, nullptr, 'm'},
      {"redis-port", required_argument, nullptr, 'p'},
      {"redis-host", required_argument, nullptr, 'r'},
      {"sentinels", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  zelkfs::ServerSettings& s = zelkfs::settings;
  int c;
  while ((c = getopt_long(argc, argv, "hvb:g:m:p:r:s:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        usage(argv[0]);
        return -1;
      case 'v':
        FLAGS_v += 1;
        break;
      case 'b':
        s.bind_address = cut(optarg, 255);
        break;
      case 'g': {
        long interval = leading_number(optarg);
        if (interval == 0) {
          fprintf(stderr, "Invalid register interval: %s", optarg);
        } else {
          s.register_interval = static_cast<int>(interval);
        }
        break;
      }
      case 'm':
        s.master_name = cut(optarg, 127);
        break;
      case 'p': {
        long port = leading_number(optarg);
        if (port < 1 || port > 65535) {
          fprintf(stderr, "Invalid Redis port: %s", optarg);
        } else {
          s.redis_port = static_cast<int>(port);
        }
        break;
      }
      case 'r':
        s.redis_host = cut(optarg, 255);
        break;
      case 's':
        s.sentinels = cut(optarg, 1023);
        break;
      default:
        // getopt_long has already reported the unknown option.
        break;
    }
  }
  return optind;
}

// Body of the signal thread: takes the first termination signal and turns it
// into a shutdown, outside any signal handler since Shutdown() takes gRPC's
// locks.
void wait_for_signal(sigset_t signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // From now on a further termination signal takes its default action, so a
  // shutdown that hangs on a stuck call can still be cut short.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  zelkfs::running.store(false);
  server->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // A write on a Redis connection that the peer has reset must fail with
  // EPIPE rather than kill the server.
  signal(SIGPIPE, SIG_IGN);

  int first_operand = parse_options(argc, argv);
  if (first_operand < 0) return 0;
  if (first_operand >= argc) {
    fprintf(stderr, "Missing argument: NAMESPACE\n");
    usage(argv[0]);
    return 1;
  }
  zelkfs::settings.name_space = argv[first_operand];
  const zelkfs::ServerSettings& s = zelkfs::settings;

  // Blocked before gRPC starts its threads, so that every thread inherits the
  // mask and the signals reach only the signal thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<zelkfs::ServerBuilder> builder(new zelkfs::ServerBuilder);
  builder->AddListeningPort(s.bind_address);
  builder->SetNamespace(s.name_space);
  builder->SetRedisHost(s.redis_host);
  builder->SetRedisPort(s.redis_port);
  if (!s.sentinels.empty()) builder->AddSentinels(s.sentinels);
  builder->SetSentinelMasterName(s.master_name);

  server = builder->BuildAndStart();
  if (!server) {
    fprintf(stderr, "Failed to start the metadata server on %s\n", s.bind_address.c_str());
    return 1;
  }

  std::thread signal_thread(wait_for_signal, signals);
  std::thread heartbeat;
  if (s.register_interval > 0) heartbeat = std::thread(zelkfs::RegistryHeartbeat);

  server->Wait();

  printf("Shutting down...\n");
  fflush(stdout);
  zelkfs::running.store(false);
  if (heartbeat.joinable()) heartbeat.join();
  signal_thread.join();
  builder.reset();
  server.reset();
  return 0;
}
