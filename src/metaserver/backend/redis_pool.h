// The Redis connections of zelkfs-server: a small pool of blocking hiredis
// connections to the current Redis master, found directly (host:port) or
// through Redis Sentinels.
//
// Thread-safe. Each connection is used by one thread at a time, so up to
// `connections` requests run against Redis at once; a caller beyond that
// waits for a free connection (until its deadline).
//
// Finding the master. Without Sentinels, every connection goes to
// host:port. With Sentinels, the first connection asks them in turn
// ("SENTINEL get-master-addr-by-name"), and the address they give is used
// for further connections while it is trusted. A connection that cannot be
// opened, an answer READONLY, MASTERDOWN, LOADING or NOREPLICAS, a node whose
// ROLE is not master, or a write the replicas did not confirm makes the
// address untrusted: connections to it are dropped and the next one asks the
// Sentinels again. A thread subscribed to "+switch-master" on one Sentinel
// (the next one when its connection drops) moves the pool to a new master as
// soon as the Sentinels announce it. Every connection checks ROLE when it is
// opened and again every few seconds while it is used, so the pool does not
// keep using a node that is no longer the master; a write that reaches a
// replica in between is refused by it (READONLY) and runs on the master.
//
// Logging in. Every connection, to a node or to a Sentinel, says AUTH
// first when a password is set, and speaks TLS when a CA is set. A refused
// login or handshake is a connection that cannot be opened: it is logged
// with the reason (never the password) and retried like any other.
//
// Failing and retrying. A call is retried with back-off (50 ms doubling to
// 1 s, with jitter) until its deadline when it got no usable answer: no
// connection, a NULL reply or a context error (the connection is dropped,
// never reused), one of the answers above, or a write not confirmed by the
// replicas. A Redis error reply of any other kind (a failing script) is
// returned at once. This is how a Redis restart or a Sentinel failover is
// waited out instead of failing the request.
//
// CONTRACT: retrying means that a call can run more than once: its reply may
// have been lost after Redis ran it, or its write may not have been
// confirmed. Callers must only pass scripts and commands that give the same
// outcome when run again (the store's scripts record each request's outcome
// under its request id and return it when run again).
//
// Confirmed writes. A write that only the master holds is lost when a replica
// takes over: after a SENTINEL FAILOVER of a healthy master, the old master
// stays master for several seconds and keeps taking writes, which vanish when
// it is turned into a replica. So every write (a call with `write` set and a
// script not marked read-only) is followed on the same connection by
// "WAIT n timeout", and a write that fewer than n replicas confirm is not
// acknowledged: the address becomes untrusted and the call is re-run on the
// master the Sentinels give (see the contract). n is the larger of
// `wait_replicas` and, with Sentinels, the most replicas the current master
// has been seen with (ROLE, asked when a connection opens and every few
// seconds while it is used): after a replica is promoted the old master has
// fewer replicas than that, so nothing written to it afterwards counts as
// done. That expectation
// is learnt anew for each master address, and lowered when a master has had
// fewer replicas for longer than `replica_grace` (a replica removed for
// good), so a lost replica fails writes for that long instead of for ever.
#ifndef ZELKFS_METASERVER_BACKEND_REDIS_POOL_H_
#define ZELKFS_METASERVER_BACKEND_REDIS_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "common/owners.h"
#include "metaserver/backend/redis_link.h"
#include "metaserver/backend/redis_reply.h"
#include "metaserver/backend/redis_tls.h"

namespace zelkfs {

// The time by which a call to Redis, and the request it serves, must be
// done. Every caller gives one: the service the deadline of the gRPC call it
// serves, tools and tests their own.
using Deadline = std::chrono::steady_clock::time_point;

class RedisPool {
 public:
  using Address = std::pair<std::string, int>;  // host, port
  using Sentinel = Address;

  struct Options {
    std::string host = "127.0.0.1";  // the master without Sentinels; the first guess with them
    int port = 6379;
    std::string master_name = "zelk";  // the Sentinels' name of the master
    std::list<Sentinel> sentinels;     // in the order they are asked; empty: direct
    int connections = 4;               // at most this many open at once
    // Replicas that must confirm every write (WAIT); 0: only those the
    // Sentinel mode asks for.
    int wait_replicas = 0;
    // How long one WAIT may take before the write counts as unconfirmed.
    std::chrono::milliseconds wait_timeout{1000};
    // See the header comment: how long a master may have fewer replicas
    // than first seen before that lower number is taken as the new normal.
    std::chrono::milliseconds replica_grace{60000};
    // How every connection to a Redis node logs in, and every connection to
    // a Sentinel (asking for the master, or following its announcements).
    RedisLogin login;
    RedisLogin sentinel_login;
    // TLS for the nodes and the Sentinels alike; off when tls.ca is empty.
    RedisTlsSettings tls;
    // Where the pool counts its failed calls, its reconnections and the
    // master's changes of address (zelkfs_server_redis_*); null: nowhere.
    // Not owned; it must outlive the pool.
    MetricsRegistry* metrics = nullptr;
  };

  // Opens nothing yet; with Sentinels, starts the thread that follows their
  // "+switch-master" announcements.
  explicit RedisPool(const Options& options);
  // Stops that thread (at once: its wait is interrupted) and closes every
  // connection. REQUIRES: no call in progress.
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // Runs `script` with `keys` as its KEYS (each one binary-safe argument) by
  // EVALSHA; when Redis does not know the script (NOSCRIPT: after a restart
  // or SCRIPT FLUSH) it sends the text with EVAL. `write`: the call changes
  // data and must be confirmed (ignored for a read-only script).
  // Returns 0 and *out = the reply (of any type but an error); -EIO when
  // Redis answered with an error (a failing script: not retried); -EAGAIN
  // when no usable answer came before `deadline` (at least one attempt is
  // always made). *out is untouched on failure.
  int Eval(const Script& script, const std::vector<std::string>& keys, bool write,
           Deadline deadline, ReplyPtr* out);
  // Runs one command (SCAN, DEL, ...); results as Eval.
  int Command(const std::vector<std::string>& argv, bool write, Deadline deadline, ReplyPtr* out);

  // The address of the Redis master in use (or the last one tried).
  Address MasterAddress() const;

 private:
  struct Connection;
  enum class Outcome;

  int run(const std::vector<std::string>& argv, const Script* script, bool write, Deadline deadline,
          ReplyPtr* out);
  // One attempt on one connection. *why says what went wrong.
  Outcome run_on(Connection* c, const std::vector<std::string>& argv, const Script* script,
                 bool write, Deadline deadline, ReplyPtr* out, std::string* why);

  // A connection to the master: an idle one of the current generation, or a
  // new one while fewer than `connections` are open; waits for one until
  // `deadline`. 0 or -EAGAIN.
  int acquire(Deadline deadline, std::unique_ptr<Connection>* out, std::string* why);
  // Gives a connection back; `healthy` false closes it.
  void release(std::unique_ptr<Connection> c, bool healthy);
  // Opens a connection to the master (asking the Sentinels when the address
  // is not trusted) and checks its ROLE. 0 or -EAGAIN.
  int open_connection(Deadline deadline, std::unique_ptr<Connection>* out, std::string* why);
  // Opens a connection to host:port with `login` (and TLS when set), its
  // command time limit set. 0 or -EAGAIN with *why.
  // *connect_error as OpenRedisLink.
  int connect_to(const std::string& host, int port, const RedisLogin& login,
                 std::chrono::milliseconds connect_limit, RedisLink* out, std::string* why,
                 int* connect_error = nullptr) const;
  // Asks the Sentinels in turn for the master and opens a connection to the
  // address given. On success *host and *port hold that address; otherwise
  // the link is not valid.
  // REQUIRES: discovery_mutex held.
  RedisLink connect_through_sentinels(std::string* host, int* port);
  // Stops trusting the master address of `generation` (if it is still the
  // current one): its connections are dropped and the next one rediscovers.
  void distrust(uint64_t generation);
  // Number of replicas a write must wait for.
  int replicas_to_wait() const;
  // Asks ROLE on `c`: 0 when its node is the master (and takes note of its
  // replicas), else -EAGAIN and the address is no longer trusted.
  int check_role(Connection* c, Deadline deadline, std::string* why);

  // Body of the thread that follows "+switch-master" on the Sentinels.
  void follow_sentinels();
  // Takes a new master address announced by a Sentinel.
  void switch_master(const std::string& host, int port);
  // Adds one to `counter` unless it is null (no metrics).
  static void count(Counter* counter) {
    if (counter != nullptr) counter->Add();
  }
  // Sleeps up to `d`; false when the pool is being destroyed.
  bool pause(std::chrono::milliseconds d);

  const Options options;
  // In options.metrics, or null (see count()).
  Counter* const errors;      // attempts that got no usable answer
  Counter* const reconnects;  // connections opened in place of one dropped
  Counter* const failovers;   // changes of the master's address
  // With options.tls: its ready form, or why it cannot be used (then no
  // connection is opened at all, rather than one without TLS).
  std::unique_ptr<TlsClient> tls_client;
  std::string tls_error;

  // Held while asking the Sentinels, so that one thread at a time does it.
  // Order: discovery_mutex before mutex.
  std::mutex discovery_mutex;
  std::list<Sentinel> sentinels;  // guarded by discovery_mutex; rotated by each attempt

  mutable std::mutex mutex;
  // Guarded by mutex:
  std::string host;
  int port;
  bool trusted;           // host:port may be used without asking the Sentinels
  uint64_t generation;    // raised whenever the address changes or stops being trusted
  int expected_replicas;  // replicas the current master had; -1: not yet seen
  // Since when connections to the current master see fewer replicas than
  // expected; zero while they do not.
  std::chrono::steady_clock::time_point short_since;
  std::vector<std::unique_ptr<Connection>> idle;
  int open;                       // connections that exist, idle or in use
  int dropped;                    // connections closed for a fault, not yet replaced
  bool master_seen;               // host:port has been a reachable master
  std::condition_variable freed;  // signalled when `open` drops or a connection goes idle

  // The Sentinel follower: a pipe whose write end wakes it for shutdown.
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::atomic<bool> stopping;
  std::thread follower;
};

}  // namespace zelkfs

#endif  // ZELKFS_METASERVER_BACKEND_REDIS_POOL_H_
