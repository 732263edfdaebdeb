// RedisPool against real redis-server and redis-sentinel processes, with
// the faults injected for real: restarts, CLIENT KILL, SIGSTOP, a master
// turned into a replica, Sentinel failovers and kill -9 of the master.
#include "metaserver/backend/redis_pool.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/redis_fixture.h"

namespace zelkfs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RedisSentinel;
using testing::RedisServer;
using testing::SentinelGroup;
using testing::WaitUntil;

const Script kSet("redis.call('SET', KEYS[1], KEYS[2]); return KEYS[2]");
const Script kGet("return redis.call('GET', KEYS[1])", true);

Deadline In(milliseconds d) { return std::chrono::steady_clock::now() + d; }

RedisPool::Options Direct(int port) {
  RedisPool::Options options;
  options.port = port;
  return options;
}

// The reply as text ("(nil)", "ERR", decimal integers), "FAIL n" for a
// result n other than 0.
std::string Eval(RedisPool* pool, const Script& script, const std::vector<std::string>& keys,
                 Deadline deadline = In(seconds(20))) {
  ReplyPtr reply;
  int r = pool->Eval(script, keys, !script.read_only, deadline, &reply);
  if (r != 0) return "FAIL " + std::to_string(r);
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY:
      return "array of " + std::to_string(reply->elements);
    default:
      return "other";
  }
}

// The number of clients connected to `redis` (the one asking included).
int Clients(const RedisServer& redis) {
  std::string info = redis.Command({"INFO", "clients"});
  size_t at = info.find("connected_clients:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 18);
}

int BlockedClients(const RedisServer& redis) {
  std::string info = redis.Command({"INFO", "clients"});
  size_t at = info.find("blocked_clients:");
  return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 16);
}

TEST(RedisPoolTest, RepliesAndErrors) {
  RedisServer redis;
  RedisPool pool(Direct(redis.port()));
  struct Case {
    const char* script;
    std::vector<std::string> keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"return 42", {}, "42"},
      {"return KEYS[1]", {std::string("bin\0ary \r\n%s", 12)}, std::string("bin\0ary \r\n%s", 12)},
      {"return false", {}, "(nil)"},
      {"return {1, 2, 3}", {}, "array of 3"},
      {"return redis.call('INCR', KEYS[1])", {"counter"}, "1"},
      // A failing script is returned at once and not run again: the counter
      // moves by one only.
      {"redis.call('INCR', KEYS[1]); return redis.error_reply('boom')", {"counter"}, "FAIL -5"},
      {"return redis.call('GET', KEYS[1])", {"counter"}, "2"},
      {"this is not Lua", {}, "FAIL -5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Eval(&pool, Script(c.script), c.keys, In(seconds(30)))) << c.script;
  }

  ReplyPtr reply;
  ASSERT_EQ(0, pool.Command({"SET", "plain", "v"}, true, In(seconds(5)), &reply));
  ASSERT_EQ(0, pool.Command({"GET", "plain"}, false, In(seconds(5)), &reply));
  EXPECT_EQ("v", std::string(reply->str, reply->len));
  EXPECT_EQ(-EIO, pool.Command({"NOSUCHCOMMAND"}, false, In(seconds(30)), &reply));
  EXPECT_EQ("v", std::string(reply->str, reply->len));  // untouched on failure
}

// Scripts run by their SHA-1; one that Redis forgot (SCRIPT FLUSH, or a
// restart) is sent again in full.
TEST(RedisPoolTest, ScriptsRunBySha1AndSurviveAFlush) {
  RedisServer redis;
  RedisPool pool(Direct(redis.port()));
  const Script script("return 'hello ' .. KEYS[1]", true);
  EXPECT_EQ(std::string(40, ' ').size(), script.sha1.size());
  EXPECT_EQ("0", redis.Command({"SCRIPT", "EXISTS", script.sha1}));
  EXPECT_EQ("hello a", Eval(&pool, script, {"a"}));
  EXPECT_EQ("1", redis.Command({"SCRIPT", "EXISTS", script.sha1}));
  EXPECT_EQ("hello b", Eval(&pool, script, {"b"}));
  ASSERT_EQ("OK", redis.Command({"SCRIPT", "FLUSH"}));
  EXPECT_EQ("hello c", Eval(&pool, script, {"c"}));
  EXPECT_EQ("1", redis.Command({"SCRIPT", "EXISTS", script.sha1}));
  // The text went over the wire once per time Redis lacked it.
  const std::string stats = redis.Command({"INFO", "commandstats"});
  EXPECT_NE(std::string::npos, stats.find("cmdstat_eval:calls=2,")) << stats;
  EXPECT_EQ(sha1_hex("return 'hello ' .. KEYS[1]"), script.sha1);
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha1_hex("abc"));
}

// Up to `connections` calls run against Redis at once, and no more: calls
// that block inside Redis (BLPOP) hold one connection each.
TEST(RedisPoolTest, CallsRunAtOnceUpToTheLimit) {
  RedisServer redis;
  RedisPool::Options options = Direct(redis.port());
  options.connections = 3;
  RedisPool pool(options);
  const int kCalls = 5;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; i++) {
    callers.emplace_back([&, i] {
      ReplyPtr reply;
      int r =
          pool.Command({"BLPOP", "list" + std::to_string(i), "60"}, true, In(seconds(90)), &reply);
      got[i] = r != 0 ? "FAIL" : std::string(reply->element[1]->str, reply->element[1]->len);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return BlockedClients(redis) == 3; }, seconds(20)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(3, BlockedClients(redis));
  EXPECT_EQ(4, Clients(redis));  // three of the pool and the one asking
  for (int i = 0; i < kCalls; i++) {
    redis.Command({"RPUSH", "list" + std::to_string(i), "v" + std::to_string(i)});
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCalls; i++) EXPECT_EQ("v" + std::to_string(i), got[i]);
  EXPECT_EQ(4, Clients(redis));
}

// Calls in a loop while Redis is restarted twice: none of them fails.
TEST(RedisPoolTest, RedisRestartsAreWaitedOut) {
  RedisServer redis;
  RedisPool pool(Direct(redis.port()));
  std::atomic<bool> stop(false);
  std::atomic<int> done(0);
  std::mutex mutex;
  std::vector<std::string> failures;  // guarded by mutex
  std::thread loop([&] {
    for (int i = 0; !stop.load(); i++) {
      const std::string value = std::to_string(i);
      std::string got = Eval(&pool, kSet, {"key", value});
      if (got != value) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back("call " + value + ": " + got);
      }
      done++;
    }
  });
  for (int restart = 0; restart < 2; restart++) {
    const int before = done.load();
    ASSERT_TRUE(WaitUntil([&] { return done.load() > before + 20; }, seconds(30)));
    redis.Stop();
    std::this_thread::sleep_for(milliseconds(500));
    redis.Start();
  }
  const int before = done.load();
  ASSERT_TRUE(WaitUntil([&] { return done.load() > before + 20; }, seconds(30)));
  stop = true;
  loop.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
}

TEST(RedisPoolTest, KilledConnectionsAreReplaced) {
  RedisServer redis;
  RedisPool pool(Direct(redis.port()));
  ASSERT_EQ("1", Eval(&pool, kSet, {"k", "1"}));
  EXPECT_NE("0", redis.Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  EXPECT_EQ("2", Eval(&pool, kSet, {"k", "2"}));
  EXPECT_EQ("2", redis.Command({"GET", "k"}));
}

// A Redis that stops answering fails the call once its deadline passes;
// the call does not hang.
TEST(RedisPoolTest, StalledRedisFailsAtTheDeadline) {
  RedisServer redis;
  RedisPool pool(Direct(redis.port()));
  ASSERT_EQ("1", Eval(&pool, kSet, {"k", "1"}));
  ASSERT_EQ(0, kill(redis.pid(), SIGSTOP));
  const std::string got = Eval(&pool, kSet, {"k", "2"}, In(seconds(2)));
  ASSERT_EQ(0, kill(redis.pid(), SIGCONT));
  EXPECT_EQ("FAIL -11", got);
  EXPECT_EQ("3", Eval(&pool, kSet, {"k", "3"}));
}

// A master turned into a replica under the pool: the write it refuses
// (READONLY) is not retried on it, nor on a new connection to it (ROLE),
// and fails at the deadline; once it is master again, calls succeed.
TEST(RedisPoolTest, MasterTurnedReplicaIsNotWrittenTo) {
  RedisServer redis, other;
  RedisPool pool(Direct(redis.port()));
  ASSERT_EQ("1", Eval(&pool, kSet, {"before", "1"}));
  ASSERT_EQ("OK", redis.Command({"REPLICAOF", "127.0.0.1", std::to_string(other.port())}));
  EXPECT_EQ("FAIL -11", Eval(&pool, kSet, {"after", "1"}, In(seconds(2))));
  EXPECT_EQ("(nil)", redis.Command({"GET", "after"}));
  EXPECT_EQ("(nil)", other.Command({"GET", "after"}));
  // Connections to a replica are refused from the start, reads too.
  RedisPool fresh(Direct(redis.port()));
  EXPECT_EQ("FAIL -11", Eval(&fresh, kGet, {"before"}, In(seconds(1))));

  ASSERT_EQ("OK", redis.Command({"REPLICAOF", "NO", "ONE"}));
  EXPECT_EQ("1", Eval(&pool, kSet, {"after", "1"}));
  EXPECT_EQ("1", redis.Command({"GET", "after"}));
}

// A connection in use asks ROLE again every few seconds: once its node has
// become a replica, not even a read-only script runs there.
TEST(RedisPoolTest, DemotedMasterIsLeftForReadsToo) {
  RedisServer redis, other;
  RedisPool pool(Direct(redis.port()));
  ASSERT_EQ("1", Eval(&pool, kSet, {"k", "1"}));
  ASSERT_EQ("OK", redis.Command({"REPLICAOF", "127.0.0.1", std::to_string(other.port())}));
  ASSERT_EQ("OK", other.Command({"SET", "k", "from the new master"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return redis.Command({"GET", "k"}) == "from the new master";
      },
      seconds(20)));
  std::this_thread::sleep_for(milliseconds(5500));
  EXPECT_EQ("FAIL -11", Eval(&pool, kGet, {"k"}, In(seconds(1))));
}

// Every write waits for `wait_replicas` replicas: without them it fails at
// the deadline; read-only scripts do not wait.
TEST(RedisPoolTest, WritesWaitForReplicas) {
  RedisServer master;
  RedisPool::Options options = Direct(master.port());
  options.wait_replicas = 1;
  options.wait_timeout = milliseconds(200);
  RedisPool pool(options);
  EXPECT_EQ("FAIL -11", Eval(&pool, kSet, {"k", "1"}, In(seconds(2))));
  EXPECT_EQ("1", Eval(&pool, kGet, {"k"}));  // the unconfirmed write stays on the master
  ReplyPtr reply;
  EXPECT_EQ(-EAGAIN, pool.Command({"SET", "k", "2"}, true, In(seconds(1)), &reply));
  EXPECT_EQ(0, pool.Command({"GET", "k"}, false, In(seconds(1)), &reply));

  RedisServer replica(0, {"--replicaof", "127.0.0.1", std::to_string(master.port())});
  ASSERT_TRUE(WaitUntil([&] { return replica.Command({"GET", "k"}) == "2"; }, seconds(20)));
  EXPECT_EQ("3", Eval(&pool, kSet, {"k", "3"}));
  EXPECT_EQ("3", replica.Command({"GET", "k"}));  // confirmed: already there
}

RedisPool::Options Through(const SentinelGroup& group) {
  RedisPool::Options options;
  options.port = 1;  // a wrong first guess: only the Sentinels' answer counts
  options.master_name = group.name();
  for (const auto& s : group.Sentinels()) options.sentinels.push_back(s);
  return options;
}

// Writes in a loop on their own thread, keeping the acknowledged ones.
class Writer {
 public:
  explicit Writer(RedisPool* pool)
      : thread([this, pool] {
          for (int i = 0; !stop.load(); i++) {
            const std::string value = std::to_string(i);
            bool ok = Eval(pool, kSet, {"key:" + value, value}, In(seconds(60))) == value;
            std::lock_guard<std::mutex> lock(mutex);
            (ok ? acknowledged : failed).push_back(i);
          }
        }) {}
  ~Writer() { Stop(); }

  // Waits until `n` more writes are acknowledged.
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    const size_t target = Acknowledged() + n;
    return WaitUntil([&] { return Acknowledged() >= target; }, limit);
  }
  size_t Acknowledged() {
    std::lock_guard<std::mutex> lock(mutex);
    return acknowledged.size();
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  // The acknowledged writes missing from `redis`, as "i" texts.
  std::string MissingOn(const RedisServer& redis) {
    std::string missing;
    int count = 0;
    for (int i : acknowledged) {
      const std::string value = std::to_string(i);
      if (redis.Command({"GET", "key:" + value}) != value) {
        if (count++ < 10) missing += value + " ";
      }
    }
    if (count == 0) return "";
    return std::to_string(count) + " of " + std::to_string(acknowledged.size()) +
           " acknowledged writes missing, first: " + missing + "(" + std::to_string(failed.size()) +
           " failed)";
  }

 private:
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<int> acknowledged;  // guarded by mutex
  std::vector<int> failed;        // guarded by mutex
  std::thread thread;
};

// The pool follows a failover that the Sentinels announce, without any call
// failing first.
TEST(RedisPoolSentinelTest, FollowsAnnouncedFailover) {
  SentinelGroup group;
  RedisPool pool(Through(group));
  ASSERT_EQ("1", Eval(&pool, kSet, {"k", "1"}));
  EXPECT_EQ(group.master().port(), pool.MasterAddress().second);
  ASSERT_EQ("OK", group.Failover());
  EXPECT_TRUE(WaitUntil([&] { return pool.MasterAddress().second == group.replica().port(); },
                        seconds(60)));
  EXPECT_EQ("2", Eval(&pool, kSet, {"k", "2"}));
  EXPECT_EQ("2", group.replica().Command({"GET", "k"}));
}

// SENTINEL FAILOVER of a healthy master during a loop of writes: every
// acknowledged write is on the new master.
TEST(RedisPoolSentinelTest, GracefulFailoverKeepsAcknowledgedWrites) {
  SentinelGroup group;
  RedisPool pool(Through(group));
  Writer writer(&pool);
  ASSERT_TRUE(writer.WaitFor(50, seconds(30)));
  ASSERT_EQ("OK", group.Failover());
  ASSERT_TRUE(WaitUntil([&] { return group.AllName(group.replica().port()); }, seconds(60)));
  // Until the old master is turned into a replica, it still takes writes.
  ASSERT_TRUE(
      WaitUntil([&] { return group.master().Command({"ROLE"}).find("slave") == 0; }, seconds(60)));
  ASSERT_TRUE(writer.WaitFor(50, seconds(60)));
  writer.Stop();
  EXPECT_EQ("", writer.MissingOn(group.replica())) << group.FailoverLog();
}

// kill -9 of the master while its replica is cut off (stopped, its link
// closed by the master), with every write waiting for one replica: nothing
// acknowledged is lost.
TEST(RedisPoolSentinelTest, KilledMasterKeepsAcknowledgedWrites) {
  SentinelGroup group;
  RedisPool::Options options = Through(group);
  options.wait_replicas = 1;
  options.wait_timeout = milliseconds(300);
  RedisPool pool(options);
  Writer writer(&pool);
  ASSERT_TRUE(writer.WaitFor(50, seconds(30)));
  ASSERT_EQ("", group.KillMasterWhileReplicaIsCutOff());
  ASSERT_TRUE(WaitUntil([&] { return group.AllName(group.replica().port()); }, seconds(60)));
  // Back as a replica of the new master, so that writes are confirmed again.
  group.master().StartAsReplicaOf(group.replica().port());
  ASSERT_TRUE(writer.WaitFor(20, seconds(90)));
  writer.Stop();
  EXPECT_EQ("", writer.MissingOn(group.replica())) << group.FailoverLog();
}

// The thread that follows the Sentinels ends at once with the pool, whether
// its Sentinel answers or not.
TEST(RedisPoolSentinelTest, DestroyedPromptly) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  for (int port : {sentinel.port(), testing::FreePort()}) {
    RedisPool::Options options;
    options.sentinels = {{"127.0.0.1", port}};
    auto pool = std::make_unique<RedisPool>(options);
    std::this_thread::sleep_for(milliseconds(300));
    pool.reset();
  }
}

}  // namespace
}  // namespace zelkfs
