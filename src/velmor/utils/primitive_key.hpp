#pragma once
// Stable text keys of project-map primitives, computed from the payload alone.
//
// The platform computes the same keys in another code base and rows from several writers are
// joined on them, so every step below is fixed: changing one changes keys already stored.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"

namespace velmor::utils::primitive_key {

// The primitive types; compared exactly (case-sensitive).
inline constexpr std::array<std::string_view, 8> VALID_TYPES = {
    "element",     "connection",  "surface_entry",    "capability",
    "data_entity", "data_flow",   "external_service", "tech_stack_entry",
};

// Key of a primitive of `primitive_type` with `payload` (a JSON object; anything else has no
// fields). Never fails: an unknown type gives "unnamed".
std::string normalize_primitive_key(std::string_view primitive_type, const base::Json& payload);

// Slug key: lower-cased, [a-z0-9-] only, words joined by "-", at most 80 characters,
// "unnamed" when nothing is left. "User Service" -> "user-service", "foo_bar" -> "foobar".
std::string slugify(std::string_view text);

// The field's text, untrimmed, when it is a text holding something besides white space.
std::optional<std::string> string_field(const base::Json& payload, std::string_view key);

// One per primitive type; data entities, data flows and external services use the slug of
// their name.
std::string normalize_element(const base::Json& payload);
std::string normalize_connection(const base::Json& payload);
std::string normalize_surface_entry(const base::Json& payload);
std::string normalize_capability(const base::Json& payload);
std::string normalize_tech_stack_entry(const base::Json& payload);

}  // namespace velmor::utils::primitive_key
