// The storage layer's own log.
//
// Lines go to standard error (the default) or to syslog, chosen by
// zelk_log_to_stderr / zelk_log_to_syslog. A line is written when the
// current level reaches its severity's threshold (ZELK_LOG_LEVEL_* in
// zelksds.h): the default level, 2048, lets errors and warnings through.
// Thread-safe; each line is one write, so lines of several threads or
// processes do not interleave.
#ifndef ZELKSDS_SRC_LOG_H_
#define ZELKSDS_SRC_LOG_H_

namespace zelksds {

enum class Severity { kError, kWarning, kInfo, kDebug };

bool LogEnabled(Severity severity);
void Log(Severity severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelksds

#define ZSDS_LOG_ERROR(...) ::zelksds::Log(::zelksds::Severity::kError, __VA_ARGS__)
#define ZSDS_LOG_WARNING(...) ::zelksds::Log(::zelksds::Severity::kWarning, __VA_ARGS__)
#define ZSDS_LOG_INFO(...) ::zelksds::Log(::zelksds::Severity::kInfo, __VA_ARGS__)
#define ZSDS_LOG_DEBUG(...) ::zelksds::Log(::zelksds::Severity::kDebug, __VA_ARGS__)

#endif  // ZELKSDS_SRC_LOG_H_
