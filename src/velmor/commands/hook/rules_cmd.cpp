#include "velmor/commands/hook/rules_cmd.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmor/agents/claude_window.hpp"
#include "velmor/agents/registry.hpp"
#include "velmor/base/byte_scan.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/base/yaml_lines.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/commands/hook/plain_pattern.hpp"
#include "velmor/commands/hook/rules_scan.hpp"
#include "velmor/commands/rules_show.hpp"
#include "velmor/mcp_server/cache.hpp"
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

constexpr auto& log = base::log<"velmor_precommit.commands.rules_cmd">;

enum class Phase { session_start, pre_commit, pre_push, enforcement };

// The phases `--phase` names, by the names a rule's appliesAt uses, and each answer's heading.
// Without `--phase` the answer is the enforcement one.
struct NamedPhase {
  Phase phase;
  std::string_view name;
  std::string_view heading;
};
constexpr NamedPhase kNamedPhases[] = {
    {Phase::session_start, "session_start", "velmor: project rules for this session"},
    {Phase::pre_commit, "pre_commit", "velmor: rules for this commit"},
    {Phase::pre_push, "pre_push", "velmor: rules for this push"},
};
constexpr std::string_view kEnforcementHeading = "velmor: enforced rules for this command";

const NamedPhase* named(Phase phase) {
  for (const NamedPhase& entry : kNamedPhases) {
    if (entry.phase == phase) return &entry;
  }
  return nullptr;
}

std::optional<Phase> phase_of(const std::optional<std::string>& name) {
  if (!name) return Phase::enforcement;
  for (const NamedPhase& entry : kNamedPhases) {
    if (entry.name == *name) return entry.phase;
  }
  return std::nullopt;
}

// The git subcommands a gate phase injects for.
bool is_own_git_command(Phase phase, std::string_view shell_line) {
  for (const std::string& sub : hook_common::git_subcommands(shell_line)) {
    if (phase == Phase::pre_commit && (sub == "commit" || sub == "add")) return true;
    if (phase == Phase::pre_push && sub == "push") return true;
  }
  return false;
}

bool is_active_status(const Json& rule) {
  const Json* status = find_member(rule, "status");
  if (status == nullptr) return true;
  return status->is_string() && (*status == "active" || *status == "accepted");
}

// A member under its JSON name or its snake-case name.
const Json* member(const Json& rule, std::string_view camel, std::string_view snake) {
  const Json* value = find_member(rule, camel);
  return value != nullptr ? value : find_member(rule, snake);
}

std::string cut(std::string_view text) {
  std::string flat = base::blank_controls(base::strip(text));
  if (base::cp_length(flat) <= MAX_RULE_TEXT) return flat;
  return std::string(base::cp_cut(flat, MAX_RULE_TEXT - 1)) + "\u2026";
}

std::string text_or(const Json& rule, std::string_view key, std::string_view fallback) {
  const std::string* text = text_member(rule, key);
  return text != nullptr ? *text : std::string(fallback);
}

// "- name [severity]: description"
std::string rule_line(const RuleRef& ref, std::string_view badge_key) {
  const Json& rule = *ref.rule;
  std::string line = "- " + cut(ref.name);
  const std::string badge = text_or(rule, badge_key, "");
  if (!badge.empty()) line += " [" + cut(badge) + "]";
  std::string about = text_or(rule, "description", "");
  if (about.empty()) about = text_or(rule, "title", "");
  if (!about.empty()) line += ": " + cut(about);
  return line;
}

// `unbuilt` rules apply as well but were only counted: they come after `rules`.
void add_rule_lines(std::vector<std::string>& lines, const std::vector<RuleRef>& rules,
                    std::string_view badge_key, std::size_t unbuilt = 0) {
  const std::size_t shown = std::min(rules.size(), MAX_RULES_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(rule_line(rules[i], badge_key));
  const std::size_t more = rules.size() - shown + unbuilt;
  if (more > 0) lines.push_back("- \u2026 and " + std::to_string(more) + " more");
}

// `git <args>` in the repository, standard output as text; nullopt when git fails or prints
// more than the runner keeps (a part of a list or diff would give wrong verdicts).
std::optional<std::string> git_out(const fs::path& repo_root,
                                   const std::vector<std::string>& args) {
  const repo::GitResult result = hook_common::run_git(repo_root, args);
  if (!result.ok() || result.cut) {
    log().debug("git {} failed (status {}{})", base::join(args, " "), result.exit_code,
                result.cut ? ", output over the limit" : "");
    return std::nullopt;
  }
  return base::decode_utf8_lossy(result.out);
}

// The guardrail verdicts over what is staged: a count of those that passed, then one line
// per failed or unchecked rule. Nothing when nothing is staged or git cannot tell.
void add_guardrail_lines(std::vector<std::string>& lines, const fs::path& repo_root,
                         const std::vector<RuleRef>& rules) {
  if (rules.empty()) return;
  const std::optional<std::string> names = git_out(repo_root, {"diff", "--staged", "--name-only"});
  if (!names) return;
  std::vector<std::string> files;
  for (std::string_view name : base::split_lines(*names)) {
    if (!name.empty()) files.emplace_back(name);
  }
  if (files.empty()) return;
  // Plain diff text whatever the configuration asks for: no colour, no external differ.
  const std::optional<std::string> diff =
      git_out(repo_root, {"diff", "--staged", "--no-color", "--no-ext-diff", "--no-textconv"});
  if (!diff) return;

  std::vector<guard_check::GuardResult> results;
  try {
    results = guard_check::evaluate_guardrails(rule_records(rules), *diff, files, repo_root);
  } catch (const guard_check::TypeError& e) {
    log().debug("guardrails not evaluated: {}", e.what());
    return;
  }
  std::size_t passed = 0;
  std::vector<std::string> problems;
  for (const guard_check::GuardResult& result : results) {
    const std::string slug =
        result.slug.is_string() ? result.slug.get<std::string>() : base::display_form(result.slug);
    const std::string severity = result.severity.is_string() ? result.severity.get<std::string>()
                                                             : base::display_form(result.severity);
    if (result.unevaluated) {
      problems.push_back("- not checked: " + cut(slug) + ": " + cut(result.message));
    } else if (!result.passed) {
      problems.push_back("- FAILED: " + cut(slug) + " [" + cut(severity) +
                         "]: " + cut(result.message));
    } else {
      ++passed;
    }
  }
  if (results.empty()) return;
  lines.push_back("Guardrails over the staged changes: " + std::to_string(passed) + " of " +
                  std::to_string(results.size()) + " passed.");
  const std::size_t shown = std::min(problems.size(), MAX_RULES_SHOWN);
  lines.insert(lines.end(), problems.begin(),
               problems.begin() + static_cast<std::ptrdiff_t>(shown));
  if (problems.size() > shown)
    lines.push_back("- \u2026 and " + std::to_string(problems.size() - shown) + " more");
}

// Hands `run_ends` each run of literal characters every match of `pattern` must contain, for
// a pattern of plain forms only: ASCII literals, escaped punctuation, ".", "^", "$", \s \S \d
// \D \w \W \b \B, and ?, * and + (lazy or possessive too) after a character or class. Any
// other form (groups, alternation, classes in brackets, counted repeats, other escapes, inline
// options, characters outside ASCII) gives false, maybe after some runs: the pattern must be
// compiled to tell. A run is handed as it stands in the pattern where it can be, else built in
// `run`. `run_ends` returns whether to go on; when it stops the reading, the answer is true.
// The reading starts at `start`, a place `between_runs` was handed for a pattern with the same
// characters up to and including that place: how the reading goes up to a place depends on no
// later character. `between_runs` is handed each place the reading reaches with no run open.
template <typename RunEnds, typename BetweenRuns>
bool each_required_literal(std::string_view pattern, std::size_t start, std::string& run,
                           RunEnds&& run_ends, BetweenRuns&& between_runs) {
  // The run so far: pattern[from, to) while it stands there as it reads, else `run`.
  std::size_t from = 0;
  std::size_t to = 0;
  bool built = false;
  const auto add = [&](std::size_t at, std::size_t end) {  // pattern[at, end) as it reads
    if (from == to && !built) {
      from = at;
      to = end;
    } else if (!built && at == to) {
      to = end;
    } else {
      if (!built) run.assign(pattern.substr(from, to - from));
      built = true;
      run.append(pattern.substr(at, end - at));
    }
  };
  const auto end_run = [&] {  // whether to go on
    bool go_on = true;
    if (built) {
      go_on = run_ends(std::string_view(run));
    } else if (from != to) {
      go_on = run_ends(std::string_view(pattern.data() + from, to - from));
    }
    from = to = 0;
    built = false;
    return go_on;
  };
  const auto is_quantifier = [](char c) { return c == '?' || c == '*' || c == '+'; };
  std::size_t i = start;
  while (i < pattern.size()) {
    if (from == to && !built) between_runs(i);
    // A stretch of characters that stand for themselves, all a run's but one repeated at its end.
    std::size_t plain = i;
    while (plain < pattern.size() && plain_pattern::stands_for_itself(pattern[plain])) ++plain;
    if (plain > i) {
      if (plain < pattern.size() && is_quantifier(pattern[plain])) --plain;
      if (plain > i) add(i, plain);
      i = plain;
      if (i == pattern.size()) break;
    }
    const std::optional<plain_pattern::Form> form = plain_pattern::read_form(pattern, i);
    if (!form) return false;
    i = form->end;
    const bool literal =
        form->kind == plain_pattern::Form::Kind::literal;  // else a class or an anchor
    const char quantifier = form->repeat;
    const std::size_t literal_at = form->literal_at;
    if (literal && (quantifier == 0 || quantifier == '+')) {
      add(literal_at, literal_at + 1);
      if (quantifier == '+' && !end_run()) return true;  // more of it may follow
    } else if (!end_run()) {
      return true;
    }
  }
  end_run();
  return true;
}

// Whether each command pattern matches the shell command, each pattern compiled once per run.
// Patterns run once: on the interpreter, not as machine code, and bounded like every pattern
// from outside. One that does not compile, or hits its limits, matches nothing.
class PatternMatcher {
 public:
  explicit PatternMatcher(std::string_view command) : command_(command) {
    options_.jit = false;
    limits_.match_limit = 1'000'000;
    limits_.depth_limit = 100'000;
    limits_.heap_limit_kib = 16 * 1024;
    for (const char c : command_) {
      const auto byte = static_cast<unsigned char>(c);
      in_command_[byte / 64] |= std::uint64_t{1} << (byte % 64);
    }
  }

  bool matches(const std::string& pattern) {
    // Told without compiling, and so without remembering.
    if (cannot_match(pattern)) return false;
    auto [it, fresh] = seen_.try_emplace(pattern, false);
    if (fresh) {
      // The simplest forms are searched as they stand: compiling costs more than one search.
      if (const std::optional<bool> found = plain_pattern::search(pattern, command_)) {
        it->second = *found;
        return *found;
      }
      const base::Regex regex(pattern, options_, limits_);
      if (!regex.ok())
        log().debug("command pattern {} does not compile: {}", base::quoted_form(pattern),
                    regex.error());
      it->second = regex.ok() && regex.search(command_).matched();
    }
    return it->second;
  }

 private:
  // Whether the command holds the run; a byte the command lacks settles it without a search.
  bool holds(std::string_view run) const {
    for (const char c : run) {
      const auto byte = static_cast<unsigned char>(c);
      if ((in_command_[byte / 64] >> (byte % 64) & 1) == 0) return false;
    }
    return command_.find(run) != std::string_view::npos;
  }

  // Most patterns name words a command lacks: those need no compiling. Without alternation
  // every run read so far is needed whatever follows, so the first one lacking settles it.
  // Patterns often begin alike ("git\s+push\s+..."): the reading goes on from the furthest
  // place an earlier pattern with the same characters up to it reached, every run held.
  bool cannot_match(std::string_view pattern) {
    const bool settles_early = pattern.find('|') == std::string_view::npos;
    std::size_t start = 0;
    while (!held_up_to_.empty()) {
      const std::size_t at = held_up_to_.back();
      if (at < pattern.size() && std::memcmp(pattern.data(), held_text_.data(), at + 1) == 0) {
        start = at;
        break;
      }
      held_up_to_.pop_back();
    }
    bool lacking = false;
    const bool plain = each_required_literal(
        pattern, start, run_,
        [&](std::string_view run) {
          lacking = lacking || !holds(run);
          return !(lacking && settles_early);
        },
        [&](std::size_t at) {
          if (!lacking && at > start) held_up_to_.push_back(at);
        });
    // The characters up to the furthest place, for the next pattern to compare.
    if (!held_up_to_.empty() && held_up_to_.back() > start)
      held_text_.assign(pattern.substr(0, held_up_to_.back() + 1));
    return plain && lacking;
  }

  std::string_view command_;
  std::array<std::uint64_t, 4> in_command_{};  // the bytes the command holds
  base::RegexOptions options_;
  base::RegexLimits limits_;
  std::unordered_map<std::string, bool> seen_;
  std::string run_;
  // Places the reading reached with no run open and every run held, rising, and the pattern's
  // characters up to the last of them and the one there.
  std::vector<std::size_t> held_up_to_;
  std::string held_text_;
};

std::vector<RuleRef> enforced_rules(const std::vector<RuleRef>& rules, PatternMatcher& matcher) {
  std::vector<RuleRef> out;
  for (const RuleRef& ref : rules) {
    const std::string* enforcement = text_member(*ref.rule, "enforcement");
    if (enforcement == nullptr || base::is_blank(*enforcement)) continue;
    const Json* pattern = member(*ref.rule, "commandPattern", "command_pattern");
    if (pattern == nullptr || !pattern->is_string() ||
        pattern->get_ref<const std::string&>().empty())
      continue;
    if (matcher.matches(pattern->get_ref<const std::string&>())) out.push_back(ref);
  }
  return out;
}

// At session start an agent with a loop-status row reads the loop line from that row; the
// session-start answer leaves it out, so that the agent reads it once.
bool has_loop_status_row(const std::string& agent) {
  const agents::base::AgentAdapter* adapter =
      agent.empty() ? nullptr : agents::registry::get_adapter_by_name(agent);
  if (adapter == nullptr) return false;
  const std::vector<agents::base::HookRow> rows = adapter->get_hook_configs();
  return std::any_of(rows.begin(), rows.end(),
                     [](const agents::base::HookRow& row) { return row.phase == "loop_status"; });
}

struct ContextArgs {
  std::optional<std::string> phase;
  std::optional<std::string> event;
  std::optional<std::string> agent;
};

int context_body(const ContextArgs& args) {
  const std::optional<Phase> phase = phase_of(args.phase);
  if (!phase) {
    log().debug("rules context: unknown phase {}", base::quoted_form(*args.phase));
    return cli::EXIT_OK;
  }

  // Every tool-call phase decides from the payload alone whether it has anything to do,
  // before it touches the repository.
  const std::optional<Json> payload = groundwork::read_hook_payload();
  // Claude Code's own window figure, for the session facts; never in the way of the answer.
  const std::string named_agent = hook_common::canonical_agent(args.agent);
  if (payload && (named_agent.empty() || named_agent == "claude-code"))
    agents::claude_window::remember(*payload);
  std::optional<std::string> command;
  if (*phase != Phase::session_start) {
    if (!payload) return cli::EXIT_OK;
    command = hook_common::shell_command(*payload);
    if (!command) return cli::EXIT_OK;
    if (*phase != Phase::enforcement && !is_own_git_command(*phase, *command)) return cli::EXIT_OK;
  }

  const std::optional<fs::path> repo_root = groundwork::find_repo_root();
  if (!repo_root) return cli::EXIT_OK;
  std::optional<Json> cache;
  std::size_t unbuilt = 0;  // rules that apply, counted but not built
  std::optional<PatternMatcher> matcher;
  if (*phase == Phase::enforcement) {
    matcher.emplace(*command);
    // Most shell calls match no rule's pattern; when the text shows them all, only the rules
    // whose pattern matches are parsed (and none when none does).
    mcp_server::cache::pass_over_cache_bytes(
        paths::rules_yaml(*repo_root), [&](std::string_view text) {
          cache.reset();
          if (!base::is_valid_utf8(text)) return;
          cache = rules_holding_patterns(
              text, [&](const std::string& pattern) { return matcher->matches(pattern); });
          if (cache) return;
          base::YamlLoad load = base::load_yaml(text);
          if (!load.ok()) return;
          if (load.value.is_null()) load.value = Json::object();
          if (load.value.is_object()) cache = std::move(load.value);
        });
    if (!cache) return cli::EXIT_OK;
  } else if (*phase == Phase::session_start) {
    // At session start only the first rules that apply are named and the others counted: when
    // the text settles which apply, only those named are built, else only the fields the
    // lines need. The scan and the YAML reader both check the bytes are UTF-8.
    mcp_server::cache::pass_over_cache_bytes(
        paths::rules_yaml(*repo_root), [&](std::string_view text) {
          std::optional<rules_scan::PhaseRules> scanned =
              rules_scan::rules_at_phase(text, named(*phase)->name, MAX_RULES_SHOWN);
          if (scanned) {
            cache = std::move(scanned->cache);
            unbuilt = scanned->more;
          } else {
            cache = base::load_yaml_trimmed(text, 2, rules_scan::phase_fields()).mapping();
            unbuilt = 0;
          }
        });
  } else {
    cache = mcp_server::cache::load_cache_mapping(paths::rules_yaml(*repo_root));
  }
  const std::vector<RuleRef> picked = cache ? picked_rules(*cache) : std::vector<RuleRef>{};

  std::vector<std::string> lines;
  std::optional<hook_common::HookSession> session;
  if (*phase == Phase::enforcement) {
    add_rule_lines(lines, enforced_rules(picked, *matcher), "enforcement");
  } else {
    add_rule_lines(lines, rules_for_phase(picked, named(*phase)->name), "defaultSeverity", unbuilt);
    if (*phase == Phase::pre_commit) add_guardrail_lines(lines, *repo_root, picked);
    session = hook_common::resolve_hook_session(*repo_root, payload, args.agent);
    const bool loop_line_elsewhere =
        *phase == Phase::session_start &&
        has_loop_status_row(hook_common::canonical_agent(session->agent));
    if (session->slug && !loop_line_elsewhere) {
      lines.push_back("Loop: " + hook_common::brief_status(
                                     loop_engine::status_summary(*repo_root, *session->slug)));
    } else if (*phase == Phase::session_start && !loop_line_elsewhere) {
      if (auto hint = hook_common::start_hint(*repo_root, *session)) {
        lines.push_back(std::move(*hint));
      }
    }
  }
  if (lines.empty()) return cli::EXIT_OK;
  const NamedPhase* answered = named(*phase);
  lines.insert(lines.begin(),
               std::string(answered != nullptr ? answered->heading : kEnforcementHeading));

  const std::string agent = hook_common::canonical_agent(session ? session->agent : args.agent);
  const std::string fallback_event = *phase == Phase::session_start ? "SessionStart" : "PreToolUse";
  const std::string event =
      args.event ? *args.event : hook_common::event_name(payload, fallback_event);
  cli::echo(hook_common::injection_answer(agent, event, base::join(lines, "\n")));
  return cli::EXIT_OK;
}

}  // namespace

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
      if (type != nullptr && *type != "constraint" && *type != "guardrail") return;
      const Json* name = find_member(rule, "name");
      std::string shown;
      if (name != nullptr) {
        shown = name->is_string() ? name->get<std::string>() : base::display_form(*name);
      } else {
        shown = slug != nullptr ? *slug : "unknown";
      }
      picked.push_back(
          {&rule, std::move(shown), type != nullptr ? type->get<std::string>() : singular});
    };
    if (rules->is_object()) {
      for (const auto& [slug, rule] : rules->items()) take(rule, &slug);
    } else if (rules->is_array()) {
      for (const Json& rule : *rules) take(rule, nullptr);
    }
  }
  return picked;
}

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
    if (applies == nullptr || !applies->is_array()) continue;
    const bool listed = std::any_of(applies->begin(), applies->end(), [&](const Json& stage) {
      return stage.is_string() && stage == phase;
    });
    if (listed) out.push_back(ref);
  }
  return out;
}

std::vector<RuleRef> rules_for_command(const std::vector<RuleRef>& rules,
                                       std::string_view command) {
  PatternMatcher matcher(command);
  return enforced_rules(rules, matcher);
}

namespace {

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// A one-line scalar as written: its characters within its quotes, if any.
struct Scalar {
  std::string_view text;
  bool doubled_quotes = false;  // single-quoted with a quote inside, which is written twice

  // The value as YAML reads it, built in `out`.
  const std::string& read_into(std::string& out) const {
    if (!doubled_quotes) return out.assign(text);
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == '\'') ++i;  // the second of the pair
    }
    return out;
  }
};

// A one-line scalar of printable ASCII (of whose characters only the space is white), or
// nullopt when the text alone cannot tell its value (a block scalar, an escape, a flow
// collection, an alias or tag, a value going on below).
std::optional<Scalar> one_line_scalar(std::string_view value) {
  value = base::yaml_lines::strip_spaces(value);
  if (value.empty()) return std::nullopt;
  const char first = value.front();
  if (first == '\'') {
    bool doubled = false;
    for (std::size_t i = value.find('\'', 1); i != std::string_view::npos;
         i = value.find('\'', i + 1)) {
      if (i + 1 < value.size() && value[i + 1] == '\'') {
        doubled = true;
        ++i;
        continue;
      }
      const std::string_view rest = base::yaml_lines::strip_spaces(value.substr(i + 1));
      if (!rest.empty() && rest.front() != '#') return std::nullopt;
      return Scalar{value.substr(1, i - 1), doubled};
    }
    return std::nullopt;
  }
  if (first == '"') {
    const std::size_t close = value.find('"', 1);
    if (close == std::string_view::npos ||
        value.substr(1, close - 1).find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view rest = base::yaml_lines::strip_spaces(value.substr(close + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return Scalar{value.substr(1, close - 1)};
  }
  if (std::string_view("|>[{&*!%@`").find(first) != std::string_view::npos) return std::nullopt;
  if (const std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
    value = base::yaml_lines::strip_spaces(value.substr(0, comment));
  }
  return Scalar{value};
}

}  // namespace

namespace {

struct PatternLine {
  std::size_t line = 0;  // the offset its line starts at
  Scalar pattern;
};

bool is_comment_or_blank(std::string_view line) {
  // Past the indent, a visible ASCII character settles it without decoding.
  const std::size_t indent = indent_of(line);
  if (indent < line.size()) {
    const auto c = static_cast<unsigned char>(line[indent]);
    if (c > 0x20 && c < 0x7F) return c == '#';
  }
  const std::string_view text = base::strip(line);
  return text.empty() || text.front() == '#';
}

bool is_break(char c) { return c == '\n' || c == '\r'; }

// The line starting at `from`, without its break.
std::string_view line_at(std::string_view text, std::size_t from) {
  std::string_view line = text.substr(from);
  if (const void* lf = std::memchr(line.data(), '\n', line.size()))
    line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(lf) - line.data()));
  if (const void* cr = std::memchr(line.data(), '\r', line.size()))
    line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(cr) - line.data()));
  return line;
}

// Where the next line starts after a line ending (before its break) at `end`: text.size() at
// the end, lines ending at LF, CR or CR LF as `split_lines_basic` has them.
std::size_t past_break(std::string_view text, std::size_t end) {
  if (end < text.size() && text[end] == '\r')
    ++end;
  else if (end < text.size())
    return end + 1;
  if (end < text.size() && text[end] == '\n') ++end;
  return end;
}

// Where the line after the one starting at `from` starts.
std::size_t next_line(std::string_view text, std::size_t from) {
  return past_break(text, from + line_at(text, from).size());
}

// Where the line holding the byte at `at` starts.
std::size_t line_start(std::string_view text, std::size_t at) {
  while (at > 0 && !is_break(text[at - 1])) --at;
  return at;
}

// Where the line before the one starting at `from` (> 0) starts.
std::size_t previous_line(std::string_view text, std::size_t from) {
  std::size_t end = from - 1;  // its break
  if (text[end] == '\n' && end > 0 && text[end - 1] == '\r') --end;
  return line_start(text, end);
}

// The value after a `commandPattern:` key (empty when none), or nullopt when the line is not
// just such a key: `^( *)(?:- +)?(["']?)(commandPattern|command_pattern)\2 *:(?: (.*))?$`.
// The caller sees to it that the line holds no control character and nothing outside ASCII.
std::optional<std::string_view> pattern_key_value(std::string_view line) {
  std::size_t i = indent_of(line);
  if (i < line.size() && line[i] == '-' && i + 1 < line.size() && line[i + 1] == ' ') {
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
  }
  char quote = 0;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) quote = line[i++];
  const std::string_view rest = line.substr(i);
  std::size_t key = 0;
  if (rest.starts_with("commandPattern")) {
    key = 14;
  } else if (rest.starts_with("command_pattern")) {
    key = 15;
  } else {
    return std::nullopt;
  }
  i += key;
  if (quote != 0) {
    if (i >= line.size() || line[i] != quote) return std::nullopt;
    ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  ++i;
  if (i == line.size()) return std::string_view{};
  if (line[i] != ' ') return std::nullopt;
  return line.substr(i + 1);
}

constexpr std::string_view kCamelKey = "commandPattern";
constexpr std::string_view kSnakeKey = "command_pattern";

bool is_key_at(std::string_view text, std::size_t at) {
  if (text[at] != 'c') return false;
  const std::string_view rest = text.substr(at);
  return rest.starts_with(kCamelKey) || rest.starts_with(kSnakeKey);
}

// Where the next "commandPattern" or "command_pattern" at or after `from` starts, or npos.
std::size_t find_pattern_key(std::string_view text, std::size_t from) {
  for (std::size_t at = from;
       (at = base::byte_scan::find(text, "command", at)) != std::string_view::npos; ++at) {
    if (is_key_at(text, at)) return at;
  }
  return std::string_view::npos;
}

// Every line of the text that holds "commandPattern" or "command_pattern", with its value;
// nullopt when one is not a plain `commandPattern:` line or its value is in a form the text
// alone does not settle.
std::optional<std::vector<PatternLine>> pattern_lines(std::string_view text) {
  std::vector<PatternLine> found;
  std::size_t from = 0;
  for (std::size_t key; (key = find_pattern_key(text, from)) != std::string_view::npos;) {
    // From the key on, only printable ASCII up to the break: a tab, another control character
    // or one outside ASCII is a form left to the YAML.
    const std::size_t end = base::byte_scan::printable_end(text, key);
    if (end < text.size() && !is_break(text[end])) return std::nullopt;
    const std::size_t start = line_start(text, key);
    const std::string_view line = text.substr(start, end - start);
    from = past_break(text, end);
    const std::optional<std::string_view> key_value = pattern_key_value(line);
    if (!key_value) return std::nullopt;
    const std::optional<Scalar> value = one_line_scalar(*key_value);
    if (!value) return std::nullopt;
    // A plain value may go on in more deeply indented lines.
    const std::size_t indent = indent_of(line);
    for (std::size_t next = from; next < text.size(); next = next_line(text, next)) {
      std::size_t first = next;  // past the indent
      while (first < text.size() && text[first] == ' ') ++first;
      const auto c = first < text.size() ? static_cast<unsigned char>(text[first]) : 0;
      if (c > 0x20 && c < 0x7F && c != '#') {
        if (first - next > indent) return std::nullopt;
        break;
      }
      const std::string_view below = line_at(text, next);
      if (is_comment_or_blank(below)) continue;
      if (indent_of(below) > indent) return std::nullopt;
      break;
    }
    found.push_back({start, *value});
  }
  return found;
}

// The start of the nearest line above the one starting at `from` that is indented less than
// `indent`.
std::optional<std::size_t> parent_line(std::string_view text, std::size_t from,
                                       std::size_t indent) {
  while (from > 0) {
    from = previous_line(text, from);
    const std::string_view line = line_at(text, from);
    if (is_comment_or_blank(line)) continue;
    if (indent_of(line) < indent) return from;
  }
  return std::nullopt;
}

// "  <slug>:", indented, a slug of letters, digits, '_', '.' and '-' that starts with no '.' or
// '-', and nothing after the colon: a rule under its category.
bool is_rule_header(std::string_view line) {
  const std::size_t indent = indent_of(line);
  if (indent == 0 || line.size() < indent + 2 || line.back() != ':') return false;
  const std::string_view slug = line.substr(indent, line.size() - indent - 1);
  const auto ascii_word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!ascii_word(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(),
                     [&](char c) { return ascii_word(c) || c == '.' || c == '-'; });
}

}  // namespace

std::optional<std::vector<std::string>> command_patterns_in(std::string_view cache_text) {
  const std::optional<std::vector<PatternLine>> found = pattern_lines(cache_text);
  if (!found) return std::nullopt;
  std::vector<std::string> patterns;
  for (const PatternLine& line : *found) line.pattern.read_into(patterns.emplace_back());
  return patterns;
}

std::optional<Json> rules_holding_patterns(std::string_view cache_text,
                                           const std::function<bool(const std::string&)>& wanted) {
  const std::string_view text = cache_text;
  const std::optional<std::vector<PatternLine>> found = pattern_lines(text);
  if (!found) return std::nullopt;

  Json rules = Json::object();
  std::size_t last_block = text.size();  // a rule naming two patterns is taken once
  std::string pattern;                   // each in turn
  for (const PatternLine& entry : *found) {
    if (!wanted(entry.pattern.read_into(pattern))) continue;
    const std::optional<std::size_t> header =
        parent_line(text, entry.line, indent_of(line_at(text, entry.line)));
    if (!header || !is_rule_header(base::rstrip(line_at(text, *header)))) return std::nullopt;
    if (*header == last_block) continue;
    const std::size_t rule_indent = indent_of(line_at(text, *header));
    const std::optional<std::size_t> category_line = parent_line(text, *header, rule_indent);
    if (!category_line || indent_of(line_at(text, *category_line)) != 0) return std::nullopt;
    const std::string_view category = base::rstrip(line_at(text, *category_line));
    if (category != "constraints:" && category != "guardrails:") {
      if (category.find_first_of("&*!{[|>'\"#") != std::string_view::npos || category.back() != ':')
        return std::nullopt;
      continue;  // a category whose rules are never picked
    }
    std::string block(category);
    block += '\n';
    for (std::size_t at = *header; at < text.size(); at = next_line(text, at)) {
      const std::string_view line = line_at(text, at);
      if (at != *header && !is_comment_or_blank(line) && indent_of(line) <= rule_indent) break;
      block.append(line);
      block += '\n';
    }
    const base::YamlLoad load = base::load_yaml(block);
    if (!load.ok() || !load.value.is_object()) return std::nullopt;
    const std::string name(category.substr(0, category.size() - 1));
    for (const auto& [slug, rule] : load.value[name].items()) rules[name][slug] = rule;
    last_block = *header;
  }
  return rules;
}

std::vector<std::string> rule_lines(const std::vector<RuleRef>& rules, std::string_view badge_key) {
  std::vector<std::string> lines;
  add_rule_lines(lines, rules, badge_key);
  return lines;
}

std::vector<std::string> guardrail_lines(const fs::path& repo_root,
                                         const std::vector<RuleRef>& rules) {
  std::vector<std::string> lines;
  add_guardrail_lines(lines, repo_root, rules);
  return lines;
}

std::string_view answer_heading(std::optional<std::string_view> phase) {
  if (!phase) return kEnforcementHeading;
  for (const NamedPhase& entry : kNamedPhases) {
    if (entry.name == *phase) return entry.heading;
  }
  return kEnforcementHeading;
}

cli::Command rules() {
  cli::Command group = cli::Command::group("rules", "Project rules for agents and hooks.");
  cli::Command& context = group.command("context",
                                        "Emit the cached rules that apply, as the agent's hook "
                                        "context (read-only; never blocks). Reads the hook "
                                        "payload from standard input.");
  context.option({"--phase"})
      .offers([] {
        std::vector<std::string> names;
        for (const NamedPhase& entry : kNamedPhases) names.emplace_back(entry.name);
        return names;
      })
      .help("session_start, pre_commit or pre_push; without it: the enforcement rules.");
  context.option({"--event"}).help("The agent's hook event (SessionStart, PreToolUse).");
  context.option({"--agent"}, "agent_")
      .offers(&agents::registry::adapter_names)
      .help("Agent id (claude-code, codex-cli, gemini-cli, cursor).");
  context.callback([](cli::Context& ctx) {
    const ContextArgs args{ctx.text("phase"), ctx.text("event"), ctx.text("agent_")};
    return hook_common::guarded(log(), "rules context", [&] { return context_body(args); });
  });
  rules_show::add_show_command(group);
  return group;
}

}  // namespace velmor::commands::rules_cmd
