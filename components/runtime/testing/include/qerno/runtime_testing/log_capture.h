// What a test sees of the log: every line that passes a filter while a
// LogCapture lives, as text.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace qerno::runtime_testing {

// Routes every logger to a buffer for its lifetime, then turns logging off.
// One at a time per process; read text() once nothing logs any more.
class LogCapture {
 public:
  // Captures what passes `filter` (a QERNO_LOG text).
  explicit LogCapture(std::string_view filter = "warn");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was logged, each line ending in "\n" (Windows ends them in "\r\n").
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

}  // namespace qerno::runtime_testing
