// LogLimiter: which occurrences of a repeated event get logged.
//
// A failure that repeats (a server that stays down, a peer that keeps
// sending a wrong token, a cache that stays full) should show in the log
// without flooding it. Each kind of event has a key; the first occurrence
// of a key is logged, and after it at most one per interval, which tells
// how many occurrences were left out since the previous line:
//
//   uint64_t suppressed = 0;
//   if (limiter.ShouldLog(std::to_string(code), &suppressed)) {
//     LOG(ERROR) << "Lookup failed: (" << code << ")" << SuppressedNote(suppressed);
//   }
//
// With kOnce as the interval, each key is logged once for the limiter's
// life. At most `max_keys` keys are remembered: beyond them, new keys share
// one overflow entry, so a flood of distinct keys (peers, say) costs neither
// unbounded memory nor unbounded log lines. A limiter made with
// WhenFull::kStartOver forgets every key instead and starts again, for events
// where each distinct key must reach the log (a bounded memory, but no bound
// on the lines).
//
// Thread-safe: an internal mutex guards the table; it is never held while
// the caller logs.
#ifndef ZELKFS_COMMON_LOG_LIMITER_H_
#define ZELKFS_COMMON_LOG_LIMITER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelkfs {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Log each key once, never again.
  static constexpr Clock::duration kOnce = Clock::duration::max();
  static constexpr size_t kDefaultMaxKeys = 1024;

  // What a new key meets when `max_keys` keys are remembered.
  enum class WhenFull {
    kShareOverflow,  // it counts against the one overflow entry
    kStartOver,      // every key is forgotten; the new key is the first again
  };

  explicit LogLimiter(Clock::duration interval, size_t max_keys = kDefaultMaxKeys,
                      WhenFull when_full = WhenFull::kShareOverflow);

  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Whether this occurrence of `key` is to be logged now. When it is and
  // `suppressed` is given, *suppressed = occurrences of the key left out
  // since the last one logged (0 for the first); otherwise *suppressed is
  // left alone.
  bool ShouldLog(const std::string& key, uint64_t* suppressed = nullptr);
  // The same at time `now`, for tests that step the clock themselves.
  bool ShouldLogAt(const std::string& key, Clock::time_point now, uint64_t* suppressed = nullptr);

  // Keys remembered, the overflow entry included.
  size_t KeyCount() const;

 private:
  struct Entry {
    Clock::time_point logged;  // when the key was last logged
    uint64_t suppressed = 0;   // occurrences left out since then
  };

  const Clock::duration interval;
  const size_t max_keys;
  const WhenFull when_full;

  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;  // guarded by mutex
  bool overflow_used = false;                      // guarded by mutex
  Entry overflow;                                  // guarded by mutex
};

// " (N similar messages suppressed)" for N > 0, "" for 0: the tail of a
// line logged after LogLimiter::ShouldLog.
std::string SuppressedNote(uint64_t suppressed);

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_LOG_LIMITER_H_
