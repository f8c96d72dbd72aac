#include "test_folder.h"

namespace qerno::desktop::testing {

void set_last_written(const std::filesystem::path& path,
                      std::chrono::system_clock::time_point when) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace qerno::desktop::testing
