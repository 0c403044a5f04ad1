/*
 * Implements the error type, the envelope writer and the codec primitives that the records'
 * from_json and to_json rely on. Each decode overload checks one JSON value against the C++ type
 * it fills and throws a ValidationError through fail(). The error carries a Where holding the
 * record name and the dotted path that Where::at builds up member by member. encode turns a field
 * back into JSON, and for free-form Json members it checks the outer Shape first. emit_json wraps
 * data in the versioned envelope and writes the whole line in one go.
 */
#include "velmor/display/json_shape.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "velmor/base/text.hpp"
#include "velmor/display/json_shape_codec.hpp"
#include "velmor/display/output.hpp"

namespace velmor::display::json_shape {

namespace {

std::string validation_text(const std::string& record, const std::string& field,
                            const std::string& problem) {
  std::string text = "invalid " + record + ": ";
  // An empty path drops the field part, giving "invalid <record>: <problem>".
  if (!field.empty()) text += field + ": ";
  return text + problem;
}

}  // namespace

// Keeps the three parts apart, so callers can read field() without parsing what().
ValidationError::ValidationError(std::string record, std::string field, std::string problem)
    : std::invalid_argument(validation_text(record, field, problem)),
      record_(std::move(record)),
      field_(std::move(field)),
      problem_(std::move(problem)) {}

std::string envelope_text(const Json& data) {
  Json envelope = Json::object();
  envelope["v"] = CONTRACT_VERSION;
  envelope["data"] = data;
  return base::dump_json_strict(envelope, base::JsonStyle::compact);
}

void emit_json(const Json& data, std::ostream& out) {
  // The text and its line end are built in full before anything is written, so an envelope that
  // throws while being built leaves the stream untouched.
  std::string line = envelope_text(data);
  line += '\n';
  out << line;
  out.flush();
}

void emit_json(const Json& data) {
  std::string line = envelope_text(data);
  line += '\n';
  // This overload writes through the console rather than a stream argument.
  display::output::console().write(line);
}

namespace codec {

Where Where::at(std::string_view member) const {
  Where inner{record, path};
  // The first member takes no dot: at("sessions"), then at(0), then at("chain_verified") gives
  // "sessions.0.chain_verified".
  if (!inner.path.empty()) inner.path += '.';
  inner.path += member;
  return inner;
}

Where Where::at(std::size_t index) const { return at(std::to_string(index)); }

// Always throws, so callers need no return after it.
void fail(const Where& where, std::string problem) {
  throw ValidationError(where.record, where.path, std::move(problem));
}

std::string kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "none";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    // Signed and unsigned integers share one name in messages.
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "mapping";
    default: return "value without a JSON form";
  }
}

namespace {

bool is_integer(const Json& value) {
  // Unsigned values count as integers only up to the int64 maximum, so 2^63 is not an integer
  // here.
  return value.is_number_integer() &&
         (!value.is_number_unsigned() ||
          value.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

bool all_items(const Json& list, bool (*test)(const Json&)) {
  for (const Json& item : list) {
    // Stops at the first item that fails; an empty list passes.
    if (!test(item)) return false;
  }
  return true;
}

bool is_mapping(const Json& value) { return value.is_object(); }
bool is_text(const Json& value) { return value.is_string(); }
bool is_text_list(const Json& value) { return value.is_array() && all_items(value, is_text); }

bool shape_fits(const Json& value, Shape shape) {
  switch (shape) {
    case Shape::any: return true;
    case Shape::mapping: return value.is_object();
    case Shape::mapping_or_none: return value.is_object() || value.is_null();
    case Shape::list_of_mappings: return value.is_array() && all_items(value, is_mapping);
    case Shape::list_of_mappings_or_none:
      return value.is_null() || (value.is_array() && all_items(value, is_mapping));
    case Shape::mapping_list_or_none:
      return value.is_object() || value.is_array() || value.is_null();
    // Any text passes unchecked, while a number passes only if it is an integer that fits int64,
    // so floats fail.
    case Shape::int_text_or_none: return value.is_null() || value.is_string() || is_integer(value);
    case Shape::text_to_text_lists:
      if (!value.is_object()) return false;
      for (const auto& item : value.items()) {
        if (!is_text_list(item.value())) return false;
      }
      return true;
    case Shape::text_to_mappings:
      if (!value.is_object()) return false;
      for (const auto& item : value.items()) {
        if (!item.value().is_object()) return false;
      }
      return true;
  }
  // Reached only for a value outside the enumerators, which then fits no shape.
  return false;
}

const char* shape_words(Shape shape) {
  switch (shape) {
    case Shape::any: return "any value";
    case Shape::mapping: return "a mapping";
    case Shape::mapping_or_none: return "a mapping or none";
    case Shape::list_of_mappings: return "a list of mappings";
    case Shape::list_of_mappings_or_none: return "a list of mappings or none";
    case Shape::mapping_list_or_none: return "a mapping, a list or none";
    case Shape::int_text_or_none: return "an integer, a text or none";
    case Shape::text_to_text_lists: return "a mapping of lists of texts";
    case Shape::text_to_mappings: return "a mapping of mappings";
  }
  return "a value";
}

}  // namespace

void check_shape(const Json& value, Shape shape, const Where& where) {
  if (!shape_fits(value, shape)) {
    // For example, "expected a mapping or none, got list".
    fail(where, std::string("expected ") + shape_words(shape) + ", got " + kind_name(value));
  }
}

// The scalar overloads ignore the Shape; only the Json overload checks it.
void decode(const Json& value, std::string& out, Shape, const Where& where) {
  if (!value.is_string()) fail(where, "expected a text, got " + kind_name(value));
  out = value.get<std::string>();
}

void decode(const Json& value, std::int64_t& out, Shape, const Where& where) {
  if (is_integer(value)) {
    out = value.get<std::int64_t>();
    return;
  }
  if (value.is_number_float()) {
    // A whole number written as a float (10.0) is that integer; 2^63 itself is out of range.
    double number = value.get<double>();
    // Infinities and NaN are rejected first. The lower bound admits the lowest int64, and the
    // upper bound is exclusive.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(number);
      return;
    }
    // A fractional or out-of-range float fails instead of being rounded or clamped.
    fail(where, "expected an integer, got a float that is not one");
  }
  if (value.is_string()) {
    // Accepts whatever base::parse_int accepts; other text fails, naming the text.
    if (auto parsed = base::parse_int(value.get<std::string>())) {
      out = *parsed;
      return;
    }
    fail(where, "expected an integer, got a text that is not one");
  }
  // Booleans, null, lists and mappings are never turned into integers.
  fail(where, "expected an integer, got " + kind_name(value));
}

void decode(const Json& value, double& out, Shape, const Where& where) {
  // Integers are accepted too and converted to double.
  if (!value.is_number()) fail(where, "expected a number, got " + kind_name(value));
  out = value.get<double>();
}

void decode(const Json& value, bool& out, Shape, const Where& where) {
  if (!value.is_boolean()) fail(where, "expected a boolean, got " + kind_name(value));
  out = value.get<bool>();
}

void decode(const Json& value, Json& out, Shape shape, const Where& where) {
  // The shape is checked before copying, so out is left unchanged when the value does not fit.
  check_shape(value, shape, where);
  out = value;
}

Json encode(const std::string& value, Shape, const Where&) { return value; }
Json encode(std::int64_t value, Shape, const Where&) { return value; }
Json encode(double value, Shape, const Where&) { return value; }
Json encode(bool value, Shape, const Where&) { return value; }
// Checking here makes a wrongly shaped free-form member fail while to_json runs, before emit
// prints anything.
Json encode(const Json& value, Shape shape, const Where& where) {
  check_shape(value, shape, where);
  return value;
}

}  // namespace codec

}  // namespace velmor::display::json_shape
