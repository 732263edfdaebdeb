// The store's Redis connections: direct, through real redis-sentinel
// processes, and across a Redis restart. The log lines of the connection
// path are part of its behaviour and are checked as written.
#include <errno.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "metaserver/backend/backend.h"
#include "metaserver/backend/master_address.h"
#include "tests/util/log_lines.h"
#include "tests/util/redis_fixture.h"

namespace zelkfs {
namespace {

using testing::LogLines;
using testing::RedisSentinel;
using testing::RedisServer;

const char kFs[] = "NS/account/1";

// The deadline of a store operation here: time enough for any.
Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }
// A deadline already reached: an operation makes one attempt.
Deadline Now() { return std::chrono::steady_clock::now(); }

// A loopback port on which nothing listens.
int DeadPort() { return testing::FreePort(); }

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

class BackendConnectionTest : public ::testing::Test {
 protected:
  LogLines log{"redis_pool.cc"};
};

TEST_F(BackendConnectionTest, DirectConnectionLogsNothing) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  EXPECT_EQ("1", redis.Command({"HGET", std::string(kFs) + ":dirent:1:index", "."}));
  EXPECT_EQ("", log.Take());
}

TEST_F(BackendConnectionTest, SentinelGivesTheMaster) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  // The configured address leads nowhere: only the Sentinel's answer works.
  Backend backend("127.0.0.1", DeadPort(), "zelk", {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  EXPECT_EQ("1", redis.Command({"HGET", std::string(kFs) + ":dirent:1:index", "."}));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
          At(sentinel.port()) +
          " (2 remaining)\n"
          "I Asking for master of cluster 'zelk'\n"
          "I Connecting to " +
          At(redis.port()) + "\n",
      log.Take());
  // The connection is kept: later operations ask nobody.
  Backend::StatPtr stat;
  ASSERT_EQ(0, backend.GetInodeStat(Soon(), kFs, 1, 0, &stat));
  EXPECT_EQ("", log.Take());
}

TEST_F(BackendConnectionTest, MasterNameTravelsAsOneArgument) {
  const std::string name = "zelk master %s 100%";
  RedisServer redis;
  RedisSentinel sentinel(name, redis.port());
  Backend backend("127.0.0.1", DeadPort(), name, {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
          At(sentinel.port()) +
          " (2 remaining)\n"
          "I Asking for master of cluster '" +
          name +
          "'\n"
          "I Connecting to " +
          At(redis.port()) + "\n",
      log.Take());
}

TEST_F(BackendConnectionTest, UnknownMasterNameKeepsTheConfiguredAddress) {
  RedisServer redis;
  RedisSentinel sentinel("other", redis.port());
  Backend backend("127.0.0.1", redis.port(), "zelk", {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
          At(sentinel.port()) +
          " (2 remaining)\n"
          "I Asking for master of cluster 'zelk'\n"
          "I Connecting to " +
          At(redis.port()) + "\n",
      log.Take());
}

// A backend whose operations the tests give a deadline already reached
// (Now()): every Redis call makes one attempt and gives up, and the log then
// shows exactly one discovery per operation.
std::unique_ptr<Backend> OneAttempt(int port, const std::list<Backend::Sentinel>& sentinels) {
  RedisPool::Options options;
  options.port = port;
  options.sentinels = sentinels;
  return std::make_unique<Backend>(options);
}

const char kNoMaster[] =
    "E Redis: no Sentinel gave a reachable master; giving up after 1 attempt\n";

// The lines of `log` that start with `tag`.
std::string Only(const std::string& log, const std::string& tag) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at + 1);
    if (line.compare(0, tag.size(), tag) == 0) out += line;
    at = end + 1;
  }
  return out;
}

TEST_F(BackendConnectionTest, BothSentinelsDown) {
  const int a = DeadPort(), b = DeadPort();
  auto backend = OneAttempt(DeadPort(), {{"127.0.0.1", a}, {"127.0.0.1", b}});
  EXPECT_EQ(-EIO, backend->Mkfs(Now(), kFs));
  const std::string failed =
      "E Failed: (" + std::to_string(REDIS_ERR_IO) + ") Connection refused\n";
  const std::string discovery =
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
      At(a) + " (4 remaining)\n" + failed + "I Connecting to Sentinel at " + At(b) +
      " (3 remaining)\n" + failed + "I Connecting to Sentinel at " + At(a) + " (2 remaining)\n" +
      failed + "I Connecting to Sentinel at " + At(b) + " (1 remaining)\n" + failed;
  EXPECT_EQ(discovery + kNoMaster, log.Take());
  // Without a connection every operation tries again, in the same order.
  Backend::StatPtr stat;
  EXPECT_EQ(-EAGAIN, backend->GetInodeStat(Now(), kFs, 1, 0, &stat));
  EXPECT_EQ(discovery + kNoMaster, log.Take());
}

TEST_F(BackendConnectionTest, SentinelGivesAnUnreachableAddress) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  redis.Stop();
  auto backend = OneAttempt(DeadPort(), {{"127.0.0.1", sentinel.port()}});
  EXPECT_EQ(-EIO, backend->Rmdir(Now(), kFs, "request", 1, "dir"));
  const std::string attempt =
      "I Asking for master of cluster 'zelk'\n"
      "I Connecting to " +
      At(redis.port()) +
      "\n"
      "E Failed: Connection refused. Sentinel gave us a bad address! "
      "Sleep 1s.\n";
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
          At(sentinel.port()) + " (2 remaining)\n" + attempt + "I Connecting to Sentinel at " +
          At(sentinel.port()) + " (1 remaining)\n" + attempt + kNoMaster,
      log.Take());
}

// A Redis restart is waited out: the operation that meets the broken
// connection asks the Sentinels again and runs on the new connection. The
// rediscovery starts with the first Sentinel again, since each attempt moved
// the one it tried to the back.
TEST_F(BackendConnectionTest, RedisRestartThroughSentinels) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  const int dead = DeadPort();
  Backend backend("127.0.0.1", DeadPort(), "zelk",
                  {{"127.0.0.1", dead}, {"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  const std::string discovery =
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " +
      At(dead) +
      " (4 remaining)\n"
      "E Failed: (" +
      std::to_string(REDIS_ERR_IO) +
      ") Connection refused\n"
      "I Connecting to Sentinel at " +
      At(sentinel.port()) +
      " (3 remaining)\n"
      "I Asking for master of cluster 'zelk'\n"
      "I Connecting to " +
      At(redis.port()) + "\n";
  EXPECT_EQ(discovery, log.Take());

  redis.Stop();
  redis.Start();
  // The restarted Redis kept nothing: the answer, once it comes, is that
  // there is no filesystem there, never a failure of the connection.
  Backend::StatPtr stat;
  EXPECT_EQ(-ENODEV, backend.GetInodeStat(Soon(), kFs, 1, 0, &stat));
  const std::string lines = log.Take();
  EXPECT_EQ(0u, lines.find("W Redis: connection lost: ")) << lines;
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), Only(lines, "W ")) << lines;
  EXPECT_EQ(discovery + "I Redis answered after 2 attempts\n", lines.substr(lines.find('\n') + 1));
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  ASSERT_EQ(0, backend.GetInodeStat(Soon(), kFs, 1, 0, &stat));
}

// Without Sentinels: while Redis is down an operation fails once the
// deadline of its request passes; once Redis is back, the next operation
// reconnects at once. The direct path asks nobody.
TEST_F(BackendConnectionTest, RedisRestartDirect) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));

  redis.Stop();
  Backend::StatPtr stat;
  {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    EXPECT_EQ(-EAGAIN, backend.GetInodeStat(deadline, kFs, 1, 0, &stat));
    EXPECT_EQ(-EIO, backend.Mkfs(deadline, kFs));
  }
  redis.Start();
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  ASSERT_EQ(0, backend.GetInodeStat(Soon(), kFs, 1, 0, &stat));
  EXPECT_EQ(040755, stat->mode());
  const std::string lines = log.Take();
  EXPECT_EQ("", Only(lines, "I Getting")) << lines;
  EXPECT_EQ("", Only(lines, "I Connecting")) << lines;
}

// A client connection that Redis closes (CLIENT KILL) never fails an
// operation as a missing name: the operation that finds it closed runs again
// on a new connection.
TEST_F(BackendConnectionTest, KilledConnectionIsReplacedAtOnce) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NE("0", redis.Command({"CLIENT", "KILL", "TYPE", "normal"}));
    Backend::StatPtr stat;
    ASSERT_EQ(0, backend.Lookup(Soon(), kFs, 1, ".", &stat));
    EXPECT_EQ(1, stat->ino());
  }
}

// A Redis that stops answering fails the operation once the deadline of its
// request passes, instead of holding the backend for ever: the store counts
// as unreachable (-EAGAIN).
TEST_F(BackendConnectionTest, StalledRedisFailsTheOperation) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(Soon(), kFs));
  ASSERT_EQ(0, kill(redis.pid(), SIGSTOP));
  Backend::StatPtr stat;
  int result;
  {
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    result = backend.GetInodeStat(deadline, kFs, 1, 0, &stat);
  }
  ASSERT_EQ(0, kill(redis.pid(), SIGCONT));
  EXPECT_EQ(-EAGAIN, result);
  EXPECT_EQ(nullptr, stat);
  // The stalled connection was dropped; the next operation opens another.
  ASSERT_EQ(0, backend.GetInodeStat(Soon(), kFs, 1, 0, &stat));
}

// Parses RESP text with hiredis's own reader, as a connection would.
class Resp {
 public:
  explicit Resp(const std::string& text) {
    redisReader* reader = redisReaderCreate();
    void* raw = nullptr;
    if (redisReaderFeed(reader, text.data(), text.size()) == REDIS_OK) {
      redisReaderGetReply(reader, &raw);
    }
    redisReaderFree(reader);
    reply = static_cast<redisReply*>(raw);
  }
  ~Resp() {
    if (reply) freeReplyObject(reply);
  }
  const redisReply* Get() const { return reply; }

 private:
  redisReply* reply = nullptr;
};

TEST(ReadMasterAddressTest, AnswerShapes) {
  struct Case {
    const char* what;
    std::string resp;  // empty: no reply at all
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"port as text", "*2\r\n$8\r\n10.0.0.9\r\n$4\r\n6380\r\n", "10.0.0.9", 6380},
      {"port as integer", "*2\r\n$8\r\n10.0.0.9\r\n:6380\r\n", "10.0.0.9", 6380},
      {"longer array", "*3\r\n$8\r\n10.0.0.9\r\n:6380\r\n$1\r\nx\r\n", "10.0.0.9", 6380},
      {"unknown master", "*-1\r\n", "old", 1},
      {"nil", "$-1\r\n", "old", 1},
      {"one element", "*1\r\n$8\r\n10.0.0.9\r\n", "old", 1},
      {"error", "-ERR no such master\r\n", "old", 1},
      {"status", "+OK\r\n", "old", 1},
      {"host not text", "*2\r\n:5\r\n$4\r\n6380\r\n", "old", 6380},
      {"port neither", "*2\r\n$8\r\n10.0.0.9\r\n*0\r\n", "10.0.0.9", 1},
      {"no reply", "", "old", 1},
  };
  for (const Case& c : cases) {
    Resp reply(c.resp);
    ASSERT_EQ(c.resp.empty(), reply.Get() == nullptr) << c.what;
    std::string host = "old";
    int port = 1;
    read_master_address(reply.Get(), &host, &port);
    EXPECT_EQ(c.host, host) << c.what;
    EXPECT_EQ(c.port, port) << c.what;
  }
}

}  // namespace
}  // namespace zelkfs
