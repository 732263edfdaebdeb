/*
 * Decides under one mutex whether an occurrence is logged, from the time its key was last logged
 * and a count of those left out since. A new key gets its own entry while there is room; after
 * that it either clears the table or shares the overflow entry. Logging an occurrence hands out
 * the count and restarts it.
 */
#include "common/log_limiter.h"

namespace zelkfs {

constexpr LogLimiter::Clock::duration LogLimiter::kOnce;
constexpr size_t LogLimiter::kDefaultMaxKeys;

LogLimiter::LogLimiter(Clock::duration interval, size_t max_keys, WhenFull when_full)
    : interval(interval), max_keys(max_keys), when_full(when_full) {}

bool LogLimiter::ShouldLog(const std::string& key, uint64_t* suppressed) {
  return ShouldLogAt(key, Clock::now(), suppressed);
}

bool LogLimiter::ShouldLogAt(const std::string& key, Clock::time_point now, uint64_t* suppressed) {
  std::lock_guard<std::mutex> lock(mutex);
  Entry* entry = nullptr;
  auto it = entries.find(key);
  if (it != entries.end()) {
    entry = &it->second;
  } else if (entries.size() < max_keys || when_full == WhenFull::kStartOver) {
    // Cleared before the insert, so with max_keys 3 a fourth key leaves a table of one.
    if (entries.size() >= max_keys) entries.clear();
    entry = &entries[key];
    entry->logged = now;
    if (suppressed != nullptr) *suppressed = 0;
    return true;
  } else if (!overflow_used) {
    overflow_used = true;
    overflow.logged = now;
    if (suppressed != nullptr) *suppressed = 0;
    return true;
  } else {
    entry = &overflow;
  }
  // Compared as "time since" so that kOnce cannot overflow a time point.
  if (interval == kOnce || now - entry->logged < interval) {
    // `logged` stays as it is, so a steady stream of suppressed events cannot postpone the next
    // line.
    entry->suppressed++;
    return false;
  }
  if (suppressed != nullptr) *suppressed = entry->suppressed;
  entry->suppressed = 0;
  entry->logged = now;
  return true;
}

size_t LogLimiter::KeyCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size() + (overflow_used ? 1 : 0);
}

std::string SuppressedNote(uint64_t suppressed) {
  if (suppressed == 0) return "";
  return " (" + std::to_string(suppressed) + " similar message" + (suppressed == 1 ? "" : "s") +
         " suppressed)";
}

}  // namespace zelkfs
