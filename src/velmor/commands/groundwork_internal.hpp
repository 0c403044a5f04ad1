#pragma once
// Helpers shared by the groundwork sources; not part of its interface.

#include <cstdint>
#include <string>

#include "velmor/base/json.hpp"

namespace velmor::commands::groundwork::internal {

// What counts as false in the files we read: none, false, zero, and empty text, list or
// mapping. Dates and everything else count as true.
inline bool falsy(const base::Json& value) {
  using Type = base::Json::value_t;
  switch (value.type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return !value.get<bool>();
    case Type::number_integer:
      return value.get<std::int64_t>() == 0;
    case Type::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Type::number_float:
      return value.get<double>() == 0.0;
    case Type::string:
      return value.get_ref<const std::string&>().empty();
    case Type::array:
    case Type::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace velmor::commands::groundwork::internal
