// What the shell's tests see of the log: every warning logged while a
// LogCapture lives, as text.
#pragma once

#include "qerno/runtime/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace qerno::shell {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<std::ostringstream>()) {
    runtime::init_logging(runtime::log_settings("warn", "1"),
                          std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
  }
  ~LogCapture() { runtime::init_logging(runtime::log_settings("off", "1")); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_->str(); }

 private:
  std::shared_ptr<std::ostringstream> out_;
};

}  // namespace qerno::shell
