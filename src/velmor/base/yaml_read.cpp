// YAML reading: plain scalar resolution, composition of the event stream into nodes, and
// construction of values.

#include "velmor/base/yaml.hpp"

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/files.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml_internal.hpp"

namespace velmor::base {

using namespace yaml_detail;

namespace {

// ---------------------------------------------------------------------------------------
// Plain scalar resolution (YAML 1.1, the set other YAML 1.1 readers use).


constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty text counts as null, so a plain scalar with no characters resolves to null. resolve_plain
// runs this check before it reads s[0].
bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these exact spellings match, so mixed case such as "yEs" gives nullopt. Callers building an
// explicit !!bool lowercase the text first, which lets "yEs" reach "yes".
std::optional<bool> bool_word(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"yes", "Yes", "YES", "true", "True",
                                               "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"no", "No", "NO", "false", "False",
                                                "FALSE", "off", "Off", "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Removes at most one leading sign, so "--1" keeps one '-' and the later digit checks fail on it.
std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// Consumes "(:[0-5]?[0-9])+" from the front of s; false when not even one group is there.
bool eat_sexagesimal_groups(std::string_view& s) {
  int groups = 0;
  while (!s.empty() && s[0] == ':') {
    std::size_t i = 0;
    // A group is ':' with a digit 0-5 and one more digit, or ':' with one digit. For ":60" the
    // first test fails on '6', so only ":6" is eaten and "0" is left over; callers then reject the
    // text because they need nothing, or a '.', after the groups.
    if (s.size() >= 3 && s[1] >= '0' && s[1] <= '5' && is_ascii_digit(s[2])) {
      i = 3;
    } else if (s.size() >= 2 && is_ascii_digit(s[1])) {
      i = 2;
    } else {
      break;
    }
    s.remove_prefix(i);
    ++groups;
  }
  return groups > 0;
}

// Accepts an optional sign and then one of these: binary after "0b", hex after "0x", octal after a
// leading 0, or decimal with optional base-60 groups. Underscores may appear among the digits.
// "0x1F", "017", "1_000" and "1:30" match; "09" and "0b" fall into the octal test and fail.
bool matches_int(std::string_view s) {
  s = drop_sign(s);
  if (s.empty()) return false;
  auto all = [](std::string_view t, auto pred) {
    return !t.empty() && std::all_of(t.begin(), t.end(), pred);
  };
  if (s.size() > 2 && s.substr(0, 2) == "0b") {
    return all(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (s.size() > 2 && s.substr(0, 2) == "0x") {
    return all(s.substr(2), [](char c) { return is_ascii_hex(c) || c == '_'; });
  }
  // A lone zero is an int; any other leading zero marks octal, where only 0-7 and '_' may follow.
  if (s == "0") return true;
  if (s[0] == '0') {
    return all(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  // Decimal starts with 1-9. Any rest after the run of digits and underscores must be base-60
  // groups with nothing after them: for "190:20:30" the rest ":20:30" is eaten completely.
  if (s[0] < '1' || s[0] > '9') return false;
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '_')) ++i;
  if (i == s.size()) return true;
  std::string_view rest = s.substr(i);
  return eat_sexagesimal_groups(rest) && rest.empty();
}

// "[eE][-+][0-9]+" or nothing.
bool exponent_or_end(std::string_view s) {
  // The exponent needs an explicit sign, so "1.5e3" fails here and stays text while "1.5e+3"
  // matches.
  if (s.empty()) return true;
  if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) {
    return false;
  }
  return std::all_of(s.begin() + 2, s.end(), is_ascii_digit);
}

// Tested before matches_int in resolve_plain. Integer-only shapes such as "12" or "1:30" never
// match here, so they fall through to int; a signed fraction such as "-.5" does not match either.
bool matches_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && s[0] == '.') {
    // \.[0-9][0-9_]*(exponent)?  (no sign allowed here)
    std::size_t i = 1;
    if (i < s.size() && is_ascii_digit(s[i])) {
      ++i;
      while (i < s.size() && (is_ascii_digit(s[i]) || s[i] == '_')) ++i;
      if (exponent_or_end(s.substr(i))) return true;
    }
  }
  std::string_view u = drop_sign(s);
  // The .inf spellings may carry a sign, unlike the .nan spellings above.
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  if (u.empty() || !is_ascii_digit(u[0])) return false;
  std::size_t i = 1;
  while (i < u.size() && (is_ascii_digit(u[i]) || u[i] == '_')) ++i;
  std::string_view rest = u.substr(i);
  // The point ends the integer run. After it, any run of digits and '_' may follow, possibly none,
  // so "1." matches; only a signed exponent may come after that.
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    std::size_t j = 0;
    while (j < rest.size() && (is_ascii_digit(rest[j]) || rest[j] == '_')) ++j;
    return exponent_or_end(rest.substr(j));
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  if (!eat_sexagesimal_groups(rest) || rest.empty() || rest[0] != '.') return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_ascii_digit(c) || c == '_'; });
}


// Reads 1..max digits; returns the count read.
std::size_t read_digits(std::string_view s, std::size_t pos, std::size_t min, std::size_t max,
                        int& out) {
  // Stops at max digits or at the first non-digit. When fewer than min were read it returns 0 and
  // leaves out untouched, and callers treat 0 as no match: a minute of "5" with min 2 gives 0.
  std::size_t n = 0;
  int v = 0;
  while (n < max && pos + n < s.size() && is_ascii_digit(s[pos + n])) {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min) return 0;
  out = v;
  return n;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12. check_stamp tests the month range first, and its || short-circuit keeps a bad
// month from indexing kDays.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}


}  // namespace

namespace yaml_detail {

// Parses the timestamp syntax; nullopt when the text does not have the form. Field ranges
// are checked separately (check_stamp), since a form match with a bad day is an error,
// not a text.
std::optional<Stamp> parse_stamp(std::string_view s, StampForm form) {
  // Fields not set below keep the struct's defaults. p moves forward field by field, and the first
  // mismatch returns nullopt, so no partly parsed stamp is returned.
  Stamp t;
  std::size_t p = 0, n = 0;
  // The year takes exactly four digits; month and day take one or two.
  if ((n = read_digits(s, p, 4, 4, t.year)) == 0) return std::nullopt;
  p += n;
  if (p >= s.size() || s[p] != '-') return std::nullopt;
  ++p;
  if ((n = read_digits(s, p, 1, 2, t.month)) == 0) return std::nullopt;
  const bool two_digit_month = n == 2;
  p += n;
  if (p >= s.size() || s[p] != '-') return std::nullopt;
  ++p;
  if ((n = read_digits(s, p, 1, 2, t.day)) == 0) return std::nullopt;
  const bool two_digit_day = n == 2;
  p += n;
  // A date alone. The implicit form, used for untagged plain text, needs two-digit month and day,
  // so "2001-1-5" stays a string while !!timestamp accepts it.
  if (p == s.size()) {
    if (form == StampForm::implicit && !(two_digit_month && two_digit_day)) return std::nullopt;
    return t;
  }
  // separator: [Tt] or [ \t]+
  if (s[p] == 'T' || s[p] == 't') {
    ++p;
  } else if (s[p] == ' ' || s[p] == '\t') {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  } else {
    return std::nullopt;
  }
  // A separator was seen, so a time must follow: the hour takes one or two digits, minute and
  // second exactly two.
  t.has_time = true;
  if ((n = read_digits(s, p, 1, 2, t.hour)) == 0) return std::nullopt;
  p += n;
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  if ((n = read_digits(s, p, 2, 2, t.minute)) == 0) return std::nullopt;
  p += n;
  if (p >= s.size() || s[p] != ':') return std::nullopt;
  ++p;
  if ((n = read_digits(s, p, 2, 2, t.second)) == 0) return std::nullopt;
  p += n;
  if (p < s.size() && s[p] == '.') {
    ++p;
    // Microseconds from the first six digits, padded with zeros.
    int digits = 0;
    while (p < s.size() && is_ascii_digit(s[p])) {
      if (digits < 6) {
        t.micro = t.micro * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    // Example: ".5" reads micro 5, then five multiplications by 10 give 500000. Digits past the
    // sixth are skipped, not rounded.
    for (; digits < 6; ++digits) t.micro *= 10;
  }
  // q looks past whitespace before a zone, but p moves only when a zone is actually read. Text
  // that ends in whitespace alone therefore leaves p short of the end and is rejected below.
  std::size_t q = p;
  while (q < s.size() && (s[q] == ' ' || s[q] == '\t')) ++q;
  if (q < s.size()) {
    if (s[q] == 'Z') {
      t.has_tz = true;
      p = q + 1;
    } else if (s[q] == '+' || s[q] == '-') {
      const int sign = s[q] == '-' ? -1 : 1;
      int h = 0, m = 0;
      std::size_t r = q + 1;
      // Offset hours take one or two digits; minutes are optional and need ':' plus two digits.
      // "-05:30" gives -(5*60+30) = -330, and "+1" gives 60.
      if ((n = read_digits(s, r, 1, 2, h)) == 0) return std::nullopt;
      r += n;
      if (r < s.size() && s[r] == ':') {
        if ((n = read_digits(s, r + 1, 2, 2, m)) == 0) return std::nullopt;
        r += 1 + n;
      }
      t.has_tz = true;
      t.tz_minutes = sign * (h * 60 + m);
      p = r;
    }
  }
  // Any other character left over, such as an unknown zone letter, makes the whole text fail.
  if (p != s.size()) return std::nullopt;
  return t;
}

}  // namespace yaml_detail

namespace {

}  // namespace

namespace yaml_detail {

// Range checks run after parsing. The day is checked against the month length, leap years
// included, so "2001-02-29" fails and "2000-02-29" passes. Hour must be 0-23, minute and second
// 0-59, and the zone offset under 24 hours either way. Parsing reads only digits, so no field is
// negative.
bool check_stamp(const Stamp& t) {
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month)) {
    return false;
  }
  if (!t.has_time) return true;
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59 && std::abs(t.tz_minutes) < 24 * 60;
}

}  // namespace yaml_detail

namespace {

}  // namespace

namespace yaml_detail {

// Order matters. Null and bool words win first, then "<<" and "=", then numbers, and only text
// starting with a digit can be a timestamp. A timestamp here is only a form match: "2001-13-45"
// resolves as timestamp and then fails construction on its month.
Plain resolve_plain(std::string_view s) {
  if (is_null_word(s)) return Plain::null;
  if (bool_word(s)) return Plain::bool_;
  if (s == "<<") return Plain::merge;
  if (s == "=") return Plain::value;
  // s is not empty here, because empty text already resolved as null.
  const char c = s[0];
  if (is_ascii_digit(c) || c == '-' || c == '+' || c == '.') {
    if (matches_float(s)) return Plain::float_;
    if (matches_int(s)) return Plain::int_;
    if (is_ascii_digit(c) && parse_stamp(s, StampForm::implicit)) return Plain::timestamp;
  }
  return Plain::str;
}

}  // namespace yaml_detail

namespace {

// ---------------------------------------------------------------------------------------
// Failures inside the reader travel as this exception, caught in load_yaml.

struct Fault {
  // status classifies the failure in YamlLoad; message already ends with the position text.
  YamlStatus status;
  std::string message;
};

// libyaml marks count from zero, hence the +1 on both numbers shown.
std::string where(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Composition and construction errors all come through here, so their messages end with " at line
// L, column C".
[[noreturn]] void fail(YamlStatus status, std::string message, const yaml_mark_t& mark) {
  throw Fault{status, std::move(message) + " at " + where(mark)};
}

// ---------------------------------------------------------------------------------------
// Typed scalar construction.

Json timestamp_json(std::string_view text, const Stamp& t) {
  // Keeps the original text as bytes rather than the parsed fields, and the subtype tells a date
  // from a date-time. yaml_timestamp_text later gives the text back exactly as written.
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                      t.has_time ? kYamlDateTimeSubtype : kYamlDateSubtype);
}

// "1_000_000" becomes "1000000"; callers strip underscores before reading digits.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// An integer of any size, in limbs of nine decimal digits, the lowest first.
struct BigInt {
  // Each limb holds 0..999,999,999, so limb * factor + carry stays inside 64 bits for small
  // factors such as the bases used here.
  static constexpr std::uint32_t kLimb = 1'000'000'000;
  std::vector<std::uint32_t> limbs;

  // 1234567890123 gives limbs {567890123, 1234}. Zero gives no limbs, which decimal() prints as
  // "0".
  explicit BigInt(std::uint64_t value = 0) {
    for (; value != 0; value /= kLimb) limbs.push_back(static_cast<std::uint32_t>(value % kLimb));
  }
  // this = this * factor + addend
  void mul_add(std::uint32_t factor, std::uint32_t addend) {
    // The addend enters as the first carry. Any carry left after the top limb becomes new limbs,
    // so the number grows as needed.
    std::uint64_t carry = addend;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t x = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(x % kLimb);
      carry = x / kLimb;
    }
    for (; carry != 0; carry /= kLimb) limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
  }
  void add(const BigInt& other) {
    std::uint64_t carry = 0;
    // Runs over other's limbs and keeps going while a carry remains, appending zero limbs to this
    // as needed.
    for (std::size_t i = 0; i < other.limbs.size() || carry != 0; ++i) {
      if (i == limbs.size()) limbs.push_back(0);
      const std::uint64_t x = std::uint64_t{limbs[i]} + (i < other.limbs.size() ? other.limbs[i] : 0) + carry;
      limbs[i] = static_cast<std::uint32_t>(x % kLimb);
      carry = x / kLimb;
    }
  }
  std::string decimal() const {
    if (limbs.empty()) return "0";
    // The top limb is printed as it is, and every lower limb is padded to nine digits: {5, 1}
    // gives "1" + "000000005".
    std::string out = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }
};

// Longest digit text whose exact value is worked out in another base than ten (the work
// grows with the square of the length); a longer one beyond 64 bits becomes a float.
constexpr std::size_t kMaxExactDigits = 256;

// Integer digits in a base; nullopt when a digit is out of range or the text is empty.
// `magnitude` holds the value while it fits in 64 bits, `big` all of it when `exact`.
struct IntValue {
  // fits turns false at the first digit that would overflow uint64 and never turns back. approx
  // always accumulates, so text too long for exact work can still become a double.
  bool fits = true;
  std::uint64_t magnitude = 0;
  long double approx = 0;
  bool exact = true;
  BigInt big;
};

// Builds all three forms in one pass. Each digit is checked against the base, so "9" in octal or
// "2" in binary gives nullopt.
std::optional<IntValue> digits_value(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  IntValue v;
  // Text longer than 256 digits skips the BigInt entirely, since each mul_add costs time in
  // proportion to the limb count.
  v.exact = s.size() <= kMaxExactDigits;
  for (char c : s) {
    unsigned d = 0;
    if (is_ascii_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v.approx = v.approx * base + d;
    if (v.exact) v.big.mul_add(base, d);
    if (v.fits) {
      // magnitude * base + d <= max exactly when magnitude <= (max - d) / base; this form tests
      // for overflow without overflowing.
      if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
        v.fits = false;
      } else {
        v.magnitude = v.magnitude * base + d;
      }
    }
  }
  return v;
}

// `decimal`, when given, is the value's own decimal digits.
Json signed_int(bool negative, const IntValue& v, std::string_view decimal = {}) {
  // A negative value may reach one past INT64_MAX, because the int64 minimum is
  // -9223372036854775808. That magnitude cannot be negated as int64, so the minimum is returned
  // directly.
  constexpr std::uint64_t kMaxPos = std::numeric_limits<std::int64_t>::max();
  if (v.fits && (v.magnitude <= kMaxPos || (negative && v.magnitude == kMaxPos + 1))) {
    if (negative) {
      return v.magnitude == kMaxPos + 1 ? Json(std::numeric_limits<std::int64_t>::min())
                                        : Json(-static_cast<std::int64_t>(v.magnitude));
    }
    return Json(static_cast<std::int64_t>(v.magnitude));
  }
  // With no decimal text and no exact BigInt (non-decimal text of over 256 digits), the long
  // double approximation becomes a double.
  if (decimal.empty() && !v.exact) {
    const auto d = static_cast<double>(v.approx);
    return Json(negative ? -d : d);
  }
  // Beyond int64: the exact decimal digits, kept as the JSON reader keeps a number it cannot
  // hold, so that showing or writing the value back gives every digit.
  const std::string digits = (negative ? "-" : "") + (decimal.empty() ? v.big.decimal() : std::string(decimal));
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kJsonNumberTextSubtype);
}

// Underscores go first, then one sign. "0b", "0x" and "0o" pick bases 2, 16 and 8; a leading 0
// means octal, a ':' means base 60, and anything else is decimal. "-0x10" gives -16, "017" gives
// 15 and "1:30" gives 90.
std::optional<Json> construct_int(std::string_view text) {
  std::string value = without_underscores(text);
  std::string_view s = value;
  if (s.empty()) return std::nullopt;
  const bool negative = s[0] == '-';
  s = drop_sign(s);
  if (s.empty()) return std::nullopt;
  // Zero is handled before the leading-zero octal branch, so "0" and "-0" both give 0.
  if (s == "0") return Json(std::int64_t{0});
  std::optional<IntValue> v;
  if (s.substr(0, 2) == "0b") {
    v = digits_value(s.substr(2), 2);
  } else if (s.substr(0, 2) == "0x") {
    v = digits_value(s.substr(2), 16);
  } else if (s.substr(0, 2) == "0o") {
    v = digits_value(s.substr(2), 8);  // only reachable through !!int
  } else if (s[0] == '0') {
    v = digits_value(s, 8);
  } else if (s.find(':') != std::string_view::npos) {
    // Base 60: each group, from the left, multiplies what came before by 60.
    IntValue sum;
    std::string_view rest = s;
    while (true) {
      const std::size_t colon = rest.find(':');
      // Each group is decimal, and an empty group, as in "1::2", gives nullopt. For "1:30" the sum
      // is 1, then 1*60+30 = 90.
      auto d = digits_value(rest.substr(0, colon), 10);
      if (!d) return std::nullopt;
      sum.approx = sum.approx * 60 + d->approx;
      // Exactness also depends on the whole text's length, so a long base-60 text uses the
      // approximation even when each group is short.
      sum.exact = sum.exact && d->exact && s.size() <= kMaxExactDigits;
      if (sum.exact) {
        sum.big.mul_add(60, 0);
        sum.big.add(d->big);
      }
      if (sum.fits) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // The overflow test for sum*60 + d is split in two, so neither the multiplication nor the
        // addition can wrap.
        if (!d->fits || sum.magnitude > max / 60 || sum.magnitude * 60 > max - d->magnitude) {
          sum.fits = false;
        } else {
          sum.magnitude = sum.magnitude * 60 + d->magnitude;
        }
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    v = std::move(sum);
  } else {
    v = digits_value(s, 10);
    // Decimal digits (never with a leading zero here) are their own exact form.
    if (v) return signed_int(negative, *v, s);
  }
  if (!v) return std::nullopt;
  return signed_int(negative, *v);
}

// A decimal float text (digits, an optional point and an optional exponent) as double.
// Values beyond the double range become infinite or zero, as other readers give them.
std::optional<double> decimal_double(std::string_view s) {
  // from_chars must use up the whole text, or the result is nullopt. Only when it reports out of
  // range does the code below estimate the power of ten of the first non-zero digit.
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide between overflow and underflow from the decimal magnitude.
  long exponent = 0;
  const std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    const bool neg = !ex.empty() && ex[0] == '-';
    ex = drop_sign(ex);
    for (char c : ex) {
      // Exponent digits are capped at 100000, so a huge exponent text cannot overflow long; any
      // value near the cap is far past the double range anyway.
      exponent = std::min(exponent * 10 + (c - '0'), 100000L);
    }
    if (neg) exponent = -exponent;
  }
  // "1e400": the integer part "1" gives 1-0-1+400 = 400 > 0, so infinity. "0.0001e-400": the
  // integer part is all zeros and the fraction "0001" has its first non-zero digit at 3, giving
  // -400-3-1 = -404, so 0.0.
  const std::size_t point = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, point);
  std::size_t first = int_part.find_first_not_of('0');
  long magnitude = 0;
  if (first != std::string_view::npos) {
    magnitude = static_cast<long>(int_part.size() - first) - 1 + exponent;
  } else {
    std::string_view frac =
        point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    std::size_t nz = frac.find_first_not_of('0');
    // A mantissa of all zeros is zero, whatever the exponent.
    if (nz == std::string_view::npos) return 0.0;
    magnitude = exponent - static_cast<long>(nz) - 1;
  }
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Lowercasing makes ".NaN", ".INF" and "1.5E+3" uniform. The sign is applied to the result, so
// "-.inf" gives negative infinity, while NaN ignores the sign.
std::optional<Json> construct_float(std::string_view text) {
  std::string value = without_underscores(text);
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = value;
  if (s.empty()) return std::nullopt;
  const double sign = s[0] == '-' ? -1.0 : 1.0;
  s = drop_sign(s);
  if (s == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
  if (s == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  // Base 60 is summed from the right with weights 1, 60, 3600 and so on: "1:30.5" gives 30.5 +
  // 1*60 = 90.5. Each group is read as its own decimal.
  if (s.find(':') != std::string_view::npos) {
    std::vector<std::string_view> parts;
    std::string_view rest = s;
    while (true) {
      const std::size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    double base = 1, sum = 0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto d = decimal_double(*it);
      if (!d) return std::nullopt;
      sum += *d * base;
      base *= 60;
    }
    return Json(sign * sum);
  }
  // Once the sign is gone, only digits, '.', 'e' and exponent signs may remain. This keeps words
  // that from_chars would accept, such as "inf" or "nan", from being read as numbers.
  if (!std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_digit(c) || c == '.' || c == 'e' || c == '+' || c == '-';
      })) {
    return std::nullopt;
  }
  auto d = decimal_double(s);
  if (!d) return std::nullopt;
  return Json(sign * *d);
}

// ---------------------------------------------------------------------------------------
// Composition: the events of one document become a node graph (aliases share nodes).

constexpr int kMaxDepth = 512;
// The Constructor allows this many nodes beyond those composed, and 64 MiB of scalar text beyond
// the input size. Aliases that repeat a subtree count again each time it is built.
constexpr std::size_t kMaxExpandedNodes = 250'000;
constexpr std::size_t kMaxExpandedBytes = 64u << 20;

// Nodes live in the Composer's deque; emplace_back there keeps earlier addresses valid, which the
// children and anchor pointers rely on.
struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  // Copied from the scalar event; only scalars with this flag and no tag are typed by their
  // content.
  bool plain_implicit = false;
  // Set when the node's end is seen. An alias to a node that is not yet complete lies inside its
  // own anchor and is rejected.
  bool complete = false;
  int depth = 1;  // levels below and including this node, aliases followed
  std::string tag;
  std::string value;
  std::vector<Node*> children;  // a mapping holds key, value, key, value, ...
  yaml_mark_t mark{};
};

// Wraps a libyaml parser that reads from text's buffer, so the text must outlive the object. At
// most one event is held at a time.
class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // The encoding is fixed to UTF-8 rather than detected from the input.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~YamlParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // The next event, or nullptr on a parse error.
  const yaml_event_t* try_next() {
    // The previous event is freed first, so a pointer from an earlier call must not be used after
    // the next call. has_event_ tells the destructor whether event_ still needs freeing.
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_ ? &event_ : nullptr;
  }

  const yaml_event_t& next() {
    if (const yaml_event_t* ev = try_next()) return *ev;
    // Turns a parse failure into a Fault carrying libyaml's problem text, so the Composer never
    // has to test for nullptr.
    throw Fault{YamlStatus::syntax_error, error()};
  }

 private:
  // Reader errors, such as bad encoding, carry only a byte offset. Other errors carry marks, and
  // an optional context with its own position is put in front of the problem.
  std::string error() const {
    if (parser_.error == YAML_MEMORY_ERROR) return "out of memory";
    std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.error == YAML_READER_ERROR) {
      return problem + " at byte " + std::to_string(parser_.problem_offset);
    }
    std::string out;
    if (parser_.context) out = std::string(parser_.context) + " at " + where(parser_.context_mark) + ": ";
    return out + problem + " at " + where(parser_.problem_mark);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// libyaml gives a null pointer for an absent tag or anchor; that becomes empty text.
std::string c_text(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Builds one document's node graph from events and owns every node it makes. anchors_ maps each
// name to its node, so every alias reuses that same Node and the graph may share subtrees.
class Composer {
 public:
  // Reads the first document; nullptr for an empty stream.
  Node* compose(YamlParser& parser) {
    // libyaml's parser produces events in this fixed order (stream start, document start or stream
    // end, node, document end), so these steps read events without checking their types.
    const yaml_event_t* ev = &parser.next();  // stream start
    ev = &parser.next();
    if (ev->type == YAML_STREAM_END_EVENT) return nullptr;
    // ev is the document start.
    ev = &parser.next();
    Node* root = compose_node(parser, *ev);
    ev = &parser.next();  // document end
    // A second document start here fails with multiple_documents instead of leaving the rest
    // unread.
    ev = &parser.next();
    if (ev->type != YAML_STREAM_END_EVENT) {
      fail(YamlStatus::multiple_documents,
           "expected a single document in the stream, but found another document",
           ev->start_mark);
    }
    return root;
  }

  std::size_t node_count() const { return nodes_.size(); }

 private:
  Node* make(Node::Kind kind, const yaml_char_t* tag, const yaml_mark_t& mark) {
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    n.tag = c_text(tag);
    if (n.tag == "!") n.tag.clear();  // the non-specific tag resolves as if there were none
    n.mark = mark;
    return &n;
  }

  // An unnamed anchor is ignored; reusing a name within the document fails.
  void anchor(const yaml_char_t* name, Node* node, const yaml_mark_t& mark) {
    if (!name) return;
    auto [it, inserted] = anchors_.emplace(c_text(name), node);
    if (!inserted) fail(YamlStatus::syntax_error, "found duplicate anchor '" + it->first + "'", mark);
  }

  // Iterative over the event stream, so deep nesting costs no stack.
  Node* compose_node(YamlParser& parser, const yaml_event_t& first) {
    // stack holds the open sequences and mappings. A finished node is attached to the top one;
    // when no container is open, the finished node is the document root.
    std::vector<Node*> stack;
    const yaml_event_t* ev = &first;
    Node* done = nullptr;
    while (true) {
      Node* finished = nullptr;
      switch (ev->type) {
        case YAML_ALIAS_EVENT: {
          const std::string name = c_text(ev->data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            fail(YamlStatus::syntax_error, "found undefined alias '" + name + "'", ev->start_mark);
          }
          // An anchor is registered when its container starts, but complete is set only at its
          // end, so "&a [*a]" finds a and fails as recursive.
          if (!it->second->complete) {
            fail(YamlStatus::syntax_error, "found recursive alias '" + name + "'", ev->start_mark);
          }
          finished = it->second;
          break;
        }
        case YAML_SCALAR_EVENT: {
          Node* n = make(Node::Kind::scalar, ev->data.scalar.tag, ev->start_mark);
          n->value.assign(reinterpret_cast<const char*>(ev->data.scalar.value),
                          ev->data.scalar.length);
          n->plain_implicit = ev->data.scalar.plain_implicit != 0;
          n->complete = true;
          anchor(ev->data.scalar.anchor, n, ev->start_mark);
          finished = n;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev->type == YAML_SEQUENCE_START_EVENT;
          Node* n = make(seq ? Node::Kind::sequence : Node::Kind::mapping,
                         seq ? ev->data.sequence_start.tag : ev->data.mapping_start.tag,
                         ev->start_mark);
          anchor(seq ? ev->data.sequence_start.anchor : ev->data.mapping_start.anchor, n,
                 ev->start_mark);
          // Compares the number of open containers before pushing the new one.
          if (stack.size() >= kMaxDepth) {
            fail(YamlStatus::syntax_error,
                 "nesting deeper than " + std::to_string(kMaxDepth) + " levels", ev->start_mark);
          }
          stack.push_back(n);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          finished = stack.back();
          stack.pop_back();
          finished->complete = true;
          break;
        }
        default:
          fail(YamlStatus::syntax_error, "unexpected event", ev->start_mark);
      }
      if (finished) {
        if (stack.empty()) {
          done = finished;
        } else {
          Node* parent = stack.back();
          parent->children.push_back(finished);
          // depth counts levels through aliases, so alias chains can pass the limit even when the
          // text itself is shallow. A scalar has depth 1, a list holding it has 2, and a list
          // holding that list twice has 3.
          parent->depth = std::max(parent->depth, finished->depth + 1);
          if (parent->depth > kMaxDepth) {
            fail(YamlStatus::syntax_error,
                 "nesting deeper than " + std::to_string(kMaxDepth) + " levels through aliases",
                 ev->start_mark);
          }
        }
      }
      if (done) return done;
      // Reached only while the root is unfinished. The new event replaces the one ev pointed to.
      ev = &parser.next();
    }
  }

  std::deque<Node> nodes_;
  std::unordered_map<std::string, Node*> anchors_;
};

// ---------------------------------------------------------------------------------------
// Construction: nodes become Json values.

std::string tag_suffix(const std::string& tag) {
  // Only tags in the yaml.org namespace give a suffix such as "int" or "map". Any other tag gives
  // empty text, which the node builders treat as unknown.
  if (tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0) return tag.substr(kTagPrefix.size());
  return {};
}

[[noreturn]] void unknown_tag(const Node& n) {
  fail(YamlStatus::unknown_tag, "could not determine a constructor for the tag '" + n.tag + "'",
       n.mark);
}

class Constructor {
 public:
  // The budgets grow with the composed input, so ordinary documents stay within them, while alias
  // fan-out that multiplies nodes or text fails.
  Constructor(std::size_t composed_nodes, std::size_t text_size)
      : node_budget_(composed_nodes + kMaxExpandedNodes),
        byte_budget_(text_size + kMaxExpandedBytes) {}

  Json build(const Node& n) {
    // Counted for every node built, including each repeat of an aliased node, because an alias is
    // built again every time it appears.
    if (++nodes_built_ > node_budget_) {
      fail(YamlStatus::syntax_error, "aliases expand to too many values", n.mark);
    }
    switch (n.kind) {
      case Node::Kind::scalar:
        return scalar(n);
      case Node::Kind::sequence:
        return sequence(n);
      case Node::Kind::mapping:
        return mapping(n);
    }
    return nullptr;
  }

 private:
  Json scalar(const Node& n) {
    // Scalar text counts toward the byte budget whether it ends up as a key or as a value.
    bytes_built_ += n.value.size();
    if (bytes_built_ > byte_budget_) {
      fail(YamlStatus::syntax_error, "aliases expand to too much text", n.mark);
    }
    std::string kind;
    if (n.tag.empty()) {
      // Quoted or block scalars without a tag are strings whatever their content: '123' stays
      // text.
      if (!n.plain_implicit) return n.value;
      switch (resolve_plain(n.value)) {
        case Plain::null: return nullptr;
        case Plain::bool_: kind = "bool"; break;
        case Plain::int_: kind = "int"; break;
        case Plain::float_: kind = "float"; break;
        case Plain::timestamp: kind = "timestamp"; break;
        // "<<" outside a key and a lone "=" stay text: they mean nothing for plain data.
        case Plain::merge:
        case Plain::value:
        case Plain::str: return n.value;
      }
    } else {
      kind = tag_suffix(n.tag);
    }
    const std::string& v = n.value;
    if (kind == "str") return v;
    if (kind == "null") return nullptr;
    if (kind == "bool") {
      std::string lower = v;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // Lowercasing lets an explicit !!bool accept any case, such as "tRuE"; a word outside the
      // lists, such as "y", fails.
      if (auto b = bool_word(lower)) return *b;
      fail(YamlStatus::syntax_error, "invalid boolean '" + v + "'", n.mark);
    }
    if (kind == "int") {
      if (auto i = construct_int(v)) return *i;
      fail(YamlStatus::syntax_error, "invalid integer '" + v + "'", n.mark);
    }
    if (kind == "float") {
      if (auto f = construct_float(v)) return *f;
      fail(YamlStatus::syntax_error, "invalid float '" + v + "'", n.mark);
    }
    if (kind == "timestamp") {
      // Tagged timestamps use the explicit form, so one-digit month and day are accepted; field
      // ranges are checked either way.
      auto t = parse_stamp(v, StampForm::explicit_);
      if (!t || !check_stamp(*t)) fail(YamlStatus::syntax_error, "invalid timestamp '" + v + "'", n.mark);
      return timestamp_json(v, *t);
    }
    // A !!seq or !!map tag on a scalar gets a node-kind message rather than the unknown-tag one.
    if (kind == "seq" || kind == "map") {
      fail(YamlStatus::syntax_error, "expected a " + std::string(kind == "seq" ? "sequence" : "mapping") +
                                        " node, but found scalar",
           n.mark);
    }
    unknown_tag(n);
  }

  Json sequence(const Node& n) {
    // A !!seq tag is accepted, !!map and !!str get node-kind messages, and any other tag is
    // unknown.
    if (!n.tag.empty()) {
      const std::string kind = tag_suffix(n.tag);
      if (kind == "map" || kind == "str") {
        fail(YamlStatus::syntax_error, "expected a " + std::string(kind == "map" ? "mapping" : "scalar") +
                                          " node, but found sequence",
             n.mark);
      }
      if (kind != "seq") unknown_tag(n);
    }
    Json out = Json::array();
    // Each child goes through build, so the node budget and the type checks apply to it.
    for (const Node* child : n.children) out.push_back(build(*child));
    return out;
  }

  // A merge key is either a scalar explicitly tagged !!merge or the plain text "<<"; a quoted "<<"
  // is an ordinary key.
  static bool is_merge_key(const Node& k) {
    if (k.kind != Node::Kind::scalar) return false;
    if (!k.tag.empty()) return tag_suffix(k.tag) == "merge";
    return k.plain_implicit && k.value == "<<";
  }

  // The pairs of a mapping with its merge keys applied: merged pairs first (a list of
  // mappings merges so that earlier mappings win), then the mapping's own pairs.
  void flatten(const Node& n, std::vector<std::pair<const Node*, const Node*>>& out) {
    // Pairs are listed in the order they will be added, and a repeated key takes the last value.
    // Own pairs therefore override merged ones, and merge lists are reversed so that earlier
    // mappings come last and win: with "<<: [*a, *b]" where both define x, a's x is kept.
    std::vector<std::pair<const Node*, const Node*>> merged, own;
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node* key = n.children[i];
      const Node* value = n.children[i + 1];
      if (!is_merge_key(*key)) {
        own.emplace_back(key, value);
        continue;
      }
      if (value->kind == Node::Kind::mapping) {
        // A merged mapping is flattened recursively, so its own merge keys apply too.
        flatten(*value, merged);
      } else if (value->kind == Node::Kind::sequence) {
        std::vector<std::vector<std::pair<const Node*, const Node*>>> parts;
        for (const Node* sub : value->children) {
          if (sub->kind != Node::Kind::mapping) {
            fail(YamlStatus::syntax_error,
                 "while constructing a mapping: expected a mapping for merging", sub->mark);
          }
          flatten(*sub, parts.emplace_back());
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
          merged.insert(merged.end(), it->begin(), it->end());
        }
      } else {
        fail(YamlStatus::syntax_error,
             "while constructing a mapping: expected a mapping or list of mappings for merging",
             value->mark);
      }
      // Each merge key counts against the node budget, because the merged pairs are copied here
      // without being built.
      if (++nodes_built_ > node_budget_) {
        fail(YamlStatus::syntax_error, "aliases expand to too many values", n.mark);
      }
    }
    out.insert(out.end(), merged.begin(), merged.end());
    out.insert(out.end(), own.begin(), own.end());
  }

  // Only scalars may be keys. The built key becomes text: strings stay as they are, timestamps
  // become their original text, and other values go through json_key_text.
  std::string key_text(const Node& k) {
    if (k.kind != Node::Kind::scalar) fail(YamlStatus::syntax_error, "found unhashable key", k.mark);
    Json key = build(k);
    if (key.is_string()) return key.get<std::string>();
    if (key.is_binary()) return yaml_text_form(key);
    return json_key_text(key);
  }

  // The tag rules mirror sequence(). Keys are turned into text in flattened order, and the builder
  // settles repeated keys.
  Json mapping(const Node& n) {
    if (!n.tag.empty()) {
      const std::string kind = tag_suffix(n.tag);
      if (kind == "seq" || kind == "str") {
        fail(YamlStatus::syntax_error, "expected a " + std::string(kind == "seq" ? "sequence" : "scalar") +
                                          " node, but found mapping",
             n.mark);
      }
      if (kind != "map") unknown_tag(n);
    }
    std::vector<std::pair<const Node*, const Node*>> pairs;
    flatten(n, pairs);
    JsonObjectBuilder builder;
    for (const auto& [k, v] : pairs) {
      std::string key = key_text(*k);
      builder.add(std::move(key), build(*v));
    }
    return builder.take();
  }

  // Both budgets are fixed at construction; the two counters only grow while the root is built.
  std::size_t node_budget_;
  std::size_t byte_budget_;
  std::size_t nodes_built_ = 0;
  std::size_t bytes_built_ = 0;
};

// ---------------------------------------------------------------------------------------
// The common case read in one pass: plain data without anchors, aliases, tags, merge keys or
// complex keys goes from events straight to values. Anything else (and any error) returns
// nullopt, and the document is read again by the composer above, which knows every rule and
// every message; both give the same value for what this pass accepts.

}  // namespace

namespace yaml_detail {

// Mirrors the untagged plain branch of Constructor::scalar, but gives nullopt where that branch
// would fail, and for "<<", which may be a merge key. The single-pass reader then hands the
// document to the composer for the right error or merge.
std::optional<Json> plain_scalar_json(std::string_view v) {
  switch (resolve_plain(v)) {
    case Plain::null:
      return Json(nullptr);
    case Plain::bool_: {
      std::string lower(v);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (auto b = bool_word(lower)) return Json(*b);
      return std::nullopt;
    }
    case Plain::int_:
      return construct_int(v);
    case Plain::float_:
      return construct_float(v);
    case Plain::timestamp: {
      auto t = parse_stamp(v, StampForm::explicit_);
      if (!t || !check_stamp(*t)) return std::nullopt;
      return timestamp_json(v, *t);
    }
    case Plain::merge:
      return std::nullopt;
    case Plain::value:
    case Plain::str:
      return Json(std::string(v));
  }
  return std::nullopt;
}

}  // namespace yaml_detail

namespace {

// A list or mapping of plain data being read. Most mappings of plain data are small, so each
// starts with room for a few members.
struct PlainFrame {
  bool mapping = false;
  Json list;
  JsonObjectBuilder members;       // a repeated key keeps its first position, takes the last value
  std::optional<std::string> key;  // a key read, its value pending

  // The list is moved out; the frame is popped right after this call.
  Json take() { return mapping ? members.take() : std::move(list); }
};

// Opens the list or mapping an event starts; false where the full reader decides: an anchor or
// tag, a container as a mapping key, nesting near the limit.
bool open_plain_frame(std::vector<PlainFrame>& stack, const yaml_event_t& ev) {
  // A container opened as a mapping key shows up as a top frame that is a mapping with no key
  // pending.
  const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
  if ((seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor) ||
      (seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag)) {
    return false;
  }
  if (!stack.empty() && stack.back().mapping && !stack.back().key) return false;
  // Stops one level short of kMaxDepth, so documents near the limit go to the composer, which
  // gives the depth error with its message.
  if (stack.size() + 1 >= static_cast<std::size_t>(kMaxDepth)) return false;
  PlainFrame& frame = stack.emplace_back();
  frame.mapping = !seq;
  if (seq) {
    frame.list = Json::array();
    frame.list.get_ref<Json::array_t&>().reserve(4);
  } else {
    frame.members.reserve(4);
  }
  return true;
}

// A value read into the open list, or into the open mapping as its key or its pending key's value.
void add_to_plain_frame(PlainFrame& top, Json value) {
  // A non-text key is turned into text the same way Constructor::key_text does it, so both passes
  // name keys alike.
  if (!top.mapping) {
    top.list.get_ref<Json::array_t&>().push_back(std::move(value));
  } else if (!top.key) {
    if (value.is_string())
      top.key = value.get<std::string>();
    else if (value.is_binary())
      top.key = yaml_text_form(value);
    else
      top.key = json_key_text(value);
  } else {
    top.members.add(std::move(*top.key), std::move(value));
    top.key.reset();
  }
}

// Every failure, libyaml parse errors included, returns nullopt rather than an error;
// load_yaml_events then reads the text again with the composer, which supplies the status and
// message. An empty stream gives null directly.
std::optional<Json> read_plain_document(std::string_view text) {
  YamlParser events(text);
  const yaml_event_t* ev = events.try_next();
  if (!ev || ev->type != YAML_STREAM_START_EVENT) return std::nullopt;
  ev = events.try_next();
  if (!ev) return std::nullopt;
  if (ev->type == YAML_STREAM_END_EVENT) return Json(nullptr);
  if (ev->type != YAML_DOCUMENT_START_EVENT) return std::nullopt;

  std::vector<PlainFrame> stack;
  std::optional<Json> root;
  while (!root) {
    ev = events.try_next();
    if (!ev) return std::nullopt;
    Json value;
    switch (ev->type) {
      case YAML_SCALAR_EVENT: {
        if (ev->data.scalar.anchor || ev->data.scalar.tag) return std::nullopt;
        const std::string_view v(reinterpret_cast<const char*>(ev->data.scalar.value), ev->data.scalar.length);
        // A key that is quoted, or plain and resolving to a string, becomes the pending key
        // directly. Plain keys such as "1" or "true" go through typing below, and a plain "<<"
        // ends the pass because plain_scalar_json gives nullopt for it.
        if (!stack.empty() && stack.back().mapping && !stack.back().key &&
            (!ev->data.scalar.plain_implicit || resolve_plain(v) == Plain::str)) {
          stack.back().key.emplace(v);  // a text key, kept as it is
          continue;
        }
        if (ev->data.scalar.plain_implicit) {
          std::optional<Json> typed = plain_scalar_json(v);
          if (!typed) return std::nullopt;
          value = std::move(*typed);
        } else {
          value = std::string(v);
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (!open_plain_frame(stack, *ev)) return std::nullopt;
        continue;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // A frame is there to take: libyaml pairs every end with a start, and each start in this
        // pass either pushed a frame or ended the pass.
        value = stack.back().take();
        stack.pop_back();
        break;
      }
      default:
        return std::nullopt;
    }
    // With no frame open, the value is the document root and the loop ends.
    if (stack.empty()) {
      root = std::move(value);
      break;
    }
    add_to_plain_frame(stack.back(), std::move(value));
  }
  // The document must end here and be the only one; a second document goes to the composer, which
  // reports it.
  ev = events.try_next();
  if (!ev || ev->type != YAML_DOCUMENT_END_EVENT) return std::nullopt;
  ev = events.try_next();
  if (!ev || ev->type != YAML_STREAM_END_EVENT) return std::nullopt;
  return root;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::string> first_repeated_key(std::string_view text) noexcept {
  // Walks raw events and compares key texts as written, not their resolved values, so "1" and "01"
  // differ. Merge keys "<<" are skipped, and only scalar keys are compared. A parse error ends the
  // walk and gives nullopt.
  try {
    struct Frame {
      bool mapping = false;
      // Flips once per node in the mapping, so it is true exactly when the next node is a key; a
      // container or alias key flips it too.
      bool at_key = true;
      std::set<std::string, std::less<>> keys;
    };
    std::vector<Frame> stack;
    YamlParser events(text);
    for (const yaml_event_t* ev = events.try_next(); ev != nullptr; ev = events.try_next()) {
      const yaml_event_type_t type = ev->type;
      if (type == YAML_STREAM_END_EVENT) break;
      if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
        // Each end pops the frame its start pushed.
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      const bool node = type == YAML_SCALAR_EVENT || type == YAML_ALIAS_EVENT ||
                        type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT;
      if (!node) continue;
      if (!stack.empty() && stack.back().mapping) {
        Frame& top = stack.back();
        if (top.at_key && type == YAML_SCALAR_EVENT) {
          std::string key(reinterpret_cast<const char*>(ev->data.scalar.value),
                          ev->data.scalar.length);
          if (key != "<<" && !top.keys.insert(key).second) {
            return "found duplicate key '" + key + "' (line " +
                   std::to_string(ev->start_mark.line + 1) + ")";
          }
        }
        top.at_key = !top.at_key;
      }
      // The new frame is pushed after the parent's at_key was flipped, so the container itself
      // counted as the parent's key or value.
      if (type == YAML_MAPPING_START_EVENT)
        stack.push_back(Frame{.mapping = true, .at_key = true, .keys = {}});
      if (type == YAML_SEQUENCE_START_EVENT)
        stack.push_back(Frame{.mapping = false, .at_key = true, .keys = {}});
    }
  } catch (const std::exception&) {
    // What cannot be walked is for the reader to refuse.
  }
  return std::nullopt;
}

// The block reader is tried first. If it gives no value or throws, the event reader reads the
// whole text and gives the value or the error status and message.
YamlLoad load_yaml(std::string_view text) noexcept {
  try {
    if (std::optional<Json> block = read_block_document(text)) {
      YamlLoad result;
      result.value = std::move(*block);
      return result;
    }
  } catch (const std::exception&) {
    // The event reader below tells what went wrong.
  }
  return load_yaml_events(text);
}

// Same fallback as load_yaml; the event reader is given only the text.
YamlLoad load_yaml_trimmed(std::string_view text, std::size_t depth,
                           const std::vector<std::string_view>& kept) noexcept {
  try {
    if (std::optional<Json> block = read_block_trimmed(text, depth, kept)) {
      YamlLoad result;
      result.value = std::move(*block);
      return result;
    }
  } catch (const std::exception&) {
    // The event reader below tells what went wrong.
  }
  return load_yaml_events(text);
}

namespace {

// Whether a key of letters, digits, '_' and '-' may stand in the text: its own characters
// are there, or an escape that makes such a character (\x, \u, \U) or joins a text over
// a line break. Folding and every other form keep a key's characters as written.
bool key_may_stand_in(std::string_view text, std::string_view key) {
  // For key "port" and text "a: 1", with no "port" and no backslash, the result is false, and
  // load_yaml_member answers nullopt without parsing. A key with any other characters always gives
  // true.
  const bool plain_key = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
  });
  if (!plain_key) return true;
  if (byte_scan::find(text, key) != std::string_view::npos) return true;
  std::size_t at = 0;
  while (at < text.size()) {
    const void* slash = std::memchr(text.data() + at, '\\', text.size() - at);
    if (slash == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(slash) - text.data());
    // A backslash at the very end escapes nothing.
    if (at + 1 == text.size()) return false;
    const char next = text[at + 1];
    if (next == 'x' || next == 'u' || next == 'U' || next == '\n' || next == '\r') return true;
    // Skips the escaped character, so a doubled backslash followed by 'x' is not taken as a \x
    // escape.
    at += 2;
  }
  return false;
}

}  // namespace

// Runs the cheap text test first, then the block reader, then a full event load. The result is
// nullopt when the key cannot be in the text, the load fails, the root is not a mapping, or the
// key is missing.
std::optional<Json> load_yaml_member(std::string_view text, std::string_view key) noexcept {
  if (!key_may_stand_in(text, key)) return std::nullopt;
  try {
    try {
      if (auto block = read_block_member(text, key)) return std::move(block->second);
    } catch (const std::exception&) {
      // The event reader below reads it.
    }
    YamlLoad load = load_yaml_events(text);
    if (!load.ok() || !load.value.is_object()) return std::nullopt;
    const auto found = load.value.find(std::string(key));
    if (found == load.value.end()) return std::nullopt;
    return std::move(*found);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The single-pass reader handles plain documents, and anything it declines is composed and
// constructed. On failure the value becomes null with a status: a Fault keeps its own, while
// memory exhaustion and other exceptions become syntax_error.
YamlLoad yaml_detail::load_yaml_events(std::string_view text) noexcept {
  YamlLoad result;
  try {
    if (std::optional<Json> plain = read_plain_document(text)) {
      result.value = std::move(*plain);
      return result;
    }
    YamlParser parser(text);
    Composer composer;
    const Node* root = composer.compose(parser);
    if (root) {
      // Budgets are sized after composition, from the composed node count and the input length.
      Constructor constructor(composer.node_count(), text.size());
      result.value = constructor.build(*root);
    }
  } catch (const Fault& f) {
    result.value = nullptr;
    result.status = f.status;
    result.message = f.message;
  } catch (const std::bad_alloc&) {
    result.value = nullptr;
    result.status = YamlStatus::syntax_error;
    result.message = "out of memory";
  } catch (const std::exception& e) {
    result.value = nullptr;
    result.status = YamlStatus::syntax_error;
    result.message = e.what();
  }
  return result;
}

// nullopt when read_file_capped gives nothing or an exception escapes; otherwise the result of
// mapping() on the load.
std::optional<Json> load_yaml_mapping_file(const std::filesystem::path& path,
                                           std::uintmax_t cap) noexcept {
  try {
    std::optional<std::string> text = read_file_capped(path, cap);
    if (!text) return std::nullopt;
    return load_yaml(*text).mapping();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Uses the explicit form, so "2001-1-5" is accepted; ranges are checked, so "2001-02-30" gives
// nullopt.
std::optional<Json> make_yaml_timestamp(std::string_view text) {
  auto t = parse_stamp(text, StampForm::explicit_);
  if (!t || !check_stamp(*t)) return std::nullopt;
  return timestamp_json(text, *t);
}

bool is_yaml_timestamp(const Json& value) noexcept {
  return is_yaml_date(value) || is_yaml_datetime(value);
}

// Both tests need the binary value to carry a subtype; the subtype alone tells dates, date-times
// and number texts apart.
bool is_yaml_date(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kYamlDateSubtype;
}

bool is_yaml_datetime(const Json& value) noexcept {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kYamlDateTimeSubtype;
}

// Gives empty text for any value that is not a timestamp.
std::string yaml_timestamp_text(const Json& value) {
  if (!is_yaml_timestamp(value)) return {};
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Timestamps print as their original text rather than as binary.
std::string yaml_text_form(const Json& value) {
  if (is_yaml_timestamp(value)) return yaml_timestamp_text(value);
  return text_form(value);
}

// Number texts kept as binary report "int" or "float", and timestamps "date" or "datetime";
// everything else uses kind_name.
std::string yaml_kind_name(const Json& value) {
  if (value.is_binary()) {
    if (is_json_number_text(value)) return is_json_integer_text(value) ? "int" : "float";
    if (is_yaml_date(value)) return "date";
    if (is_yaml_datetime(value)) return "datetime";
  }
  return kind_name(value);
}

}  // namespace velmor::base
