/*
 * Checks the registry's output against whole expected pages, the number formatting, and the HTTP
 * listener over real loopback sockets. Each rendering case fills a fresh registry and compares the
 * page as one string, so order, spacing and newlines all count. The listener tests share a fixture
 * that starts a listener on a free port. Most requests go through Exchange, which sends one and
 * reads until the connection ends, so an empty string means that no answer came; Connect alone
 * serves to hold idle connections open.
 */
#include "common/metrics.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/metrics_listener.h"
#include "common/owners.h"

namespace zelkfs {
namespace {

TEST(MetricsTest, RendersEachKindExactly) {
  struct Case {
    const char* what;
    std::function<void(MetricsRegistry*)> fill;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"counter", [](MetricsRegistry* r) { r->GetCounter("a_total", "Things done.")->Add(3); },
       "# HELP a_total Things done.\n"
       "# TYPE a_total counter\n"
       "a_total 3\n"},
      {"labelled counter, children in label order",
       [](MetricsRegistry* r) {
         // Lookup is made first, yet Getattr is expected first: children are sorted by label text,
         // not by when they were made. Lookup adds up to 2 + 1 = 3.
         r->GetCounter("req_total", "Requests.", {{"method", "Lookup"}, {"result", "OK"}})->Add(2);
         r->GetCounter("req_total", "Requests.", {{"method", "Getattr"}, {"result", "OK"}})->Add();
         // The same labels give the same child.
         r->GetCounter("req_total", "Requests.", {{"method", "Lookup"}, {"result", "OK"}})->Add();
       },
       "# HELP req_total Requests.\n"
       "# TYPE req_total counter\n"
       "req_total{method=\"Getattr\",result=\"OK\"} 1\n"
       "req_total{method=\"Lookup\",result=\"OK\"} 3\n"},
      {"gauge goes down",
       [](MetricsRegistry* r) {
         Gauge* g = r->GetGauge("bytes", "Bytes held.");
         g->Set(10);
         // 10 - 14 = -4: a gauge is signed and does not stop at zero.
         g->Add(-14);
       },
       "# HELP bytes Bytes held.\n"
       "# TYPE bytes gauge\n"
       "bytes -4\n"},
      {"functions read at rendering",
       [](MetricsRegistry* r) {
         // Without labels the line has no braces. The 7 passes through a double and must still
         // come out as a whole number.
         r->AddCounterFunction("f_total", "Counted elsewhere.", {}, [] { return uint64_t{7}; });
         r->AddGaugeFunction("g", "Measured elsewhere.", {{"k", "v"}}, [] { return 0.5; });
       },
       "# HELP f_total Counted elsewhere.\n"
       "# TYPE f_total counter\n"
       "f_total 7\n"
       "# HELP g Measured elsewhere.\n"
       "# TYPE g gauge\n"
       "g{k=\"v\"} 0.5\n"},
      {"histogram: cumulative buckets, +Inf, sum, count",
       [](MetricsRegistry* r) {
         // The four values fall into slots as {1, 2, 0, 1}: 0.125 and 0.25 share the second, and
         // 20 is above every bound. Summed up they print as 1, 3, 3, 4, and `le` follows the
         // child's own label.
         Histogram* h =
             r->GetHistogram("lat_seconds", "Latency.", {0.0001, 0.25, 10}, {{"method", "Lookup"}});
         // Binary fractions, so that the sum is exact.
         h->Observe(0.00006103515625);
         h->Observe(0.25);  // on a bound: counted in it
         h->Observe(0.125);
         h->Observe(20);
       },
       "# HELP lat_seconds Latency.\n"
       "# TYPE lat_seconds histogram\n"
       "lat_seconds_bucket{method=\"Lookup\",le=\"0.0001\"} 1\n"
       "lat_seconds_bucket{method=\"Lookup\",le=\"0.25\"} 3\n"
       "lat_seconds_bucket{method=\"Lookup\",le=\"10\"} 3\n"
       "lat_seconds_bucket{method=\"Lookup\",le=\"+Inf\"} 4\n"
       "lat_seconds_sum{method=\"Lookup\"} 20.37506103515625\n"
       "lat_seconds_count{method=\"Lookup\"} 4\n"},
      {"histogram without labels, nothing observed",
       [](MetricsRegistry* r) { r->GetHistogram("h", "H.", {1}); },
       "# HELP h H.\n"
       "# TYPE h histogram\n"
       "h_bucket{le=\"1\"} 0\n"
       "h_bucket{le=\"+Inf\"} 0\n"
       "h_sum 0\n"
       "h_count 0\n"},
      {"label values and help escaped",
       [](MetricsRegistry* r) {
         // Help and label value both hold a backslash, a newline and quotes; only the label's
         // quotes gain a backslash.
         r->GetCounter("e_total", "Back\\slash and\nnewline \"kept\".",
                       {{"path", "C:\\dir \"x\"\nnext"}})
             ->Add();
       },
       "# HELP e_total Back\\\\slash and\\nnewline \"kept\".\n"
       "# TYPE e_total counter\n"
       "e_total{path=\"C:\\\\dir \\\"x\\\"\\nnext\"} 1\n"},
  };
  for (const Case& c : cases) {
    MetricsRegistry registry;
    c.fill(&registry);
    // `expected` is a const char*, but Render gives a std::string, so the text is compared and not
    // the pointers.
    EXPECT_EQ(c.expected, registry.Render()) << c.what;
  }
}

TEST(MetricsTest, ValuesInTheirShortestForm) {
  // Covers each way through the formatting: not finite, whole (written in full, as 123456789012),
  // and the search for the fewest digits (0.1 takes one, 2.5 two). NaN can be listed because only
  // the texts are compared.
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0"},
      {10, "10"},
      {0.1, "0.1"},
      {0.00025, "0.00025"},
      {2.5, "2.5"},
      {1e-07, "1e-07"},
      {-3, "-3"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
      {0.0 / 0.0, "NaN"},
      {123456789012, "123456789012"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, FormatMetricValue(c.first)) << c.second;
}

// A connection to the listener on loopback, which gives up reading after 10 s
// so that a listener that never answers fails the test instead of hanging it.
UniqueFd Connect(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, which can be used only in functions that return void.
  EXPECT_EQ(0, connect(fd.get(), reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)));
  struct timeval limit = {10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Sends `request` and reads until the listener closes: the whole answer,
// empty when it closed without one.
std::string Exchange(int port, const std::string& request) {
  UniqueFd fd = Connect(port);
  if (!request.empty()) {
    EXPECT_EQ(static_cast<ssize_t>(request.size()),
              send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL));
  }
  // Nothing more comes: a listener waiting for the rest of a request learns
  // at once that it never will.
  shutdown(fd.get(), SHUT_WR);
  // The loop ends on 0 and on -1 alike. A listener that closes with input still unread may reset
  // the connection, and that counts as closed too; so does the receive timeout.
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd.get(), buf, sizeof(buf), 0)) > 0) answer.append(buf, n);
  return answer;
}

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 5 is what the scrape test looks for in the page.
    registry.GetCounter("scrapes_total", "Scrapes.")->Add(5);
    std::string error;
    // Port 0 lets the kernel pick, so tests running side by side do not collide. A failed ASSERT
    // in SetUp keeps the test body from running.
    ASSERT_EQ(0, listener.Start("127.0.0.1:0", &error)) << error;
    ASSERT_GT(listener.Port(), 0);
  }

  // Declared before the listener and so destroyed after it: the listener's thread calls Render on
  // this registry until it is joined.
  MetricsRegistry registry;
  MetricsListener listener{[this] { return registry.Render(); }};
};

TEST_F(MetricsListenerTest, AnswersGetMetricsAndRefusesTheRest) {
  const std::string page = Exchange(listener.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // A position of 0 means that the answer starts with this text.
  EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(std::string::npos, page.find("\r\nContent-Type: text/plain; version=0.0.4")) << page;
  // A scrape changes no metric, so rendering again gives the body that was sent.
  const std::string body = registry.Render();
  EXPECT_NE(std::string::npos, page.find("\r\nContent-Length: " + std::to_string(body.size())));
  EXPECT_EQ(body, page.substr(page.find("\r\n\r\n") + 4));

  struct Case {
    const char* request;
    const char* status;  // "": closed without an answer
  };
  // These cover a query string and bare newlines, a path that only begins like the right one,
  // another method, and request lines with too few words or another protocol.
  const std::vector<Case> cases = {
      {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"hello\r\n\r\n", ""},
      {"GET /metrics\r\n\r\n", ""},
      {"GET /metrics SMTP/1.0\r\n\r\n", ""},
      {"", ""},  // connects and closes at once
  };
  for (const Case& c : cases) {
    const std::string answer = Exchange(listener.Port(), c.request);
    EXPECT_EQ(0u, answer.find(c.status)) << c.request << " got: " << answer;
    // Every string contains "" at position 0, so the check above passes for any answer; these
    // cases need the exact comparison.
    if (c.status[0] == '\0') {
      EXPECT_EQ("", answer) << c.request;
    }
  }
}

TEST_F(MetricsListenerTest, OversizedRequestIsClosed) {
  // The 26 bytes before the run of a's put the blank line at 8192 + 26 = 8218, past the limit.
  const std::string request =
      "GET /metrics HTTP/1.1\r\nX: " + std::string(MetricsListener::kMaxRequest, 'a') + "\r\n\r\n";
  EXPECT_EQ("", Exchange(listener.Port(), request));
}

TEST_F(MetricsListenerTest, SilentClientsDoNotHoldUpAScrape) {
  // More silent clients than are served at once, one half-way through its
  // request line: each scrape still gets its answer at once (well within
  // the silent clients' own time).
  std::vector<UniqueFd> silent;
  // 18 connections for 16 places, so the two oldest must go. The first scrape pushes out one more,
  // and the place it leaves when done serves the next ones.
  for (size_t i = 0; i < MetricsListener::kMaxClients + 2; i++) {
    silent.push_back(Connect(listener.Port()));
  }
  // An unfinished request line gets no answer and must not block the thread in a read.
  ASSERT_EQ(4, send(silent[0].get(), "GET ", 4, MSG_NOSIGNAL));
  for (int i = 0; i < 3; i++) {
    const std::string page = Exchange(listener.Port(), "GET /metrics HTTP/1.1\r\n\r\n");
    // The leading newline ties the match to the start of a line, so the HELP and TYPE lines cannot
    // satisfy it.
    EXPECT_NE(std::string::npos, page.find("\nscrapes_total 5\n")) << page;
  }
}

TEST_F(MetricsListenerTest, AnAddressInUseOrMalformedIsRefused) {
  struct Case {
    std::string address;
    int error;
  };
  // The first address is the fixture's own, which is still listening. The others fail in parsing:
  // no colon, no port, no host, a port above 65535, a character that is no digit, and a bracket
  // left open.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(listener.Port()), -EADDRINUSE},
      {"127.0.0.1", -EINVAL},
      {"127.0.0.1:", -EINVAL},
      {":9100", -EINVAL},
      {"127.0.0.1:70000", -EINVAL},
      {"127.0.0.1:9x", -EINVAL},
      {"[::1:9100", -EINVAL},
  };
  for (const Case& c : cases) {
    // A new listener for each case, as Start may be called only once. None of them gets as far as
    // a thread, so the destructor has nothing to join.
    MetricsListener other([] { return std::string(); });
    std::string error;
    EXPECT_EQ(c.error, other.Start(c.address, &error)) << c.address;
    EXPECT_FALSE(error.empty()) << c.address;
  }
}

}  // namespace
}  // namespace zelkfs
