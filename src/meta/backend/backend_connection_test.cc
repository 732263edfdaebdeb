// The store's Redis connection: direct, through real redis-sentinel
// processes, and across a Redis restart. The log lines of the connection
// path are part of its behaviour and are checked as written.
#include <errno.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "meta/backend/backend.h"
#include "meta/backend/master_address.h"
#include "tests/util/redis_fixture.h"

namespace zelkfs {
namespace {

using testing::RedisSentinel;
using testing::RedisServer;

const char kFs[] = "NS/account/1";

// Collects the lines that the backend logs, as "I text" or "E text".
class LogLines : public google::LogSink {
 public:
  LogLines() { google::AddLogSink(this); }
  ~LogLines() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* base_filename, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    if (std::string(base_filename) != "backend.cc") return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(severity == google::GLOG_ERROR ? "E " : "I ") +
                     std::string(message, message_len));
  }

  // The lines so far, one per line of text; forgets them.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    lines_.clear();
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A loopback port on which nothing listens.
int DeadPort() { return testing::FreePort(); }

std::string At(int port) { return "127.0.0.1:" + std::to_string(port); }

class BackendConnectionTest : public ::testing::Test {
 protected:
  LogLines log;
};

TEST_F(BackendConnectionTest, DirectConnectionLogsNothing) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  EXPECT_EQ("1", redis.Command({"HGET", std::string(kFs) + ":dirent:1:index", "."}));
  EXPECT_EQ("", log.Take());
}

TEST_F(BackendConnectionTest, SentinelGivesTheMaster) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  // The configured address leads nowhere: only the Sentinel's answer works.
  Backend backend("127.0.0.1", DeadPort(), "zelk", {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  EXPECT_EQ("1", redis.Command({"HGET", std::string(kFs) + ":dirent:1:index", "."}));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " + At(sentinel.port()) + " (2 remaining)\n"
      "I Asking for master of cluster 'zelk'\n"
      "I Connecting to " + At(redis.port()) + "\n",
      log.Take());
  // The connection is kept: later operations ask nobody.
  Backend::StatPtr stat;
  ASSERT_EQ(0, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ("", log.Take());
}

TEST_F(BackendConnectionTest, MasterNameTravelsAsOneArgument) {
  const std::string name = "zelk master %s 100%";
  RedisServer redis;
  RedisSentinel sentinel(name, redis.port());
  Backend backend("127.0.0.1", DeadPort(), name, {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " + At(sentinel.port()) + " (2 remaining)\n"
      "I Asking for master of cluster '" + name + "'\n"
      "I Connecting to " + At(redis.port()) + "\n",
      log.Take());
}

TEST_F(BackendConnectionTest, UnknownMasterNameKeepsTheConfiguredAddress) {
  RedisServer redis;
  RedisSentinel sentinel("other", redis.port());
  Backend backend("127.0.0.1", redis.port(), "zelk", {{"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  EXPECT_EQ(
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " + At(sentinel.port()) + " (2 remaining)\n"
      "I Asking for master of cluster 'zelk'\n"
      "I Connecting to " + At(redis.port()) + "\n",
      log.Take());
}

TEST_F(BackendConnectionTest, BothSentinelsDown) {
  const int a = DeadPort(), b = DeadPort();
  Backend backend("127.0.0.1", DeadPort(), "zelk", {{"127.0.0.1", a}, {"127.0.0.1", b}});
  EXPECT_EQ(-EIO, backend.Mkfs(kFs));
  const std::string failed = "E Failed: (" + std::to_string(REDIS_ERR_IO) +
                             ") Connection refused\n";
  const std::string discovery = "I Getting master Redis address with Sentinel\n"
                                "I Connecting to Sentinel at " + At(a) + " (4 remaining)\n" +
                                failed + "I Connecting to Sentinel at " + At(b) +
                                " (3 remaining)\n" + failed +
                                "I Connecting to Sentinel at " + At(a) + " (2 remaining)\n" +
                                failed + "I Connecting to Sentinel at " + At(b) +
                                " (1 remaining)\n" + failed;
  EXPECT_EQ(discovery, log.Take());
  // Without a connection every operation tries again, in the same order.
  Backend::StatPtr stat;
  EXPECT_EQ(-EAGAIN, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ(discovery, log.Take());
}

TEST_F(BackendConnectionTest, SentinelGivesAnUnreachableAddress) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  redis.Stop();
  Backend backend("127.0.0.1", DeadPort(), "zelk", {{"127.0.0.1", sentinel.port()}});
  EXPECT_EQ(-EIO, backend.Rmdir(kFs, "request", 1, "dir"));
  const std::string attempt = "I Asking for master of cluster 'zelk'\n"
                              "I Connecting to " + At(redis.port()) + "\n"
                              "E Failed: Connection refused. Sentinel gave us a bad address! "
                              "Sleep 1s.\n";
  EXPECT_EQ("I Getting master Redis address with Sentinel\n"
            "I Connecting to Sentinel at " + At(sentinel.port()) + " (2 remaining)\n" +
                attempt + "I Connecting to Sentinel at " + At(sentinel.port()) +
                " (1 remaining)\n" + attempt,
            log.Take());
}

// A command that fails on a broken connection drops it, and the next
// operation opens a new one at once. Through Sentinels, the rediscovery
// starts again with the first of them, since each attempt moved the one it
// tried to the back.
TEST_F(BackendConnectionTest, RedisRestartThroughSentinels) {
  RedisServer redis;
  RedisSentinel sentinel("zelk", redis.port());
  const int dead = DeadPort();
  Backend backend("127.0.0.1", DeadPort(), "zelk",
                  {{"127.0.0.1", dead}, {"127.0.0.1", sentinel.port()}});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  const std::string discovery =
      "I Getting master Redis address with Sentinel\n"
      "I Connecting to Sentinel at " + At(dead) + " (4 remaining)\n"
      "E Failed: (" + std::to_string(REDIS_ERR_IO) + ") Connection refused\n"
      "I Connecting to Sentinel at " + At(sentinel.port()) + " (3 remaining)\n"
      "I Asking for master of cluster 'zelk'\n"
      "I Connecting to " + At(redis.port()) + "\n";
  EXPECT_EQ(discovery, log.Take());

  redis.Stop();
  redis.Start();
  // The broken connection answers nothing, which reads as an unusable
  // answer (-EIO), not as a missing connection (-EAGAIN).
  Backend::StatPtr stat;
  EXPECT_EQ(-EIO, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ("", log.Take());

  // The restarted Redis kept nothing: no filesystem there.
  EXPECT_EQ(-ENODEV, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ(discovery, log.Take());
  ASSERT_EQ(0, backend.Mkfs(kFs));
  ASSERT_EQ(0, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ("", log.Take());
}

TEST_F(BackendConnectionTest, RedisRestartDirect) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(kFs));

  redis.Stop();
  Backend::StatPtr stat;
  EXPECT_EQ(-EIO, backend.GetInodeStat(kFs, 1, 0, &stat));
  // The failed command dropped the connection, and no new one opens.
  EXPECT_EQ(-EAGAIN, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ(-EIO, backend.Mkfs(kFs));
  redis.Start();
  // Redis is back: the next operation connects, without waiting for the
  // periodic check.
  ASSERT_EQ(0, backend.Mkfs(kFs));
  ASSERT_EQ(0, backend.GetInodeStat(kFs, 1, 0, &stat));
  EXPECT_EQ(040755, stat->mode());
  EXPECT_EQ("", log.Take());
}

// A client connection that Redis closes (CLIENT KILL) fails at most the one
// operation that finds it closed, as -EIO and never as a missing name; the
// next one reconnects.
TEST_F(BackendConnectionTest, KilledConnectionIsReplacedAtOnce) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NE("0", redis.Command({"CLIENT", "KILL", "TYPE", "normal"}));
    Backend::StatPtr stat;
    const int r = backend.Lookup(kFs, 1, ".", &stat);
    EXPECT_TRUE(r == 0 || r == -EIO) << r;
    ASSERT_EQ(0, backend.Lookup(kFs, 1, ".", &stat));
    EXPECT_EQ(1, stat->ino());
  }
}

// A Redis that stops answering fails the operation once the command's time
// limit passes, instead of holding the backend forever.
TEST_F(BackendConnectionTest, StalledRedisFailsTheOperation) {
  RedisServer redis;
  Backend backend("127.0.0.1", redis.port(), "zelk", {});
  ASSERT_EQ(0, backend.Mkfs(kFs));
  ASSERT_EQ(0, kill(redis.pid(), SIGSTOP));
  Backend::StatPtr stat;
  const int result = backend.GetInodeStat(kFs, 1, 0, &stat);
  ASSERT_EQ(0, kill(redis.pid(), SIGCONT));
  EXPECT_EQ(-EIO, result);
  EXPECT_EQ(nullptr, stat);
  // The timed-out connection was dropped; a new one serves the next call.
  EXPECT_EQ(0, backend.GetInodeStat(kFs, 1, 0, &stat));
}

// Parses RESP text with hiredis's own reader, as a connection would.
class Resp {
 public:
  explicit Resp(const std::string& text) {
    redisReader* reader = redisReaderCreate();
    void* reply = nullptr;
    if (redisReaderFeed(reader, text.data(), text.size()) == REDIS_OK) {
      redisReaderGetReply(reader, &reply);
    }
    redisReaderFree(reader);
    reply_ = static_cast<redisReply*>(reply);
  }
  ~Resp() {
    if (reply_) freeReplyObject(reply_);
  }
  const redisReply* get() const { return reply_; }

 private:
  redisReply* reply_ = nullptr;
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
    ASSERT_EQ(c.resp.empty(), reply.get() == nullptr) << c.what;
    std::string host = "old";
    int port = 1;
    ReadMasterAddress(reply.get(), &host, &port);
    EXPECT_EQ(c.host, host) << c.what;
    EXPECT_EQ(c.port, port) << c.what;
  }
}

}  // namespace
}  // namespace zelkfs
