// Progress of a long run (fsck, gc, dump, load) on the terminal: what is
// done, the rate and the time left, on one line rewritten in place. Off
// when standard error is not a terminal, so that logs and pipes stay clean.
#ifndef ZELKFS_ADMIN_PROGRESS_H_
#define ZELKFS_ADMIN_PROGRESS_H_

#include <stdio.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zelkfs {

class Progress {
 public:
  // `what`: the phase ("checking inodes"); `unit`: what is counted
  // ("inodes"); `total`: how many are expected (0: unknown).
  Progress(std::string what, std::string unit, int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `count` more are done.
  void Add(int64_t count = 1);

  // Whether progress is shown (standard error is a terminal); tests and
  // scripts may force it with the environment ZELKFS_PROGRESS=1.
  static bool Shown();

 private:
  using Clock = std::chrono::steady_clock;
  // The line shown after `done` of `total` in `seconds` (total 0: unknown).
  static std::string Line(const std::string& what, const std::string& unit, int64_t done,
                          int64_t total, double seconds);
  void show(bool last);

  const std::string what;
  const std::string unit;
  const int64_t total;
  const bool shown;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_shown;
  int64_t done = 0;
};

}  // namespace zelkfs

#endif  // ZELKFS_ADMIN_PROGRESS_H_
