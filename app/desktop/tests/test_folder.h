// Helpers of the store tests: a temporary folder removed with its content,
// and a capture of the warnings logged meanwhile.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::desktop::testing {

class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `bytes` to `name` (creating parent folders).
  void write(std::string_view name, std::string_view bytes) const;
  // The whole content of `name`.
  std::string read(std::string_view name) const;
  // The names directly inside the folder, sorted.
  std::vector<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// Sets the last-written time of the file or folder at `path` (the platform's
// own: test_folder_posix.cpp, test_folder_win32.cpp).
void set_last_written(const std::filesystem::path& path,
                      std::chrono::system_clock::time_point when);

// Routes every logger to a buffer for its lifetime (filter "warn").
class LogCapture {
 public:
  // Captures what passes `filter` (a QERNO_LOG text) until destroyed.
  explicit LogCapture(std::string_view filter = "warn");
  ~LogCapture();
  // What was logged, each line ending in "\n" (Windows ends them in "\r\n").
  std::string text() const;

 private:
  std::shared_ptr<std::ostringstream> out_;
};

}  // namespace qerno::desktop::testing
