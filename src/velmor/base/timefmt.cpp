/*
 * Checks that a text is TOML and splits it into top-level statements (table headers and key =
 * value lines), each with its byte range, key path, enclosing table, raw value text and, for a
 * one-line string, its decoded value; other scalars are only checked by their shape. Reader walks
 * the text once with a cursor and a line counter, and value() dispatches to the string, array,
 * inline-table and scalar readers. Every definition is entered in defined_, a map from key path to
 * how it was defined, which refuses keys and tables defined twice. The first fail() message is
 * kept and run() returns it through failed(). quoted() and key_part() write keys back in TOML
 * form.
 */
#include "velmor/base/timefmt.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

namespace velmor::base {
namespace {

using namespace std::chrono;

// Date and time of day, for whole seconds since the epoch (negative ones too).
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(sys_seconds time) {
  const sys_days day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(time - day);
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

std::string date_time_text(const Civil& c) {
  if (c.year < 0 || c.year > 9999) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return text;
  }
  // The usual years by hand: every hook stamps a time, and printf's machinery costs it more
  // pages of the C library than the digits are worth.
  std::string text = "0000-00-00T00:00:00";
  const auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10)
      text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(c.year), 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  put(11, c.hour, 2);
  put(14, c.minute, 2);
  put(17, c.second, 2);
  return text;
}

bool digits_at(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

std::string format_utc(SysTime time) {
  return date_time_text(to_civil(floor<seconds>(time))) + "Z";
}

std::string format_utc_seconds(std::int64_t unix_seconds) {
  return date_time_text(to_civil(sys_seconds{seconds{unix_seconds}})) + "Z";
}

std::string format_utc_millis(std::int64_t unix_millis) {
  const std::int64_t whole = unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000;
  const auto fraction = static_cast<int>(unix_millis - whole * 1000);
  char text[8];
  std::snprintf(text, sizeof text, ".%03dZ", fraction);
  return date_time_text(to_civil(sys_seconds{seconds{whole}})) + text;
}

std::optional<std::int64_t> parse_utc_seconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits_at(text, 0, 4, y) || !digits_at(text, 5, 2, mo) || !digits_at(text, 8, 2, d) ||
      !digits_at(text, 11, 2, h) || !digits_at(text, 14, 2, mi) || !digits_at(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
  if (y == 0 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const sys_seconds at = sys_days(ymd) + hours{h} + minutes{mi} + seconds{s};
  return at.time_since_epoch().count();
}

std::optional<std::int64_t> parse_iso_millis(std::string_view text) {
  if (text.size() < 20 || text[10] != 'T') return std::nullopt;
  const std::optional<std::int64_t> whole =
      parse_utc_seconds(std::string(text.substr(0, 19)) + "Z");
  if (!whole) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (text[at] == '.') {
    const std::size_t first = ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (at - first < 3) millis = millis * 10 + (text[at] - '0');
    }
    if (at == first) return std::nullopt;
    for (std::size_t digits = at - first; digits < 3; ++digits) millis *= 10;
  }
  const std::string_view zone = text.substr(at);
  std::int64_t offset = 0;
  if (zone != "Z") {
    unsigned hours = 0, minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digits_at(zone, 1, 2, hours) || !digits_at(zone, 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(hours * 60 + minutes) * 60;
  }
  return (*whole - offset) * 1000 + millis;
}

std::optional<SysTime> parse_utc(std::string_view text) {
  auto secs = parse_utc_seconds(text);
  // The clock's nanoseconds end in the year 2262.
  constexpr auto limit = duration_cast<seconds>(SysTime::duration::max()).count();
  if (!secs || *secs > limit || *secs < -limit) return std::nullopt;
  return SysTime{seconds{*secs}};
}

std::string format_utc_iso_micro(SysTime time) {
  const auto micros = floor<microseconds>(time);
  const auto whole = floor<seconds>(micros);
  const auto fraction = (micros - whole).count();
  std::string text = date_time_text(to_civil(whole));
  if (fraction != 0) {
    char part[24];
    std::snprintf(part, sizeof part, ".%06lld", static_cast<long long>(fraction));
    text += part;
  }
  return text + "+00:00";
}

std::string utc_now_text() { return format_utc(clock().now()); }

SysTime SystemClock::now() { return system_clock::now(); }

double SystemClock::monotonic() {
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds_to_sleep) {
  if (seconds_to_sleep > 0) std::this_thread::sleep_for(duration<double>(seconds_to_sleep));
}

void FakeClock::sleep(double seconds_to_sleep) {
  sleeps_.push_back(seconds_to_sleep);
  if (seconds_to_sleep > 0) advance(seconds_to_sleep);
}

void FakeClock::advance(double seconds_to_advance) {
  monotonic_ += seconds_to_advance;
  now_ += duration_cast<system_clock::duration>(duration<double>(seconds_to_advance));
}

Clock& clock() {
  Clock* current = g_clock.load(std::memory_order_acquire);
  return current != nullptr ? *current : g_system_clock;
}

Clock* set_clock(Clock* replacement) {
  return g_clock.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace velmor::base
