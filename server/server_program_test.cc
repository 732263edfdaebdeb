// zelkfs-server as a process: command line, start failures, serving from the
// configured Redis, and shutdown on a signal with calls in progress.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meta.grpc.pb.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using std::chrono::seconds;
using testing::BuiltBinary;
using testing::FreePort;
using testing::Process;
using testing::RedisServer;
using testing::RunResult;
using testing::WaitForPort;
using testing::WaitUntil;

// The path is also the program's argv[0], which the usage text and the option errors repeat, so
// expected texts are built from this same string.
std::string Binary() { return BuiltBinary("server/zelkfs-server"); }

// The complete help text, compared character for character: a new option, a changed default or a
// reworded line in the program needs the same change here.
std::string Usage(const std::string& program) {
  return "Usage: " + program +
         " [OPTIONS] NAMESPACE\n"
         "\nOptions:\n"
         "\t-b, --bind <host:port>   Specify the host and port where to listen\n"
         "\t                        (\"127.0.0.1:4341\" by default)\n"
         "\t-g, --register-interval <seconds> Interval between vigilum registrations (5s by "
         "default)\n"
         "\t-h, --help               Print this help\n"
         "\t-m, --master-name <name> Specify the name of master Redis when using Sentinels\n"
         "\t-p, --redis-port <port>  Set the port of the Redis backend\n"
         "\t-r, --redis-host <addr>  Set the IP addr of the Redis backend\n"
         "\t                        (\"127.0.0.1\" by default)\n"
         "\t-s, --sentinels <IP:PORT,IP:PORT,...> Specify the list of Redis sentinels\n"
         "\t-v, --verbose            Log more (repeat for more detail)\n"
         "\t    --redis-connections <n> Connections to Redis (4 by default)\n"
         "\t    --redis-wait-replicas <n> Replicas that must confirm each write (0 by default)\n"
         "\t    --redis-wait-timeout <ms> How long a write waits for them (1000 by default)\n"
         "\t    --lease-seconds <n>  How long a mount that stops renewing keeps its locks and "
         "open files (60 by default)\n"
         "\t    --redis-user <name>  Log in to Redis as this ACL user (NS.conf redis_user)\n"
         "\t    --redis-password-file <path> File whose first line is the Redis password\n"
         "\t                        (NS.conf redis_password_file)\n"
         "\t    --redis-tls-ca <path> CA certificates: talk to Redis and the Sentinels over TLS\n"
         "\t                        (NS.conf redis_tls_ca)\n"
         "\t    --redis-tls-cert <path> Client certificate shown to Redis (NS.conf "
         "redis_tls_cert)\n"
         "\t    --redis-tls-key <path> Its private key (NS.conf redis_tls_key)\n"
         "\t    --sentinel-user <name> Log in to the Sentinels as this ACL user (NS.conf "
         "sentinel_user)\n"
         "\t    --sentinel-password-file <path> The Sentinels' password, when not Redis' own\n"
         "\t                        (NS.conf sentinel_password_file)\n"
         "\t    --metrics <host:port> Serve Prometheus metrics at http://host:port/metrics\n"
         "\t                        (off by default)\n";
}

// Logs go to stderr instead of files under /tmp.
Process::Options LogOptions() {
  Process::Options options;
  // Several tests search the process's standard error for start failures and call traces, so the
  // log has to arrive there.
  options.env["GLOG_logtostderr"] = "1";
  return options;
}

std::unique_ptr<MetaService::Stub> Connect(int port) {
  // Creating the channel does not wait for a connection; the first call makes it. The stub keeps
  // the channel alive after this function returns.
  return MetaService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// Gives the reply's result, or -1000 minus the gRPC status code when the call itself failed. A
// passed deadline (code 4) gives -1004, which cannot be confused with a result such as -EIO.
int Mkfs(MetaService::Stub* stub, const std::string& fsid) {
  grpc::ClientContext context;
  // Bounds the call, so that a server that never answers fails the test instead of hanging it.
  context.set_deadline(std::chrono::system_clock::now() + seconds(30));
  MkfsRequest request;
  request.set_fsid(fsid);
  MkfsReply reply;
  grpc::Status status = stub->Mkfs(&context, request, &reply);
  if (!status.ok()) return -1000 - status.error_code();
  return reply.result();
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count as well: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

// Help is given wherever the option stands, before or after the namespace and behind other
// options. In the last case the bind address "x" does no harm, since the program ends before it
// would listen.
TEST(ServerProgramTest, Help) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"NS", "-h"}, {"-v", "--bind", "x", "-h", "NS"}}) {
    args.insert(args.begin(), Binary());
    // With the program's path inserted in front, args[1] is the first argument of the case, which
    // is what the failure messages show.
    RunResult r = testing::Run(args);
    EXPECT_EQ(0, r.code) << args[1];
    EXPECT_EQ(Usage(Binary()), r.out) << args[1];
    EXPECT_EQ("", r.err) << args[1];
  }
}

// The second case checks that the values of options are not taken for the namespace: -1 belongs to
// -g and 7000 to -p, which leaves no operand. The error goes to standard error and the usage text
// to standard output.
TEST(ServerProgramTest, MissingNamespace) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"-g", "-1", "-p", "7000"}}) {
    args.insert(args.begin(), Binary());
    RunResult r = testing::Run(args);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("Missing argument: NAMESPACE\n", r.err);
    EXPECT_EQ(Usage(Binary()), r.out);
  }
}

// A value out of range, with text after the number, or a text over its
// limit stops the program with one line naming it, before anything starts:
// a typing error must not leave a server running on another setting.
TEST(ServerProgramTest, RefusedValues) {
  // Over the 255 characters that a host may have.
  const std::string long_text(300, 'h');
  // Many values lie just past a limit: 65 connections, a wait of 60001 ms, a lease of 86401 s, and
  // 2147483648, one more than the largest int. The texts do too: 128 characters for a master name
  // of at most 127, 1024 for a Sentinel list of at most 1023. The bind address is 10 + 290 = 300
  // characters long and the metrics address 10 + 250 = 260, both over 255.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-p", "0"}, "Invalid Redis port: 0"},
      {{"-p", "70000"}, "Invalid Redis port: 70000"},
      {{"--redis-port", "abc"}, "Invalid Redis port: abc"},
      {{"-p", "-5"}, "Invalid Redis port: -5"},
      {{"-p", "6380abc"}, "Invalid Redis port: 6380abc"},
      {{"-p", ""}, "Invalid Redis port: "},
      {{"-p", " 6380"}, "Invalid Redis port:  6380"},
      {{"-p", "+6380"}, "Invalid Redis port: +6380"},
      {{"-p", "99999999999999999999"}, "Invalid Redis port: 99999999999999999999"},
      {{"-g", "0"}, "Invalid register interval: 0"},
      {{"--register-interval", "x9"}, "Invalid register interval: x9"},
      {{"-g", "10s"}, "Invalid register interval: 10s"},
      {{"-g", "2147483648"}, "Invalid register interval: 2147483648"},
      {{"--redis-connections", "0"}, "Invalid number of Redis connections: 0"},
      {{"--redis-connections", "65"}, "Invalid number of Redis connections: 65"},
      {{"--redis-connections", "4x"}, "Invalid number of Redis connections: 4x"},
      {{"--redis-wait-replicas", "-1"}, "Invalid number of Redis replicas to wait for: -1"},
      {{"--redis-wait-replicas", "one"}, "Invalid number of Redis replicas to wait for: one"},
      {{"--redis-wait-timeout", "0"}, "Invalid Redis wait timeout: 0"},
      {{"--redis-wait-timeout", "60001"}, "Invalid Redis wait timeout: 60001"},
      {{"--lease-seconds", "0"}, "Invalid lease time: 0"},
      {{"--lease-seconds", "86401"}, "Invalid lease time: 86401"},
      {{"-b", "127.0.0.1:" + std::string(290, '9')},
       "Invalid bind address: longer than 255 characters"},
      {{"-r", long_text}, "Invalid Redis host: longer than 255 characters"},
      {{"-m", std::string(128, 'm')}, "Invalid master name: longer than 127 characters"},
      {{"-s", std::string(1024, 's')}, "Invalid Sentinel list: longer than 1023 characters"},
      {{"--redis-password-file", std::string(4096, 'f')},
       "Invalid Redis password file: longer than 4095 characters"},
      {{"--metrics", "127.0.0.1:" + std::string(250, '9')},
       "Invalid metrics address: longer than 255 characters"},
      // The first refused value stops the parsing: -h is not reached.
      {{"-p", "0", "-h"}, "Invalid Redis port: 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {Binary()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added behind the case's own arguments, so the refused value is met first. The namespace is
    // there so that its absence cannot be the reason for the exit.
    args.insert(args.end(), {"-g", "-1", "NS"});
    RunResult r = testing::Run(args, LogOptions(), seconds(60));
    EXPECT_EQ(1, r.code) << c.err;
    // An exact comparison: besides the error, not even a log line may appear on standard error.
    EXPECT_EQ(c.err + "\n", r.err) << c.err;
    EXPECT_EQ("", r.out) << c.err;
  }
}

// A misspelt option or a stray operand stops the program with the usage
// text: going on would take the option's value, or the stray word, for the
// namespace and serve the wrong one.
TEST(ServerProgramTest, UnknownOptionsAndExtraOperands) {
  // The messages for unknown options are those of getopt_long, which begin with argv[0]. In the
  // first case the unknown option is reported, not the surplus operand that its value 3 would
  // make. With "8", "NS" the first operand is taken for the namespace and the second is the one
  // named. The last case shows that options are still read after the namespace, so only "other" is
  // left over.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--no-such-option", "3", "NS"}, Binary() + ": unrecognized option '--no-such-option'"},
      {{"--redis-conections", "8", "NS"}, Binary() + ": unrecognized option '--redis-conections'"},
      {{"-x", "NS"}, Binary() + ": invalid option -- 'x'"},
      {{"NS", "extra"}, "Unexpected argument: extra"},
      {{"8", "NS"}, "Unexpected argument: NS"},
      {{"-p", "6380", "NS", "-g", "-1", "other"}, "Unexpected argument: other"},
  };
  for (const Case& c : cases) {
    // Unlike in RefusedValues, the common options come first here, because each case supplies its
    // own operands, and their order matters.
    std::vector<std::string> args = {Binary(), "-g", "-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::Run(args, LogOptions(), seconds(60));
    EXPECT_EQ(1, r.code) << c.err;
    EXPECT_EQ(c.err + "\n", r.err) << c.err;
    // These errors print the usage text as well, whereas a refused value leaves standard output
    // empty.
    EXPECT_EQ(Usage(Binary()), r.out) << c.err;
  }
}

// The counterpart of RefusedValues: the limits themselves are accepted. An option may be repeated
// and each of its values is checked, so one run covers both ends of a range.
TEST(ServerProgramTest, AcceptedValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "1", "-p", "65535", "-g", "-1", "-g", "10", "-g", "-2147483648"},
      {"--redis-connections", "1", "--redis-connections", "64"},
      {"--redis-wait-replicas", "0", "--redis-wait-replicas", "64"},
      {"--redis-wait-timeout", "1", "--redis-wait-timeout", "60000"},
      {"--lease-seconds", "1", "--lease-seconds", "86400"},
      {"-b", "127.0.0.1:" + std::string(245, '9'), "-r", std::string(255, 'h'), "-m",
       std::string(127, 'm'), "-s", std::string(1023, 's')},
      {"--redis-user", "u", "--redis-password-file", std::string(4095, 'f'), "--redis-tls-ca", "a",
       "--redis-tls-cert", "b", "--redis-tls-key", "c", "--sentinel-user", "v",
       "--sentinel-password-file", "g"},
      {"--metrics", "127.0.0.1:" + std::string(245, '9')},
  };
  for (std::vector<std::string> args : cases) {
    args.insert(args.begin(), Binary());
    args.push_back("-h");  // stop after parsing
    RunResult r = testing::Run(args);
    EXPECT_EQ(0, r.code) << args[1];
    EXPECT_EQ("", r.err) << args[1];
    EXPECT_EQ(Usage(Binary()), r.out) << args[1];
  }
}

// Redis is not needed to start; requests then fail in `result`.
TEST(ServerProgramTest, StartsWithoutRedis) {
  const int port = FreePort();
  Process server({Binary(), "-b", "127.0.0.1:" + std::to_string(port), "-g", "-1", "-p",
                  std::to_string(FreePort()), "NS"},
                 LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << server.Stderr();
  // -EIO is the reply's result, not a value of -1000 or below, so the call reached the server and
  // was answered.
  EXPECT_EQ(-EIO, Mkfs(Connect(port).get(), "NS/a/1"));
  server.Signal(SIGHUP);
  ASSERT_TRUE(server.Wait(seconds(30)));
  // An exit code of 0 shows that SIGHUP leads to an orderly shutdown; its default action would
  // have killed the process.
  EXPECT_EQ(0, server.exit_code());
}

TEST(ServerProgramTest, StartFailuresNameTheAddress) {
  // A listener without SO_REUSEPORT holds this port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so sin_port is 0 and bind() picks a free port; getsockname() below reads back which
  // one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // The socket has to be listening, not just bound, to stand for a server that is already in
  // place.
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port comes back in network byte order, and ntohs turns it into the number that the command
  // line needs.
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string bind;
    std::string named;
  } cases[] = {
      {busy, busy},
      {"127.0.0.1:notaport", "127.0.0.1:notaport"},
  };
  for (const Case& c : cases) {
    RunResult r =
        testing::Run({Binary(), "-b", c.bind, "-g", "-1", "NS"}, LogOptions(), seconds(60));
    EXPECT_EQ(1, r.code) << c.named;
    EXPECT_NE(std::string::npos,
              r.err.find("Failed to start the metadata server on " + c.named + "\n"))
        << r.err;
    // The failure is reported on standard error only.
    EXPECT_EQ("", r.out);
  }
  close(fd);
}

// A second server on the address of a running one does not start beside it.
TEST(ServerProgramTest, SecondServerOnOneAddressFails) {
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Process first({Binary(), "-b", address, "-g", "-1", "NS"}, LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << first.Stderr();
  RunResult second =
      testing::Run({Binary(), "-b", address, "-g", "-1", "NS"}, LogOptions(), seconds(60));
  // Depends on BuildAndStart() turning SO_REUSEPORT off; with gRPC's default the second process
  // would start and keep running.
  EXPECT_EQ(1, second.code);
  EXPECT_NE(std::string::npos,
            second.err.find("Failed to start the metadata server on " + address + "\n"))
      << second.err;
  // The failed start must not disturb the server that holds the address.
  EXPECT_TRUE(first.Running());
}

// With --metrics, the server counts and times its calls by method and
// result and counts its Redis faults, on a page a Prometheus server can
// scrape; a metrics address it cannot listen on stops the start.
TEST(ServerProgramTest, MetricsCountCallsAndRedisFaults) {
  RedisServer redis;
  const int port = FreePort();
  const int metrics_port = FreePort();
  // With a single Redis connection, the call made after the restart further down can only get the
  // one that the earlier calls used, so it is certain to meet the closed connection.
  Process server({Binary(), "-b", "127.0.0.1:" + std::to_string(port), "-g", "-1", "-p",
                  std::to_string(redis.port()), "--redis-connections", "1", "--metrics",
                  "127.0.0.1:" + std::to_string(metrics_port), "NS"},
                 LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << server.Stderr();
  ASSERT_TRUE(WaitForPort(metrics_port, seconds(30))) << server.Stderr();
  std::string error;
  std::map<std::string, double> m = testing::ScrapeMetrics(metrics_port, &error);
  ASSERT_EQ("", error);
  // Uses count() because operator[] would insert a missing series as 0. The series of a method and
  // result is absent until a first such call, not present with the value 0.
  EXPECT_EQ(0u, m.count("zelkfs_server_requests_total{method=\"Mkfs\",result=\"OK\"}"));
  EXPECT_EQ(0, m["zelkfs_server_redis_errors_total"]);
  EXPECT_EQ(0, m["zelkfs_server_redis_reconnects_total"]);
  EXPECT_EQ(0, m["zelkfs_server_redis_failovers_total"]);

  std::unique_ptr<MetaService::Stub> stub = Connect(port);
  ASSERT_EQ(0, Mkfs(stub.get(), "NS/a/1"));
  ASSERT_EQ(0, Mkfs(stub.get(), "NS/a/2"));
  m = testing::ScrapeMetrics(metrics_port, &error);
  ASSERT_EQ("", error);
  // Both calls ended in result 0 and so fall under the same labels. The histogram has no result
  // label and counts them by method alone.
  EXPECT_EQ(2, m["zelkfs_server_requests_total{method=\"Mkfs\",result=\"OK\"}"]);
  EXPECT_EQ(2, m["zelkfs_server_request_duration_seconds_count{method=\"Mkfs\"}"]);
  // Buckets are cumulative and +Inf takes every duration, so this one has to equal the count
  // above.
  EXPECT_EQ(2, m["zelkfs_server_request_duration_seconds_bucket{method=\"Mkfs\",le=\"+Inf\"}"]);
  // Only the presence of the smallest bucket is checked, since how many calls finish within 0.1 ms
  // depends on the machine.
  EXPECT_EQ(
      1u, m.count("zelkfs_server_request_duration_seconds_bucket{method=\"Mkfs\",le=\"0.0001\"}"));
  EXPECT_GT(m["zelkfs_server_request_duration_seconds_sum{method=\"Mkfs\"}"], 0);

  // Redis goes away and comes back: the call that meets the closed
  // connection fails an attempt, and a new connection replaces it.
  redis.Stop();
  redis.Start();
  // The client sees success although an attempt failed: the server tries again on a new connection
  // within the same call.
  ASSERT_EQ(0, Mkfs(stub.get(), "NS/a/3"));
  m = testing::ScrapeMetrics(metrics_port, &error);
  ASSERT_EQ("", error);
  // Two calls before the restart and one after it make 3. The failed attempt does not count as a
  // request of its own.
  EXPECT_EQ(3, m["zelkfs_server_requests_total{method=\"Mkfs\",result=\"OK\"}"]);
  // A lower bound, because the number of attempts that fail before the new connection works is not
  // fixed.
  EXPECT_GE(m["zelkfs_server_redis_errors_total"], 1);
  EXPECT_GE(m["zelkfs_server_redis_reconnects_total"], 1);
  // Redis came back at the same address, so reconnecting to it is no failover.
  EXPECT_EQ(0, m["zelkfs_server_redis_failovers_total"]);

  // A second server cannot have the same metrics port.
  RunResult second =
      testing::Run({Binary(), "-b", "127.0.0.1:" + std::to_string(FreePort()), "-g", "-1",
                    "--metrics", "127.0.0.1:" + std::to_string(metrics_port), "NS"},
                   LogOptions(), seconds(60));
  EXPECT_EQ(1, second.code);
  EXPECT_NE(
      std::string::npos,
      second.err.find("Cannot start the metadata server: metrics: cannot listen on 127.0.0.1:" +
                      std::to_string(metrics_port) + ": Address already in use\n"))
      << second.err;
  // The running server keeps its metrics port and goes on after the other one has failed on it.
  EXPECT_TRUE(server.Running());
}

// Calls in progress when SIGINT arrives run to their end before the exit.
// Redis is paused so that the calls are certainly in progress: each handler
// has written its trace and waits for its first store operation.
TEST(ServerProgramTest, SigintLetsCallsInProgressFinish) {
  RedisServer redis;
  const int port = FreePort();
  // The option -v makes the handlers log a trace of each call, which the test counts to know when
  // all of them are in progress.
  Process server({Binary(), "-v", "-b", "127.0.0.1:" + std::to_string(port), "-g", "-1", "-p",
                  std::to_string(redis.port()), "NS"},
                 LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << server.Stderr();
  std::unique_ptr<MetaService::Stub> stub = Connect(port);
  // One filesystem per call: the calls then do not wait for one another's
  // filesystem lock, and all of them reach their trace.
  const int kCalls = 4;
  // Done before the pause, because Mkfs writes to Redis and would itself be held up.
  for (int i = 0; i < kCalls; i++) ASSERT_EQ(0, Mkfs(stub.get(), "NS/a/fs" + std::to_string(i)));

  // With WRITE, Redis holds back only commands that may write, and other commands still get
  // answers. The 120000 ms equal the callers' deadline and are the upper bound, since the test
  // lifts the pause itself.
  ASSERT_EQ("OK", redis.Command({"CLIENT", "PAUSE", "120000", "WRITE"}));
  // Sized before the threads start, so no element moves. Each thread writes only to its own index
  // and the results are read after the joins, so no lock is needed.
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<CreateReply> replies(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; i++) {
    // The index is captured by value, as the loop changes its variable while the threads run.
    callers.emplace_back([&, i] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + seconds(120));
      CreateRequest request;
      request.set_fsid("NS/a/fs" + std::to_string(i));
      request.set_ino(1);
      request.set_name("file");
      request.set_mode(0644);
      statuses[i] = stub->Create(&context, request, &replies[i]);
    });
  }
  // The signal may be sent only after all four traces have appeared; a call that arrived after the
  // shutdown had begun would be refused and fail the test.
  bool traced = WaitUntil([&] { return Count(server.Stderr(), "] Create fsid=NS/a/fs") == kCalls; },
                          std::chrono::seconds(60));
  EXPECT_TRUE(traced) << server.Stderr();

  server.Signal(SIGINT);
  // Shutdown has begun once the server stops accepting connections.
  EXPECT_TRUE(WaitUntil([&] { return !WaitForPort(port, std::chrono::milliseconds(1)); },
                        std::chrono::seconds(60)));
  // New connections are refused while the process lives on, held by the four calls. The shutdown
  // message has not appeared on standard output yet; it is expected after the exit.
  EXPECT_TRUE(server.Running());
  EXPECT_EQ("", server.Stdout());

  // Lets the held writes go on. Without this the calls would stay blocked and the joins would wait
  // for the pause or the deadlines to run out.
  ASSERT_EQ("OK", redis.Command({"CLIENT", "UNPAUSE"}));
  for (std::thread& t : callers) t.join();
  // Each call has to be complete on all sides: the RPC succeeded, the result is 0 and the entry is
  // stored in Redis.
  for (int i = 0; i < kCalls; i++) {
    EXPECT_TRUE(statuses[i].ok()) << i << ": " << statuses[i].error_message();
    EXPECT_EQ(0, replies[i].result()) << i;
    // The name maps to "2" in all four, since each filesystem is new and got exactly one file.
    EXPECT_EQ("2",
              redis.Command({"HGET", "NS/a/fs" + std::to_string(i) + ":dirent:1:index", "file"}));
  }
  ASSERT_TRUE(server.Wait(seconds(60)));
  EXPECT_EQ(0, server.exit_code());
  EXPECT_EQ("Shutting down...\n", server.Stdout());
  // The trace shows the mode in octal with the regular file type added: the request's 0644 and
  // 0100000 make 100644. The fields that the request left unset appear as 0.
  EXPECT_NE(std::string::npos,
            server.Stderr().find(
                "] Create fsid=NS/a/fs0 ino=1 generation=0 name=file mode=100644 uid=0 gid=0\n"));
}

// A shutdown held up by a call that cannot finish is cut short by a second
// signal, which then takes its default action.
TEST(ServerProgramTest, SecondSignalEndsAStuckShutdown) {
  RedisServer redis;
  const int port = FreePort();
  Process server({Binary(), "-v", "-b", "127.0.0.1:" + std::to_string(port), "-g", "-1", "-p",
                  std::to_string(redis.port()), "NS"},
                 LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << server.Stderr();
  std::unique_ptr<MetaService::Stub> stub = Connect(port);
  ASSERT_EQ(0, Mkfs(stub.get(), "NS/a/fs"));

  // Keeps the Create below from finishing, so the shutdown that waits for it cannot finish either.
  ASSERT_EQ("OK", redis.Command({"CLIENT", "PAUSE", "120000", "WRITE"}));
  std::thread caller([&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(120));
    CreateRequest request;
    request.set_fsid("NS/a/fs");
    request.set_ino(1);
    request.set_name("file");
    CreateReply reply;
    stub->Create(&context, request, &reply);  // cut off by the exit
  });
  // Waits until the handler runs, because a shutdown with no call in progress would end at once
  // and the second signal would find no process.
  EXPECT_TRUE(WaitUntil([&] { return Count(server.Stderr(), "] Create fsid=NS/a/fs") == 1; },
                        std::chrono::seconds(60)));
  server.Signal(SIGINT);
  // The closed port shows that the first signal has been taken up. Sent sooner, SIGTERM might not
  // be handled as the second signal.
  EXPECT_TRUE(WaitUntil([&] { return !WaitForPort(port, std::chrono::milliseconds(1)); },
                        std::chrono::seconds(60)));
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(seconds(60)));
  // The process was killed by the signal and did not exit by itself, so there is a terminating
  // signal to check and no exit code.
  EXPECT_EQ(SIGTERM, server.term_signal());
  // The message printed on an orderly shutdown must not appear.
  EXPECT_EQ("", server.Stdout());
  // The caller returns long before its deadline, as the end of the process breaks its connection.
  caller.join();
  redis.Command({"CLIENT", "UNPAUSE"});
}

// Entries created in a loop through a server that finds Redis through
// Sentinels, while the Sentinels fail the master over: every entry whose
// creation was acknowledged is on the new master.
TEST(ServerProgramTest, AcknowledgedEntriesSurviveASentinelFailover) {
  testing::SentinelGroup group;
  const int port = FreePort();
  const int metrics_port = FreePort();
  // Port 1 is not where the master listens, so calls can succeed only if the server uses the
  // address that the Sentinels give for the master's name.
  Process server({Binary(), "-b", "127.0.0.1:" + std::to_string(port), "-g", "-1", "-p", "1", "-s",
                  group.SentinelList(), "-m", group.name(), "--metrics",
                  "127.0.0.1:" + std::to_string(metrics_port), "NS"},
                 LogOptions());
  ASSERT_TRUE(WaitForPort(port, seconds(30))) << server.Stderr();
  std::unique_ptr<MetaService::Stub> stub = Connect(port);
  const std::string fsid = "NS/a/failover";
  ASSERT_EQ(0, Mkfs(stub.get(), fsid));
  // The master the Sentinels first give (not port 1, the first guess) is no
  // failover.
  std::string error;
  EXPECT_EQ(0, testing::ScrapeMetrics(metrics_port, &error)["zelkfs_server_redis_failovers_total"]);
  EXPECT_EQ("", error);

  std::atomic<bool> stop(false);
  // Lets the main thread follow the progress without touching the vector, which has no lock and is
  // read only after the creator has been joined.
  std::atomic<int> acknowledged_count(0);
  std::vector<std::string> acknowledged;  // written by the creator only
  std::thread creator([&] {
    // Each attempt uses a new name, f0, f1 and so on, so a call that failed halfway is not
    // repeated and cannot blur what was acknowledged.
    for (int i = 0; !stop.load(); i++) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + seconds(60));
      MknodRequest request;
      request.set_fsid(fsid);
      request.set_ino(1);
      request.set_name("f" + std::to_string(i));
      request.set_mode(0100644);
      MknodReply reply;
      // Calls may fail during the failover, and such names are just not recorded. What is tested
      // is that a reported success is kept.
      if (stub->Mknod(&context, request, &reply).ok() && reply.result() == 0) {
        acknowledged.push_back(request.name());
        acknowledged_count++;
      }
    }
  });
  // Waits for n acknowledgements beyond the present count: at 42, more(30) waits for 72. Gives
  // false if they do not come within 90 seconds.
  auto more = [&](int n) {
    const int target = acknowledged_count.load() + n;
    return WaitUntil([&] { return acknowledged_count.load() >= target; }, seconds(90));
  };
  // Puts entries on the old master before the switch. The checks from here to the join are EXPECT,
  // not ASSERT, since leaving the test with a joinable thread would end the whole test program.
  EXPECT_TRUE(more(30));
  EXPECT_EQ("OK", group.Failover());
  // The former replica's port is the one that the Sentinels must now give for the master. The
  // accessors keep the roles of the start: replica() is the new master from here on.
  EXPECT_TRUE(WaitUntil([&] { return group.AllName(group.replica().port()); }, seconds(60)));
  // The old master takes writes until it is made a replica: run past that.
  EXPECT_TRUE(
      WaitUntil([&] { return group.master().Command({"ROLE"}).find("slave") == 0; }, seconds(60)));
  // More successes after the old master has become a replica show that the server now writes to
  // the new one.
  EXPECT_TRUE(more(30));
  // The creator looks at the flag between calls, so the join waits at most for the call it is in.
  stop = true;
  creator.join();

  int missing = 0;
  std::string first;
  for (const std::string& name : acknowledged) {
    // Asks the new master itself, not the server, and by name; "(nil)" is how a missing field is
    // printed.
    if (group.replica().Command({"HGET", fsid + ":dirent:1:index", name}) == "(nil)") {
      // Keeps the first lost name for the failure message, while the count goes on.
      if (missing++ == 0) first = name;
    }
  }
  EXPECT_EQ(0, missing) << "of " << acknowledged.size() << ", first " << first;
  std::map<std::string, double> m = testing::ScrapeMetrics(metrics_port, &error);
  EXPECT_EQ("", error);
  // Lower bounds, because the server may have to reconnect more than once before the switch is
  // settled.
  EXPECT_GE(m["zelkfs_server_redis_failovers_total"], 1);
  EXPECT_GE(m["zelkfs_server_redis_reconnects_total"], 1);
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.Wait(seconds(30)));
}

// The server logs in to Redis as NS.conf, or its options over NS.conf, say:
// here an ACL user with a password, over TLS with a client certificate,
// Redis' only way in. A password file that others may read, or a client
// certificate without its key, stops it at start with a line naming the
// setting and the file.
TEST(ServerProgramTest, RedisCredentials) {
  const std::string password = "Server-pass-3b8c";
  testing::TestCertificates certs;
  RedisServer::Options redis_options;
  // The rights that the README gives the server's user.
  redis_options.args = {"--user",       "zelk",   "on",      ">" + password, "~*",
                        "&*",           "+@read", "+@write", "+@keyspace",   "+@scripting",
                        "+@connection", "+role",  "--user",  "default",      "off"};
  redis_options.user = "zelk";
  redis_options.password = password;
  redis_options.tls = &certs;
  // Redis then turns away a TLS client that shows no certificate, so each case that serves also
  // proves that the client certificate was sent.
  redis_options.tls_auth_clients = "yes";
  RedisServer redis(redis_options);

  testing::TempDir dir("zelkfs-redis-login");
  // Two files hold the right password and differ in their mode; the third holds a wrong password
  // in a file of proper mode.
  const std::string right = dir.Sub("right"), wrong = dir.Sub("wrong"), open = dir.Sub("open");
  for (const auto& file :
       {std::make_pair(right, password), std::make_pair(wrong, std::string("not-it")),
        std::make_pair(open, password)}) {
    // The password is the first line of the file, so the newline must not become part of it.
    testing::WriteFile(file.first, file.second + "\n");
    // Set explicitly, so the umask has no influence: 0644 for the file that must be refused, 0600
    // for the others.
    chmod(file.first.c_str(), file.first == open ? 0644 : 0600);
  }
  const std::string tls_conf = "redis_tls_ca = " + certs.ca() +
                               "\nredis_tls_cert = " + certs.client_cert() +
                               "\nredis_tls_key = " + certs.client_key() + "\n";
  // Names the setting and the option together, so the same text is expected whichever of them gave
  // the file.
  const std::string open_refused = "redis_password_file (--redis-password-file): " + open +
                                   " has mode 0644: a secret file must be open to its owner only";
  // In "option over NS.conf" the file named by the configuration holds a wrong password, so
  // serving proves that the option wins. "Option naming a file open to others" is the reverse: the
  // configuration names a proper file, and the option's file is still the one checked.
  struct Case {
    std::string what;
    std::string conf;  // NS.conf lines
    std::vector<std::string> args;
    std::string refused;  // the reason given on standard error; empty: serves
  } cases[] = {
      {"NS.conf", "redis_user = zelk\nredis_password_file = " + right + "\n" + tls_conf, {}, ""},
      {"option over NS.conf",
       "redis_user = zelk\nredis_password_file = " + wrong + "\n" + tls_conf,
       {"--redis-password-file", right},
       ""},
      {"options only",
       "",
       {"--redis-user", "zelk", "--redis-password-file", right, "--redis-tls-ca", certs.ca(),
        "--redis-tls-cert", certs.client_cert(), "--redis-tls-key", certs.client_key()},
       ""},
      {"password file open to others",
       "redis_user = zelk\nredis_password_file = " + open + "\n" + tls_conf,
       {},
       open_refused},
      {"option naming a file open to others",
       "redis_password_file = " + right + "\n",
       {"--redis-password-file", open},
       open_refused},
      {"certificate without its key",
       "redis_tls_ca = " + certs.ca() + "\nredis_tls_cert = " + certs.client_cert() + "\n",
       {},
       "redis_tls_cert (--redis-tls-cert) of namespace NS needs redis_tls_key (--redis-tls-key)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // One directory per case, so no setting carries over. It is declared before the process and
    // thus removed only after the process object is gone.
    testing::TempDir conf_dir("zelkfs-conf");
    testing::WriteFile(conf_dir.Sub("NS.conf"),
                       "backend = local\nroot = " + conf_dir.Sub("store") + "\n" + c.conf);
    chmod(conf_dir.Sub("NS.conf").c_str(), 0600);
    Process::Options options = LogOptions();
    // Points the program to this directory, where the configuration file bears the name of the
    // namespace operand, NS.
    options.env["ZELK_CONF_DIR"] = conf_dir.path();
    const int port = FreePort();
    std::vector<std::string> argv = {Binary(), "-b", "127.0.0.1:" + std::to_string(port), "-g",
                                     "-1",     "-p", std::to_string(redis.port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("NS");
    if (!c.refused.empty()) {
      RunResult r = testing::Run(argv, options, seconds(60));
      EXPECT_EQ(1, r.code) << c.what;
      // Searched for, not compared whole, because log lines may surround it on standard error.
      EXPECT_NE(std::string::npos, r.err.find("Cannot start the metadata server: " + c.refused))
          << c.what << "\n"
          << r.err;
      continue;
    }
    Process server(argv, options);
    ASSERT_TRUE(WaitForPort(port, seconds(30))) << c.what << "\n" << server.Stderr();
    // The cases that serve share one Redis, so each needs its own filesystem: NS/a/1 to NS/a/3.
    // With a repeated name, keys left by an earlier case would satisfy the check below.
    const std::string fsid = "NS/a/" + std::to_string(++n);
    EXPECT_EQ(0, Mkfs(Connect(port).get(), fsid)) << c.what << "\n" << server.Stderr();
    // Read from Redis itself, so the write is known to have reached the instance that demands the
    // login.
    EXPECT_FALSE(redis.Keys(fsid + ":*").empty()) << c.what;
    server.Signal(SIGTERM);
    EXPECT_TRUE(server.Wait(seconds(30))) << c.what;
    // Checked after the exit, when the log is complete: the password must not appear in it, not
    // even from the shutdown.
    EXPECT_EQ(std::string::npos, server.Stderr().find(password)) << c.what;
  }
}

}  // namespace
}  // namespace zelkfs
