/*
 * Tests parse_duration and is_duration_string on texts made of ASCII digits followed by one of s,
 * m, h, d or w. Wrong forms raise a fixed usage message, values that overflow the 64-bit seconds
 * count raise a separate message, and Json values that are not strings name their type. The last
 * test shows a command callback turning the error into a usage error with exit status 2.
 */
#include "velmor/utils/duration.hpp"

#include "velmor/cli/command_line.hpp"
#include "velmor/display/output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace du = velmor::utils::duration;
using velmor::base::Json;
using namespace std::chrono_literals;

namespace {

using BadParameter = du::DurationError;

// The full message expected for a text of the wrong form, with the text inserted exactly as given.
std::string usage_text(const std::string& s) {
  return "Invalid duration '" + s +
         "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.";
}

// The message of the bad-parameter error `parse` raises, or "" when it raises none.
template <typename Parse>
std::string error_of(Parse parse) {
  // Exceptions other than DurationError pass through and fail the test.
  try {
    parse();
  } catch (const BadParameter& e) {
    return e.what();
  }
  return "";
}

TEST(Duration, ParsesNumberTimesUnit) {
  // Leading zeros are allowed, and 0 with any unit is zero seconds; 15250284452471 weeks times
  // 604800 seconds is the largest week count that fits a signed 64-bit count.
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {"0s", 0s},        {"0w", 0s},         {"60s", 60s},
      {"30m", 30min},    {"90m", 1h + 30min}, {"24h", 24h},
      {"1d", 24h},       {"7d", 7 * 24h},     {"007d", 7 * 24h},
      {"2w", 14 * 24h},
      {"9223372036854775807s", std::chrono::seconds(9223372036854775807LL)},
      {"15250284452471w", std::chrono::seconds(15250284452471LL * 604800)},  // the largest
  };
  for (const auto& [text, span] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(du::parse_duration(text), span);
    EXPECT_TRUE(du::is_duration_string(text));
  }
}

TEST(Duration, RefusesOtherTextsWithTheUsageMessage) {
  // Signs, spaces, capital units, decimals, compound spans and unknown units are all refused.
  const std::vector<std::string> cases = {
      "", "7", "30", "d", "7D", "24H", " 7d", "7d ", "7 d", "+7d", "-7d", "1.5h", "1h30m", "7x",
      "7d\n",                 // no trailing line feed
      "\u0667d",              // ASCII digits only
      "'quoted'd",            // the text stands unescaped in the message
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(error_of([&] { du::parse_duration(text); }), usage_text(text));
    EXPECT_FALSE(du::is_duration_string(text));
  }
}

TEST(Duration, SpanBeyondSixtyFourBitsIsABadParameter) {
  // Each is one step past the limit for its unit: 2^63 seconds, 15250284452472 weeks, and
  // 153722867280912931 minutes, whose product with 60 exceeds 9223372036854775807.
  for (const std::string text : {"9223372036854775808s", "15250284452472w",
                                 "153722867280912931m", "99999999999999999999999d"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { du::parse_duration(text); }),
              "Invalid duration '" + text + "'. The number is too large.");
    EXPECT_TRUE(du::is_duration_string(text));  // the form is right; only the value is not
  }
}

TEST(Duration, ValuesThatAreNotText) {
  // The type names in the message use Python's spelling: int, float, bool, NoneType, list, dict.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(7), "int"},           {Json(1.5), "float"}, {Json(true), "bool"},
      {Json(nullptr), "NoneType"}, {Json::array(), "list"}, {Json::object(), "dict"},
  };
  for (const auto& [value, type] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(error_of([&] { du::parse_duration(value); }),
              "Invalid duration: expected string, got " + type + ".");
    EXPECT_FALSE(du::is_duration_string(value));
  }
  EXPECT_EQ(du::parse_duration(Json("30m")), 30min);
  EXPECT_TRUE(du::is_duration_string(Json("30m")));
  // A Json string is parsed like plain text, usage message included when its form is wrong.
  EXPECT_EQ(error_of([&] { du::parse_duration(Json("30")); }), usage_text("30"));
}

// A command that parses its time window with parse_duration turns the error into its usage
// error; the command line reports it with status 2 and the same message.
TEST(Duration, CommandThatParsesItExitsWithUsageStatus) {
  velmor::cli::Command root = velmor::cli::Command::group("velmor");
  // -1 shows whether the callback has stored a value yet.
  std::chrono::seconds seen{-1};
  root.command("log", "Show the log.")
      .callback([&](velmor::cli::Context& ctx) {
        try {
          // Without --since the window falls back to seven days.
          seen = du::parse_duration(ctx.text("since").value_or("7d"));
        } catch (const du::DurationError& e) {
          // Rethrowing as a UsageError is what makes the command line report status 2.
          throw velmor::cli::UsageError(e.what());
        }
      })
      .option({"--since"});

  const auto run = [&](const std::vector<std::string>& args, std::string& err) {
    std::ostringstream out_text;
    std::ostringstream err_text;
    // Both streams are captured so the error message can be searched.
    const velmor::display::output::ScopedCapture capture(out_text, err_text, false);
    const int status = velmor::cli::run(root, args, {nullptr, 80});
    err = err_text.str();
    return status;
  };

  std::string err;
  EXPECT_EQ(run({"log", "--since", "24h"}, err), 0);
  EXPECT_EQ(seen, 24h);
  EXPECT_EQ(run({"log", "--since", "7x"}, err), 2);
  // The message follows "Error: " and ends with a line feed.
  EXPECT_NE(err.find("Error: " + usage_text("7x") + "\n"), std::string::npos) << err;
  // A number too large takes the same route, with its own message.
  EXPECT_EQ(run({"log", "--since", "99999999999999999999w"}, err), 2);
  EXPECT_NE(err.find("The number is too large."), std::string::npos) << err;
}

}  // namespace
