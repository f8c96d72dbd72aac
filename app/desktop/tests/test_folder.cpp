#include "test_folder.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "qerno/runtime/log.h"

namespace qerno::desktop::testing {

TestFolder::TestFolder() {
  // A new name each time: create_directory says whether it made the folder.
  std::random_device random;
  do {
    path_ = std::filesystem::temp_directory_path() / ("qerno-store-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path_));
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

TestFolder::~TestFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TestFolder::write(std::string_view name, std::string_view bytes) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TestFolder::read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> TestFolder::names() const {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

LogCapture::LogCapture(std::string_view filter) : out_(std::make_shared<std::ostringstream>()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_);
  runtime::init_logging(runtime::log_settings(filter, "1"), sink);
}

std::string LogCapture::text() const {
  std::string text = out_->str();
  std::erase(text, '\r');
  return text;
}

LogCapture::~LogCapture() {
  runtime::init_logging(runtime::log_settings("off", "1"));
}

}  // namespace qerno::desktop::testing
