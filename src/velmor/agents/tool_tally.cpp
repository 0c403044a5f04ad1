/*
 * Counts an agent's tool calls under histogram keys: Skill calls, velmor MCP tools, velmor CLI
 * subcommands run through a shell tool, and other tools by name. ToolTally sends each call through
 * histogram_key_for_tool_call into insertion-ordered Counters, folds keys past the cap into
 * "other", and reports capped results. The set of known CLI subcommands is built once from a
 * swappable command-tree source, or from a fixed fallback list, and shared under a mutex. Memory
 * reads are counted only for keys that governed_memory_keys found in the repository's memory
 * cache.
 */
#include "velmor/agents/tool_tally.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <numeric>

#include "velmor/base/log.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/repo/memory_cache.hpp"

namespace velmor::agents::tool_tally {

using velmor::base::Json;

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.tool_tally">;

// Built on first use and then shared by every caller; it matches without regard to case.
const velmor::base::Regex& mcp_regex() {
  static const velmor::base::Regex re(VELMOR_MCP_RE, {.case_insensitive = true});
  return re;
}

// str.split(sep): non-overlapping, left to right, empty pieces kept.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  // Pieces point into `text`, so they are only valid while the caller's string is alive.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool is_shell_stop(std::string_view piece) {
  return std::find(SHELL_STOPS.begin(), SHELL_STOPS.end(), piece) != SHELL_STOPS.end();
}

// Used when the command tree yields no paths or throws.
KeySet fallback_set() { return KeySet(STATIC_SUBCOMMAND_FALLBACK.begin(), STATIC_SUBCOMMAND_FALLBACK.end()); }

// `known` is rebuilt from `source` after each change of source; both fields are read and written
// only while `mutex` is held.
struct SubcommandCache {
  std::mutex mutex;
  CommandTreeSource source;
  std::shared_ptr<const KeySet> known;
};

SubcommandCache& subcommand_cache() {
  static SubcommandCache cache;
  return cache;
}

// Paths are space-joined from the root down: roots "memory" (child "get") and "init" give
// "memory", "memory get" and "init". The root's empty prefix leaves a leading space, which strip
// removes.
void collect_paths(const std::vector<CommandNode>& nodes, std::string_view prefix, KeySet& out) {
  for (const CommandNode& node : nodes) {
    std::string joined = std::string(prefix) + " " + node.name;
    std::string path(velmor::base::strip(joined));
    out.insert(path);
    collect_paths(node.children, path, out);
  }
}

}  // namespace

// ---- Counter ------------------------------------------------------------------------------

Counter::Counter(std::initializer_list<std::pair<std::string, std::int64_t>> entries) {
  for (const auto& [key, count] : entries) add(key, count);
}

// `index_` maps each key to its position in `entries_`, so keys keep the order in which they were
// first added, and adding to an existing key never moves it.
void Counter::add(std::string_view key, std::int64_t n) {
  auto it = index_.find(std::string(key));
  if (it != index_.end()) {
    entries_[it->second].second += n;
    return;
  }
  index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(std::string(key), n);
}

void Counter::add_all(const Counter& other) {
  for (const auto& [key, count] : other.entries_) add(key, count);
}

// A missing key is ignored; an entry whose count falls to zero or below is removed.
void Counter::take_one(std::string_view key) {
  auto it = index_.find(std::string(key));
  if (it == index_.end()) return;
  if (--entries_[it->second].second > 0) return;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The erase shifts every later entry down one place, so every position is rebuilt: with [a:1,
  // b:2], take_one("a") leaves b at position 0.
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

std::int64_t Counter::get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? 0 : entries_[it->second].second;
}

bool Counter::contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }

std::int64_t Counter::total() const {
  return std::accumulate(entries_.begin(), entries_.end(), std::int64_t{0},
                         [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
}

Counter Counter::most_common(std::size_t n) const {
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so keys with equal counts stay in first-seen order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].second > entries_[b].second;
  });
  Counter out;
  for (std::size_t i = 0; i < order.size() && i < n; ++i) {
    out.add(entries_[order[i]].first, entries_[order[i]].second);
  }
  return out;
}

Json Counter::to_json() const {
  Json out = Json::object();
  for (const auto& [key, count] : entries_) out[key] = count;
  return out;
}

Json VelmorToolUsage::to_json() const {
  Json out = Json::object();
  out["skills"] = skills;
  return out;
}

// ---- the command tree ---------------------------------------------------------------------

void set_command_tree_source(CommandTreeSource source) {
  // Dropping the cached set makes the next known_velmor_subcommands() build it again from the new
  // source.
  auto& cache = subcommand_cache();
  std::lock_guard lock(cache.mutex);
  cache.source = std::move(source);
  cache.known.reset();
}

void reset_command_tree_source() { set_command_tree_source(nullptr); }

KeySet subcommand_paths(const std::vector<CommandNode>& roots) {
  KeySet out;
  collect_paths(roots, "", out);
  return out;
}

// Callers keep the returned snapshot even after a later change of source replaces the cached one.
std::shared_ptr<const KeySet> known_velmor_subcommands() {
  auto& cache = subcommand_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.known) return cache.known;
  KeySet paths;
  try {
    if (cache.source) paths = subcommand_paths(cache.source());
  } catch (const std::exception& error) {
    log().debug("command tree unavailable, using the fallback list: {}", error.what());
    paths.clear();
  } catch (...) {
    log().debug("command tree unavailable, using the fallback list");
    paths.clear();
  }
  // An empty tree and a throwing source both fall back, so the set is never empty.
  cache.known = std::make_shared<const KeySet>(paths.empty() ? fallback_set() : std::move(paths));
  return cache.known;
}

// ---- keys ---------------------------------------------------------------------------------

std::optional<std::string> velmor_mcp_tool(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  // Every match starts with "mcp_" in some case: other names need no regex.
  const auto is = [&](std::size_t i, char lower) { return ((*name)[i] | 0x20) == lower; };  // ASCII letters only
  if (name->size() < 4 || !is(0, 'm') || !is(1, 'c') || !is(2, 'p') || (*name)[3] != '_') {
    return std::nullopt;
  }
  const auto match = mcp_regex().match(*name);
  if (!match.matched()) return std::nullopt;
  // The regex's second group holds the tool name; an empty group does not count as a velmor tool.
  const std::string_view tool = match.group(*name, 2);
  if (tool.empty()) return std::nullopt;
  return std::string(tool);
}

std::optional<std::string> extract_velmor_subcommand(std::optional<std::string_view> command,
                                                     const KeySet& allowlist) {
  // A command that is exactly "velmor", with nothing after it, has no space and so gives nothing.
  if (!command || !command->starts_with("velmor ")) return std::nullopt;
  const auto pieces = velmor::base::split_whitespace(*command);
  std::vector<std::string_view> taken;
  // At most two words after "velmor" are taken, stopping at a shell separator or a flag: "velmor
  // memory get --key x" takes "memory" and "get".
  for (std::size_t i = 1; i < pieces.size() && taken.size() < 2; ++i) {
    if (is_shell_stop(pieces[i]) || pieces[i].starts_with("-")) break;
    taken.push_back(pieces[i]);
  }
  // The two-word path is preferred; when it is not in the allowlist, the first word alone is
  // tried.
  if (taken.size() == 2) {
    std::string two = std::string(taken[0]) + " " + std::string(taken[1]);
    if (allowlist.count(two) != 0) return two;
  }
  if (!taken.empty() && allowlist.count(taken[0]) != 0) return std::string(taken[0]);
  return std::nullopt;
}

std::optional<std::string> extract_velmor_subcommand(std::optional<std::string_view> command) {
  // The prefix is checked here too, so commands that are not velmor's never build the subcommand
  // set.
  if (!command || !command->starts_with("velmor ")) return std::nullopt;
  return extract_velmor_subcommand(command, *known_velmor_subcommands());
}

std::optional<std::string> histogram_key_for_tool_call(std::optional<std::string_view> name,
                                                       std::optional<std::string_view> command,
                                                       ShellTools shell_tools) {
  // The order of these checks decides the key: Skill first, then velmor's MCP tools, and only then
  // the raw name.
  if (name && *name == "Skill") return std::string("Skill");
  if (auto tool = velmor_mcp_tool(name)) return std::string(VELMOR_MCP_PREFIX) + *tool;
  if (!name) return std::nullopt;
  if (name->starts_with("mcp__")) {
    // A malformed name of velmor's own server is never counted under its raw name.
    const auto pieces = split_on(*name, "__");
    // "mcp__velmor-dev__" splits into "mcp", "velmor-dev" and "", so the server is "velmor-dev"
    // and the call is dropped.
    const std::string_view server = pieces.size() >= 3 ? pieces[1] : std::string_view{};
    if (server == "velmor" || server.starts_with("velmor-")) return std::nullopt;
  }
  // A shell tool running a known velmor subcommand is counted under the CLI prefix and that path;
  // other commands count under the tool's own name.
  if (std::find(shell_tools.begin(), shell_tools.end(), *name) != shell_tools.end()) {
    if (auto path = extract_velmor_subcommand(command)) return std::string(VELMOR_CLI_PREFIX) + *path;
    return std::string(*name);
  }
  if (name->empty()) return std::nullopt;
  return std::string(*name);
}

bool is_velmor_memory_tool(std::optional<std::string_view> name) {
  const auto tool = velmor_mcp_tool(name);
  return tool && std::find(MEMORY_READ_TOOLS.begin(), MEMORY_READ_TOOLS.end(), *tool) !=
                     MEMORY_READ_TOOLS.end();
}

std::optional<KeySet> governed_memory_keys(const std::filesystem::path& repo_root) {
  try {
    const auto records = repo::memory_cache::read_cache(repo_root);
    KeySet keys;
    for (const Json& record : records) {
      if (!record.is_object()) continue;
      auto it = record.find("key");
      if (it == record.end() || !it->is_string()) continue;
      const auto& key = it->get_ref<const std::string&>();
      if (!key.empty()) keys.insert(key);
    }
    // An empty cache is treated like a failed read: with no keys, observe_memory_read counts
    // nothing.
    if (keys.empty()) return std::nullopt;
    return keys;
  } catch (const std::exception& error) {
    log().debug("governed memory keys unavailable: {}", error.what());
    return std::nullopt;
  }
}

// The result can hold one key more than the cap: were the cap 2, counts a:5, b:3, c:1 would give
// a:5, b:3, other:1.
Counter cap_histogram(const Counter& counter) {
  if (counter.size() <= HISTOGRAM_KEY_CAP) return counter;
  Counter kept = counter.most_common(HISTOGRAM_KEY_CAP);
  const std::int64_t rest = counter.total() - kept.total();
  // "other" keeps its place when it is among the kept keys; a new one goes last.
  if (rest > 0) kept.add("other", rest);
  return kept;
}

// ---- the tally ----------------------------------------------------------------------------

ToolTally::ToolTally(std::optional<KeySet> memory_keys) : memory_keys_(std::move(memory_keys)) {}

void ToolTally::observe(std::optional<std::string_view> name, const ObserveArgs& args) {
  const auto key = histogram_key_for_tool_call(name, args.command, args.shell_tools);
  // Every skill name is counted; only names starting with "velmor-" are kept in first-seen order,
  // without duplicates and up to VELMOR_SKILL_CAP.
  if (key && *key == "Skill" && args.skill && !args.skill->empty()) {
    skill_calls_.add(*args.skill);
    if (args.skill->starts_with("velmor-") && velmor_skills_.size() < VELMOR_SKILL_CAP &&
        std::find(velmor_skills_.begin(), velmor_skills_.end(), *args.skill) == velmor_skills_.end()) {
      velmor_skills_.emplace_back(*args.skill);
    }
  }
  // A memory key is taken even when the call itself yields no histogram key.
  if (args.memory_key && !args.memory_key->empty()) observe_memory_read(*args.memory_key);
  if (!key || key->empty()) return;
  // New keys are admitted until there are HISTOGRAM_KEY_CAP - 1 of them, which leaves a place for
  // "other"; after that a new key adds to "other", while keys already present keep counting.
  if (breakdown_.contains(*key)) {
    breakdown_.add(*key);
  } else if (breakdown_.size() < HISTOGRAM_KEY_CAP - 1) {
    breakdown_.add(*key);
  } else {
    breakdown_.add("other");
  }
}

void ToolTally::unobserve(std::string_view name) {
  // The key is worked out from the name alone, without a command or shell tools; a key with no
  // count left is taken from "other", and take_one ignores a missing "other".
  const auto key = histogram_key_for_tool_call(name);
  if (!key || key->empty()) return;
  // Past the key cap the call went to "other".
  breakdown_.take_one(breakdown_.contains(*key) ? std::string_view(*key)
                                                : std::string_view("other"));
}

void ToolTally::observe_memory_read(std::string_view memory_key) {
  // Without governed keys, or for a key outside them, the read is not counted.
  if (!memory_keys_ || memory_keys_->find(memory_key) == memory_keys_->end()) return;
  memory_reads_.add(memory_key);
}

std::pair<std::optional<Counter>, std::optional<VelmorToolUsage>> ToolTally::result() const {
  std::optional<Counter> breakdown;
  // Each is nullopt when nothing was observed, so callers can leave out an empty histogram or
  // skill list.
  if (!breakdown_.empty()) breakdown = cap_histogram(breakdown_);
  std::optional<VelmorToolUsage> usage;
  if (!velmor_skills_.empty()) usage = VelmorToolUsage{velmor_skills_};
  return {std::move(breakdown), std::move(usage)};
}

std::optional<Counter> ToolTally::skill_calls() const {
  if (skill_calls_.empty()) return std::nullopt;
  return skill_calls_.most_common(SKILL_CALL_CAP);
}

std::optional<Counter> ToolTally::memory_reads() const {
  if (memory_reads_.empty()) return std::nullopt;
  return memory_reads_.most_common(MEMORY_READ_CAP);
}

void ToolTally::merge_subagent(const ToolTally& sub) {
  // The sub-tally's breakdown is capped first, so its overflow arrives as "other"; add_all does
  // not apply observe's key limit, so result() caps again.
  auto [sub_breakdown, sub_usage] = sub.result();
  if (sub_breakdown) breakdown_.add_all(*sub_breakdown);
  // Skill calls and memory reads are merged uncapped; their caps apply only when skill_calls() and
  // memory_reads() report them.
  skill_calls_.add_all(sub.skill_calls_);
  memory_reads_.add_all(sub.memory_reads_);
  if (sub_usage) {
    // Skills new to this tally are appended in the sub-tally's order after those already kept.
    for (const std::string& skill : sub_usage->skills) {
      if (std::find(velmor_skills_.begin(), velmor_skills_.end(), skill) == velmor_skills_.end()) {
        velmor_skills_.push_back(skill);
      }
    }
  }
}

}  // namespace velmor::agents::tool_tally
