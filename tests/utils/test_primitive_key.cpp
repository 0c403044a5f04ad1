/*
 * Tests slugify, string_field and normalize_primitive_key, which pick the stable key of a
 * primitive from its type and payload. Slugs keep lower-case ASCII letters, turn each run of
 * separators into one hyphen trimmed from both ends, cap the length at 80 and give "unnamed" when
 * nothing is left. Keys prefer an explicit id, trimmed but otherwise kept, and otherwise slug a
 * name; connections join two slugs with "::".
 */
#include "velmor/utils/primitive_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pk = velmor::utils::primitive_key;
using velmor::base::Json;

namespace {

// For the cut: 85 a's become 80, and 79 a's plus " b" give 81 characters after the end hyphens are
// trimmed, so cutting to 80 leaves a trailing hyphen.
TEST(PrimitiveKeySlug, Table) {
  // White space, "/", "." and "-" act as separators, while "_", "&", braces and characters with no
  // ASCII lower case are dropped, and a dropped character between separators does not split them
  // into two hyphens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"User Service", "user-service"},
      {"api/users.list", "api-users-list"},
      {"--a--b--", "a-b"},
      {"Caf\u00E9 Men\u00FC", "caf-men"},          // accented letters vanish, no separator
      {"foo_bar", "foobar"},                       // "_" is removed, never a hyphen
      {"x\u00A0y", "x-y"},                         // no-break space is white space
      {"...", "unnamed"},
      {"!!!", "unnamed"},
      {"", "unnamed"},
      {"   ", "unnamed"},
      {std::string(85, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + " b", std::string(79, 'a') + "-"},  // cut after the trim
      {"Billing & Invoices", "billing-invoices"},
      {"GET /api/users/{id}", "get-api-users-id"},
      {"Node.js", "node-js"},
      // Full lower case that yields ASCII.
      {"\u0130stanbul", "istanbul"},               // U+0130 -> "i" + U+0307, the mark drops
      {"\u0130", "i"},
      {"\u212Aelvin", "kelvin"},                   // Kelvin sign -> "k"
      // White space in the Unicode sense, also U+001C..U+001F.
      {"x\x1Fy", "x-y"},
      {"x\x1Cy", "x-y"},
      {"x\u3000y", "x-y"},
      {"x\u2028y", "x-y"},
      {"\u00A0\u00A0lead\x1F", "lead"},
      {"x\u200By", "xy"},                          // zero width space is no white space
      // A removed character does not split a run of separators.
      {"a \u00E9 b", "a-b"},
      {"a_-_b", "a-b"},
      {"a.-/b", "a-b"},
      {"a\u2014b", "ab"},
      {"\uFF46\uFF55\uFF4C\uFF4C", "unnamed"},     // full-width letters are not a-z
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(pk::slugify(in), out);
  }
}

// string_field returns the value untouched only when it is a string holding something other than
// white space (no-break space counts as blank); numbers, null, lists, booleans, missing keys and
// payloads that are not objects all give nullopt.
TEST(PrimitiveKeyField, PresentOnlyForNonBlankText) {
  const Json payload = {{"a", "  x "}, {"blank", " \u00A0\t"}, {"num", 42},
                        {"null", nullptr}, {"list", {"x"}}, {"flag", true}};
  EXPECT_EQ(pk::string_field(payload, "a"), "  x ");  // untrimmed
  for (const char* key : {"blank", "num", "null", "list", "flag", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(pk::string_field(payload, key), std::nullopt);
  }
  EXPECT_EQ(pk::string_field(Json::array({"a"}), "a"), std::nullopt);
}

// One table row: the primitive type, its payload and the key expected for it.
struct KeyCase {
  const char* label;
  std::string type;
  Json payload;
  std::string key;
};

// Elements prefer a trimmed descriptiveId and otherwise slug the name; connections slug
// sourceElementName and targetElementName, each side falling back to unnamed on its own, and read
// no other field.
TEST(PrimitiveKey, Table) {
  // Surface entries slug the identifier first; without it, a path is slugged together with the
  // method, or alone when there is no method; with no path the name is slugged, and a method by
  // itself gives unnamed. Capabilities try capability_id, capabilityId, capability_name and
  // capabilityName in that order, skipping blank values, trimming ids and slugging names.
  const std::vector<KeyCase> cases = {
      // Elements.
      {"element descriptiveId trimmed", "element", {{"descriptiveId", "  svc-Auth "}}, "svc-Auth"},
      {"element blank id falls to name", "element",
       {{"descriptiveId", "   "}, {"name", "User Service"}}, "user-service"},
      {"element id wins over name", "element",
       {{"descriptiveId", "Svc.Auth"}, {"name", "Other"}}, "Svc.Auth"},
      {"element id trimmed of unicode space", "element", {{"descriptiveId", "\u00A0id\x1F"}}, "id"},
      {"element nothing", "element", Json::object(), "unnamed"},
      // Connections.
      {"connection both", "connection",
       {{"sourceElementName", "Web App"}, {"targetElementName", "API Gateway"}},
       "web-app::api-gateway"},
      {"connection no target", "connection", {{"sourceElementName", "Web App"}},
       "web-app::unnamed"},
      {"connection neither", "connection", Json::object(), "unnamed::unnamed"},
      {"connection reads no name", "connection", {{"name", "x"}}, "unnamed::unnamed"},
      {"connection unsluggable side", "connection",
       {{"sourceElementName", "!!!"}, {"targetElementName", "B"}}, "unnamed::b"},
      // Surface entries.
      {"surface method and path", "surface_entry",
       {{"method", "GET"}, {"path", "/api/users/{id}"}}, "get-api-users-id"},
      {"surface extra blanks", "surface_entry",
       {{"method", "  GET "}, {"path", " /api/users/{id}  "}}, "get-api-users-id"},
      {"surface identifier wins", "surface_entry",
       {{"identifier", "Users.List"}, {"method", "GET"}, {"path", "/x"}}, "users-list"},
      {"surface path only", "surface_entry", {{"path", "/health"}}, "health"},
      {"surface method only", "surface_entry", {{"method", "POST"}}, "unnamed"},
      {"surface method and name", "surface_entry",
       {{"method", "GET"}, {"name", "List users"}}, "list-users"},
      // Capabilities.
      {"capability snake id wins", "capability",
       {{"capability_id", "A"}, {"capabilityId", "B"}}, "A"},
      {"capability camel id", "capability", {{"capabilityId", "cap-42"}}, "cap-42"},
      {"capability blank snake id", "capability",
       {{"capability_id", " "}, {"capabilityId", " cap-42 "}}, "cap-42"},
      {"capability snake name", "capability", {{"capability_name", "Billing & Invoices"}},
       "billing-invoices"},
      {"capability snake name wins", "capability",
       {{"capability_name", "One"}, {"capabilityName", "Two"}}, "one"},
      {"capability camel name", "capability", {{"capabilityName", "Two Words"}}, "two-words"},
      {"capability nothing", "capability", {{"name", "ignored"}}, "unnamed"},
      // Tech stack entries.
      {"tech slug verbatim", "tech_stack_entry", {{"slug", "Node.js"}}, "Node.js"},
      {"tech name slug", "tech_stack_entry", {{"name", "Node.js"}}, "node-js"},
      // Named types.
      {"data entity", "data_entity", {{"name", "User Account"}}, "user-account"},
      {"data flow", "data_flow", {{"name", "Orders -> Billing"}}, "orders-billing"},
      {"external service number name", "external_service", {{"name", 42}}, "unnamed"},
      {"external service", "external_service", {{"name", "Stripe API"}}, "stripe-api"},
      // Types.
      {"unknown type", "service", {{"name", "x"}}, "unnamed"},
      {"type is case-sensitive", "Element", {{"descriptiveId", "x"}}, "unnamed"},
      {"empty type", "", {{"name", "x"}}, "unnamed"},
      // A payload that is no mapping has no fields.
      {"payload not a mapping", "element", Json::array({"x"}), "unnamed"},
      {"payload null", "connection", nullptr, "unnamed::unnamed"},
  };
  // Tech stack entries keep a slug field as written and otherwise slug the name; data entities,
  // data flows and external services slug a string name; unknown or differently cased types and
  // payloads that are not objects give unnamed, or unnamed::unnamed for a connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pk::normalize_primitive_key(c.type, c.payload), c.key);
  }
}

}  // namespace
