#include <gtest/gtest.h>

#include <string>

#include "velmor/base/timefmt.hpp"

namespace velmor::base {
namespace {

using namespace std::chrono;

TEST(FormatUtc, WholeSecondsWithFourDigitYear) {
  struct Case {
    SysTime time;
    const char* text;
  };
  const Case cases[] = {
      {SysTime{}, "1970-01-01T00:00:00Z"},
      {SysTime{seconds{1767225600}}, "2026-01-01T00:00:00Z"},
      {SysTime{seconds{1709210096}}, "2024-02-29T12:34:56Z"},
      {SysTime{seconds{1} + milliseconds{999}}, "1970-01-01T00:00:01Z"},
      {SysTime{milliseconds{-1}}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc(c.time), c.text);
    EXPECT_EQ(parse_utc(c.text), floor<seconds>(c.time));
  }
  EXPECT_EQ(format_utc_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(parse_utc_seconds("2000-02-29T00:00:00Z"), 951782400);
  EXPECT_EQ(format_utc_seconds(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(parse_utc_seconds("9999-12-31T23:59:59Z"), 253402300799);
  EXPECT_EQ(parse_utc("9999-12-31T23:59:59Z"), std::nullopt);  // beyond the clock's range
  // Either side of the four-digit years.
  EXPECT_EQ(format_utc_seconds(-62167219200), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_seconds(-62167219201), "-001-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_seconds(253402300800), "10000-01-01T00:00:00Z");
}

// The agents' logs write times to the millisecond (or finer, or coarser) and in any zone.
TEST(ParseIsoMillis, TheFormsOfTheAgentsLogs) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600000},
      {"2026-01-01T00:00:00.250Z", 1767225600250},
      {"2026-01-01T00:00:00.2Z", 1767225600200},
      {"2026-01-01T00:00:00.123456789Z", 1767225600123},
      {"2026-01-01T02:00:00.5+02:00", 1767225600500},
      {"2025-12-31T19:30:00-04:30", 1767225600000},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00.5", std::nullopt},
      {"2026-01-01T00:00:00+0200", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso_millis(c.text), c.millis);
  }
}

TEST(ParseUtc, RejectsEverythingButTheExactForm) {
  const char* cases[] = {
      "",
      "2026-01-01T00:00:00",
      "2026-01-01 00:00:00Z",
      "2026-01-01t00:00:00z",
      "2026-01-01T00:00:00.5Z",
      "2026-01-01T00:00:00+00:00",
      " 2026-01-01T00:00:00Z",
      "2026-1-01T00:00:00Z0",
      "+026-01-01T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:60Z",
      "0000-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_utc(text), std::nullopt);
  }
}

TEST(FormatUtcIsoMicro, MicrosecondsOnlyWhenPresent) {
  const SysTime base{seconds{1772357415}};
  EXPECT_EQ(format_utc_iso_micro(base + milliseconds{250}), "2026-03-01T09:30:15.250000+00:00");
  EXPECT_EQ(format_utc_iso_micro(base + microseconds{7}), "2026-03-01T09:30:15.000007+00:00");
  EXPECT_EQ(format_utc_iso_micro(base), "2026-03-01T09:30:15+00:00");
}

TEST(Clock, FakeClockReplacesTheSystemClock) {
  FakeClock fake(SysTime{seconds{1772357415}});
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(utc_now_text(), "2026-03-01T09:30:15Z");
    const double start = clock().monotonic();
    clock().sleep(5);
    clock().sleep(0.5);
    EXPECT_DOUBLE_EQ(clock().monotonic() - start, 5.5);
    EXPECT_EQ(utc_now_text(), "2026-03-01T09:30:20Z");
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{5, 0.5}));
  }
  EXPECT_NE(&clock(), static_cast<Clock*>(&fake));
  EXPECT_TRUE(parse_utc(utc_now_text()).has_value());
}

}  // namespace
}  // namespace velmor::base
