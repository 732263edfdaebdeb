#include "sds/src/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "zelksds.h"

namespace zelksds {

namespace {

std::atomic<int> log_level{ZELK_LOG_LEVEL_DEFAULT};
std::atomic<bool> log_syslog{false};

// The level at which each severity starts to show, indexed by Severity.
constexpr int kThreshold[] = {ZELK_LOG_LEVEL_ERROR, ZELK_LOG_LEVEL_WARNING, ZELK_LOG_LEVEL_INFO,
                              ZELK_LOG_LEVEL_DEBUG};
constexpr int kSyslogPriority[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
constexpr const char* kName[] = {"ERROR", "WARNING", "INFO", "DEBUG"};

}  // namespace

bool LogEnabled(Severity severity) {
  return log_level.load(std::memory_order_relaxed) >= kThreshold[static_cast<int>(severity)];
}

void Log(Severity severity, const char* format, ...) {
  if (!LogEnabled(severity)) return;
  int saved_errno = errno;  // logging must not disturb the caller's errno
  const int s = static_cast<int>(severity);
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (log_syslog.load(std::memory_order_relaxed)) {
    syslog(kSyslogPriority[s], "zelksds: %s: %s", kName[s], text);
  } else {
    char line[1200];
    int n = snprintf(line, sizeof(line), "zelksds[%d]: %s: %s\n", static_cast<int>(getpid()),
                     kName[s], text);
    if (n > static_cast<int>(sizeof(line)) - 1) {
      n = sizeof(line) - 1;
      line[n - 1] = '\n';
    }
    // A log line that cannot be written has nowhere else to go.
    ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace zelksds

extern "C" {

void zelk_log_to_syslog(void) { zelksds::log_syslog.store(true); }

void zelk_log_to_stderr(void) { zelksds::log_syslog.store(false); }

void zelk_log_init_level(int level) { zelksds::log_level.store(level < 0 ? 0 : level); }

void zelk_log_verbose(void) {
  int level = zelksds::log_level.load();
  for (int threshold : zelksds::kThreshold) {
    if (threshold > level) {
      zelksds::log_level.store(threshold);
      return;
    }
  }
  // Already at the most verbose level.
}

}  // extern "C"
