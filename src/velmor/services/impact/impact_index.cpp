// The cache reader, the two reverse indexes and the element helpers.

#include "velmor/services/impact/impact.hpp"

#include <algorithm>
#include <unordered_set>

#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/wildcard.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/services/cache/cache_reader.hpp"

namespace velmor::services::impact {

namespace {

// An empty suffix always matches; the size test comes first so the start given to substr never
// goes below zero.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text after the last "/", or the whole path without one.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty segments are kept: "a..b" gives "a", "", "b", a trailing dot gives a trailing empty
// segment, and an empty path gives one empty segment.
std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    // When no dot is left, npos as the length takes the rest of the path.
    segments.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments;
}

// A non-empty text member of a mapping; other kinds cannot serve as a label.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = base::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A label longer than 80 by base::cp_length is cut to 77 by base::cp_cut and gets three dots,
// which brings it back to 80.
constexpr std::size_t kLabelMax = 80;
constexpr std::size_t kLabelKeep = 77;

// Prefers the rule's description, then its title, then the slug; a missing, non-text or empty
// member falls through to the next choice.
std::string make_label(const std::string& slug, const Json& rule) {
  std::string label =
      text_member(rule, "description").value_or(text_member(rule, "title").value_or(slug));
  if (base::cp_length(label) > kLabelMax) {
    label = std::string(base::cp_cut(label, kLabelKeep)) + "...";
  }
  return label;
}

// Every trailing 's' is removed, so a category "decisions" gives the type "decision" and "class"
// gives "cla".
std::string rule_type(std::string_view category) {
  while (!category.empty() && category.back() == 's') category.remove_suffix(1);
  return std::string(category);
}

#ifdef _WIN32
// Lower-cases the text and turns backslashes into slashes, so patterns and paths written either
// way compare alike.
std::string windows_fold(std::string_view text) {
  std::string folded = base::lower(text);
  std::replace(folded.begin(), folded.end(), '\\', '/');
  return folded;
}
#endif

}  // namespace

// ---- cache reader and file-to-element index ---------------------------------------------------

std::optional<Json> load_yaml_safe(const std::filesystem::path& path) {
  return services::cache_reader::load_cache_mapping(path);
}

// Inverts the map's lists: each key whose value is an array lists files, either as plain strings
// or as objects with a "file" member, and every such file gets that key added to its list. A file
// listed twice under one key gets the key twice, next to each other.
FileToElements build_file_to_elements(const Json& map_data) {
  FileToElements index;
  if (!map_data.is_object()) return index;
  std::size_t entries = 0;
  // Counts entries of every array, including those skipped below, so this is an upper bound on the
  // number of files.
  for (const auto& [key, value] : map_data.items()) entries += value.is_array() ? value.size() : 0;
  index.reserve(entries);
  for (const auto& [key, value] : map_data.items()) {
    // The metadata key and relationship keys are not elements, so their files are not mapped to
    // them.
    if (key == "metadata" || key.find(".relationships.") != std::string::npos) continue;
    if (!value.is_array()) continue;
    for (const Json& entry : value) {
      const Json* candidate = nullptr;
      if (entry.is_object()) {
        candidate = base::find_member(entry, "file");
      } else if (entry.is_string()) {
        candidate = &entry;
      }
      // Entries with no text file, such as objects without "file" or with a number there, are
      // passed over.
      if (candidate == nullptr || !candidate->is_string()) continue;
      const std::string& path = candidate->get_ref<const std::string&>();
      if (path.empty()) continue;
      index[path].push_back(key);
    }
  }
  index.seal();
  return index;
}

// Three tiers, each tried only when the one before found nothing: the exact key, then keys that
// end in "/" plus the path, then folder keys ending in "/" that the path starts with. For
// "a/b.cpp" the second tier can match "src/a/b.cpp", and the third tries "a/". Results are merged
// without repeats, in first-seen order.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements) {
  const std::string path(filepath);
  if (const auto* exact = file_to_elements.find(path)) return *exact;

  std::vector<std::string> result;
  auto merge = [&result](const std::vector<std::string>& dot_paths) {
    for (const std::string& dot_path : dot_paths) {
      // A linear search keeps first-seen order; the result lists are expected to stay short.
      if (std::find(result.begin(), result.end(), dot_path) == result.end()) {
        result.push_back(dot_path);
      }
    }
  };

  // A key ending in "/" + path has the path's last component as its own.
  const std::string suffix = "/" + path;
  // Only keys with the same last component are tested for the suffix, so the cost does not grow
  // with the whole index.
  for (const std::size_t position : file_to_elements.with_last_component(last_component(path))) {
    const auto& [key, dot_paths] = file_to_elements.at(position);
    if (ends_with(key, suffix)) merge(dot_paths);
  }
  if (!result.empty()) return result;

  // The folder keys the path starts with are the path's own leading parts up to a "/".
  std::vector<std::size_t> folders;
  // For "a/b/c.h" this tries "a/" and then "a/b/"; each one found adds its index position.
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (const auto position = file_to_elements.position(path.substr(0, slash + 1)))
      folders.push_back(*position);
  }
  // Folder lists are merged in the index's own order, not from the shallowest folder to the
  // deepest.
  std::sort(folders.begin(), folders.end());
  for (const std::size_t position : folders) merge(file_to_elements.at(position).second);
  return result;
}

// ---- file-to-rule index -----------------------------------------------------------------------

Json RuleRecord::to_json() const {
  Json out = Json::object();
  out["slug"] = slug;
  out["type"] = type;
  out["label"] = label;
  return out;
}

namespace {

// Paths by their place in the index: a rule's matches are marked there and visited in index
// order, so a rule costs what it matches, not the size of the map. Beside them the files by
// element, for the elements some rule scopes only.
struct IndexedPaths {
  std::vector<const std::string*> paths;
  // The keys view the scope strings inside rules_data, so rules_data must outlive this struct and
  // stay unchanged. The positions in each list rise, because files are visited in index order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> element_to_files;
};

// Two passes. The first makes an empty list for every element named in any rule's scope. The
// second walks the index once, gives each path its position, and adds that position to the list of
// each scoped element the path maps to.
IndexedPaths indexed_paths(const Json& rules_data, const FileToElements& file_to_elements) {
  IndexedPaths indexed;
  std::vector<const std::string*>& paths = indexed.paths;
  paths.reserve(file_to_elements.size());
  auto& element_to_files = indexed.element_to_files;
  if (rules_data.is_object()) {
    for (std::string_view category : RULE_CATEGORIES) {
      const Json* rules = base::find_member(rules_data, category);
      if (rules == nullptr || !rules->is_object()) continue;
      for (const auto& [slug, rule] : rules->items()) {
        const Json* scope = rule.is_object() ? base::find_member(rule, "scope") : nullptr;
        if (scope == nullptr || !scope->is_array()) continue;
        for (const Json& item : *scope) {
          if (item.is_string()) element_to_files.try_emplace(item.get_ref<const std::string&>());
        }
      }
    }
  }
  for (const auto& [path, dot_paths] : file_to_elements) {
    const std::size_t position = paths.size();
    paths.push_back(&path);
    // With no scoped element at all, only the path table is needed.
    if (element_to_files.empty()) continue;
    for (const std::string& dot_path : dot_paths) {
      auto it = element_to_files.find(dot_path);
      if (it == element_to_files.end()) continue;
      // A path repeats a dot path only within its own list, so a repeat is the last one added.
      auto& files = it->second;
      if (files.empty() || files.back() != position) files.push_back(position);
    }
  }
  return indexed;
}

}  // namespace

// For each rule, the matching paths are marked: first through its scope elements, then through its
// applicable_files patterns. The rule's record is then added to every marked path. The marks stay
// within a rule, so one rule is recorded at most once per path, whichever ways it matched.
FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements) {
  const IndexedPaths indexed = indexed_paths(rules_data, file_to_elements);
  const std::vector<const std::string*>& paths = indexed.paths;
  const auto& element_to_files = indexed.element_to_files;
  std::vector<char> marked(paths.size(), 0);
  std::vector<std::size_t> matched;

  FileToRules index;
  if (!rules_data.is_object()) return index;
  for (std::string_view category : RULE_CATEGORIES) {
    const Json* rules = base::find_member(rules_data, category);
    if (rules == nullptr || !rules->is_object()) continue;
    const std::string type = rule_type(category);
    for (const auto& [slug, rule] : rules->items()) {
      if (!rule.is_object()) continue;
      // Built once per rule and copied into the list of each path it matches.
      const RuleRecord record{slug, type, make_label(slug, rule)};

      // Ordered by the index's own key order, so each path's list is built the same way
      // every run; a path is reached at most once per rule.
      const auto mark = [&](std::size_t position) {
        if (marked[position] != 0) return;
        marked[position] = 1;
        matched.push_back(position);
      };
      // Scope items that are not text, or that name an element no file maps to, add nothing.
      if (const Json* scope = base::find_member(rule, "scope"); scope && scope->is_array()) {
        for (const Json& item : *scope) {
          if (!item.is_string()) continue;
          auto it = element_to_files.find(std::string_view(item.get_ref<const std::string&>()));
          if (it == element_to_files.end()) continue;
          for (const std::size_t position : it->second) mark(position);
        }
      }
      if (const Json* patterns = base::find_member(rule, "applicable_files");
          patterns && patterns->is_array()) {
        for (const Json& item : *patterns) {
          if (!item.is_string()) continue;
          const std::string& pattern = item.get_ref<const std::string&>();
          if (pattern.empty()) continue;
#ifdef _WIN32
          // File names ignore case there, and either slash separates.
          const base::WildcardPattern wildcard(windows_fold(pattern));
#else
          const base::WildcardPattern wildcard(pattern);
          // Every text the pattern matches starts with the pattern's text before its first
          // wildcard: a cheap test that spares most paths the full match.
          const std::string_view literal =
              std::string_view(pattern).substr(0, pattern.find_first_of("*?["));
#endif
          // Paths already reached by scope or by an earlier pattern of this rule are skipped.
          for (std::size_t position = 0; position < paths.size(); ++position) {
            if (marked[position] != 0) continue;
            const std::string& path = *paths[position];
#ifdef _WIN32
            const bool by_wildcard = wildcard.matches(windows_fold(path));
#else
            const bool by_wildcard = path.starts_with(literal) && wildcard.matches(path);
#endif
            // A plain substring also counts: the pattern "config" marks "src/config/app.yaml" even
            // where the wildcard test fails. On Windows this substring test uses the unfolded path
            // and pattern.
            if (by_wildcard || path.find(pattern) != std::string::npos) mark(position);
          }
        }
      }
      // Scope and pattern order leave the positions unsorted; sorting them adds the rule to paths
      // in index order.
      std::sort(matched.begin(), matched.end());
      for (const std::size_t position : matched) {
        index[*paths[position]].push_back(record);
        marked[position] = 0;
      }
      matched.clear();
    }
  }
  index.seal();
  return index;
}

// Tries the exact key, then keys ending in "/" plus the path. When several keys match, a rule is
// kept once, as the first record seen with its slug. Unlike lookup_elements, there is no folder
// tier.
std::vector<RuleRecord> lookup_rules_suffix(std::string_view filepath,
                                            const FileToRules& file_to_rules) {
  const std::string path(filepath);
  if (const auto* exact = file_to_rules.find(path)) return *exact;

  std::vector<RuleRecord> result;
  std::unordered_set<std::string> seen;
  const std::string suffix = "/" + path;
  for (const std::size_t position : file_to_rules.with_last_component(last_component(path))) {
    const auto& [key, records] = file_to_rules.at(position);
    if (!ends_with(key, suffix)) continue;
    for (const RuleRecord& record : records) {
      if (seen.insert(record.slug).second) result.push_back(record);
    }
  }
  return result;
}

// ---- element names, parents and tree ----------------------------------------------------------

std::string get_element_display_name(std::string_view dot_path, const Json* /*state_data*/) {
  // Takes the text after the last dot, turns dashes and underscores into spaces, then title-cases
  // it: "services.user-auth_api" goes in as "user auth api". The state data is not consulted.
  std::size_t dot = dot_path.rfind('.');
  std::string name(dot == std::string_view::npos ? dot_path : dot_path.substr(dot + 1));
  std::replace(name.begin(), name.end(), '-', ' ');
  std::replace(name.begin(), name.end(), '_', ' ');
  return base::title_case(name);
}

// Walks state_data one segment at a time to the element's entry and reads its text "parent". The
// parent is a sibling: the last segment is replaced, so "components.api" with the parent "core"
// gives "components.core". A single segment, a missing entry, or a parent that is empty or "null"
// gives nothing.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json* state_data) {
  if (state_data == nullptr || !base::truthy(*state_data)) return std::nullopt;
  std::vector<std::string> segments = split_dots(dot_path);
  if (segments.size() < 2) return std::nullopt;
  const Json* current = state_data;
  for (const std::string& segment : segments) {
    current = base::find_member(*current, segment);
    if (current == nullptr) return std::nullopt;
  }
  if (!current->is_object()) return std::nullopt;
  std::optional<std::string> parent = text_member(*current, "parent");
  if (!parent || *parent == "null") return std::nullopt;
  std::string result;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) result += segments[i] + ".";
  return result + *parent;
}

// An element hangs under its parent only when that parent is among the given paths; every other
// element is a root. Rows come out depth-first: roots and siblings in sorted order, with depth 0
// for roots and one more for each level below.
std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths,
                                        const Json* state_data) {
  std::vector<TreeRow> rows;
  if (dot_paths.empty()) return rows;
  const std::unordered_set<std::string> given(dot_paths.begin(), dot_paths.end());

  std::vector<std::string> roots;
  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const std::string& dot_path : dot_paths) {
    std::optional<std::string> parent = get_element_parent(dot_path, state_data);
    if (parent && given.count(*parent) != 0) {
      children[*parent].push_back(dot_path);
    } else {
      roots.push_back(dot_path);
    }
  }
  std::sort(roots.begin(), roots.end());
  for (auto& [parent, group] : children) std::sort(group.begin(), group.end());

  // Depth-first without recursion: a long parent chain must not exhaust the stack. Cycles
  // are never entered, since no member of a cycle is a root or the child of one.
  std::vector<TreeRow> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, 0});
  while (!stack.empty()) {
    TreeRow row = std::move(stack.back());
    stack.pop_back();
    auto found = children.find(row.dot_path);
    if (found != children.end()) {
      for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
        stack.push_back({*it, row.depth + 1});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Follows each dot segment from the top. A missing member and an explicit null both give nullptr,
// so callers cannot tell them apart.
const Json* resolve_dot_path(const Json& data, std::string_view path) {
  const Json* current = &data;
  for (const std::string& segment : split_dots(path)) {
    current = base::find_member(*current, segment);
    if (current == nullptr) return nullptr;
  }
  return current->is_null() ? nullptr : current;
}

}  // namespace velmor::services::impact
