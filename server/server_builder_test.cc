// ServerBuilder: Sentinel list parsing and building the gRPC server.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/server.h"

namespace zelkfs {
namespace {

// The brackets make spaces kept in a host visible, and an empty list gives an empty text.
std::string Show(const std::list<Backend::Sentinel>& sentinels) {
  std::string out;
  for (const auto& s : sentinels) out += "[" + s.first + "]:" + std::to_string(s.second) + " ";
  return out;
}

// Each expected text follows from the first colon and from strtol: "a:1:2" splits into host "a"
// and "1:2", of which the number 1 is read. 2147483647 is the largest int and still passes.
TEST(ServerBuilderTest, AddSentinels) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"10.0.0.1:26379,bad,10.0.0.2:x,10.0.0.3:26380", "[10.0.0.1]:26379 [10.0.0.3]:26380 "},
      {"", ""},
      {"h:1,,h:2,", "[h]:1 [h]:2 "},
      {"h: 12", "[h]:12 "},
      {"h:12abc", "[h]:12 "},
      {" h :1", "[ h ]:1 "},
      {":5", "[]:5 "},
      {"a:1:2", "[a]:1 "},
      {"a:", ""},
      {"a:99999999999,b:2147483647", "[b]:2147483647 "},
      {"localhost:26379", "[localhost]:26379 "},
  };
  for (const Case& c : cases) {
    ServerBuilder builder;
    builder.AddSentinels(c.text);
    EXPECT_EQ(c.expected, Show(builder.Sentinels())) << "text: \"" << c.text << "\"";
  }
}

TEST(ServerBuilderTest, AddSentinelsAppendsInOrder) {
  ServerBuilder builder;
  builder.AddSentinels("b:2,a:1");
  builder.AddSentinels("c:3");
  EXPECT_EQ("[b]:2 [a]:1 [c]:3 ", Show(builder.Sentinels()));
}

TEST(ServerBuilderTest, BuildAndStartFailsOnAMalformedAddress) {
  for (const char* address : {"127.0.0.1:notaport", "127.0.0.1:1:2:3"}) {
    // A new builder for each address, since BuildAndStart() may be called only once on one.
    ServerBuilder builder;
    builder.AddListeningPort(address);
    EXPECT_EQ(nullptr, builder.BuildAndStart()) << address;
  }
}

TEST(ServerBuilderTest, BuildAndStartWithoutRedis) {
  // Redis is reached only by the first request, so the server starts anyway.
  ServerBuilder builder;
  // Port 0 lets the system pick a free port, so the test cannot collide with another listener.
  builder.AddListeningPort("127.0.0.1:0");
  builder.SetRedisHost("127.0.0.1");
  builder.SetRedisPort(1);
  std::unique_ptr<Server> server = builder.BuildAndStart();
  ASSERT_NE(nullptr, server);
  server->Shutdown();
  // Returns without blocking for long, because the shutdown has already completed.
  server->Wait();
}

}  // namespace
}  // namespace zelkfs
