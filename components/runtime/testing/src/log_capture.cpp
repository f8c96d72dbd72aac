/*
 * Points the program's logging at a string stream while the object lives, then sets it up again
 * with the filter "off".
 */
#include "qerno/runtime_testing/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>

#include "qerno/runtime/log.h"

namespace qerno::runtime_testing {

LogCapture::LogCapture(std::string_view filter) : out_(std::make_shared<std::ostringstream>()) {
  runtime::init_logging(runtime::log_settings(filter, "1"),
                        std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
}

LogCapture::~LogCapture() {
  runtime::init_logging(runtime::log_settings("off", "1"));
}

// Dropping carriage returns lets tests match "\n" on every platform.
std::string LogCapture::text() const {
  std::string text = out_->str();
  std::erase(text, '\r');
  return text;
}

}  // namespace qerno::runtime_testing
