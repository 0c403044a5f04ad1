/*
 * Implements `rules context`: context_body first settles from the phase and the hook payload
 * whether there is anything to answer, then finds the repository, loads the rules cache and passes
 * it through picked_rules. From there it keeps the rules of the phase (rules_for_phase) or, for
 * the enforcement row, those whose command pattern matches the shell command (rules_for_command).
 * A pre-commit answer also gets the guardrail verdicts over the staged changes, and every phase
 * but enforcement gets the session's loop status. RuleRef values point into the parsed cache, so
 * that Json must outlive them; context_body keeps it as a local for this reason.
 */
#include "velmor/commands/rules_cmd.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook_common.hpp"
#include "velmor/paths.hpp"
#include "velmor/services/guard_check.hpp"
#include "velmor/services/loop_engine.hpp"

namespace velmor::commands::rules_cmd {

namespace fs = std::filesystem;
namespace loop_engine = services::loop_engine;
namespace guard_check = services::guard_check;
using base::find_member;
using base::Json;
using hook_common::text_member;

namespace {

// The logger is created on the first call and reused after that.
spdlog::logger& log() {
  static auto logger = base::logger("velmor_precommit.commands.rules_cmd");
  return *logger;
}

// enforcement stands for a call without --phase, as phase_of maps it.
enum class Phase { session_start, pre_commit, pre_push, enforcement };

// An unknown name gives nullopt, which context_body answers with silence; for example "--phase
// pre-commit", written with a hyphen, matches no phase.
std::optional<Phase> phase_of(const std::optional<std::string>& name) {
  if (!name) return Phase::enforcement;
  if (*name == "session_start") return Phase::session_start;
  if (*name == "pre_commit") return Phase::pre_commit;
  if (*name == "pre_push") return Phase::pre_push;
  return std::nullopt;
}

// The git subcommands a gate phase injects for.
bool is_own_git_command(Phase phase, std::string_view shell_line) {
  // Every git subcommand on the line is checked, so "git add . && git commit" counts for
  // pre_commit through either one.
  for (const std::string& sub : hook_common::git_subcommands(shell_line)) {
    if (phase == Phase::pre_commit && (sub == "commit" || sub == "add")) return true;
    if (phase == Phase::pre_push && sub == "push") return true;
  }
  return false;
}

// A rule without a status counts as active; a status that is not a string, such as a number, never
// does.
bool is_active_status(const Json& rule) {
  const Json* status = find_member(rule, "status");
  if (status == nullptr) return true;
  return status->is_string() && (*status == "active" || *status == "accepted");
}

// A member under its JSON name or its snake-case name.
const Json* member(const Json& rule, std::string_view camel, std::string_view snake) {
  // When both spellings are present, the camel-case one wins.
  const Json* value = find_member(rule, camel);
  return value != nullptr ? value : find_member(rule, snake);
}

// Lengths are counted in code points, not bytes. A longer text keeps MAX_RULE_TEXT - 1 code points
// plus the ellipsis, so the result is never longer than the cap: 200 code points become 159 + "…"
// = 160.
std::string cut(std::string_view text) {
  std::string flat = base::blank_controls(base::strip(text));
  if (base::cp_length(flat) <= MAX_RULE_TEXT) return flat;
  return std::string(base::cp_cut(flat, MAX_RULE_TEXT - 1)) + "\u2026";
}

std::string text_or(const Json& rule, std::string_view key, std::string_view fallback) {
  // Whenever text_member gives no string, the fallback is returned instead.
  const std::string* text = text_member(rule, key);
  return text != nullptr ? *text : std::string(fallback);
}

// "- name [severity]: description"
std::string rule_line(const RuleRef& ref, std::string_view badge_key) {
  // The badge is left out when empty, and the description wins over the title. A rule with neither
  // gets only its name.
  const Json& rule = *ref.rule;
  std::string line = "- " + cut(ref.name);
  const std::string badge = text_or(rule, badge_key, "");
  if (!badge.empty()) line += " [" + cut(badge) + "]";
  std::string about = text_or(rule, "description", "");
  if (about.empty()) about = text_or(rule, "title", "");
  if (!about.empty()) line += ": " + cut(about);
  return line;
}

void add_rule_lines(std::vector<std::string>& lines, const std::vector<RuleRef>& rules, std::string_view badge_key) {
  // With 20 rules this adds 15 rule lines and then "- … and 5 more". With no rules it adds
  // nothing, so the answer can stay empty.
  const std::size_t shown = std::min(rules.size(), MAX_RULES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(rule_line(rules[i], badge_key));
  if (rules.size() > shown) lines.push_back("- \u2026 and " + std::to_string(rules.size() - shown) + " more");
}

// `git <args>` in the repository, standard output as text; nullopt when git fails.
std::optional<std::string> git_out(const fs::path& repo_root, std::vector<std::string> args) {
  base::ProcessRequest request;
  // core.quotepath=off makes git print non-ASCII paths as they are instead of escaped, so the
  // names from --name-only are the real file names.
  request.argv = {"git", "-c", "core.quotepath=off"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = repo_root;
  request.err_mode = base::StreamMode::discard;
  // Standard error is thrown away, and a git that hangs is stopped after 10 seconds.
  request.timeout = std::chrono::seconds(10);
  base::ProcessResult result = base::run_process(request);
  if (!result.ok()) {
    log().debug("git {} failed (status {})", base::join(args, " "), result.exit_code);
    return std::nullopt;
  }
  // A lossy decode keeps output with invalid UTF-8 bytes usable instead of failing on it.
  return base::decode_utf8_lossy(result.out);
}

// The guardrail verdicts over what is staged: a count of those that passed, then one line
// per failed or unchecked rule. Nothing when nothing is staged or git cannot tell.
void add_guardrail_lines(std::vector<std::string>& lines, const fs::path& repo_root, const std::vector<RuleRef>& rules) {
  // Without rules, git is never run.
  if (rules.empty()) return;
  const std::optional<std::string> names = git_out(repo_root, {"diff", "--staged", "--name-only"});
  if (!names) return;
  std::vector<std::string> files;
  // Blank lines, such as the one after the final newline, are dropped.
  for (std::string_view name : base::split_lines(*names)) {
    if (!name.empty()) files.emplace_back(name);
  }
  if (files.empty()) return;
  // The full diff is fetched only once the staged file list is known not to be empty.
  const std::optional<std::string> diff = git_out(repo_root, {"diff", "--staged"});
  if (!diff) return;

  std::vector<guard_check::GuardResult> results;
  // A TypeError drops only the guardrail lines; the rest of the answer still goes out.
  try {
    results = guard_check::evaluate_guardrails(rule_records(rules), *diff, files, repo_root);
  } catch (const guard_check::TypeError& e) {
    log().debug("guardrails not evaluated: {}", e.what());
    return;
  }
  std::size_t passed = 0;
  std::vector<std::string> problems;
  for (const guard_check::GuardResult& result : results) {
    // A slug or severity that is not a string is shown in its display form.
    const std::string slug = result.slug.is_string() ? result.slug.get<std::string>() : base::display_form(result.slug);
    const std::string severity =
        result.severity.is_string() ? result.severity.get<std::string>() : base::display_form(result.severity);
    // unevaluated is tested before passed, so an unchecked result counts as neither passed nor
    // failed.
    if (result.unevaluated) {
      problems.push_back("- not checked: " + cut(slug) + ": " + cut(result.message));
    } else if (!result.passed) {
      problems.push_back("- FAILED: " + cut(slug) + " [" + cut(severity) + "]: " + cut(result.message));
    } else {
      ++passed;
    }
  }
  // Example: of three results, one passed, one failed and one unchecked, this gives "1 of 3
  // passed." and then two problem lines.
  if (results.empty()) return;
  lines.push_back("Guardrails over the staged changes: " + std::to_string(passed) + " of " +
                  std::to_string(results.size()) + " passed.");
  // Problem lines are capped at MAX_RULES_SHOWN, the same cap as rule lines.
  const std::size_t shown = std::min(problems.size(), MAX_RULES_SHOWN);
  lines.insert(lines.end(), problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(shown));
  if (problems.size() > shown) lines.push_back("- \u2026 and " + std::to_string(problems.size() - shown) + " more");
}

// enforcement leaves the switch and reaches the final return, which also catches any value outside
// the listed enumerators.
std::string_view heading(Phase phase) {
  switch (phase) {
    case Phase::session_start:
      return "velmor: project rules for this session";
    case Phase::pre_commit:
      return "velmor: rules for this commit";
    case Phase::pre_push:
      return "velmor: rules for this push";
    case Phase::enforcement:
      break;
  }
  return "velmor: enforced rules for this command";
}

// These names are the strings that rules_for_phase looks for in a rule's appliesAt list.
std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::session_start:
      return "session_start";
    case Phase::pre_commit:
      return "pre_commit";
    case Phase::pre_push:
      return "pre_push";
    case Phase::enforcement:
      break;
  }
  return "enforcement";
}

// Whether the cache file can hold an enforceable rule at all: one names its command pattern.
// Lets the enforcement row, which runs on every shell call, skip parsing a cache without one.
bool may_hold_command_patterns(const fs::path& cache_file) {
  // An unreadable or oversized cache counts as holding no pattern. The text search is only a quick
  // filter: a false hit just leads to the full parse.
  const std::optional<std::string> text = base::read_file_capped(cache_file, base::kYamlFileCap);
  if (!text) return false;
  return text->find("commandPattern") != std::string::npos || text->find("command_pattern") != std::string::npos;
}

// Each field stays empty when its option was not given.
struct ContextArgs {
  std::optional<std::string> phase;
  std::optional<std::string> event;
  std::optional<std::string> agent;
};

int context_body(const ContextArgs& args) {
  // args.phase must be set here, because an absent phase maps to enforcement and never to nullopt.
  const std::optional<Phase> phase = phase_of(args.phase);
  if (!phase) {
    log().debug("rules context: unknown phase {}", base::quoted_form(*args.phase));
    return EXIT_SUCCESS;
  }

  // Every tool-call phase decides from the payload alone whether it has anything to do,
  // before it touches the repository.
  const std::optional<Json> payload = groundwork::read_hook_payload();
  std::optional<std::string> command;
  // Session start needs neither a payload nor a command. Every other phase stays silent without a
  // shell command in the payload.
  if (*phase != Phase::session_start) {
    if (!payload) return EXIT_SUCCESS;
    command = hook_common::shell_command(*payload);
    if (!command) return EXIT_SUCCESS;
    // The commit and push gates answer only for their own git subcommands; the enforcement row
    // looks at every command.
    if (*phase != Phase::enforcement && !is_own_git_command(*phase, *command)) return EXIT_SUCCESS;
  }

  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return EXIT_SUCCESS;
  const fs::path cache_file = paths::rules_yaml(*repo_root);
  if (*phase == Phase::enforcement && !may_hold_command_patterns(cache_file)) return EXIT_SUCCESS;
  const std::optional<Json> cache = base::load_yaml_mapping_file(cache_file);
  // Without a cache, the enforcement row stops. The other phases go on with no rules, so the loop
  // status can still be reported.
  if (!cache && *phase == Phase::enforcement) return EXIT_SUCCESS;
  // picked points into *cache, which lives until the function returns.
  const std::vector<RuleRef> picked = cache ? picked_rules(*cache) : std::vector<RuleRef>{};

  std::vector<std::string> lines;
  std::optional<hook_common::HookSession> session;
  if (*phase == Phase::enforcement) {
    // command is set here: enforcement is not session_start, so the check above ran and returned
    // when there was no command.
    add_rule_lines(lines, rules_for_command(picked, *command), "enforcement");
  } else {
    add_rule_lines(lines, rules_for_phase(picked, phase_name(*phase)), "defaultSeverity");
    if (*phase == Phase::pre_commit) add_guardrail_lines(lines, *repo_root, picked);
    // Only the non-enforcement phases resolve a hook session. The enforcement row names the agent
    // straight from --agent.
    session = hook_common::resolve_hook_session(*repo_root, payload, args.agent);
    if (session->slug) {
      lines.push_back("Loop: " + hook_common::brief_status(loop_engine::status_summary(*repo_root, *session->slug)));
    }
  }
  // With nothing to say the command stays silent, and the heading is added only above real lines.
  if (lines.empty()) return EXIT_SUCCESS;
  lines.insert(lines.begin(), std::string(heading(*phase)));

  const std::string agent = hook_common::canonical_agent(session ? session->agent : args.agent);
  const std::string fallback_event = *phase == Phase::session_start ? "SessionStart" : "PreToolUse";
  // --event, when given, overrides the event named in the payload.
  const std::string event = args.event ? *args.event : hook_common::event_name(payload, fallback_event);
  cli::echo(hook_common::injection_answer(agent, event, base::join(lines, "\n")));
  return EXIT_SUCCESS;
}

}  // namespace

// A cache that is not a mapping yields nothing. Constraints come before guardrails, and the
// singular drops the category's last letter: "constraints" becomes "constraint".
std::vector<RuleRef> picked_rules(const Json& rules_cache) {
  std::vector<RuleRef> picked;
  if (!rules_cache.is_object()) return picked;
  for (std::string_view category : {"constraints", "guardrails"}) {
    const Json* rules = find_member(rules_cache, category);
    if (rules == nullptr) continue;
    const std::string singular(category.substr(0, category.size() - 1));
    auto take = [&](const Json& rule, const std::string* slug) {
      if (!rule.is_object() || !is_active_status(rule)) return;
      const Json* type = find_member(rule, "ruleType");
      // A ruleType that is not a string compares unequal to both names and is skipped, so the
      // get<std::string> below only runs on string types.
      if (type != nullptr && *type != "constraint" && *type != "guardrail") return;
      const Json* name = find_member(rule, "name");
      std::string shown;
      if (name != nullptr) {
        shown = name->is_string() ? name->get<std::string>() : base::display_form(*name);
      } else {
        // A rule without a name shows its slug in the mapping form, and "unknown" in the list
        // form, which has no slugs.
        shown = slug != nullptr ? *slug : "unknown";
      }
      picked.push_back({&rule, std::move(shown), type != nullptr ? type->get<std::string>() : singular});
    };
    if (rules->is_object()) {
      for (const auto& [slug, rule] : rules->items()) take(rule, &slug);
    } else if (rules->is_array()) {
      for (const Json& rule : *rules) take(rule, nullptr);
    }
  }
  return picked;
}

// Each record is a copy of the cached rule. name and ruleType are added only where the rule lacks
// them, so any existing value is kept as it is.
Json rule_records(const std::vector<RuleRef>& rules) {
  Json records = Json::array();
  for (const RuleRef& ref : rules) {
    Json record = *ref.rule;
    if (!record.contains("name")) record["name"] = ref.name;
    if (!record.contains("ruleType")) record["ruleType"] = ref.type;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<RuleRef> rules_for_phase(const std::vector<RuleRef>& rules, std::string_view phase) {
  std::vector<RuleRef> out;
  for (const RuleRef& ref : rules) {
    const Json* applies = member(*ref.rule, "appliesAt", "applies_at");
    // A rule without an appliesAt list applies to no phase, and entries that are not strings are
    // ignored.
    if (applies == nullptr || !applies->is_array()) continue;
    const bool listed = std::any_of(applies->begin(), applies->end(),
                                    [&](const Json& stage) { return stage.is_string() && stage == phase; });
    if (listed) out.push_back(ref);
  }
  return out;
}

std::vector<RuleRef> rules_for_command(const std::vector<RuleRef>& rules, std::string_view command) {
  // Each pattern runs once: the interpreter, not machine code, and bounded like every
  // pattern from outside.
  base::RegexOptions options;
  // A pattern is compiled on each call and each rule, and each one runs under the same match,
  // depth and heap limits.
  options.jit = false;
  base::RegexLimits limits;
  limits.match_limit = 1'000'000;
  limits.depth_limit = 100'000;
  limits.heap_limit_kib = 16 * 1024;
  std::vector<RuleRef> out;
  for (const RuleRef& ref : rules) {
    const std::string* enforcement = text_member(*ref.rule, "enforcement");
    // A rule without an enforcement text, or with a blank one, is never matched against the
    // command.
    if (enforcement == nullptr || base::is_blank(*enforcement)) continue;
    const Json* pattern = member(*ref.rule, "commandPattern", "command_pattern");
    if (pattern == nullptr || !pattern->is_string() || pattern->get_ref<const std::string&>().empty()) continue;
    const base::Regex regex(pattern->get_ref<const std::string&>(), options, limits);
    // A pattern that does not compile is logged and its rule skipped; the other rules are still
    // tried.
    if (!regex.ok()) {
      log().debug("commandPattern of {} does not compile: {}", ref.name, regex.error());
      continue;
    }
    // search, not a full match: the pattern "git push" matches "cd app && git push --force".
    if (regex.search(command).matched()) out.push_back(ref);
  }
  return out;
}

cli::Command rules() {
  cli::Command group = cli::Command::group("rules", "Project rules for agents and hooks.");
  cli::Command& context = group.command(
      "context",
      "Emit the cached rules that apply, as the agent's hook context (read-only; never blocks). Reads the hook "
      "payload from standard input.");
  context.option({"--phase"}).help("session_start, pre_commit or pre_push; without it: the enforcement rules.");
  context.option({"--event"}).help("The agent's hook event (SessionStart, PreToolUse).");
  // The destination "agent_" is the name the callback reads back with ctx.text.
  context.option({"--agent"}, "agent_").help("Agent id (claude-code, codex-cli, gemini-cli, cursor).");
  context.callback([](cli::Context& ctx) {
    const ContextArgs args{ctx.text("phase"), ctx.text("event"), ctx.text("agent_")};
    // The body runs inside hook_common::guarded, under the name "rules context".
    return hook_common::guarded(log(), "rules context", [&] { return context_body(args); });
  });
  return group;
}

}  // namespace velmor::commands::rules_cmd
