#pragma once
// The JSON value, its one writer and a forgiving reader.
//
// Every JSON text velmor writes goes through dump_json: pure ASCII, floats in their
// shortest round-trip form, NaN and the infinities as bare words (dump_json_strict, for
// output that strict readers take, never writes a token that is not JSON). Readers of
// outside JSON go through parse_json, which never throws and decodes bad text with U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmor::base {

// Objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

enum class JsonStyle {
  compact,   // {"a":1,"b":[1,2]}
  spaced,    // {"a": 1, "b": [1, 2]}
  indented,  // two blanks per level, ": " after keys, "," at line ends
};

// Writes `value` as ASCII-only JSON text without a trailing line break.
// Strings: printable ASCII as is (with \" and \\), \b \f \n \r \t, everything else as
// lowercase \uXXXX (surrogate pairs beyond U+FFFF); invalid UTF-8 is written as \ufffd.
// Floats: shortest text that reads back to the same double, with a point or an exponent:
// 10.0, 0.0001, 1000000000000000.0, 1e+16, 1.5e-05, NaN, Infinity, -Infinity.
// A binary value (a YAML date or time) is written as the text it carries; a number kept as
// its text (see parse_json) as that text. Throws std::invalid_argument for a discarded value.
std::string dump_json(const Json& value, JsonStyle style = JsonStyle::compact);

// As dump_json, for output read by strict JSON readers (`--json`): NaN is written as null
// and an infinity as 1e400 or -1e400 (which such readers take as the same infinity); every
// other value as dump_json writes it.
std::string dump_json_strict(const Json& value, JsonStyle style = JsonStyle::compact);

// A number beyond the double range that parse_json met keeps its own text: a binary value
// of this subtype holding the digits as written ("1e400"), so that writing it gives those
// digits back instead of "Infinity". It is no number to is_number(); json_number_text()
// gives its text, and as_double its value (an infinity).
inline constexpr std::uint64_t kJsonNumberTextSubtype = 0x6e;  // 'n'
bool is_json_number_text(const Json& value) noexcept;
std::string json_number_text(const Json& value);
// True for a number text that is an integer (an optional "-" and digits): one too large for
// 64 bits, as the YAML reader keeps it.
bool is_json_integer_text(const Json& value) noexcept;

// As dump_json, with the keys of every object (nested ones too) sorted by code point.
// The compact form is the canonical text that record hashes are computed over.
std::string dump_json_sorted(const Json& value, JsonStyle style = JsonStyle::compact);

// The JSON text of a scalar used as a mapping key: a string is itself, other scalars are
// their JSON text (1 -> "1", 2.5 -> "2.5", true -> "true", null -> "null").
// Throws std::invalid_argument for an array, object or binary value.
std::string json_key_text(const Json& key);

// The float text dump_json writes (10.0, 1e+16, NaN, -Infinity).
std::string json_float_text(double value);

// Parses one JSON value with white space around it; nullopt when the text is not JSON.
// Never throws. Forgiving where outside data needs it:
//  - invalid UTF-8 and lone surrogate escapes decode as U+FFFD;
//  - NaN, Infinity and -Infinity are read as floats (dump_json writes them);
//  - integers beyond 64 bits become floats; a number beyond the double range keeps its
//    text (kJsonNumberTextSubtype above);
//  - a repeated key keeps its first position and takes the last value;
//  - nesting deeper than kJsonMaxDepth is refused.
inline constexpr int kJsonMaxDepth = 1024;
std::optional<Json> parse_json(std::string_view text);

// Builds an object member by member in linear time (Json::operator[] searches the
// members). A repeated key keeps its first position and takes the last value, as
// readers of JSON and YAML mappings want.
class JsonObjectBuilder {
 public:
  void add(std::string key, Json value);
  // Room for `count` members (readers that know the member count up front).
  void reserve(std::size_t count) { members().reserve(count); }
  // The object built so far; the builder starts over empty.
  Json take() {
    index_.clear();
    if (object_.is_null()) return Json::object();
    return std::exchange(object_, Json());
  }

 private:
  // Made on the first member: readers build an object per JSON object they meet, and an
  // empty one made up front would be one more allocation each time.
  Json::object_t::Container& members() {
    if (object_.is_null()) object_ = Json::object();
    return static_cast<Json::object_t::Container&>(object_.get_ref<Json::object_t&>());
  }

  Json object_;  // null until the first member
  std::unordered_map<std::string, std::size_t> index_;  // built once the object grows
};

// The form of a value inside a message: None, True, False, integers in decimal,
// floats as written by json_float_text (but nan, inf, -inf), texts in their quoted form
// ('x', or "x" when the text holds a single quote), lists as [a, b] and mappings as
// {'k': v}.
std::string display_form(const Json& value);

// A JSON integer within 64 bits (booleans and floats are not integers); an integer beyond
// that range counts as no number.
std::optional<std::int64_t> as_int64(const Json& value);

// A value as a line of text shows it: a text as itself, anything else in its display form
// (5, 1.5, True, None, ['a']).
std::string text_form(const Json& value);

// The kind of a value in the words of the loosely typed tools that send and read it: NoneType,
// bool, int, float, str, list, dict (bytes for binary data).
const char* kind_name(const Json& value);

// Truth as loosely typed data means it: null, false, 0, 0.0, "" and empty containers are false;
// everything else (NaN included) is true.
bool truthy(const Json& value);

// The member `key` of a mapping, or null when the value is no mapping or lacks the key.
const Json* find_member(const Json& object, std::string_view key);

// The member `key` when it is a mapping, else an empty mapping.
const Json& object_member(const Json& object, std::string_view key);

// The member `key` when it is there and true (see truthy), else null.
const Json* truthy_member(const Json& object, std::string_view key);

// An optional value as a line of text shows it: "" when missing or null, else its text_form.
std::string text_or_empty(const Json* value);

// An optional value as JSON: null when empty, else the value (through its to_json when it has one).
template <typename T>
Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (requires { value->to_json(); }) {
    return value->to_json();
  } else {
    return Json(*value);
  }
}

}  // namespace velmor::base
