/*
 * Runs redis-server and redis-sentinel as child processes and talks to them through hiredis. The
 * fixture's commands go through RunCommand, which opens a new connection for each one and logs in
 * first when a password is set, so no connection state carries over. Constructors return once the
 * servers answer, which they learn by polling with the same commands, and throw when that takes
 * too long. SentinelGroup combines a master, a replica and three Sentinels, and waits until they
 * all know each other.
 */
#include "tests/util/redis_fixture.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "metaserver/backend/redis_reply.h"

namespace zelkfs {
namespace testing {

namespace {

// Nested arrays are flattened by the recursion: ["a", ["b", "c"]] gives "a\nb\nc", so the nesting
// can't be told from the text. An empty array gives "", the same as an empty string.
std::string ReplyText(const redisReply* r) {
  if (r == nullptr) return "(no reply)";
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(r->str, r->len);
    case REDIS_REPLY_ERROR:
      return "ERR: " + std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string s;
      for (size_t i = 0; i < r->elements; i++) {
        if (i) s += "\n";
        s += ReplyText(r->element[i]);
      }
      return s;
    }
    default:
      return "(other)";
  }
}

// argv points into the strings of args, which must stay unchanged until the call returns. Passing
// lengths lets an argument hold spaces or zero bytes. The result is null when the connection
// fails.
ReplyPtr Send(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data())));
}

// Returns null without a connection. A refused AUTH returns its own error reply and the command is
// not sent, so the caller sees why the login failed. A user without a password is ignored, since
// AUTH is sent only for a password.
ReplyPtr RunCommand(const RedisAccess& access, const std::vector<std::string>& args) {
  // The five seconds bound the connecting, not the wait for a reply.
  timeval tv{5, 0};
  ContextPtr c(access.unix_socket.empty()
                   ? redisConnectWithTimeout("127.0.0.1", access.port, tv)
                   : redisConnectUnixWithTimeout(access.unix_socket.c_str(), tv));
  if (!c || c->err) return nullptr;
  if (!access.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!access.user.empty()) auth.push_back(access.user);
    auth.push_back(access.password);
    ReplyPtr r = Send(c.get(), auth);
    if (!r || r->type == REDIS_REPLY_ERROR) return r;
  }
  return Send(c.get(), args);
}

// Only the status PONG counts: a server still loading data, or one that wants a login, answers
// with an error and is polled again.
bool Pong(const RedisAccess& access) {
  ReplyPtr r = RunCommand(access, {"PING"});
  return r && r->type == REDIS_REPLY_STATUS && std::string(r->str) == "PONG";
}

// The arguments that make a server (or Sentinel, as configuration lines)
// speak TLS only on `port`, with a Unix socket for the fixture.
std::vector<std::string> TlsArgs(const TestCertificates& tls, int port, const std::string& socket,
                                 const std::string& auth_clients) {
  // A flat list of name and value in turn, which both callers walk two at a time; a name without a
  // value would shift all pairs after it. Port 0 turns plain TCP off, leaving `port` to TLS.
  return {"port",
          "0",
          "tls-port",
          std::to_string(port),
          "tls-cert-file",
          tls.server_cert(),
          "tls-key-file",
          tls.server_key(),
          "tls-ca-cert-file",
          tls.ca(),
          "tls-auth-clients",
          auth_clients,
          "unixsocket",
          socket,
          "unixsocketperm",
          "700"};
}

}  // namespace

namespace {

RedisServer::Options ServerOptions(int port, const std::vector<std::string>& args) {
  RedisServer::Options options;
  options.port = port;
  options.args = args;
  return options;
}

}  // namespace

RedisServer::RedisServer(int port, const std::vector<std::string>& args)
    : RedisServer(ServerOptions(port, args)) {}

// The port is chosen once, so a server started again keeps its address. options_ keeps the tls
// pointer, not a copy, so the certificates must outlive this object: each Start() reads them
// again.
RedisServer::RedisServer(const Options& options)
    : dir_("zelkfs-redis"), port_(options.port ? options.port : FreePort()), options_(options) {
  Start();
}

RedisAccess RedisServer::access() const {
  RedisAccess access;
  access.port = port_;
  // This must be the socket name that Start() gives the server. With it set, RunCommand leaves the
  // port alone and needs no TLS of its own.
  if (options_.tls != nullptr) access.unix_socket = dir_.Sub("redis.sock");
  access.user = options_.user;
  access.password = options_.password;
  return access;
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (proc_) return;
  Process::Options opts;
  opts.workdir = dir_.path();
  std::vector<std::string> argv = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_.path(),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--protected-mode",
                                   "no"};
  if (options_.tls != nullptr) {
    const std::vector<std::string> tls =
        TlsArgs(*options_.tls, port_, dir_.Sub("redis.sock"), options_.tls_auth_clients);
    // The pair "tls-port", "7000" becomes --tls-port 7000. These come after the --port above, so
    // that their --port 0 replaces it.
    for (size_t i = 0; i + 1 < tls.size(); i += 2)
      argv.insert(argv.end(), {"--" + tls[i], tls[i + 1]});
  }
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  proc_ = std::make_unique<Process>(argv, opts);
  if (!WaitUntil([this] { return Pong(access()); }, std::chrono::seconds(20))) {
    // The output has to be read before reset(), which also leaves running() false, so that Start()
    // can be tried again.
    std::string err = proc_->Stdout() + proc_->Stderr();
    proc_.reset();
    throw std::runtime_error("redis-server did not start: " + err);
  }
}

void RedisServer::Stop() {
  if (!proc_) return;
  proc_->Stop();
  proc_.reset();
}

void RedisServer::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(20));
  proc_.reset();
}

// Replaces the arguments given at construction, for later calls of Start() too; login and TLS
// settings stay. The server must be stopped first, as Start() does nothing while it runs.
void RedisServer::StartAsReplicaOf(int master_port) {
  options_.args = {"--replicaof", "127.0.0.1", std::to_string(master_port)};
  Start();
}

std::string RedisServer::Command(const std::vector<std::string>& args) const {
  return ReplyText(RunCommand(access(), args).get());
}

// A failed command gives an empty list, just as no match does. Redis returns keys in no set order,
// hence the sort.
std::vector<std::string> RedisServer::Keys(const std::string& pattern) const {
  std::vector<std::string> keys;
  ReplyPtr r = RunCommand(access(), {"KEYS", pattern});
  if (r && r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; i++) {
      keys.emplace_back(r->element[i]->str, r->element[i]->len);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

RedisSentinel::RedisSentinel(const std::string& master_name, int master_port,
                             const Options& options)
    : dir_("zelkfs-sentinel"), port_(FreePort()) {
  access_.port = port_;
  access_.password = options.password;
  // The configuration parser takes off the quotes, so a name with spaces stays one word there;
  // commands pass the bare name.
  const std::string quoted = "\"" + master_name + "\"";
  std::string conf = dir_.Sub("sentinel.conf");
  std::string extra;
  if (options.tls != nullptr) {
    access_.unix_socket = dir_.Sub("sentinel.sock");
    const std::vector<std::string> tls =
        TlsArgs(*options.tls, port_, access_.unix_socket, "optional");
    for (size_t i = 0; i + 1 < tls.size(); i += 2) extra += tls[i] + " " + tls[i + 1] + "\n";
    extra += "tls-replication yes\n";
  }
  if (!options.password.empty()) extra += "requirepass " + options.password + "\n";
  if (!options.master_password.empty()) {
    extra += "sentinel auth-pass " + quoted + " " + options.master_password + "\n";
  }
  WriteFile(conf, "port " + std::to_string(port_) +
                      "\n"
                      "bind 127.0.0.1\n"
                      "protected-mode no\n"
                      "daemonize no\n"
                      "dir " +
                      dir_.path() +
                      "\n"
                      "sentinel monitor " +
                      quoted + " 127.0.0.1 " + std::to_string(master_port) + " " +
                      std::to_string(options.quorum) + "\nsentinel down-after-milliseconds " +
                      quoted + " " + std::to_string(options.down_after_ms) +
                      "\nsentinel failover-timeout " + quoted + " " +
                      std::to_string(options.failover_timeout_ms) + "\n" + extra);
  Process::Options opts;
  opts.workdir = dir_.path();
  proc_ = std::make_unique<Process>(std::vector<std::string>{"redis-sentinel", conf}, opts);
  bool up = WaitUntil(
      [&] {
        ReplyPtr r = RunCommand(access_, {"SENTINEL", "get-master-addr-by-name", master_name});
        // The answer is host and port; an unknown name gives nil. It shows that the Sentinel has
        // its configuration, not that the master is reachable.
        return r && r->type == REDIS_REPLY_ARRAY && r->elements == 2;
      },
      std::chrono::seconds(20));
  if (!up) {
    std::string err = proc_->Stdout() + proc_->Stderr();
    proc_.reset();
    throw std::runtime_error("redis-sentinel did not start: " + err);
  }
}

RedisSentinel::~RedisSentinel() { Stop(); }

void RedisSentinel::Stop() {
  if (!proc_) return;
  proc_->Stop();
  proc_.reset();
}

std::string RedisSentinel::Command(const std::vector<std::string>& args) const {
  return ReplyText(RunCommand(access_, args).get());
}

int RedisSentinel::MasterPort(const std::string& master_name) const {
  ReplyPtr r = RunCommand(access_, {"SENTINEL", "get-master-addr-by-name", master_name});
  if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
      r->element[1]->type == REDIS_REPLY_STRING) {
    return std::atoi(r->element[1]->str);
  }
  return 0;
}

// The text goes away with the process, so it is empty after Stop().
std::string RedisSentinel::Log() const { return proc_ ? proc_->Stdout() : ""; }

// master_ is declared before replica_, so it is already running when its port is put into the
// replica's arguments.
SentinelGroup::SentinelGroup(const std::string& name)
    : name_(name), replica_(0, {"--replicaof", "127.0.0.1", std::to_string(master_.port())}) {
  RedisSentinel::Options options;
  // Two of three is also the majority needed to elect a leader, so a failover can still go through
  // with one Sentinel gone.
  options.quorum = 2;
  for (int i = 0; i < 3; i++) {
    sentinels_.push_back(std::make_unique<RedisSentinel>(name_, master_.port(), options));
  }
  bool ready = WaitUntil(
      [&] {
        // In step: the replica is through its first full copy.
        if (master_.Command({"INFO", "replication"}).find("state=online") == std::string::npos ||
            replica_.Command({"INFO", "replication"}).find("master_link_status:up") ==
                std::string::npos) {
          return false;
        }
        for (const auto& s : sentinels_) {
          // CKQUORUM counts the asked Sentinel too, so 3 means it sees both others. The text must
          // begin with this, which an "ERR: ..." reply does not. REPLICAS is a nested array, and
          // its flattened text is searched for the replica's port.
          if (s->Command({"SENTINEL", "CKQUORUM", name_}).find("OK 3 usable") != 0 ||
              s->Command({"SENTINEL", "REPLICAS", name_}).find(std::to_string(replica_.port())) ==
                  std::string::npos) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!ready) throw std::runtime_error("the Sentinels never saw the replica and each other");
}

std::vector<std::pair<std::string, int>> SentinelGroup::Sentinels() const {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& s : sentinels_) out.emplace_back("127.0.0.1", s->port());
  return out;
}

std::string SentinelGroup::SentinelList() const {
  std::string list;
  for (const auto& s : sentinels_) {
    list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(s->port());
  }
  return list;
}

// A Sentinel that can't be reached reports port 0, so it counts as disagreeing.
bool SentinelGroup::AllName(int port) const {
  for (const auto& s : sentinels_) {
    if (s->MasterPort(name_) != port) return false;
  }
  return true;
}

std::string SentinelGroup::FailoverLog() const {
  std::string out;
  for (const auto& s : sentinels_) {
    out += "Sentinel " + std::to_string(s->port()) + ":\n";
    std::istringstream lines(s->Log());
    for (std::string line; std::getline(lines, line);) {
      // The match is by substring, so "-failover-abort" also catches longer events such as
      // "-failover-abort-not-elected".
      for (const char* event : {"+sdown", "+odown", "+elected-leader", "+promoted-slave",
                                "+switch-master", "+failover-end", "-failover-abort"}) {
        if (line.find(event) != std::string::npos) {
          out += "  " + line + "\n";
          // Keeps a line that matches several events from being copied twice.
          break;
        }
      }
    }
  }
  return out;
}

// "OK" means that the failover was accepted, not that it is finished; AllName() with the replica's
// port tells when the Sentinels have switched.
std::string SentinelGroup::Failover() {
  return sentinels_[0]->Command({"SENTINEL", "FAILOVER", name_});
}

// Expects both servers to be running. The replica is frozen first, so that it can't reconnect once
// the master closes its link.
std::string SentinelGroup::KillMasterWhileReplicaIsCutOff() {
  if (kill(replica_.pid(), SIGSTOP) != 0) return "SIGSTOP of the replica";
  // The reply is the number of links closed, so "1" confirms that the single replica was connected
  // and is now cut off.
  if (master_.Command({"CLIENT", "KILL", "TYPE", "replica"}) != "1") {
    return "CLIENT KILL TYPE replica";
  }
  // Writes that the master takes during this pause have no link to the replica and are lost with
  // the master.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  master_.Kill();
  // The replica wakes only after the master is dead, so it has nowhere to fetch the missed writes
  // from.
  if (kill(replica_.pid(), SIGCONT) != 0) return "SIGCONT of the replica";
  return "";
}

}  // namespace testing
}  // namespace zelkfs
