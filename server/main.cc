// zelkfs-server: the metadata server of zelkfs.
//
// Parses the command line into the settings, reads the server's credentials
// (its tokens and TLS, and how it logs in to Redis) from its namespace's
// configuration, builds the gRPC server over the Redis store, and serves
// until SIGTERM, SIGINT, SIGQUIT or SIGHUP; the calls in progress then run
// to their end and the process exits 0.

#include <errno.h>
#include <getopt.h>
#include <glog/logging.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "common/metrics.h"
#include "common/metrics_listener.h"
#include "server/heartbeat.h"
#include "server/security.h"
#include "server/server.h"
#include "server/settings.h"

namespace {

// Long options without a short form.
enum {
  kRedisConnections = 256,
  kRedisWaitReplicas,
  kRedisWaitTimeout,
  kLeaseSeconds,
  kRedisUser,
  kRedisPasswordFile,
  kRedisTlsCa,
  kRedisTlsCert,
  kRedisTlsKey,
  kSentinelUser,
  kSentinelPasswordFile,
  kMetrics,
};

void usage(const char* program) {
  printf("Usage: %s [OPTIONS] NAMESPACE\n", program);
  printf("\nOptions:\n");
  printf(
      "\t-b, --bind <host:port>   Specify the host and port where to listen\n"
      "\t                        (\"127.0.0.1:4341\" by default)\n");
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
  printf("\t-v, --verbose            Log more (repeat for more detail)\n");
  printf("\t    --redis-connections <n> Connections to Redis (4 by default)\n");
  printf(
      "\t    --redis-wait-replicas <n> Replicas that must confirm each write (0 by "
      "default)\n");
  printf(
      "\t    --redis-wait-timeout <ms> How long a write waits for them (1000 by "
      "default)\n");
  printf(
      "\t    --lease-seconds <n>  How long a mount that stops renewing keeps its locks and "
      "open files (60 by default)\n");
  printf("\t    --redis-user <name>  Log in to Redis as this ACL user (NS.conf redis_user)\n");
  printf(
      "\t    --redis-password-file <path> File whose first line is the Redis password\n"
      "\t                        (NS.conf redis_password_file)\n");
  printf(
      "\t    --redis-tls-ca <path> CA certificates: talk to Redis and the Sentinels over TLS\n"
      "\t                        (NS.conf redis_tls_ca)\n");
  printf(
      "\t    --redis-tls-cert <path> Client certificate shown to Redis (NS.conf "
      "redis_tls_cert)\n");
  printf("\t    --redis-tls-key <path> Its private key (NS.conf redis_tls_key)\n");
  printf(
      "\t    --sentinel-user <name> Log in to the Sentinels as this ACL user (NS.conf "
      "sentinel_user)\n");
  printf(
      "\t    --sentinel-password-file <path> The Sentinels' password, when not Redis' own\n"
      "\t                        (NS.conf sentinel_password_file)\n");
  printf(
      "\t    --metrics <host:port> Serve Prometheus metrics at http://host:port/metrics\n"
      "\t                        (off by default)\n");
}

// The whole of `text` as a decimal number from `min` to `max`.
bool parse_number(const char* text, long min, long max, int* out) {
  if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '+') return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || value < min || value > max) return false;
  *out = static_cast<int>(value);
  return true;
}

// Parses the options into *s. Returns the index of the first operand, -1
// when the program is to exit with status 0 (help printed), -2 when it is
// to exit with status 1 (a refused value, reported on standard error).
int parse_options(int argc, char** argv, zelkfs::ServerSettings* s) {
  static const struct option long_options[] = {
      {"help", no_argument, nullptr, 'h'},
      {"verbose", no_argument, nullptr, 'v'},
      {"bind", required_argument, nullptr, 'b'},
      {"register-interval", required_argument, nullptr, 'g'},
      {"master-name", required_argument, nullptr, 'm'},
      {"redis-port", required_argument, nullptr, 'p'},
      {"redis-host", required_argument, nullptr, 'r'},
      {"sentinels", required_argument, nullptr, 's'},
      {"redis-connections", required_argument, nullptr, kRedisConnections},
      {"redis-wait-replicas", required_argument, nullptr, kRedisWaitReplicas},
      {"redis-wait-timeout", required_argument, nullptr, kRedisWaitTimeout},
      {"lease-seconds", required_argument, nullptr, kLeaseSeconds},
      {"redis-user", required_argument, nullptr, kRedisUser},
      {"redis-password-file", required_argument, nullptr, kRedisPasswordFile},
      {"redis-tls-ca", required_argument, nullptr, kRedisTlsCa},
      {"redis-tls-cert", required_argument, nullptr, kRedisTlsCert},
      {"redis-tls-key", required_argument, nullptr, kRedisTlsKey},
      {"sentinel-user", required_argument, nullptr, kSentinelUser},
      {"sentinel-password-file", required_argument, nullptr, kSentinelPasswordFile},
      {"metrics", required_argument, nullptr, kMetrics},
      {nullptr, 0, nullptr, 0},
  };
  // A text option longer than its limit is refused, not cut: a cut address
  // or name would silently be another one.
  auto text = [](const char* what, size_t max, std::string* out) {
    if (strlen(optarg) > max) {
      fprintf(stderr, "Invalid %s: longer than %zu characters\n", what, max);
      return false;
    }
    *out = optarg;
    return true;
  };
  auto number = [](const char* what, long min, long max, int* out) {
    if (!parse_number(optarg, min, max, out)) {
      fprintf(stderr, "Invalid %s: %s\n", what, optarg);
      return false;
    }
    return true;
  };
  int c;
  bool ok = true;
  while (ok && (c = getopt_long(argc, argv, "hvb:g:m:p:r:s:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        usage(argv[0]);
        return -1;
      case 'v':
        FLAGS_v += 1;
        break;
      case 'b':
        ok = text("bind address", 255, &s->bind_address);
        break;
      case 'g': {
        // Negative switches the heartbeat off; 0 has no meaning.
        int interval = 0;
        ok = parse_number(optarg, INT_MIN, INT_MAX, &interval) && interval != 0;
        if (ok) {
          s->register_interval = interval;
        } else {
          fprintf(stderr, "Invalid register interval: %s\n", optarg);
        }
        break;
      }
      case 'm':
        ok = text("master name", 127, &s->master_name);
        break;
      case 'p':
        ok = number("Redis port", 1, 65535, &s->redis_port);
        break;
      case 'r':
        ok = text("Redis host", 255, &s->redis_host);
        break;
      case 's':
        ok = text("Sentinel list", 1023, &s->sentinels);
        break;
      case kRedisConnections:
        ok = number("number of Redis connections", 1, 64, &s->redis_connections);
        break;
      case kRedisWaitReplicas:
        ok = number("number of Redis replicas to wait for", 0, 64, &s->redis_wait_replicas);
        break;
      case kRedisWaitTimeout:
        ok = number("Redis wait timeout", 1, 60000, &s->redis_wait_timeout_ms);
        break;
      case kLeaseSeconds:
        ok = number("lease time", 1, 86400, &s->lease_seconds);
        break;
      case kRedisUser:
        ok = text("Redis user", 4095, &s->redis_credentials.user);
        break;
      case kRedisPasswordFile:
        ok = text("Redis password file", 4095, &s->redis_credentials.password_file);
        break;
      case kRedisTlsCa:
        ok = text("Redis TLS CA file", 4095, &s->redis_credentials.tls_ca);
        break;
      case kRedisTlsCert:
        ok = text("Redis TLS certificate file", 4095, &s->redis_credentials.tls_cert);
        break;
      case kRedisTlsKey:
        ok = text("Redis TLS key file", 4095, &s->redis_credentials.tls_key);
        break;
      case kSentinelUser:
        ok = text("Sentinel user", 4095, &s->redis_credentials.sentinel_user);
        break;
      case kSentinelPasswordFile:
        ok = text("Sentinel password file", 4095, &s->redis_credentials.sentinel_password_file);
        break;
      case kMetrics:
        ok = text("metrics address", 255, &s->metrics_address);
        break;
      default:
        // getopt_long has already reported the unknown option; going on
        // would take its value for the namespace.
        usage(argv[0]);
        ok = false;
        break;
    }
  }
  return ok ? optind : -2;
}

// The running server; reached by the signal thread.
std::unique_ptr<zelkfs::Server> server;

// Body of the signal thread: takes the first termination signal and turns it
// into a shutdown, outside any signal handler since Shutdown() takes gRPC's
// locks. The running flag is cleared by the main thread once Wait()
// returns, so that "Shutting down..." always comes before the heartbeat's
// last words.
void wait_for_signal(sigset_t signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // From now on a further termination signal takes its default action, so a
  // shutdown that hangs on a stuck call can still be cut short.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  server->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // A write on a Redis connection that the peer has reset must fail with
  // EPIPE rather than kill the server.
  signal(SIGPIPE, SIG_IGN);

  zelkfs::ServerSettings s;
  int first_operand = parse_options(argc, argv, &s);
  if (first_operand == -1) return 0;
  if (first_operand == -2) return 1;
  if (first_operand >= argc) {
    fprintf(stderr, "Missing argument: NAMESPACE\n");
    usage(argv[0]);
    return 1;
  }
  if (first_operand + 1 < argc) {
    // A misspelt option's value would otherwise be the namespace, and the
    // real one an ignored extra.
    fprintf(stderr, "Unexpected argument: %s\n", argv[first_operand + 1]);
    usage(argv[0]);
    return 1;
  }
  s.name_space = argv[first_operand];

  // Without its configuration the server cannot know whether requests need
  // a token: it does not start rather than serve everyone.
  zelkfs::ServerSecurity security;
  std::string error;
  if (zelkfs::LoadServerSecurity(s.name_space, &security, &error) != 0) {
    fprintf(stderr, "Cannot start the metadata server: %s\n", error.c_str());
    return 1;
  }
  if (security.tokens.empty()) {
    LOG(WARNING) << "No metadata_token_file for namespace " << s.name_space
                 << ": requests are not authenticated, anyone who reaches " << s.bind_address
                 << " can read and change every filesystem";
  }
  // A server that cannot log in to Redis could only fail every request.
  zelkfs::RedisCredentials redis_credentials;
  if (zelkfs::LoadRedisCredentials(s.name_space, s.redis_credentials, &redis_credentials, &error) !=
      0) {
    fprintf(stderr, "Cannot start the metadata server: %s\n", error.c_str());
    return 1;
  }

  // Blocked before gRPC starts its threads, so that every thread inherits the
  // mask and the signals reach only the signal thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the server, so that they outlive it. Started after the
  // signal mask is set, so that its thread inherits it.
  zelkfs::MetricsRegistry metrics;
  zelkfs::MetricsListener metrics_listener([&metrics] { return metrics.Render(); });
  if (!s.metrics_address.empty() && metrics_listener.Start(s.metrics_address, &error) != 0) {
    fprintf(stderr, "Cannot start the metadata server: metrics: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<zelkfs::ServerBuilder> builder(new zelkfs::ServerBuilder);
  builder->AddListeningPort(s.bind_address);
  builder->SetNamespace(s.name_space);
  builder->SetRedisHost(s.redis_host);
  builder->SetRedisPort(s.redis_port);
  if (!s.sentinels.empty()) builder->AddSentinels(s.sentinels);
  builder->SetSentinelMasterName(s.master_name);
  builder->SetRedisConnections(s.redis_connections);
  builder->SetRedisWaitReplicas(s.redis_wait_replicas);
  builder->SetRedisWaitTimeout(std::chrono::milliseconds(s.redis_wait_timeout_ms));
  builder->SetSecurity(security);
  builder->SetRedisCredentials(redis_credentials);
  builder->SetLeaseSeconds(s.lease_seconds);
  if (!s.metrics_address.empty()) builder->SetMetrics(&metrics);

  server = builder->BuildAndStart();
  if (!server) {
    fprintf(stderr, "Failed to start the metadata server on %s\n", s.bind_address.c_str());
    return 1;
  }

  std::atomic<bool> running(true);
  std::thread signal_thread(wait_for_signal, signals);
  std::thread heartbeat;
  const zelkfs::HeartbeatSettings announce = {s.name_space, s.bind_address, s.register_interval};
  if (s.register_interval > 0) {
    heartbeat = std::thread(zelkfs::RegistryHeartbeat, std::cref(announce), std::cref(running));
  }

  server->Wait();

  printf("Shutting down...\n");
  fflush(stdout);
  running.store(false);
  if (heartbeat.joinable()) heartbeat.join();
  signal_thread.join();
  builder.reset();
  server.reset();
  return 0;
}
