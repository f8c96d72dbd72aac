/*
 * Makes, fills, lists and removes a test's own folder. The constructor settles path_ once, the
 * other methods resolve their names against it, and the destructor removes the whole tree.
 */
#include "qerno/runtime_testing/test_folder.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace qerno::runtime_testing {

TestFolder::TestFolder(std::string_view prefix) {
  // A name nobody has taken: create_directory says whether it made the
  // folder, so a name already there is never shared.
  std::random_device random;
  // A false return means the name is taken, and another number is drawn. A real failure, such as a
  // missing temporary folder, throws and so ends the loop.
  do {
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path_));
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

TestFolder::~TestFolder() {
  // With an error_code, remove_all reports a failed removal without throwing, which in a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TestFolder::write(std::string_view name, std::string_view bytes) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows, so read() gives back the same bytes.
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
  // directory_iterator promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qerno::runtime_testing
