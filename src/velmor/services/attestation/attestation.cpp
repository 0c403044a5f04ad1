// The attestation's vocabulary and fields, its text, and the hash it states.

#include "velmor/services/attestation/attestation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/repo/git.hpp"

namespace velmor::services::attestation {

namespace fs = std::filesystem;

namespace {
using velmor::base::find_member;

// Absent, or none.
bool missing(const Json* value) { return value == nullptr || value->is_null(); }

bool is_blank_text(const Json& value) {
  return value.is_string() && base::is_blank(value.get_ref<const std::string&>());
}

bool non_blank_text(const Json& value) { return value.is_string() && !is_blank_text(value); }

bool one_of(const Json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

std::string join(std::span<const std::string_view> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

Json as_list(std::span<const std::string_view> items) {
  Json list = Json::array();
  for (std::string_view item : items) list.push_back(std::string(item));
  return list;
}

// A value inside a message; a date or time shows as it was written.
std::string shown(const Json& value) {
  if (base::is_yaml_timestamp(value)) return base::yaml_timestamp_text(value);
  return base::display_form(value);
}

constexpr std::array<std::pair<Verdict, std::string_view>, 4> kVerdicts = {{
    {Verdict::checked, "checked"},
    {Verdict::checked_late, "checked late"},
    {Verdict::refused, "refused"},
    {Verdict::unchecked, "unchecked"},
}};

constexpr std::array<std::pair<Road, std::string_view>, 7> kRoads = {{
    {Road::commit, "commit"},
    {Road::merge, "merge"},
    {Road::revert, "revert"},
    {Road::cherry_pick, "cherry-pick"},
    {Road::amend, "amend"},
    {Road::rebase, "rebase"},
    {Road::am, "am"},
}};

template <typename Value, std::size_t N>
std::string_view text_in(const std::array<std::pair<Value, std::string_view>, N>& table,
                         Value value, std::string_view otherwise) {
  for (const auto& [entry, text] : table) {
    if (entry == value) return text;
  }
  return otherwise;
}

template <typename Value, std::size_t N>
std::optional<Value> value_in(const std::array<std::pair<Value, std::string_view>, N>& table,
                              std::string_view text) {
  for (const auto& [entry, name] : table) {
    if (name == text) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string_view verdict_text(Verdict verdict) { return text_in(kVerdicts, verdict, "unchecked"); }
std::optional<Verdict> parse_verdict(std::string_view text) { return value_in(kVerdicts, text); }
std::string_view road_text(Road road) { return text_in(kRoads, road, "commit"); }
std::optional<Road> parse_road(std::string_view text) { return value_in(kRoads, text); }

std::optional<Road> road_of_git_words(std::string_view how) {
  if (std::optional<Road> road = parse_road(how)) return road;
  if (how == "commit (amend)") return Road::amend;
  if (how == "commit (merge)") return Road::merge;
  if (how.starts_with("commit")) return Road::commit;
  if (how.starts_with("rebase")) return Road::rebase;
  return std::nullopt;
}

namespace {

// What an attestation that is no mapping holds, in the user's words.
std::string held_instead(const Json& data) {
  if (data.is_null()) return "the file is empty";
  const std::string kind = base::yaml_kind_name(data);
  if (kind == "list") return "it holds a list";
  if (kind == "str") return "it holds a single text";
  if (kind == "int" || kind == "float") return "it holds a single number";
  if (kind == "bool") return "it holds a single true or false";
  if (kind == "date" || kind == "datetime") return "it holds a single date";
  return "it holds a single value";
}

// The provenance: a mapping whose type is one of the valid types.
void check_provenance(const Json* provenance, std::vector<std::string>& errors) {
  if (missing(provenance)) {
    errors.push_back("Missing required field: provenance (must be a mapping with type: " +
                     join(VALID_PROVENANCE_TYPES, "/") + ")");
  } else if (!provenance->is_object()) {
    errors.emplace_back("provenance must be a mapping with a 'type' key");
  } else {
    const Json* type = find_member(*provenance, "type");
    if (missing(type)) {
      errors.emplace_back("provenance.type is required");
    } else if (!one_of(*type, VALID_PROVENANCE_TYPES)) {
      errors.push_back("provenance.type must be one of " +
                       base::display_form(as_list(VALID_PROVENANCE_TYPES)) +
                       ", got: " + shown(*type));
    }
  }
}

// The changes: a mapping with every primitive.
void check_changes(const Json* changes, std::vector<std::string>& errors) {
  const std::string primitives = join(V2_PRIMITIVES, ", ");
  if (missing(changes)) {
    errors.push_back(
        "Missing required field: changes (must include all 8 primitives: " + primitives + ")");
  } else if (!changes->is_object()) {
    errors.push_back("changes must be a mapping with all 8 primitives: " + primitives);
  } else {
    std::vector<std::string_view> absent;
    for (std::string_view primitive : V2_PRIMITIVES) {
      if (!changes->contains(primitive)) absent.push_back(primitive);
    }
    if (!absent.empty()) {
      errors.push_back("changes is missing primitives: " + join(absent, ", ") +
                       ". Use {changed: false} for unchanged primitives.");
    }
  }
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> validate_attestation_fields(
    const Json& data) {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  if (!data.is_object()) {
    errors.push_back("Attestation must be a YAML mapping of fields; " + held_instead(data));
    return {errors, warnings};
  }

  // The hash, under its older name when the new one holds nothing.
  const Json* hash = find_member(data, "staged_diff_hash");
  if (hash == nullptr || !base::truthy(*hash)) hash = find_member(data, "diff_hash");
  if (missing(hash)) {
    errors.emplace_back("Missing required field: staged_diff_hash");
  } else if (!non_blank_text(*hash)) {
    errors.emplace_back("staged_diff_hash must be a non-empty string");
  }

  for (const char* name : {"agent_model", "summary"}) {
    const Json* value = find_member(data, name);
    if (missing(value)) {
      errors.push_back(std::string("Missing required field: ") + name);
    } else if (!non_blank_text(*value)) {
      errors.push_back(std::string(name) + " must be a non-empty string");
    }
  }

  const Json* provenance = find_member(data, "provenance");
  check_provenance(provenance, errors);

  const Json* task_type = find_member(data, "task_type");
  if (!missing(task_type) && !one_of(*task_type, VALID_TASK_TYPES)) {
    warnings.push_back("task_type should be one of " +
                       base::display_form(as_list(VALID_TASK_TYPES)) +
                       ", got: " + shown(*task_type));
  }

  if (provenance != nullptr && provenance->is_object()) {
    const Json* type = find_member(*provenance, "type");
    if (type != nullptr && type->is_string() && *type == "bug-fix") {
      warnings.emplace_back(
          "provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' "
          "in task_type and set provenance.type to where the request came from: 'spec', "
          "'ticket' or 'ad-hoc'.");
    }
  }

  const Json* rules = find_member(data, "rules");
  if (missing(rules)) {
    errors.emplace_back("Missing required field: rules (must be a mapping with checked: true)");
  } else if (!rules->is_object()) {
    errors.emplace_back("rules must be a mapping with a 'checked' key");
  } else if (!rules->contains("checked")) {
    errors.emplace_back("rules.checked is required");
  }

  check_changes(find_member(data, "changes"), errors);

  for (const char* name :
       {"timestamp", "agent", "agent_provider", "agent_id", "agent_session_id"}) {
    const Json* value = find_member(data, name);
    if (missing(value) || is_blank_text(*value)) {
      warnings.push_back(std::string("Recommended field missing or empty: ") + name);
    }
  }
  if (missing(task_type)) warnings.emplace_back("Recommended field missing or empty: task_type");

  return {errors, warnings};
}

std::vector<ledger_engine::Slug> named_changes(const Json& parsed) {
  std::vector<ledger_engine::Slug> slugs;
  const Json* provenance = find_member(parsed, "provenance");
  if (provenance == nullptr || !provenance->is_object()) return slugs;
  const Json* specs = find_member(*provenance, "velmor_change_specs");
  if (specs == nullptr || !specs->is_array()) return slugs;
  for (const Json& entry : *specs) {
    if (!entry.is_string()) continue;
    if (std::optional<ledger_engine::Slug> slug =
            ledger_engine::Slug::parse(entry.get_ref<const std::string&>()))
      slugs.push_back(std::move(*slug));
  }
  return slugs;
}

std::vector<std::string> extract_change_spec_slugs(const Json& parsed) {
  std::vector<std::string> texts;
  for (const ledger_engine::Slug& slug : named_changes(parsed)) texts.push_back(slug.text());
  return texts;
}

std::vector<std::string> example_placeholders_left(const Json& attestation) {
  std::vector<std::string> left;
  for (const ExamplePlaceholder& placeholder : EXAMPLE_PLACEHOLDERS) {
    const Json* value = &attestation;
    std::string_view rest = placeholder.field;
    while (value != nullptr && !rest.empty()) {
      const std::size_t dot = rest.find('.');
      value = find_member(*value, std::string(rest.substr(0, dot)));
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    if (value == nullptr) continue;
    const auto same = [&](const Json& item) {
      return item.is_string() &&
             base::strip(item.get_ref<const std::string&>()) == placeholder.value;
    };
    const bool holds =
        value->is_array() ? std::any_of(value->begin(), value->end(), same) : same(*value);
    if (holds) {
      left.push_back(std::string(placeholder.field) + " still holds the example's value \"" +
                     std::string(placeholder.value) + "\": write this commit's own");
    }
  }
  return left;
}

std::string with_plain_session_id(std::string_view text) {
  constexpr std::string_view key = "agent_session_id:";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(key)) {
      const std::string_view raw = line.substr(key.size());
      const std::string_view body = base::strip(raw);
      const bool quoted = body.size() >= 2 && (body.front() == '"' || body.front() == '\'') &&
                          body.back() == body.front();
      if (!quoted) return std::string(text);
      // Only what needs no quoting at all is unquoted: the plain line must read back as the
      // same text, and the id must hold nothing that YAML or a reader of the line could take
      // for something else.
      const std::string_view id = body.substr(1, body.size() - 2);
      const bool plain_safe = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
      });
      const base::YamlLoad plain = base::load_yaml(std::string(id));
      if (!plain_safe || !plain.ok() || !plain.value.is_string() ||
          plain.value.get<std::string>() != id) {
        return std::string(text);
      }
      const std::string_view line_end = line.ends_with('\r') ? "\r" : "";
      return std::string(text.substr(0, start)) + std::string(key) + " " + std::string(id) +
             std::string(line_end) + std::string(text.substr(end));
    }
    start = end + 1;
  }
  return std::string(text);
}

std::string with_top_level_slug(std::string_view text, std::string_view slug) {
  const base::YamlLoad before = base::load_yaml(std::string(text));
  if (!before.ok() || !before.value.is_object()) return std::string(text);
  const Json* own = base::find_member(before.value, "slug");
  if (own != nullptr && !own->is_null()) return std::string(text);

  // A slug that YAML would read as something else (true, 123) is quoted.
  const base::YamlLoad plain = base::load_yaml(std::string(slug));
  const bool reads_plain =
      plain.ok() && plain.value.is_string() && plain.value.get<std::string>() == slug;
  // After the comment lines that open the file and a "---" line, so it leads the document.
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::string_view line_end = "\n";
  for (bool document_start = false; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line_end = "\r\n";
    const std::string_view body = base::strip(line);
    if (!document_start && body == "---") {
      document_start = true;
    } else if (document_start || (!body.empty() && body.front() != '#')) {
      break;
    }
    at = end + 1;
  }
  const std::string line =
      "slug: " + (reads_plain ? std::string(slug) : "'" + std::string(slug) + "'") +
      std::string(line_end);
  std::string out = std::string(text.substr(0, at)) + line + std::string(text.substr(at));

  const base::YamlLoad after = base::load_yaml(out);
  if (!after.ok() || !after.value.is_object()) return std::string(text);
  Json rest = after.value;
  const Json* added = base::find_member(rest, "slug");
  if (added == nullptr || !added->is_string() || added->get<std::string>() != slug)
    return std::string(text);
  rest.erase("slug");
  Json original = before.value;
  original.erase("slug");
  if (rest != original) return std::string(text);
  return out;
}

std::string strip_yaml_delimiters(std::string_view content) {
  std::vector<std::string_view> lines = base::split_lines(base::strip(content));
  if (!lines.empty() && base::strip(lines.front()) == "---") lines.erase(lines.begin());
  if (!lines.empty() && base::strip(lines.back()) == "---") lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

base::YamlLoad parse_attestation(std::string_view text) {
  const std::string body = strip_yaml_delimiters(text);
  base::YamlLoad load = base::load_yaml(body);
  // The file decides a commit: a key stated twice is no statement.
  if (std::optional<std::string> repeated =
          load.ok() ? base::first_repeated_key(body) : std::nullopt) {
    load.value = Json();
    load.status = base::YamlStatus::syntax_error;
    load.message = std::move(*repeated);
  }
  return load;
}

std::optional<std::string> attested_hash(const Json& attestation) {
  const Json* hash = base::truthy_member(attestation, "staged_diff_hash");
  if (hash == nullptr) hash = find_member(attestation, "diff_hash");
  if (hash == nullptr || !hash->is_string() ||
      base::is_blank(hash->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return std::string(base::strip(hash->get_ref<const std::string&>()));
}

std::optional<std::string> diff_hash(const fs::path& repo_root, std::vector<std::string> args,
                                     std::optional<std::chrono::milliseconds> limit,
                                     std::string* why, GitEnv env) {
  std::optional<DiffPrint> print = diff_print(repo_root, std::move(args), limit, why, std::move(env));
  if (!print) return std::nullopt;
  return std::move(print->hash);
}

std::optional<DiffPrint> diff_print(const fs::path& repo_root, std::vector<std::string> args,
                                    std::optional<std::chrono::milliseconds> limit,
                                    std::string* why, GitEnv env) {
  repo::DiffHash diff = repo::hash_diff(std::move(args), repo_root, limit, std::move(env));
  const base::ProcessResult& result = diff.result;
  if (result.ok()) return DiffPrint{std::move(diff.hex), std::move(diff.patch_id)};
  if (why != nullptr) {
    if (!result.started) {
      *why = "cannot run git: " + result.start_error;
    } else if (result.timed_out) {
      *why = "git diff ran out of time";
    } else {
      *why = "git diff failed (exit status " + std::to_string(result.exit_code) + ")";
    }
  }
  return std::nullopt;
}

std::optional<std::string> staged_diff_hash(const fs::path& repo_root, std::string* why,
                                            GitEnv env) {
  // No time limit: a large staged diff is compared, not waved through.
  return diff_hash(repo_root, {"--staged"}, std::nullopt, why, std::move(env));
}

}  // namespace velmor::services::attestation
