/*
 * Counts finished work and, if allowed, draws the count on standard error as a single line that is
 * rewritten in place. Whether to draw is settled once, at construction; Add keeps counting either
 * way, but redraws only when 250 ms have passed since the last draw. The destructor draws the
 * final count and ends the line.
 */
#include "admin/progress.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace zelkfs {

namespace {

// Seconds as "1:02:03" or "2:03".
std::string clock_text(double seconds) {
  // Rounded before it is split, so that a carry reaches the larger units: 3599.6 becomes 3600 and
  // prints "1:00:00".
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

Progress::Progress(std::string what, std::string unit, int64_t total)
    : what(std::move(what)), unit(std::move(unit)), total(total), shown(Shown()) {}

Progress::~Progress() {
  // Add may have skipped the latest counts, so they are drawn here. A run that counted nothing
  // prints nothing, not even the newline.
  if (shown && done > 0) show(true);
}

bool Progress::Shown() {
  const char* forced = getenv("ZELKFS_PROGRESS");
  if (forced != nullptr && strcmp(forced, "1") == 0) return true;
  return isatty(STDERR_FILENO) == 1;
}

std::string Progress::Line(const std::string& what, const std::string& unit, int64_t done,
                           int64_t total, double seconds) {
  std::string line = what + ": " + std::to_string(done);
  if (total > 0) line += " of ~" + std::to_string(total);
  line += " " + unit;
  if (seconds >= 0.5) {
    const double rate = done / seconds;
    line += ", " + std::to_string(static_cast<int64_t>(rate)) + "/s";
    // 500 of 2000 in 10 s is 50/s, so the other 1500 take 30 s: "0:30 left". The total is an
    // estimate: once `done` reaches it, no time is given.
    if (total > done && rate > 0) line += ", " + clock_text((total - done) / rate) + " left";
  }
  return line;
}

void Progress::Add(int64_t count) {
  done += count;
  if (!shown) return;
  const Clock::time_point now = Clock::now();
  // A few times a second is enough for the eye and costs nothing.
  if (now - last_shown < std::chrono::milliseconds(250)) return;
  last_shown = now;
  show(false);
}

void Progress::show(bool last) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // \r and the erase-to-end code rewrite the line in place.
  fprintf(stderr, "\r%s\033[K%s", Line(what, unit, done, total, seconds).c_str(),
          last ? "\n" : "");
  fflush(stderr);
}

}  // namespace zelkfs
