/*
 * Turns what applies at a phase into an agent's answer: a heading chosen by phase, one line per
 * rule capped at MAX_RULES_SHOWN with a count of the rest, a summary of guardrail verdicts, and
 * the repository's local rule documents as lines or as JSON. Rule names, badges and descriptions
 * pass through `cut`; local document names, texts and problems pass through base::blank_controls.
 * The caps named in the note on cut local rules are LOCAL_RULES_CAPS: 15 documents and 2 * 15 *
 * 160 = 4800 characters.
 */
#include "velmor/services/rules/rules_answer.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::services::rules_answer {

namespace guard_check = services::guard_check;
using base::find_member;
using base::Json;
using services::rules::RuleRef;
namespace rules_local = services::rules_local;

namespace {

// The headings of the answers at the phases a rule's appliesAt names.
struct Heading {
  std::string_view phase;
  std::string_view heading;
};
// Looked up in order by answer_heading; a phase not listed here gets the enforcement heading.
constexpr Heading kHeadings[] = {
    {"session_start", "velmor: project rules for this session"},
    {"pre_commit", "velmor: rules for this commit"},
    {"pre_push", "velmor: rules for this push"},
};
constexpr std::string_view kEnforcementHeading = "velmor: enforced rules for this command";

// Strips, blanks controls, then counts code points: a text of up to MAX_RULE_TEXT stays as it is,
// a longer one keeps its first 159 code points plus the ellipsis. For example, 200 code points
// become 160 and 160 stay 160.
std::string cut(std::string_view text) {
  std::string flat = base::blank_controls(base::strip(text));
  if (base::cp_length(flat) <= MAX_RULE_TEXT) return flat;
  return std::string(base::cp_cut(flat, MAX_RULE_TEXT - 1)) + "\u2026";
}

// The member when it is text, else "".
std::string text_of(const Json& rule, std::string_view key) {
  // A missing member and one that is not a string, such as a number, both give "".
  const Json* value = find_member(rule, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// "- name [severity]: description"
std::string rule_line(const RuleRef& ref, std::string_view badge_key) {
  // The rule must be non-null; it is dereferenced unchecked.
  const Json& rule = *ref.rule;
  std::string line = "- " + cut(ref.name);
  const std::string badge = text_of(rule, badge_key);
  // An empty or missing badge leaves out the brackets.
  if (!badge.empty()) line += " [" + cut(badge) + "]";
  std::string about = text_of(rule, "description");
  // The description is preferred and the title used only when it is empty; with neither, the line
  // is just "- name".
  if (about.empty()) about = text_of(rule, "title");
  if (!about.empty()) line += ": " + cut(about);
  return line;
}

// Names listed in one line of the local rules' notes; the rest are counted.
constexpr std::size_t kNamesListed = 5;

// Eight names give "a, b, c, d, e and 3 more"; no names give "".
std::string listed(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i)
    shown.push_back(base::blank_controls(names[i]));
  std::string text = base::join(shown, ", ");
  if (names.size() > shown.size())
    text += " and " + std::to_string(names.size() - shown.size()) + " more";
  return text;
}

// Called only when local.cut() holds, so `rest` names at least one document that was not read
// whole or one left out.
std::string cut_line(const rules_local::LocalRules& local) {
  std::vector<std::string> rest;
  for (const rules_local::Document& document : local.documents) {
    if (!document.whole) rest.push_back("the rest of " + base::blank_controls(document.name));
  }
  if (!local.left_out.empty()) rest.push_back(listed(local.left_out));
  return "\u2026 cut: an answer carries up to " + std::to_string(LOCAL_RULES_CAPS.documents) +
         " rule documents and " + std::to_string(LOCAL_RULES_CAPS.characters) +
         " characters of them; read " + base::join(rest, " and ") + " in the repository.";
}

}  // namespace

std::vector<std::string> rule_lines(const std::vector<RuleRef>& rules, std::string_view badge_key,
                                    std::size_t unbuilt) {
  std::vector<std::string> lines;
  const std::size_t shown = std::min(rules.size(), MAX_RULES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(rule_line(rules[i], badge_key));
  // `shown` never exceeds rules.size(), so this cannot wrap. For example, 20 rules and 2 unbuilt
  // give 15 rule lines and "- … and 7 more".
  const std::size_t more = rules.size() - shown + unbuilt;
  if (more > 0) lines.push_back("- \u2026 and " + std::to_string(more) + " more");
  return lines;
}

std::vector<std::string> guardrail_lines(const std::vector<guard_check::GuardResult>& results) {
  std::vector<std::string> lines;
  std::size_t passed = 0;
  std::vector<std::string> problems;
  for (const guard_check::GuardResult& result : results) {
    // A slug or severity that is not a string is shown in its display form, not dropped.
    const std::string slug =
        result.slug.is_string() ? result.slug.get<std::string>() : base::display_form(result.slug);
    const std::string severity = result.severity.is_string() ? result.severity.get<std::string>()
                                                             : base::display_form(result.severity);
    // Tested before `passed`: an unevaluated result is counted neither as passed nor as failed, so
    // "N of M passed" counts only real passes.
    if (result.unevaluated) {
      problems.push_back("- not checked: " + cut(slug) + ": " + cut(result.message));
    } else if (!result.passed) {
      problems.push_back("- FAILED: " + cut(slug) + " [" + cut(severity) +
                         "]: " + cut(result.message));
    } else {
      ++passed;
    }
  }
  // Without verdicts nothing is said, not even "0 of 0".
  if (results.empty()) return lines;
  lines.push_back("Guardrails over the staged changes: " + std::to_string(passed) + " of " +
                  std::to_string(results.size()) + " passed.");
  // Only the first MAX_RULES_SHOWN failed or unchecked results are listed; the rest are counted.
  const std::size_t shown = std::min(problems.size(), MAX_RULES_SHOWN);
  lines.insert(lines.end(), problems.begin(),
               problems.begin() + static_cast<std::ptrdiff_t>(shown));
  if (problems.size() > shown)
    lines.push_back("- \u2026 and " + std::to_string(problems.size() - shown) + " more");
  return lines;
}

bool gives_local_rules(std::optional<std::string_view> phase) {
  // nullopt (the enforcement answer) gives them; pre_push and any other phase do not.
  return !phase || *phase == "session_start" || *phase == "pre_commit";
}

std::vector<std::string> local_rules_lines(const rules_local::LocalRules& local) {
  std::vector<std::string> lines;
  // A problem replaces everything else: one line, and any documents or skipped entries are not
  // shown.
  if (!local.problem.empty()) {
    lines.push_back("Local rules: " + base::blank_controls(local.problem) + ".");
    return lines;
  }
  for (const rules_local::Document& document : local.documents) {
    lines.push_back("Local rules from " + base::blank_controls(document.name) + ":");
    // Each line of a document becomes an answer line of its own, blanked of controls.
    for (std::string_view line : base::split_lines_basic(document.text))
      lines.push_back(base::blank_controls(line));
  }
  if (local.cut()) lines.push_back(cut_line(local));
  if (!local.skipped.empty()) {
    std::vector<std::string> skipped;
    // Each skipped entry is named with its reason; `listed` shows five and counts the rest.
    for (const rules_local::Skipped& entry : local.skipped)
      skipped.push_back(entry.name + " (" + entry.why + ")");
    lines.push_back("Local rules skipped: " + listed(skipped) + ".");
  }
  return lines;
}

// Unlike the lines, the names and texts here are given raw, not blanked; an empty problem becomes
// null.
Json local_rules_json(const rules_local::LocalRules& local) {
  Json documents = Json::array();
  for (const rules_local::Document& document : local.documents) {
    documents.push_back(Json::object(
        {{"name", document.name}, {"text", document.text}, {"whole", document.whole}}));
  }
  Json skipped = Json::array();
  for (const rules_local::Skipped& entry : local.skipped)
    skipped.push_back(Json::object({{"name", entry.name}, {"why", entry.why}}));
  Json out =
      Json::object({{"path", local.shown},
                    {"documents", std::move(documents)},
                    {"skipped", std::move(skipped)},
                    {"left_out", local.left_out},
                    {"cut", local.cut()},
                    {"problem", local.problem.empty() ? Json(nullptr) : Json(local.problem)}});
  // The caps are given only when they cut something.
  if (local.cut()) {
    out["caps"] = Json::object(
        {{"documents", LOCAL_RULES_CAPS.documents}, {"characters", LOCAL_RULES_CAPS.characters}});
  }
  return out;
}

std::string_view no_rules_advice() {
  return "No project rules here: none are cached and local_rules_path is not set. To give agents "
         "the project's rules, a person sets local_rules_path in .velmor/.platform/config.yaml to "
         "a rule document or a folder of them in this repository (or links a platform project "
         "and runs `velmor state bootstrap`).";
}

std::string no_rules_hint(bool connected, bool linked, bool key_set) {
  // A connected repository only needs a bootstrap, whatever `linked` and `key_set` say.
  if (connected) {
    return "No rules cached. Run `velmor state bootstrap` (or `velmor state bootstrap --refresh`) "
           "to cache this "
           "project's rules.";
  }
  std::string steps;
  // Signing in comes before linking; the two steps are joined by a comma when both are missing.
  if (!key_set) steps = "sign in with `velmor auth login`";
  if (!linked)
    steps +=
        std::string(steps.empty() ? "" : ", ") + "link a project with `velmor setup project <pid>`";
  return "No rules cached (local mode). Set local_rules_path in .velmor/.platform/config.yaml to "
         "show your own "
         "rule documents, or " +
         steps + ", then run `velmor state bootstrap`.";
}

std::string_view answer_heading(std::optional<std::string_view> phase) {
  if (!phase) return kEnforcementHeading;
  for (const Heading& entry : kHeadings) {
    if (entry.phase == *phase) return entry.heading;
  }
  return kEnforcementHeading;
}

}  // namespace velmor::services::rules_answer
