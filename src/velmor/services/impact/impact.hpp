#pragma once
// The impact engine: the cached map and rules turned into reverse indexes from file paths
// to elements and rules, plan-path extraction, relevance by shared tokens, suggestions for
// unmapped files, and the impact of a file list or of the staged changes.
//
// Everything here is a function of its arguments. Only load_yaml_safe reads a file,
// impact_for_files loads the cache, and derive_staged_impact, working_tree_impact and
// change_impact run git. Nothing logs, and the
// impact operations fail open: a missing or broken cache or a failing git gives an empty
// result, never an error.

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/display/json_shape.hpp"

namespace velmor::services::impact {

using base::Json;

// A mapping from text keys that remembers the order in which keys first arrived.
template <typename V>
class OrderedIndex {
 public:
  using Entry = std::pair<std::string, V>;

  // The value of `key`, created (default) on first use at the end of the order.
  V& operator[](const std::string& key) {
    auto it = positions_.find(key);
    if (it != positions_.end()) return entries_[it->second].second;
    positions_.emplace(key, entries_.size());
    return entries_.emplace_back(key, V{}).second;
  }
  const V* find(const std::string& key) const {
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const std::string& key) const { return positions_.count(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  // The place of `key` in the order, or nullopt.
  std::optional<std::size_t> position(const std::string& key) const {
    auto it = positions_.find(key);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }
  const Entry& at(std::size_t position) const { return entries_[position]; }
  void reserve(std::size_t count) {
    entries_.reserve(count);
    positions_.reserve(count);
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// An ordered index of file paths that also knows its keys by their last component (the text
// after the last "/"), so a lookup by suffix visits only the keys that can end that way
// instead of every key of a large map.
template <typename V>
class PathIndex : public OrderedIndex<V> {
 public:
  V& operator[](const std::string& key) {
    const std::size_t before = this->size();
    V& value = OrderedIndex<V>::operator[](key);
    if (this->size() != before) {
      const std::size_t slash = key.rfind('/');
      if (slash != std::string::npos)
        tails_.emplace_back(tail_hash(std::string_view(key).substr(slash + 1)), before);
    }
    return value;
  }
  // Readies the lookups below for what was added so far; keys added later are found too,
  // only more slowly.
  void seal() {
    std::sort(tails_.begin(), tails_.end());
    sorted_ = tails_.size();
  }
  // The positions, in order, of the keys holding a "/" whose last component may be `name`
  // (a superset: the caller compares the keys).
  std::vector<std::size_t> with_last_component(std::string_view name) const {
    const std::size_t hash = tail_hash(name);
    std::vector<std::size_t> positions;
    const auto sorted_end = tails_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto it =
        std::lower_bound(tails_.begin(), sorted_end, std::pair<std::size_t, std::size_t>(hash, 0));
    for (; it != sorted_end && it->first == hash; ++it) positions.push_back(it->second);
    for (it = sorted_end; it != tails_.end(); ++it) {
      if (it->first == hash) positions.push_back(it->second);
    }
    return positions;
  }

 private:
  static std::size_t tail_hash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
  }

  std::vector<std::pair<std::size_t, std::size_t>> tails_;  // (hash of last component, position)
  std::size_t sorted_ = 0;                                  // tails_ sorted up to here
};

// ---- cache reader and file-to-element index ---------------------------------------------------

// The mapping a YAML file holds; an empty mapping for an empty document; nullopt for a
// missing or unreadable file, bytes that are not UTF-8, a YAML error, or a top level that is
// no mapping.
std::optional<Json> load_yaml_safe(const std::filesystem::path& path);

// Path (as the map writes it; directories keep their trailing "/") to the dot paths of the
// elements listing it, in map order, repetitions kept.
using FileToElements = PathIndex<std::vector<std::string>>;

FileToElements build_file_to_elements(const Json& map_data);

// Exact key, else every key ending in "/" + path, else every directory key the path starts
// with; the later tiers drop repeated dot paths.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements);

// ---- file-to-rule index -----------------------------------------------------------------------

struct RuleRecord {
  std::string slug;
  std::string type;   // the category without its trailing "s"
  std::string label;  // description, else title, else slug; at most 80 characters

  Json to_json() const;  // {"slug", "type", "label"}
  bool operator==(const RuleRecord&) const = default;
};

inline constexpr std::array<std::string_view, 6> RULE_CATEGORIES = {
    "principles", "adrs", "checks", "invariants", "constraints", "guardrails"};

// Mapped path to the records of the rules reaching it; keys only from `file_to_elements`.
using FileToRules = PathIndex<std::vector<RuleRecord>>;

FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements);

// Exact key, else the records of every key ending in "/" + path, each slug once.
std::vector<RuleRecord> lookup_rules_suffix(std::string_view filepath,
                                            const FileToRules& file_to_rules);

// ---- element names, parents and tree ----------------------------------------------------------

// The last segment, "-" and "_" as blanks, in title case ("architecture.api-server" gives
// "Api Server"). `state_data` is not read.
std::string get_element_display_name(std::string_view dot_path, const Json* state_data = nullptr);

// The parent's dot path from the entry's `parent` member, or nullopt.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json* state_data);

struct TreeRow {
  std::string dot_path;
  int depth = 0;
  bool operator==(const TreeRow&) const = default;
};

// Parent-first rows, siblings sorted; elements in a parent cycle are left out.
std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths,
                                        const Json* state_data);

// The value at a "."-separated path through nested mappings, or nullptr (also for a stored
// null).
const Json* resolve_dot_path(const Json& data, std::string_view path);

// ---- plan path extraction ---------------------------------------------------------------------

inline constexpr std::array<std::string_view, 31> FILE_EXTENSIONS = {
    ".py",     ".ts",  ".tsx",   ".js",   ".jsx", ".yaml", ".yml",  ".json",
    ".toml",   ".cfg", ".ini",   ".sql",  ".go",  ".rs",   ".java", ".kt",
    ".rb",     ".php", ".sh",    ".bash", ".zsh", ".css",  ".scss", ".html",
    ".svelte", ".vue", ".swift", ".c",    ".cpp", ".h",    ".hpp"};

// The file paths a plan text names, without duplicates or truncated forms, sorted.
std::vector<std::string> extract_file_paths_from_plan(std::string_view content);

// Drops every path that equals or is a "/"-boundary tail of a longer one; sorted.
std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths);

// ---- token relevance --------------------------------------------------------------------------

inline constexpr std::size_t MIN_STEM_LEN = 4;
inline constexpr std::size_t MIN_FACT_OVERLAP = 3;
inline constexpr std::array<std::string_view, 5> SIMILARITY_CATEGORIES = {
    "architecture", "services", "capabilities", "surface_area", "data_flows"};
inline constexpr std::array<std::string_view, 30> STEM_SUFFIXES = {
    "ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious",
    "eous",  "ling", "ful",  "ing",  "ity",  "ous",  "ive",  "ism",  "ist",  "ise",
    "ize",   "ant",  "ent",  "ory",  "ary",  "ly",   "ed",   "er",   "es",   "al"};
// Sorted, for binary search; a constant table costs nothing at start-up.
inline constexpr std::array<std::string_view, 114> STOP_WORDS = {
    "add",    "all",  "also",   "and",    "any",    "are",    "back",   "base",  "been",   "both",
    "build",  "but",  "can",    "class",  "cls",    "config", "create", "ctx",   "data",   "def",
    "delete", "dict", "did",    "does",   "each",   "err",    "every",  "false", "fetch",  "file",
    "for",    "from", "func",   "get",    "handle", "has",    "have",   "how",   "import", "init",
    "input",  "int",  "into",   "item",   "just",   "key",    "like",   "list",  "load",   "log",
    "main",   "make", "may",    "might",  "more",   "most",   "must",   "name",  "need",   "new",
    "none",   "not",  "null",   "obj",    "only",   "other",  "output", "over",  "path",   "read",
    "req",    "res",  "result", "return", "run",    "same",   "save",   "self",  "send",   "set",
    "should", "some", "still",  "str",    "such",   "take",   "test",   "than",  "that",   "the",
    "then",   "this", "true",   "type",   "update", "use",    "used",   "using", "util",   "val",
    "value",  "var",  "was",    "well",   "were",   "what",   "when",   "where", "which",  "who",
    "will",   "with", "would",  "write"};
static_assert(std::is_sorted(STOP_WORDS.begin(), STOP_WORDS.end()));

using TokenSet = std::set<std::string>;

std::string stem(std::string_view token);
TokenSet tokenize(std::string_view text);

// Dot path to {"description": text, "facts": [texts]} for the entries of the similarity
// categories and the data-model entities.
Json collect_state_elements(const Json& state_data);

// Dot path to the facts sharing at least MIN_FACT_OVERLAP tokens with the source, in the
// order of `dot_paths`; paths without such facts are left out.
Json filter_facts_by_tokens(const TokenSet& source_tokens,
                            const std::vector<std::string>& dot_paths, const Json* state_data);

// ---- unmapped-file suggestions ----------------------------------------------------------------

inline constexpr std::size_t MAX_DIR_ELEMENTS = 5;

struct Suggestions {
  std::map<std::string, std::vector<std::string>> suggested;  // element -> files, sorted
  std::set<std::string> remaining;
};

Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements);

// ---- impact computation -----------------------------------------------------------------------

struct PlanImpact {
  OrderedIndex<std::set<std::string>> touched;  // element -> files, elements first touched first
  OrderedIndex<RuleRecord> triggered_rules;     // slug -> record of its last appearance
  std::set<std::string> unmapped;
};

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                               const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules);

struct ImpactResult {
  OrderedIndex<std::set<std::string>> affected_elements;
  OrderedIndex<RuleRecord> applicable_rules;
  std::vector<std::string> unmapped_files;  // sorted
  bool has_map = false;

  // The output record of the impact: the four members, each set of files as a sorted list.
  display::json_shape::ImpactData to_record() const;
  // The record's members in order.
  Json to_json() const;
};

// The impact of files relative to `repo_root`, over the cache loaded afresh.
ImpactResult impact_for_files(const std::filesystem::path& repo_root,
                              const std::vector<std::string>& staged_files);

struct StagedImpact : ImpactResult {
  std::vector<std::string> staged_files;        // in git's order
  std::optional<std::string> staged_diff_hash;  // nullopt for an empty or blank diff

  // The impact members, then staged_files and staged_diff_hash (null when none).
  Json to_json() const;
};

StagedImpact derive_staged_impact(const std::filesystem::path& repo_root);

// The impact of the uncommitted changes (or of the staged ones) as `state impact --json` prints
// it, over the cached map the caller has read (`map`, indexed in `file_to_elements`). Without a
// changed file no impact is computed, and has_map still tells whether the map is non-empty.
display::json_shape::ImpactData working_tree_impact(const std::filesystem::path& repo_root,
                                                    bool staged, const Json& map,
                                                    const FileToElements& file_to_elements);

// A change's files weighed against the cached map, as `loop report` shows them.
struct ChangeImpact {
  std::vector<std::string> changed_files;   // uncommitted, staged ones included, in git's order
  std::vector<std::string> staged_files;    // as get_staged_file_names() gives them
  display::json_shape::ImpactData impact;   // of the changed files
};

// nullopt when no non-empty map is cached.
std::optional<ChangeImpact> change_impact(const std::filesystem::path& repo_root);

}  // namespace velmor::services::impact
