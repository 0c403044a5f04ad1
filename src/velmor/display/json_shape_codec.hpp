#pragma once
// How an output record is read from named values and written back, driven by a table of its
// fields. Internal to json_shape: each record's table is a RecordTable specialisation in
// json_shape_records.cpp.
//
//   template <> struct RecordTable<Workspace> {
//     static constexpr const char* name = "Workspace";
//     static auto fields() {
//       return std::make_tuple(req<Workspace>("path", &Workspace::path),
//                              opt<Workspace>("project_id", &Workspace::project_id));
//     }
//   };
//
// A field has its name, its JSON name (the same for plain records), its member, whether it is
// required, and for free-form Json members the outer shape its value must have. A field that
// is not given keeps the member's initial value: that is its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmor/display/json_shape.hpp"

namespace velmor::display::json_shape::codec {

// The outer shape of a free-form Json member.
enum class Shape {
  any,
  mapping,
  mapping_or_none,
  list_of_mappings,
  list_of_mappings_or_none,
  mapping_list_or_none,
  int_text_or_none,
  text_to_text_lists,  // mapping whose values are lists of texts
  text_to_mappings,    // mapping whose values are mappings
};

template <class R, class T>
struct Field {
  const char* name;
  const char* json_name;
  T R::*member;
  bool required;
  Shape shape;
};

// `B` may be a base of `R` (the fields of ContextOwnedItem in its three items).
template <class R, class B, class T>
constexpr Field<R, T> field(const char* name, const char* json_name, T B::*member, bool required,
                            Shape shape = Shape::any) {
  static_assert(std::is_base_of_v<B, R>);
  return Field<R, T>{name, json_name, static_cast<T R::*>(member), required, shape};
}
template <class R, class B, class T>
constexpr Field<R, T> req(const char* name, T B::*member, Shape shape = Shape::any) {
  return field<R>(name, name, member, true, shape);
}
template <class R, class B, class T>
constexpr Field<R, T> opt(const char* name, T B::*member, Shape shape = Shape::any) {
  return field<R>(name, name, member, false, shape);
}

// With a JSON name that differs from the field name (context items).
template <class R, class B, class T>
constexpr Field<R, T> req_as(const char* name, const char* json_name, T B::*member,
                             Shape shape = Shape::any) {
  return field<R>(name, json_name, member, true, shape);
}
template <class R, class B, class T>
constexpr Field<R, T> opt_as(const char* name, const char* json_name, T B::*member,
                             Shape shape = Shape::any) {
  return field<R>(name, json_name, member, false, shape);
}

template <class R>
struct RecordTable;  // specialised per record

// Where a value sits: the record being built and the dotted path inside it.
struct Where {
  const char* record;
  std::string path;
  Where at(std::string_view member) const;
  Where at(std::size_t index) const;
};

[[noreturn]] void fail(const Where& where, std::string problem);
// "int", "text", "mapping", ... for messages.
std::string kind_name(const Json& value);
void check_shape(const Json& value, Shape shape, const Where& where);

void decode(const Json& value, std::string& out, Shape shape, const Where& where);
void decode(const Json& value, std::int64_t& out, Shape shape, const Where& where);
void decode(const Json& value, double& out, Shape shape, const Where& where);
void decode(const Json& value, bool& out, Shape shape, const Where& where);
void decode(const Json& value, Json& out, Shape shape, const Where& where);

Json encode(const std::string& value, Shape shape, const Where& where);
Json encode(std::int64_t value, Shape shape, const Where& where);
Json encode(double value, Shape shape, const Where& where);
Json encode(bool value, Shape shape, const Where& where);
Json encode(const Json& value, Shape shape, const Where& where);

template <class R>
R decode_record(const Json& values, const Where& where);
template <class R>
Json encode_record(const R& record, const Where& where);

template <class T>
void decode(const Json& value, std::optional<T>& out, Shape shape, const Where& where) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  T inner{};
  decode(value, inner, shape, where);
  out = std::move(inner);
}

template <class T>
void decode(const Json& value, std::vector<T>& out, Shape shape, const Where& where) {
  if (!value.is_array()) fail(where, "expected a list, got " + kind_name(value));
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    T item{};
    decode(value[i], item, shape, where.at(i));
    out.push_back(std::move(item));
  }
}

template <class R>
requires requires { RecordTable<R>::name; }
void decode(const Json& value, R& out, Shape, const Where& where) {
  out = decode_record<R>(value, where);
}

template <class T>
Json encode(const std::optional<T>& value, Shape shape, const Where& where) {
  if (!value) return nullptr;
  return encode(*value, shape, where);
}

template <class T>
Json encode(const std::vector<T>& values, Shape shape, const Where& where) {
  Json out = Json::array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(encode(values[i], shape, where.at(i)));
  }
  return out;
}

template <class R>
requires requires { RecordTable<R>::name; }
Json encode(const R& value, Shape, const Where& where) { return encode_record(value, where); }

// Context items take values under their JSON names and keep the rest as extra members.
template <class R>
constexpr bool kIsContextItem = std::is_base_of_v<ContextOwnedItem, R>;

template <class R>
R decode_record(const Json& values, const Where& where) {
  if (!values.is_object()) fail(where, "expected a mapping, got " + kind_name(values));
  R record{};
  auto fields = RecordTable<R>::fields();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          auto it = values.find(field.json_name);
          if constexpr (kIsContextItem<R>) {
            if (it == values.end()) it = values.find(field.name);
          }
          if (it == values.end()) {
            if (field.required) fail(where.at(field.json_name), "field required");
            return;
          }
          decode(*it, record.*(field.member), field.shape, where.at(field.json_name));
        };
        (one(f), ...);
      },
      fields);
  if constexpr (kIsContextItem<R>) {
    record.extra = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
      const std::string& key = it.key();
      bool known = false;
      std::apply([&](const auto&... f) { known = ((key == f.name || key == f.json_name) || ...); },
                 fields);
      if (!known) record.extra[key] = it.value();
    }
  }
  return record;
}

template <class R>
Json encode_record(const R& record, const Where& where) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        ((out[f.json_name] = encode(record.*(f.member), f.shape, where.at(f.json_name))), ...);
      },
      RecordTable<R>::fields());
  if constexpr (kIsContextItem<R>) {
    if (!record.extra.is_object()) fail(where.at("extra"), "expected a mapping");
    for (auto it = record.extra.begin(); it != record.extra.end(); ++it) {
      if (!out.contains(it.key())) out[it.key()] = it.value();
    }
  }
  return out;
}

}  // namespace velmor::display::json_shape::codec
