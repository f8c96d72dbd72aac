// Two programs' stores of one "computers.json", for the tests of saves that
// race each other on a platform's file layer: the first holds every row it
// may, with long names, the second one short row, so a whole file of either
// is told apart from a partial file or a mix of both.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "qerno/desktop/computer_store.h"
#include "qerno/desktop/computers_file.h"

namespace qerno::desktop_testing {

struct TwoProgramsSaving {
  explicit TwoProgramsSaving(const std::filesystem::path& path) : first(path), second(path) {}

  // Gives each store its rows and notes the file each would write; a row
  // refused fails the test fatally (call it in ASSERT_NO_FATAL_FAILURE).
  void fill() {
    for (std::uint32_t i = 0; i < desktop::kMaxComputers; ++i) {
      ASSERT_TRUE(first.record_connection(100000000 + i, std::string(60, 'a'), "", i).has_value());
    }
    ASSERT_TRUE(second.record_connection(200000000, "b", "", 1).has_value());
    first_text = desktop::encode_computers_file(first.computers());
    second_text = desktop::encode_computers_file(second.computers());
  }

  desktop::ComputerStore first;
  desktop::ComputerStore second;
  std::string first_text;
  std::string second_text;
};

}  // namespace qerno::desktop_testing
