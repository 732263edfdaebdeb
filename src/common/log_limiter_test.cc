/*
 * Exercises the limiter's decisions by passing ShouldLogAt times computed from a fixed start, so
 * intervals pass without waiting. The cases cover the suppressed count, keys logged once, and both
 * ways of handling a full table. One case uses the real clock from several threads, where kOnce
 * makes the result independent of timing.
 */
#include "common/log_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zelkfs {
namespace {

using Clock = LogLimiter::Clock;
using std::chrono::seconds;

TEST(LogLimiterTest, FirstOfEachKeyThenOncePerIntervalWithTheCount) {
  LogLimiter limiter(seconds(10));
  const Clock::time_point t0 = Clock::now();
  struct Step {
    int at;  // seconds after t0
    std::string key;
    bool logged;
    uint64_t suppressed;  // checked when logged
  };
  // "a" is logged at 0 and left out at 1 and 9; at 10 the difference is no longer below the
  // interval, so it is logged with a count of 2. "b" runs on its own interval, from 2 to 12.
  const std::vector<Step> steps = {
      {0, "a", true, 0},   {1, "a", false, 0},  {2, "b", true, 0},  {9, "a", false, 0},
      {10, "a", true, 2},  {11, "a", false, 0}, {12, "b", true, 0}, {25, "a", true, 1},
      {26, "a", false, 0}, {40, "a", true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at) + "s key " + s.key);
    // 99 is a marker: a suppressed occurrence must leave the caller's variable alone.
    uint64_t suppressed = 99;
    EXPECT_EQ(s.logged, limiter.ShouldLogAt(s.key, t0 + seconds(s.at), &suppressed));
    EXPECT_EQ(s.logged ? s.suppressed : 99u, suppressed);
  }
  EXPECT_EQ(2u, limiter.KeyCount());
}

TEST(LogLimiterTest, OnceLogsEachKeyOnlyOnce) {
  LogLimiter limiter(LogLimiter::kOnce);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(limiter.ShouldLogAt("14", t0));
  EXPECT_TRUE(limiter.ShouldLogAt("4", t0));
  for (int hours : {0, 1, 1000, 100000}) {
    EXPECT_FALSE(limiter.ShouldLogAt("14", t0 + std::chrono::hours(hours)));
  }
  EXPECT_TRUE(limiter.ShouldLogAt("16", t0));
}

TEST(LogLimiterTest, KeysBeyondTheLimitShareOneEntry) {
  LogLimiter limiter(seconds(10), 3);
  const Clock::time_point t0 = Clock::now();
  for (const char* key : {"p1", "p2", "p3"}) EXPECT_TRUE(limiter.ShouldLogAt(key, t0)) << key;
  // The first key past the limit is logged, as the overflow's first line;
  // the following ones, whatever they are, count against the overflow.
  EXPECT_TRUE(limiter.ShouldLogAt("p4", t0));
  for (int i = 5; i < 100; i++) EXPECT_FALSE(limiter.ShouldLogAt("p" + std::to_string(i), t0));
  EXPECT_EQ(4u, limiter.KeyCount());
  uint64_t suppressed = 0;
  EXPECT_TRUE(limiter.ShouldLogAt("p1000", t0 + seconds(10), &suppressed));
  // p5 to p99 are 95 keys left out since p4 opened the overflow entry.
  EXPECT_EQ(95u, suppressed);
  // Keys remembered before the table filled keep their own entries.
  EXPECT_FALSE(limiter.ShouldLogAt("p2", t0 + seconds(5)));
  EXPECT_TRUE(limiter.ShouldLogAt("p2", t0 + seconds(10), &suppressed));
  EXPECT_EQ(1u, suppressed);
}

TEST(LogLimiterTest, StartingOverLogsEveryNewKey) {
  LogLimiter limiter(LogLimiter::kOnce, 3, LogLimiter::WhenFull::kStartOver);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 10; i++) EXPECT_TRUE(limiter.ShouldLogAt("p" + std::to_string(i), t0)) << i;
  // The table is cleared when p3, p6 and p9 arrive, so p9 is alone in it here.
  EXPECT_GE(3u, limiter.KeyCount());
  // The latest keys are still remembered; "p9" came after the last start.
  EXPECT_FALSE(limiter.ShouldLogAt("p9", t0));
  // The first ones were forgotten when the table filled.
  EXPECT_TRUE(limiter.ShouldLogAt("p0", t0));
}

TEST(LogLimiterTest, ThreadsLogEachKeyOnce) {
  LogLimiter limiter(LogLimiter::kOnce);
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        // The 8000 calls use ten distinct keys. Lookup and insert happen under one lock, so two
        // threads cannot both be first for a key.
        if (limiter.ShouldLog("key" + std::to_string(i % 10))) logged++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(10, logged.load());
}

TEST(LogLimiterTest, SuppressedNote) {
  EXPECT_EQ("", SuppressedNote(0));
  EXPECT_EQ(" (1 similar message suppressed)", SuppressedNote(1));
  EXPECT_EQ(" (42 similar messages suppressed)", SuppressedNote(42));
}

}  // namespace
}  // namespace zelkfs
