/*
 * Sets a last-written time through the standard library, converting from the system clock to the
 * file clock first.
 */
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::runtime_testing {

void set_last_written(const std::filesystem::path& path,
                      std::chrono::system_clock::time_point when) {
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace qerno::runtime_testing
