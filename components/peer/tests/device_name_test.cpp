/*
 * Checks the order in which default_device_name() looks for a name: HOSTNAME, COMPUTERNAME, the
 * system's host name, then a fixed text. Both lookups are passed in as functions, so the table
 * does not depend on the machine it runs on.
 */
#include "qerno/peer/device_name.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qerno::peer {
namespace {

TEST(DeviceNameTest, FallsBackInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env environment;
    std::optional<std::string> host_name;
    std::string expected;
  };
  // The byte 0xff never occurs in UTF-8. Invalid text is passed over at each stage, whereas an
  // empty variable is kept and an empty host name is not.
  const std::string bad_utf8 = "pc\xff";
  const Case cases[] = {
      {"HOSTNAME first", {{"HOSTNAME", "alpha"}, {"COMPUTERNAME", "beta"}}, "gamma", "alpha"},
      {"empty HOSTNAME kept", {{"HOSTNAME", ""}, {"COMPUTERNAME", "beta"}}, "gamma", ""},
      {"invalid HOSTNAME skipped", {{"HOSTNAME", bad_utf8}, {"COMPUTERNAME", "beta"}}, "g", "beta"},
      {"COMPUTERNAME next", {{"COMPUTERNAME", "beta"}}, "gamma", "beta"},
      {"empty COMPUTERNAME kept", {{"COMPUTERNAME", ""}}, "gamma", ""},
      {"system host name", {}, "gamma", "gamma"},
      {"uncleaned value", {{"HOSTNAME", "  ç\tpc "}}, std::nullopt, "  ç\tpc "},
      {"empty host name", {}, "", "qerno Remote"},
      {"invalid host name", {}, bad_utf8, "qerno Remote"},
      {"no host name", {}, std::nullopt, "qerno Remote"},
  };
  for (const auto& c : cases) {
    auto environment = [&c](const char* key) -> std::optional<std::string> {
      auto it = c.environment.find(key);
      if (it == c.environment.end()) {
        // Unset has to differ from empty, which counts as a value.
        return std::nullopt;
      }
      return it->second;
    };
    auto host_name = [&c] { return c.host_name; };
    EXPECT_EQ(default_device_name(environment, host_name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qerno::peer
