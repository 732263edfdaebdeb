// The storage layer's log: glog, behind the layer's own threshold.
//
//   ZSDS_LOG(ERROR) << "cannot open " << path << ": " << strerror(err);
//
// Severities ERROR, WARNING, INFO and DEBUG. A line is written only when the
// layer's level (ZELK_LOG_LEVEL_* in zelksds.h, set by zelk_log_init_level
// and raised by zelk_log_verbose) reaches its severity's threshold; it then
// goes to glog at that severity (DEBUG as INFO), wherever the program sends
// glog's lines, and also to syslog after zelk_log_to_syslog. The arguments
// are not evaluated for a line below the threshold. Writing a line leaves
// errno as it was, so a caller may log before it reads errno again.
// Thread-safe.
#ifndef ZELKSDS_SRC_LOG_H_
#define ZELKSDS_SRC_LOG_H_

#include <errno.h>
#include <glog/logging.h>

namespace zelksds {

enum class Severity { kERROR, kWARNING, kINFO, kDEBUG };

bool LogEnabled(Severity severity);

// One line being written; flushed to glog when it goes.
class LogLine {
 public:
  LogLine(const char* file, int line, Severity severity);
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  std::ostream& stream() { return message.stream(); }

 private:
  // Declared first, so destroyed last: errno comes back after the flush.
  struct SavedErrno {
    int value = errno;
    ~SavedErrno() { errno = value; }
  };

  SavedErrno saved_errno;
  google::LogMessage message;
};

}  // namespace zelksds

// As glog's LOG: one expression, so that it nests in an if without braces.
#define ZSDS_LOG(severity)                                 \
  !::zelksds::LogEnabled(::zelksds::Severity::k##severity) \
      ? (void)0                                            \
      : ::google::LogMessageVoidify() &                    \
            ::zelksds::LogLine(__FILE__, __LINE__, ::zelksds::Severity::k##severity).stream()

#endif  // ZELKSDS_SRC_LOG_H_
