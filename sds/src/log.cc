#include "sds/src/log.h"

#include <syslog.h>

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
constexpr google::LogSeverity kGlogSeverity[] = {google::GLOG_ERROR, google::GLOG_WARNING,
                                                 google::GLOG_INFO, google::GLOG_INFO};

// Copies the layer's lines to syslog, which the program has opened (or not:
// syslog(3) then opens it itself).
class SyslogSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* /*full_filename*/,
            const char* /*base_filename*/, int /*line*/, const google::LogMessageTime& /*time*/,
            const char* message, size_t message_len) override {
    const int priority = severity >= google::GLOG_ERROR     ? LOG_ERR
                         : severity == google::GLOG_WARNING ? LOG_WARNING
                                                            : LOG_INFO;
    syslog(priority, "zelksds: %s: %.*s", google::GetLogSeverityName(severity),
           static_cast<int>(message_len), message);
  }
};

// Never destroyed: a line may be written while the process exits.
SyslogSink* syslog_sink() {
  static SyslogSink* sink = new SyslogSink();
  return sink;
}

}  // namespace

bool LogEnabled(Severity severity) {
  return log_level.load(std::memory_order_relaxed) >= kThreshold[static_cast<int>(severity)];
}

LogLine::LogLine(const char* file, int line, Severity severity)
    : message(file, line, kGlogSeverity[static_cast<int>(severity)],
              log_syslog.load(std::memory_order_relaxed) ? syslog_sink() : nullptr, true) {}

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
