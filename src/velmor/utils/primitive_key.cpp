#include "velmor/utils/primitive_key.hpp"

#include <algorithm>

#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::utils::primitive_key {

namespace {

constexpr std::string_view kUnnamed = "unnamed";
constexpr std::size_t kMaxSlugLength = 80;

std::string verbatim(const std::string& field) { return std::string(base::strip(field)); }

std::string slug_of(const std::optional<std::string>& field) {
  return field ? slugify(*field) : std::string(kUnnamed);
}

}  // namespace

std::string slugify(std::string_view text) {
  // Lower-case first, then trim: U+0130 and U+212A lower-case to ASCII and must survive.
  const std::string lowered = base::lower(text);
  const std::string_view trimmed = base::strip(lowered);

  // "." and "/" become white space; only a-z, 0-9, "-" and white space survive; then every run
  // of white space and "-" is one "-". White space is kept as a blank meanwhile, so that a
  // removed character between two blanks does not split their run.
  std::string kept;
  kept.reserve(trimmed.size());
  for (char32_t cp : base::CodePoints(trimmed)) {
    if (cp == U'.' || cp == U'/' || base::is_space(cp)) {
      kept += ' ';
    } else if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || cp == U'-') {
      kept += static_cast<char>(cp);
    }
  }
  std::string slug;
  slug.reserve(kept.size());
  for (char c : kept) {
    const bool separator = c == ' ' || c == '-';
    if (!separator)
      slug += c;
    else if (slug.empty() || slug.back() != '-')
      slug += '-';
  }
  // Trim "-" at both ends, then cut (so a cut key may end in "-").
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::string(kUnnamed);
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.size() > kMaxSlugLength) slug.resize(kMaxSlugLength);  // ASCII by now
  return slug;
}

std::optional<std::string> string_field(const base::Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (base::is_blank(text)) return std::nullopt;
  return text;
}

std::string normalize_element(const base::Json& payload) {
  if (auto id = string_field(payload, "descriptiveId")) return verbatim(*id);
  return slug_of(string_field(payload, "name"));
}

std::string normalize_connection(const base::Json& payload) {
  return slug_of(string_field(payload, "sourceElementName")) + "::" +
         slug_of(string_field(payload, "targetElementName"));
}

std::string normalize_surface_entry(const base::Json& payload) {
  if (auto identifier = string_field(payload, "identifier")) return slugify(*identifier);
  const auto method = string_field(payload, "method");
  const auto path = string_field(payload, "path");
  if (method && path) return slugify(*method + " " + *path);
  if (path) return slugify(*path);
  return slug_of(string_field(payload, "name"));
}

std::string normalize_capability(const base::Json& payload) {
  if (auto id = string_field(payload, "capability_id")) return verbatim(*id);
  if (auto id = string_field(payload, "capabilityId")) return verbatim(*id);
  if (auto name = string_field(payload, "capability_name")) return slugify(*name);
  return slug_of(string_field(payload, "capabilityName"));
}

std::string normalize_tech_stack_entry(const base::Json& payload) {
  if (auto slug = string_field(payload, "slug")) return verbatim(*slug);
  return slug_of(string_field(payload, "name"));
}

std::string normalize_primitive_key(std::string_view primitive_type, const base::Json& payload) {
  if (std::find(VALID_TYPES.begin(), VALID_TYPES.end(), primitive_type) == VALID_TYPES.end())
    return std::string(kUnnamed);
  if (primitive_type == "element") return normalize_element(payload);
  if (primitive_type == "connection") return normalize_connection(payload);
  if (primitive_type == "surface_entry") return normalize_surface_entry(payload);
  if (primitive_type == "capability") return normalize_capability(payload);
  if (primitive_type == "tech_stack_entry") return normalize_tech_stack_entry(payload);
  // data_entity, data_flow, external_service
  return slug_of(string_field(payload, "name"));
}

}  // namespace velmor::utils::primitive_key
