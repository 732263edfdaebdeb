/*
 * Runs commands and scripts on the current Redis master over a bounded set of reusable
 * connections. Eval and Command go into run, which borrows a connection with acquire, lets run_on
 * send the request and judge the reply, returns the connection with release, and retries until the
 * deadline is near. Each connection carries the generation of the address it was opened to; losing
 * trust in the master or learning of a new one raises the pool's generation, which retires older
 * connections. With Sentinels, the address comes from connect_through_sentinels or from a follower
 * thread that hears announcements, both updating it under the mutex.
 */
#include "metaserver/backend/redis_pool.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glog/logging.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "metaserver/backend/master_address.h"

namespace zelkfs {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Opening a connection gives up after 2 seconds and a command after 5, but
// never waits much past the caller's deadline: at least 1 second each, so
// that a deadline already close still gets one fair attempt.
constexpr milliseconds kConnectLimit(2000);
constexpr milliseconds kCommandLimit(5000);
constexpr milliseconds kMinimumLimit(1000);

// How long the connection that follows a Sentinel may stay silent before a
// PING checks it.
constexpr milliseconds kSentinelPing(5000);

// How often a connection in use asks ROLE again.
constexpr milliseconds kRoleInterval(5000);

// Back-off between attempts: from 50 ms, doubling, at most 1 s.
constexpr milliseconds kFirstBackoff(50);
constexpr milliseconds kMaxBackoff(1000);

// Error replies that mean "not the master (or not ready)": the call did not
// run, and another node (or the same one a moment later) may take it.
const char* const kWrongNodeErrors[] = {"READONLY", "MASTERDOWN", "LOADING", "NOREPLICAS"};

// The remainder goes to tv_usec, which must stay below a million: 1250 ms becomes 1 s and 250000
// us.
timeval to_timeval(milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// `limit`, but no later than shortly after `deadline`.
milliseconds bounded(milliseconds limit, Deadline deadline) {
  // `left` is negative once the deadline has passed, and the outer max still gives 1000 ms. With a
  // limit of 5000 ms, 3000 ms left gives 3000 and 200 ms left gives 1000, so a call can end
  // somewhat after its deadline.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(kMinimumLimit, std::min(limit, left));
}

// Only queues the request: hiredis copies the arguments into the context's output buffer, and
// nothing is sent until next_reply or redisBufferWrite runs. That lets run_on queue two commands
// and send them together. Lengths are passed so that arguments may hold spaces or zero bytes.
void append(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const std::string& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data());
}

// The next reply on `c`; null when the connection failed (c->err tells why).
ReplyPtr next_reply(redisContext* c) {
  void* reply = nullptr;
  // On a blocking context this sends what is queued and then waits for one reply. Each queued
  // command needs its own call, or later replies would be taken for the wrong command.
  if (redisGetReply(c, &reply) != REDIS_OK) return nullptr;
  return ReplyPtr(static_cast<redisReply*>(reply));
}

ReplyPtr command(redisContext* c, const std::vector<std::string>& argv) {
  append(c, argv);
  return next_reply(c);
}

bool is_text(const redisReply* r) {
  return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

// A text shorter than the prefix does not match, since compare() takes only the characters that
// are there.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string address(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// Reads a ROLE reply: the role's name, and for a master the number of
// replicas connected to it. False when the reply is not a ROLE answer.
bool read_role(const redisReply* r, std::string* role, int* replicas) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements < 1 || !is_text(r->element[0])) {
    return false;
  }
  role->assign(r->element[0]->str, r->element[0]->len);
  *replicas = 0;
  // A master's ROLE answer holds a list as its third element with one entry per connected replica,
  // so the length of that list is the count. Other roles leave the count at 0.
  if (*role == "master") {
    if (r->elements < 3 || r->element[2]->type != REDIS_REPLY_ARRAY) return false;
    *replicas = static_cast<int>(r->element[2]->elements);
  }
  return true;
}

// Reads the text of a "+switch-master" message: "NAME OLD_IP OLD_PORT
// NEW_IP NEW_PORT", where NAME may itself hold spaces.
bool read_switch(const std::string& text, std::string* name, std::string* host, int* port) {
  // The four spaces are searched from the end, because only the name may hold spaces of its own.
  // In "my set h1 6379 h2 6380" the cuts are 6, 9, 14 and 17, which gives the name "my set", the
  // host "h2" and the port 6380. The outputs may be partly changed when the result is false.
  size_t cut[4];
  size_t end = text.size();
  for (int i = 3; i >= 0; i--) {
    // With nothing left before the last space found, `end - 1` would wrap around and the search
    // would start over from the end of the text.
    if (end == 0) return false;
    size_t space = text.rfind(' ', end - 1);
    if (space == std::string::npos) return false;
    cut[i] = space;
    end = space;
  }
  name->assign(text, 0, cut[0]);
  host->assign(text, cut[2] + 1, cut[3] - cut[2] - 1);
  const std::string port_text = text.substr(cut[3] + 1);
  char* stop = nullptr;
  long p = strtol(port_text.c_str(), &stop, 10);
  // The whole port text must be a number. One too large for a long comes back from strtol as the
  // largest long, so the range check refuses it too. Two spaces in a row before the port leave an
  // empty host, which is refused as well.
  if (port_text.empty() || *stop != '\0' || p < 1 || p > 65535 || host->empty()) return false;
  *port = static_cast<int>(p);
  return true;
}

// A share of `d` between a half and the whole, so that servers that failed
// together do not retry in step.
milliseconds jitter(milliseconds d) {
  // Each thread has its own generator, so no lock is needed. Both ends are included: a back-off of
  // 50 ms gives 25 to 50 ms.
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> pick(d.count() / 2, d.count());
  return milliseconds(pick(random));
}

// Counter `name` of `registry`; null without a registry.
Counter* counter_in(MetricsRegistry* registry, const char* name, const char* help) {
  return registry == nullptr ? nullptr : registry->GetCounter(name, help);
}

}  // namespace

void read_master_address(const redisReply* reply, std::string* host, int* port) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) return;
  // Host and port are taken independently, so one unusable element does not keep the other from
  // being replaced. strtol can run on the text because hiredis ends its strings with a zero byte.
  const redisReply* h = reply->element[0];
  const redisReply* p = reply->element[1];
  if (h != nullptr && h->type == REDIS_REPLY_STRING) host->assign(h->str, h->len);
  if (p != nullptr && p->type == REDIS_REPLY_STRING) {
    *port = static_cast<int>(std::strtol(p->str, nullptr, 10));
  } else if (p != nullptr && p->type == REDIS_REPLY_INTEGER) {
    *port = static_cast<int>(p->integer);
  }
}

// The digest as 40 lowercase hex digits, the form in which EVALSHA names a script.
std::string sha1_hex(const std::string& data) {
  GCharPtr hex(g_compute_checksum_for_data(
      G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(data.data()), data.size()));
  return std::string(hex.get());
}

// The hash reads the member through `this->text`, since the parameter of the same name has been
// moved from by then. This needs `text` to be declared before `sha1` in the class, as members are
// initialised in that order.
Script::Script(std::string text, bool read_only)
    : text(std::move(text)), sha1(sha1_hex(this->text)), read_only(read_only) {}

// One open connection to the master.
struct RedisPool::Connection {
  RedisLink ctx;
  uint64_t generation;        // of the master address it was opened to
  std::string address;        // host:port, for messages
  Clock::time_point checked;  // when ROLE last said master
};

enum class RedisPool::Outcome {
  kOk,           // a reply that is not an error
  kError,        // an error reply: returned as it is, not retried
  kDropped,      // no reply: the connection is gone
  kWrongNode,    // READONLY and the like: ask for the master again
  kUnconfirmed,  // the replicas did not confirm the write
};

// Without Sentinels the configured address is trusted from the start and stays so. With them
// `trusted` starts false, so the first connection asks a Sentinel unless an announcement came
// earlier. `master_seen` keeps the first address learnt from counting as a failover, and an
// `expected_replicas` of -1 means that no count is known yet.
RedisPool::RedisPool(const Options& options)
    : options(options),
      errors(counter_in(options.metrics, "zelkfs_server_redis_errors_total",
                        "Attempts of a Redis call that got no usable answer: an error reply, a "
                        "lost or refused connection, a node that is not the master, or a write "
                        "the replicas did not confirm.")),
      reconnects(counter_in(options.metrics, "zelkfs_server_redis_reconnects_total",
                            "Redis connections opened in place of one dropped for a fault or a "
                            "change of master.")),
      failovers(counter_in(options.metrics, "zelkfs_server_redis_failovers_total",
                           "Changes of the Redis master's address, announced by or asked of the "
                           "Sentinels.")),
      sentinels(options.sentinels),
      host(options.host),
      port(options.port),
      trusted(options.sentinels.empty()),
      generation(0),
      expected_replicas(-1),
      open(0),
      dropped(0),
      master_seen(options.sentinels.empty()),
      stopping(false) {
  // The error is kept, not only logged: connect_to refuses every connection while `tls_error` is
  // set, so unusable TLS settings never lead to a plain connection.
  if (options.tls.enabled() && TlsClient::Create(options.tls, &tls_client, &tls_error) != 0) {
    tls_error = "unusable TLS settings: " + tls_error;
    LOG(ERROR) << "Redis: " << tls_error;
  }
  if (!options.sentinels.empty()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      // Without the pipe the pool still works; it only learns of a new
      // master when the old one fails or refuses a write.
      LOG(ERROR) << "Cannot follow the Sentinels' announcements: pipe: " << strerror(errno);
    } else {
      wake_read.Reset(fds[0]);
      wake_write.Reset(fds[1]);
      // Started last, because the thread uses the pool's fields as soon as it runs.
      follower = std::thread(&RedisPool::follow_sentinels, this);
    }
  }
}

RedisPool::~RedisPool() {
  // Set before the write, so that a follower woken by the pipe finds it already true. The join
  // below must come before the fields the thread uses are destroyed.
  stopping.store(true);
  if (wake_write.valid()) {
    // A failed write is harmless: the follower also polls `stopping`.
    ssize_t ignored = write(wake_write.get(), "x", 1);
    (void)ignored;
  }
  if (follower.joinable()) follower.join();
}

RedisPool::Address RedisPool::MasterAddress() const {
  // The lock makes host and port a matching pair even while a new master is being stored.
  std::lock_guard<std::mutex> lock(mutex);
  return {host, port};
}

int RedisPool::Eval(const Script& script, const std::vector<std::string>& keys, bool write,
                    Deadline deadline, ReplyPtr* out) {
  // run_on relies on this layout: to send the script's text it replaces elements 0 and 1 and keeps
  // the key count and keys.
  std::vector<std::string> argv = {"EVALSHA", script.sha1, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  return run(argv, &script, write && !script.read_only, deadline, out);
}

// Without a script, a NOSCRIPT error gets no special treatment and ends the call like other error
// replies.
int RedisPool::Command(const std::vector<std::string>& argv, bool write, Deadline deadline,
                       ReplyPtr* out) {
  return run(argv, nullptr, write, deadline, out);
}

// Tries the call on one connection after another until it gets an answer, an error reply that a
// retry would not cure, or too little time. The same request is sent again after a lost connection
// or an unconfirmed write, although the earlier attempt may have taken effect, so a write can run
// more than once.
int RedisPool::run(const std::vector<std::string>& argv, const Script* script, bool write,
                   Deadline deadline, ReplyPtr* out) {
  milliseconds backoff = kFirstBackoff;
  for (int attempt = 1;; attempt++) {
    std::string why;
    std::unique_ptr<Connection> c;
    Outcome outcome = Outcome::kDropped;
    if (acquire(deadline, &c, &why) == 0) {
      // Read now, because release takes the connection away and distrust still needs to know which
      // address failed.
      const uint64_t used = c->generation;
      outcome = run_on(c.get(), argv, script, write, deadline, out, &why);
      const bool healthy = outcome == Outcome::kOk || outcome == Outcome::kError;
      release(std::move(c), healthy);
      // Comes after release, which has already dropped this connection. Raising the generation
      // then retires the idle ones opened to the same address, so the next attempt opens a new
      // connection.
      if (!healthy) distrust(used);
    }
    if (outcome != Outcome::kOk) count(errors);
    if (outcome == Outcome::kOk) {
      if (attempt > 1) LOG(INFO) << "Redis answered after " << attempt << " attempts";
      return 0;
    }
    if (outcome == Outcome::kError) return -EIO;

    const Clock::time_point now = Clock::now();
    // Tested with the full back-off, of which the sleep is at most the whole, so the sleep itself
    // does not run past the deadline. With 120 ms left, a back-off of 100 ms still allows another
    // attempt and one of 200 ms gives up.
    if (now + backoff >= deadline) {
      LOG(ERROR) << "Redis: " << why << "; giving up after " << attempt
                 << (attempt == 1 ? " attempt" : " attempts");
      return -EAGAIN;
    }
    if (attempt == 1) LOG(WARNING) << "Redis: " << why << "; retrying";
    std::this_thread::sleep_for(jitter(backoff));
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

RedisPool::Outcome RedisPool::run_on(Connection* c, const std::vector<std::string>& argv,
                                     const Script* script, bool write, Deadline deadline,
                                     ReplyPtr* out, std::string* why) {
  // A connection's node may have become a replica, or gained replicas,
  // since it was last asked.
  if (Clock::now() - c->checked > kRoleInterval && check_role(c, deadline, why) != 0) {
    // check_role has already distrusted the address; `err` only tells a broken connection from a
    // node that answered but is not a usable master.
    return c->ctx->err != 0 ? Outcome::kDropped : Outcome::kWrongNode;
  }
  const int replicas = write ? replicas_to_wait() : 0;
  const bool confirm = replicas > 0;
  milliseconds limit = bounded(kCommandLimit, deadline);
  // WAIT may hold back its reply for up to wait_timeout, so without this addition a slow
  // confirmation could look like a lost connection.
  if (confirm) limit += options.wait_timeout;
  redisSetTimeout(c->ctx.get(), to_timeval(limit));
  const std::vector<std::string> wait = {"WAIT", std::to_string(replicas),
                                         std::to_string(options.wait_timeout.count())};

  std::vector<std::string> eval;  // the script's text, once Redis lacks it
  for (const std::vector<std::string>* cmd = &argv;;) {
    append(c->ctx.get(), *cmd);
    // WAIT counts the replicas that have received the writes of its own connection, so it must
    // follow the write on this one. Queued together, both go out in one round trip.
    if (confirm) append(c->ctx.get(), wait);
    ReplyPtr reply = next_reply(c->ctx.get());
    // Read before the first reply is judged, even if that is an error. Otherwise the WAIT reply
    // would stay behind and be taken for the answer to the next command.
    ReplyPtr ack = reply != nullptr && confirm ? next_reply(c->ctx.get()) : nullptr;
    if (reply == nullptr || (confirm && ack == nullptr)) {
      *why = "connection lost: " + c->ctx.Failure();
      return Outcome::kDropped;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string error(reply->str, reply->len);
      // The node does not have the script cached, so the same request goes out once more with the
      // full text. Comparing `cmd` with &argv allows this only once, so the loop cannot go on for
      // ever.
      if (script != nullptr && cmd == &argv && starts_with(error, "NOSCRIPT")) {
        eval = argv;
        eval[0] = "EVAL";
        eval[1] = script->text;
        cmd = &eval;
        continue;
      }
      *why = error;
      for (const char* e : kWrongNodeErrors) {
        if (starts_with(error, e)) return Outcome::kWrongNode;
      }
      return Outcome::kError;
    }
    if (confirm) {
      if (ack->type == REDIS_REPLY_ERROR) {
        *why = "WAIT: " + std::string(ack->str, ack->len);
        return Outcome::kWrongNode;
      }
      // An answer that is not an integer counts as no confirmation. With 2 replicas to wait for, 1
      // confirmation makes the attempt kUnconfirmed although the master has run the write.
      const long long confirmed = ack->type == REDIS_REPLY_INTEGER ? ack->integer : 0;
      if (confirmed < replicas) {
        *why = "write confirmed by " + std::to_string(confirmed) + " of " +
               std::to_string(replicas) + " replicas";
        return Outcome::kUnconfirmed;
      }
    }
    *out = std::move(reply);
    return Outcome::kOk;
  }
}

// Hands out an idle connection of the current generation, or claims a slot and opens a new one, or
// waits for either until the deadline. `open` counts the slots in use, idle connections included,
// and is raised before the lock is let go so that other threads cannot exceed the limit meanwhile.
int RedisPool::acquire(Deadline deadline, std::unique_ptr<Connection>* out, std::string* why) {
  std::vector<std::unique_ptr<Connection>> stale;  // closed after the lock is let go
  bool replacing = false;                          // the new connection replaces a dropped one
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        if (c->generation == generation) {
          *out = std::move(c);
          return 0;
        }
        stale.push_back(std::move(c));
        open--;
        dropped++;
      }
      if (open < std::max(1, options.connections)) {
        open++;
        // `dropped` counts lost connections not yet made up for, so that the growth of a new pool
        // is not counted as reconnecting. After two drops, the next two connections opened are
        // replacements and a third is not.
        replacing = dropped > 0;
        if (replacing) dropped--;
        break;
      }
      // A timeout alone is not a failure: a connection or slot may have come free just as the time
      // ran out, and then the loop goes round to take it.
      if (freed.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
          open >= std::max(1, options.connections)) {
        *why = "no free Redis connection";
        return -EAGAIN;
      }
    }
  }
  stale.clear();
  int r = open_connection(deadline, out, why);
  if (r != 0) {
    // Gives back the claimed slot and the replacement it stood for, and wakes a waiting thread
    // that can now use the slot.
    std::lock_guard<std::mutex> lock(mutex);
    open--;
    if (replacing) dropped++;
    freed.notify_one();
  } else if (replacing) {
    count(reconnects);
  }
  return r;
}

void RedisPool::release(std::unique_ptr<Connection> c, bool healthy) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A connection that worked is still dropped if the master changed while it was in use. Either
    // way a waiter can go on, with the idle connection or with the free slot.
    if (healthy && c->generation == generation) {
      idle.push_back(std::move(c));
    } else {
      open--;
      dropped++;
    }
    freed.notify_one();
  }
  c.reset();  // a dropped connection is closed outside the lock
}

// Connects to the known address if it is trusted, otherwise finds the master through the
// Sentinels, and in both cases has ROLE confirm it before handing the connection out. The address
// and generation are copied under the lock, which is not held while connecting. If the master
// changes meanwhile, the older generation marks the connection as stale.
int RedisPool::open_connection(Deadline deadline, std::unique_ptr<Connection>* out,
                               std::string* why) {
  std::string h;
  int p;
  uint64_t gen;
  bool ask;
  {
    std::lock_guard<std::mutex> lock(mutex);
    h = host;
    p = port;
    gen = generation;
    ask = !trusted;
  }
  RedisLink ctx;
  if (ask) {
    // Lets one thread at a time ask the Sentinels, and also guards the `sentinels` list. It is
    // taken before `mutex`, never while holding it.
    std::lock_guard<std::mutex> one_at_a_time(discovery_mutex);
    {
      // Another thread may have found the master while this one waited.
      std::lock_guard<std::mutex> lock(mutex);
      h = host;
      p = port;
      gen = generation;
      ask = !trusted;
    }
    if (ask) {
      ctx = connect_through_sentinels(&h, &p);
      std::lock_guard<std::mutex> lock(mutex);
      // The address learnt stays for later connections, reachable or not.
      if (h != host || p != port) {
        if (master_seen) count(failovers);
        host = h;
        port = p;
        // The count belonged to the former master; -1 lets the first ROLE answer of the new one
        // set it.
        expected_replicas = -1;
        short_since = Clock::time_point();
      }
      if (!ctx.valid()) {
        *why = "no Sentinel gave a reachable master";
        return -EAGAIN;
      }
      master_seen = true;
      trusted = true;
      // Connections opened before this discovery no longer match, while the one just made carries
      // the new number.
      gen = ++generation;
    }
  }
  if (!ctx.valid()) {
    std::string failed;
    if (connect_to(h, p, options.login, bounded(kConnectLimit, deadline), &ctx, &failed) != 0) {
      *why = "cannot connect to " + address(h, p) + ": " + failed;
      // Without Sentinels this retires the open connections but keeps the address. With them it
      // also makes the next attempt ask for the master.
      distrust(gen);
      return -EAGAIN;
    }
  }

  std::unique_ptr<Connection> c(new Connection{std::move(ctx), gen, address(h, p), {}});
  if (check_role(c.get(), deadline, why) != 0) return -EAGAIN;
  *out = std::move(c);
  return 0;
}

// Asks the node for its role and, when it is the master, renews `checked` and the expected number
// of replicas. Any other result distrusts the address. It takes `mutex` itself, so the caller must
// not hold it.
int RedisPool::check_role(Connection* c, Deadline deadline, std::string* why) {
  redisSetTimeout(c->ctx.get(), to_timeval(bounded(kCommandLimit, deadline)));
  ReplyPtr reply = command(c->ctx.get(), {"ROLE"});
  std::string role;
  int replicas = 0;
  if (reply == nullptr) {
    *why = "connection to " + c->address + " lost: " + c->ctx.Failure();
  } else if (reply->type == REDIS_REPLY_ERROR) {
    *why = "Redis at " + c->address + " refused ROLE: " + std::string(reply->str, reply->len);
  } else if (!read_role(reply.get(), &role, &replicas)) {
    *why = "unexpected answer to ROLE from " + c->address;
  } else if (role != "master") {
    *why = "Redis at " + c->address + " is a " + role + ", not the master";
  } else {
    c->checked = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    // The address was replaced or distrusted meanwhile, so this count must not be mixed into what
    // is expected now.
    if (c->generation != generation) return 0;
    // More replicas raise the expectation at once, fewer lower it only after replica_grace. If 2
    // are expected and ROLE shows 1, `short_since` is set and writes still wait for 2; once the
    // shortage has outlasted the grace, 1 is expected. A default time_point means no shortage.
    if (replicas >= expected_replicas) {
      expected_replicas = replicas;
      short_since = Clock::time_point();
    } else if (short_since == Clock::time_point()) {
      short_since = c->checked;
    } else if (c->checked - short_since > options.replica_grace) {
      LOG(WARNING) << "Redis master " << c->address << " has had " << replicas
                   << " replicas instead of " << expected_replicas << " for over "
                   << options.replica_grace.count() / 1000 << " s: now expecting " << replicas;
      expected_replicas = replicas;
      short_since = Clock::time_point();
    }
    return 0;
  }
  distrust(c->generation);
  return -EAGAIN;
}

int RedisPool::connect_to(const std::string& host, int port, const RedisLogin& login,
                          milliseconds connect_limit, RedisLink* out, std::string* why,
                          int* connect_error) const {
  if (connect_error != nullptr) *connect_error = 0;
  // Checked before `tls_client` is used, since a null client would mean plain TCP to
  // OpenRedisLink.
  if (!tls_error.empty()) {
    *why = tls_error;
    return -EAGAIN;
  }
  RedisLink link;
  if (OpenRedisLink(host, port, login, tls_client.get(), connect_limit, &link, why,
                    connect_error) != 0) {
    return -EAGAIN;
  }
  // OpenRedisLink leaves the connection limit in force for commands; this puts the command limit
  // in its place.
  if (redisSetTimeout(link.get(), to_timeval(kCommandLimit)) != REDIS_OK) {
    *why = link.Failure();
    return -EAGAIN;
  }
  *out = std::move(link);
  return 0;
}

// Asks the Sentinels in turn for the master and returns a connection to the first one that
// accepts, or an invalid link. On entry *host and *port hold the last known address, and on return
// the last one tried. The caller holds discovery_mutex but not `mutex`, as this can take many
// seconds.
RedisLink RedisPool::connect_through_sentinels(std::string* host, int* port) {
  LOG(INFO) << "Getting master Redis address with Sentinel";
  RedisLink data;
  // Each Sentinel gets up to two turns: with three of them there are at most six attempts.
  for (size_t left = 2 * sentinels.size(); left > 0 && !data.valid(); left--) {
    const Sentinel sentinel = sentinels.front();
    LOG(INFO) << "Connecting to Sentinel at " << sentinel.first << ":" << sentinel.second << " ("
              << left << " remaining)";
    RedisLink sc;
    std::string why;
    int connect_error = 0;
    if (connect_to(sentinel.first, sentinel.second, options.sentinel_login, kConnectLimit, &sc,
                   &why, &connect_error) != 0) {
      if (connect_error != 0) {
        LOG(ERROR) << "Failed: (" << connect_error << ") " << why;
      } else {
        LOG(ERROR) << "Failed: Sentinel at " << address(sentinel.first, sentinel.second) << ": "
                   << why;
      }
    } else {
      LOG(INFO) << "Asking for master of cluster '" << options.master_name << "'";
      ReplyPtr reply =
          command(sc.get(), {"SENTINEL", "get-master-addr-by-name", options.master_name});
      if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
        // A Sentinel that wants a password, or another one, says so here.
        LOG(ERROR) << "Failed: Sentinel at " << address(sentinel.first, sentinel.second)
                   << " refused: " << std::string(reply->str, reply->len);
      } else {
        // A lost connection or a reply without an address changes nothing, so the last known
        // address is tried instead. The ROLE check in open_connection still decides whether that
        // node is the master.
        read_master_address(reply.get(), host, port);
        reply.reset();
        LOG(INFO) << "Connecting to " << *host << ":" << *port;
        if (connect_to(*host, *port, options.login, kConnectLimit, &data, &why, &connect_error) !=
            0) {
          if (connect_error != 0) {
            LOG(ERROR) << "Failed: " << why << ". Sentinel gave us a bad address! Sleep 1s.";
          } else {
            LOG(ERROR) << "Failed: master " << address(*host, *port)
                       << " given by the Sentinel: " << why << ". Sleep 1s.";
          }
          pause(milliseconds(1000));
        }
      }
    }
    sc.reset();
    // Moves the Sentinel just asked to the end, after a success too, so the next attempt or
    // discovery begins with another one.
    sentinels.splice(sentinels.end(), sentinels, sentinels.begin());
  }
  return data;
}

void RedisPool::distrust(uint64_t gen) {
  std::lock_guard<std::mutex> lock(mutex);
  // Several calls may fail on the same master. The first raises the generation, and the others
  // then no longer match, so they cannot discard an address learnt since.
  if (gen != generation) return;  // already done for that address
  generation++;
  if (!options.sentinels.empty()) trusted = false;
}

int RedisPool::replicas_to_wait() const {
  std::lock_guard<std::mutex> lock(mutex);
  int n = options.wait_replicas;
  // With Sentinels, writes wait for all the replicas expected, or the configured number if that is
  // higher: 1 configured and 2 expected gives 2. While the count is unknown, its -1 loses to a
  // configured number of 0 or more.
  if (!options.sentinels.empty()) n = std::max(n, expected_replicas);
  return n;
}

void RedisPool::switch_master(const std::string& new_host, int new_port) {
  std::lock_guard<std::mutex> lock(mutex);
  // The same address still goes through when it is not trusted: the announcement restores the
  // trust and spares a discovery, without counting as a failover.
  if (new_host == host && new_port == port && trusted) return;
  LOG(INFO) << "Sentinel announced a new master for '" << options.master_name
            << "': " << address(new_host, new_port);
  if (master_seen && (new_host != host || new_port != port)) count(failovers);
  master_seen = true;
  host = new_host;
  port = new_port;
  trusted = true;
  generation++;
  expected_replicas = -1;
  short_since = Clock::time_point();
}

// Sleeps for `d` and returns true, or returns false as soon as the pool is stopping. The byte in
// the pipe is not read here, so once it is written later pauses end at once too.
bool RedisPool::pause(milliseconds d) {
  if (stopping.load()) return false;
  if (!wake_read.valid()) {
    std::this_thread::sleep_for(d);
    return !stopping.load();
  }
  pollfd wake = {wake_read.get(), POLLIN, 0};
  int n = poll(&wake, 1, static_cast<int>(d.count()));
  return !(n > 0 || stopping.load());
}

// Body of the follower thread: subscribes to one Sentinel at a time, passes its announcements to
// switch_master, and moves on to the next Sentinel when the connection fails. It works on its own
// copy of the list, because discovery reorders `sentinels`.
void RedisPool::follow_sentinels() {
  const std::vector<Sentinel> list(options.sentinels.begin(), options.sentinels.end());
  std::string last_failure;
  for (size_t next = 0; !stopping.load(); next++) {
    const Sentinel& s = list[next % list.size()];
    RedisLink c;
    std::string why;
    ReplyPtr subscribed;
    int connect_error = 0;
    if (connect_to(s.first, s.second, options.sentinel_login, kConnectLimit, &c, &why,
                   &connect_error) == 0) {
      subscribed = command(c.get(), {"SUBSCRIBE", "+switch-master"});
      if (subscribed == nullptr) {
        why = "connection lost: " + c.Failure();
      } else if (subscribed->type == REDIS_REPLY_ERROR) {
        why = "SUBSCRIBE refused: " + std::string(subscribed->str, subscribed->len);
      }
    }
    if (subscribed == nullptr || subscribed->type == REDIS_REPLY_ERROR) {
      // A refused login or handshake is said once per reason, not at every
      // attempt; a Sentinel that is down is the discovery's to report.
      if (connect_error == 0 && why != last_failure) {
        LOG(WARNING) << "Cannot follow the Sentinel at " << address(s.first, s.second) << ": "
                     << why;
        last_failure = why;
      }
      if (!pause(milliseconds(1000))) return;
      continue;
    }
    last_failure.clear();
    VLOG(1) << "FollowSentinel address=" << address(s.first, s.second);
    // A Sentinel that went away without closing the connection is noticed
    // by a PING that gets no answer.
    bool pinged = false;
    while (!stopping.load()) {
      void* raw = nullptr;
      // Takes a message already in the buffer without waiting for more. All of these must be
      // handled before the poll, since one read can bring several messages and poll reports only
      // bytes still in the socket.
      if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) break;
      if (raw != nullptr) {
        pinged = false;
        ReplyPtr message(static_cast<redisReply*>(raw));
        std::string name, new_host;
        int new_port = 0;
        // Three elements with text as the last is the shape of a published message. Announcements
        // for other master names are passed over.
        if (message->type == REDIS_REPLY_ARRAY && message->elements == 3 &&
            is_text(message->element[2]) &&
            read_switch(std::string(message->element[2]->str, message->element[2]->len), &name,
                        &new_host, &new_port) &&
            name == options.master_name) {
          switch_master(new_host, new_port);
        }
        continue;
      }
      pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(kSentinelPing.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      // The first silence of 5 s sends a PING and a second one ends the connection, so a silent
      // Sentinel is given up after about 10 s. Any message in between starts the count again.
      if (n == 0) {
        if (pinged) break;
        pinged = true;
        append(c.get(), {"PING"});
        int done = 0;
        // redisBufferWrite may send only part of the buffer; `done` becomes 1 once it is empty.
        // The answer is left to the loop above, as waiting for it here could take an announcement
        // for the reply.
        while (done == 0 && redisBufferWrite(c.get(), &done) == REDIS_OK) {
        }
        if (done == 0) break;
        continue;
      }
      if (redisBufferRead(c.get()) != REDIS_OK) break;
    }
    VLOG(1) << "FollowSentinel lost=" << address(s.first, s.second);
    if (!pause(milliseconds(200))) return;
  }
}

}  // namespace zelkfs
