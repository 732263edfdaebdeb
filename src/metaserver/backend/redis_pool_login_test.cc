// RedisPool logging in to real redis-server and redis-sentinel processes:
// a password, an ACL user, TLS with and without a client certificate, and
// Sentinels over TLS with a password of their own. Every refusal must fail
// the call by its deadline, with a log line that says why and never holds
// a password.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "metaserver/backend/redis_pool.h"
#include "tests/util/log_lines.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/tls_fixture.h"

namespace zelkfs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LogLines;
using testing::RedisSentinel;
using testing::RedisServer;
using testing::TestCertificates;
using testing::WaitUntil;

const char kPassword[] = "Right-pass-7f3a";
const char kWrongPassword[] = "Wrong-pass-91c2";
const char kSentinelPassword[] = "Sentinel-pass-5d0e";

const Script kSet("redis.call('SET', KEYS[1], KEYS[2]); return redis.call('GET', KEYS[1])");

Deadline In(milliseconds d) { return std::chrono::steady_clock::now() + d; }

// What a pool with `options` makes of a write and a read: "ok", or
// "FAIL n" with the result.
std::string RoundTrip(const RedisPool::Options& options, Deadline deadline) {
  RedisPool pool(options);
  ReplyPtr reply;
  int r = pool.Eval(kSet, {"login", "v1"}, true, deadline, &reply);
  if (r != 0) return "FAIL " + std::to_string(r);
  if (std::string(reply->str, reply->len) != "v1") return "script said " + std::string(reply->str);
  r = pool.Command({"GET", "login"}, false, deadline, &reply);
  if (r != 0) return "FAIL " + std::to_string(r);
  return std::string(reply->str, reply->len) == "v1" ? "ok" : "GET said " + std::string(reply->str);
}

RedisTlsSettings Tls(const std::string& ca, const TestCertificates* client = nullptr) {
  RedisTlsSettings tls;
  tls.ca = testing::ReadFile(ca);
  if (client != nullptr) {
    tls.cert = testing::ReadFile(client->client_cert());
    tls.key = testing::ReadFile(client->client_key());
  }
  return tls;
}

TEST(RedisPoolLoginTest, PasswordsUsersAndTls) {
  TestCertificates certs;
  const RedisTlsSettings right_ca = Tls(certs.ca());
  const RedisTlsSettings with_cert = Tls(certs.ca(), &certs);
  const RedisTlsSettings wrong_ca = Tls(certs.other_ca());
  const RedisLogin right{"", kPassword};
  const RedisLogin wrong{"", kWrongPassword};
  const RedisLogin none;
  const RedisLogin user{"zelk", kPassword};
  const RedisLogin user_wrong{"zelk", kWrongPassword};

  struct Attempt {
    const char* what;
    RedisLogin login;
    RedisTlsSettings tls;
    std::string log;  // expected in the log; empty: the round trip works
  };
  struct Setup {
    const char* name;
    RedisServer::Options server;
    std::vector<Attempt> attempts;
  };
  RedisServer::Options requirepass;
  requirepass.args = {"--requirepass", kPassword};
  requirepass.password = kPassword;
  RedisServer::Options acl;
  acl.args = {"--user", "zelk",    "on", std::string(">") + kPassword, "~*", "&*", "+@all",
              "--user", "default", "off"};
  acl.user = "zelk";
  acl.password = kPassword;
  RedisServer::Options tls = requirepass;
  tls.tls = &certs;
  RedisServer::Options tls_clients = tls;
  tls_clients.tls_auth_clients = "yes";

  const std::vector<Setup> setups = {
      {"requirepass",
       requirepass,
       {
           {"right password", right, {}, ""},
           {"wrong password", wrong, {}, "login refused: WRONGPASS"},
           {"no password", none, {}, "refused ROLE: NOAUTH"},
       }},
      {"ACL user",
       acl,
       {
           {"user and password", user, {}, ""},
           {"wrong password", user_wrong, {}, "login as user zelk refused: WRONGPASS"},
           {"default user, switched off", right, {}, "login refused: WRONGPASS"},
           {"no login", none, {}, "refused ROLE: NOAUTH"},
       }},
      {"TLS only",
       tls,
       {
           {"right CA", right, right_ca, ""},
           {"right CA and a client certificate", right, with_cert, ""},
           {"wrong password", wrong, right_ca, "login refused: WRONGPASS"},
           {"other CA", right, wrong_ca,
            "TLS handshake: the server's certificate is not accepted: "},
           {"no TLS", right, {}, "connection lost while logging in"},
       }},
      {"TLS only, client certificates required",
       tls_clients,
       {
           {"client certificate", right, with_cert, ""},
           // With TLS 1.3 the server refuses after the handshake.
           {"no client certificate", right, right_ca,
            "connection lost while logging in: TLS connection ended: "},
       }},
  };

  LogLines log{"redis_"};  // the connection layer: redis_pool.cc, redis_link.cc, redis_tls.cc
  for (const Setup& setup : setups) {
    RedisServer redis(setup.server);
    for (const Attempt& a : setup.attempts) {
      const std::string name = std::string(setup.name) + ", " + a.what;
      RedisPool::Options options;
      options.port = redis.port();
      options.login = a.login;
      options.tls = a.tls;
      log.Take();
      if (a.log.empty()) {
        EXPECT_EQ("ok", RoundTrip(options, In(seconds(20)))) << name << "\n" << log.Take();
        continue;
      }
      const Deadline deadline = In(milliseconds(1500));
      EXPECT_EQ("FAIL " + std::to_string(-EAGAIN), RoundTrip(options, deadline)) << name;
      // Given up at the deadline, give or take one connection's time limit.
      EXPECT_LT(std::chrono::steady_clock::now(), deadline + seconds(5)) << name;
      const std::string lines = log.Take();
      EXPECT_NE(std::string::npos, lines.find(a.log)) << name << "\n" << lines;
      EXPECT_NE(std::string::npos, lines.find("E Redis: ")) << name << "\n" << lines;
      EXPECT_EQ(std::string::npos, lines.find(kPassword)) << name << "\n" << lines;
      EXPECT_EQ(std::string::npos, lines.find(kWrongPassword)) << name << "\n" << lines;
    }
    EXPECT_EQ("v1", redis.Command({"GET", "login"})) << setup.name;
  }
}

// TLS settings that cannot be used open no connection at all, rather than
// one without TLS.
TEST(RedisPoolLoginTest, UnusableTlsSettingsConnectNowhere) {
  TestCertificates certs;
  RedisServer redis;
  RedisTlsSettings key_without_cert = Tls(certs.ca(), &certs);
  key_without_cert.cert.clear();
  RedisTlsSettings foreign_key = Tls(certs.ca(), &certs);
  foreign_key.key = testing::ReadFile(certs.server_key());
  struct Case {
    const char* what;
    RedisTlsSettings tls;
    std::string log;
  } cases[] = {
      {"no certificate in the CA text",
       {"not a certificate", "", ""},
       "the CA certificates: no PEM"},
      {"key without its certificate", key_without_cert, "a client certificate needs its key"},
      {"key of another certificate", foreign_key, "the client key does not match"},
  };
  LogLines log{"redis_"};  // the connection layer: redis_pool.cc, redis_link.cc, redis_tls.cc
  for (const Case& c : cases) {
    RedisPool::Options options;
    options.port = redis.port();
    options.tls = c.tls;
    log.Take();
    EXPECT_EQ("FAIL " + std::to_string(-EAGAIN), RoundTrip(options, In(milliseconds(500))))
        << c.what;
    const std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find("unusable TLS settings: " + c.log)) << c.what << lines;
  }
  EXPECT_EQ("(nil)", redis.Command({"GET", "login"}));
}

// Sentinels that speak TLS and want a password of their own: the pool asks
// them for the master, logs in to each with its own password, and follows
// their announcements on a subscription of its own.
TEST(RedisPoolLoginTest, SentinelOverTlsWithItsOwnPassword) {
  TestCertificates certs;
  RedisServer::Options master_options;
  master_options.args = {"--requirepass", kPassword};
  master_options.password = kPassword;
  master_options.tls = &certs;
  RedisServer master(master_options);
  RedisSentinel::Options sentinel_options;
  sentinel_options.master_password = kPassword;
  sentinel_options.password = kSentinelPassword;
  sentinel_options.tls = &certs;
  RedisSentinel sentinel("zelk", master.port(), sentinel_options);

  auto through = [&](const RedisLogin& login, const RedisLogin& sentinel_login) {
    RedisPool::Options options;
    options.port = 1;  // a wrong first guess: only the Sentinel's answer counts
    options.sentinels = {{"127.0.0.1", sentinel.port()}};
    options.login = login;
    options.sentinel_login = sentinel_login;
    options.tls = Tls(certs.ca());
    return options;
  };
  const RedisLogin redis_login{"", kPassword};
  const RedisLogin sentinel_login{"", kSentinelPassword};

  LogLines log{"redis_"};  // the connection layer: redis_pool.cc, redis_link.cc, redis_tls.cc
  {
    RedisPool pool(through(redis_login, sentinel_login));
    ReplyPtr reply;
    ASSERT_EQ(0, pool.Eval(kSet, {"k", "through"}, true, In(seconds(30)), &reply)) << log.Take();
    EXPECT_EQ(master.port(), pool.MasterAddress().second);
    EXPECT_EQ("through", master.Command({"GET", "k"}));
    // The follower's subscription, on the Sentinel's TLS port.
    EXPECT_TRUE(WaitUntil(
        [&] {
          return sentinel.Command({"CLIENT", "LIST"}).find(" sub=1 ") != std::string::npos;
        },
        seconds(20)))
        << sentinel.Command({"CLIENT", "LIST"}) << log.Take();
  }

  struct Case {
    const char* what;
    RedisLogin login;
    RedisLogin sentinel_login;
    std::string log;
  } cases[] = {
      {"the master's password given to the Sentinel", redis_login, redis_login,
       "Sentinel at 127.0.0.1:" + std::to_string(sentinel.port()) + ": login refused: WRONGPASS"},
      {"no password for the Sentinel", redis_login, RedisLogin(),
       "Sentinel at 127.0.0.1:" + std::to_string(sentinel.port()) + " refused: NOAUTH"},
      {"a wrong password for the master", RedisLogin{"", kWrongPassword}, sentinel_login,
       "Failed: master 127.0.0.1:" + std::to_string(master.port()) +
           " given by the Sentinel: login refused: WRONGPASS"},
  };
  for (const Case& c : cases) {
    log.Take();
    RedisPool pool(through(c.login, c.sentinel_login));
    ReplyPtr reply;
    EXPECT_EQ(-EAGAIN, pool.Eval(kSet, {"k", "no"}, true, In(milliseconds(1500)), &reply))
        << c.what;
    const std::string lines = log.Take();
    EXPECT_NE(std::string::npos, lines.find(c.log)) << c.what << "\n" << lines;
    for (const char* secret : {kPassword, kWrongPassword, kSentinelPassword}) {
      EXPECT_EQ(std::string::npos, lines.find(secret)) << c.what << "\n" << lines;
    }
  }
  EXPECT_EQ("through", master.Command({"GET", "k"}));
}

}  // namespace
}  // namespace zelkfs
