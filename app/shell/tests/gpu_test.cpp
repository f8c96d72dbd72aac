// Which device folders count as a GPU the web view can draw with.
#include "gpu.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace qerno::shell {
namespace {

namespace fs = std::filesystem;

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qerno-dri-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A device folder holding files of these names.
  fs::path devices(const std::vector<std::string>& names) {
    const fs::path folder = root_ / std::to_string(++made_);
    fs::create_directories(folder);
    for (const auto& name : names) {
      std::ofstream(folder / name).put('\0');
    }
    return folder;
  }

  fs::path root_;
  int made_ = 0;
};

TEST_F(GpuTest, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"no devices", {}, false},
      {"a display card alone", {"card0"}, false},
      {"a render node", {"renderD128"}, true},
      {"a card and its render node", {"card0", "by-path", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_gpu_render_node(devices(c.names)), c.gpu) << c.what;
  }
}

TEST_F(GpuTest, AComputerWithoutTheDeviceFolderHasNoGpu) {
  EXPECT_FALSE(has_gpu_render_node(root_ / "missing"));
}

}  // namespace
}  // namespace qerno::shell
