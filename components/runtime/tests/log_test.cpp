#include "qerno/runtime/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <optional>
#include <sstream>
#include <string>

namespace qerno::runtime {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  std::optional<std::string> qerno_log;  // std::nullopt: not set
  std::string target;
  level_enum expected;
};

class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, LevelForTarget) {
  const auto& c = GetParam();
  auto s = log_settings(c.qerno_log ? std::optional<std::string_view>(*c.qerno_log) : std::nullopt,
                        std::nullopt);
  EXPECT_EQ(s.filter.level_for(c.target), c.expected)
      << "QERNO_LOG=" << c.qerno_log.value_or("<unset>") << " target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Env, LogFilterTest,
    ::testing::Values(
        // Absent, empty or invalid: "warn".
        FilterCase{std::nullopt, "peer::host", level_enum::warn},
        FilterCase{"", "peer::host", level_enum::warn},
        FilterCase{"loud", "peer::host", level_enum::warn},
        FilterCase{"debug,peer=noisy", "peer::host", level_enum::warn},
        FilterCase{"=debug", "peer::host", level_enum::warn},
        FilterCase{"peer host=debug", "peer host", level_enum::warn},
        // A bare level, in any case.
        FilterCase{"debug", "peer::host", level_enum::debug},
        FilterCase{"TRACE", "qerno_remote::signin", level_enum::trace},
        FilterCase{"error", "x", level_enum::err}, FilterCase{"off", "x", level_enum::off},
        // Target directives cover the target and those below it.
        FilterCase{"peer=debug", "peer::host", level_enum::debug},
        FilterCase{"peer=debug", "peering", level_enum::warn},
        FilterCase{"peer=debug", "relay", level_enum::warn},
        FilterCase{"info, peer=debug, peer::host=trace", "peer::host", level_enum::trace},
        FilterCase{"info,peer=debug,peer::host=trace", "peer::viewer", level_enum::debug},
        FilterCase{"info,peer=debug,peer::host=trace", "relay", level_enum::info},
        FilterCase{"peer::host=trace,peer=debug", "peer::host", level_enum::trace}));

TEST(LogSettingsTest, NoColorOnlyWhenNonEmpty) {
  EXPECT_TRUE(log_settings(std::nullopt, std::nullopt).color);
  EXPECT_TRUE(log_settings(std::nullopt, "").color);
  EXPECT_FALSE(log_settings(std::nullopt, "1").color);
  EXPECT_FALSE(log_settings(std::nullopt, "0").color) << "any non-empty value";
}

TEST(LoggerTest, OneLoggerPerTargetWithItsLevelAndOneSink) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto early = logger("qerno_remote::signin");  // made before the set-up
  init_logging(log_settings("warn,peer::host=debug", "1"), sink);

  auto host = logger("peer::host");
  EXPECT_EQ(host, logger("peer::host"));
  EXPECT_EQ(host->name(), "peer::host");
  EXPECT_EQ(host->level(), level_enum::debug);
  EXPECT_EQ(early->level(), level_enum::warn) << "the set-up reaches existing loggers";

  host->debug("viewer admitted");
  early->info("filtered out");
  early->warn("sign-in failed");
  host->flush();
  early->flush();

  auto text = out.str();
  EXPECT_NE(text.find("peer::host: viewer admitted"), std::string::npos) << text;
  EXPECT_NE(text.find("qerno_remote::signin: sign-in failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
}

// Without a sink of its own the set-up writes to standard output. The
// capture starts first: on Windows the sink takes the standard output
// handle when it is made.
TEST(LoggerTest, LinesGoToStandardOutput) {
  ::testing::internal::CaptureStdout();
  init_logging(log_settings("warn", "1"));
  auto log = logger("qerno_remote");
  log->warn("relay unreachable");
  log->flush();
  auto text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("qerno_remote: relay unreachable"), std::string::npos) << text;
}

}  // namespace
}  // namespace qerno::runtime
