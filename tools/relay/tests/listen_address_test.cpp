// The address the relay listens on, as its command line gives it.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qerno::relay_server {
namespace {

TEST(ParseListenAddress, Forms) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // address and port, or none
  };
  const Case cases[] = {
      {"127.0.0.1:21116", "127.0.0.1 21116"},
      {"0.0.0.0:0", "0.0.0.0 0"},
      {"[::1]:5000", "::1 5000"},
      {"::1:5000", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:12x", std::nullopt},
      {"localhost:21116", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = parse_listen_address(c.text);
    ASSERT_EQ(endpoint.has_value(), c.shown.has_value());
    if (endpoint) {
      EXPECT_EQ(endpoint->address().to_string() + " " + std::to_string(endpoint->port()), *c.shown);
    }
  }
}

}  // namespace
}  // namespace qerno::relay_server
