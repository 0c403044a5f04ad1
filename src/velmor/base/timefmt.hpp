#pragma once
// UTC time text, and a replaceable clock and sleeper for code that waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

using SysTime = std::chrono::system_clock::time_point;

// "%Y-%m-%dT%H:%M:%SZ": whole seconds (a fraction is cut off), four-digit year.
std::string format_utc(SysTime time);
std::string format_utc_seconds(std::int64_t unix_seconds);
// "%Y-%m-%dT%H:%M:%S.mmmZ": to the millisecond (parse_iso_millis reads it back).
std::string format_utc_millis(std::int64_t unix_millis);

// Reads exactly the form above back; nullopt for anything else (also an impossible date).
// SysTime counts nanoseconds and ends in 2262; parse_utc_seconds reaches the year 9999.
std::optional<SysTime> parse_utc(std::string_view text);
std::optional<std::int64_t> parse_utc_seconds(std::string_view text);

// An ISO 8601 time as the agents' logs write it, "2026-03-01T09:30:15.250Z" (any number of
// fraction digits, or none; "Z" or an offset such as "+02:00"), as UTC milliseconds since the
// epoch; nullopt for any other text.
std::optional<std::int64_t> parse_iso_millis(std::string_view text);

// ISO 8601 with microseconds and offset: "2026-03-01T09:30:15.250000+00:00", the fraction
// left out when it is zero.
std::string format_utc_iso_micro(SysTime time);

// The current time of the current clock.
std::string utc_now_text();

// Wall time, a monotonic reading and a blocking sleep; tests put a fake in its place.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() = 0;
  virtual double monotonic() = 0;  // seconds, with a fraction
  virtual void sleep(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() override;
  double monotonic() override;
  void sleep(double seconds) override;
};

// A clock that moves only when told to; sleep() advances both readings and is recorded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime{std::chrono::seconds{1767225600}})
      : now_(start) {}
  SysTime now() override { return now_; }
  double monotonic() override { return monotonic_; }
  void sleep(double seconds) override;
  void advance(double seconds);
  void set_now(SysTime time) { now_ = time; }
  const std::vector<double>& sleeps() const { return sleeps_; }

 private:
  SysTime now_;
  double monotonic_ = 1000.0;
  std::vector<double> sleeps_;
};

// The clock in use (a SystemClock unless replaced).
Clock& clock();
// Replaces the clock (not owned); nullptr restores the system clock. Returns the previous one.
Clock* set_clock(Clock* replacement);

class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement) : previous_(set_clock(&replacement)) {}
  ~ScopedClock() { set_clock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace velmor::base
