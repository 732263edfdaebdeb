// What a test's own process logs through glog, caught line by line, for
// tests that check what a component says (and what it never says).
#ifndef ZELKFS_TESTS_UTIL_LOG_LINES_H_
#define ZELKFS_TESTS_UTIL_LOG_LINES_H_

#include <glog/logging.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace zelkfs {
namespace testing {

// Catches, while it lives, the lines logged from source files whose base
// name starts with `file_prefix`, each as "I text", "W text" or "E text".
class LogLines : public google::LogSink {
 public:
  explicit LogLines(std::string file_prefix) : prefix(std::move(file_prefix)) {
    google::AddLogSink(this);
  }
  ~LogLines() override { google::RemoveLogSink(this); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
            int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    if (std::string(base_filename).compare(0, prefix.size(), prefix) != 0) return;
    const char* tag = severity >= google::GLOG_ERROR     ? "E "
                      : severity == google::GLOG_WARNING ? "W "
                                                         : "I ";
    std::lock_guard<std::mutex> lock(mutex);
    lines += tag + std::string(message, message_len) + "\n";
  }

  // The lines so far, one per line of text; forgets them.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string taken;
    taken.swap(lines);
    return taken;
  }

 private:
  const std::string prefix;
  std::mutex mutex;
  std::string lines;  // guarded by mutex
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_LOG_LINES_H_
