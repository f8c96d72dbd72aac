// A temporary folder of a test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::runtime_testing {

// A new, empty folder in the system's temporary folder, open to its owner
// only, removed with all it holds when the object goes. Not thread-safe.
class TestFolder {
 public:
  // The folder's name is `prefix`, a hyphen and a random number.
  explicit TestFolder(std::string_view prefix = "qerno-test");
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

}  // namespace qerno::runtime_testing
