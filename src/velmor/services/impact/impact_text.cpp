// Plan path extraction and relevance by shared tokens.

#include <algorithm>

#include "velmor/base/regex.hpp"
#include "velmor/base/text.hpp"
#include "velmor/services/impact/impact.hpp"

namespace velmor::services::impact {

namespace {

// Every match of `pattern` removed from `text`.
std::string remove_matches(const base::Regex& pattern, const std::string& text) {
  // Copies the text between matches: with one match at 2..4 in "xxabyy", out gets "xx" and then
  // "yy".
  std::string out;
  std::size_t kept_from = 0;
  for (const base::RegexMatch& match : pattern.find_all(text).matches) {
    out.append(text, kept_from, match.start - kept_from);
    kept_from = match.end;
  }
  out.append(text, kept_from, std::string::npos);
  return out;
}

// Built once, on first use. It matches either a run that contains a slash, or a single word run,
// followed by one of FILE_EXTENSIONS and a word boundary. So with ".py" in the list, both
// "src/app/main.py" and "main.py" match.
const base::Regex& path_pattern() {
  static const base::Regex instance = [] {
    std::string pattern = "(?:[\\w./-]+/[\\w./-]+|[\\w.-]+)(?:";
    for (std::size_t i = 0; i < FILE_EXTENSIONS.size(); ++i) {
      if (i != 0) pattern += "|";
      pattern += "\\";
      pattern += FILE_EXTENSIONS[i];  // each begins with its dot, escaped here
    }
    pattern += ")\\b";
    return base::Regex(pattern);
  }();
  return instance;
}

// Adds one record per object entry under prefix plus slug. The description is "" unless it is
// text, and only text facts are kept. A key already in result is overwritten.
void collect_entries(const Json& category, const std::string& prefix, Json& result) {
  if (!category.is_object()) return;
  for (const auto& [slug, entry] : category.items()) {
    if (!entry.is_object()) continue;
    Json record = Json::object();
    const Json* description = base::find_member(entry, "description");
    record["description"] =
        description != nullptr && description->is_string() ? *description : Json("");
    Json facts = Json::array();
    if (const Json* listed = base::find_member(entry, "facts"); listed && listed->is_array()) {
      for (const Json& fact : *listed) {
        if (fact.is_string()) facts.push_back(fact);
      }
    }
    record["facts"] = std::move(facts);
    result[prefix + slug] = std::move(record);
  }
}

}  // namespace

// ---- plan path extraction ---------------------------------------------------------------------

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
  // URLs are removed first, so paths inside links are not taken as plan paths.
  if (content.empty()) return {};
  static const base::Regex http("https?://\\S+");
  static const base::Regex ftp("ftp://\\S+");
  static const base::Regex file("file://\\S+");
  std::string cleaned(content);
  for (const base::Regex* url : {&http, &ftp, &file}) cleaned = remove_matches(*url, cleaned);

  std::set<std::string> paths;
  for (const base::RegexMatch& match : path_pattern().find_all(cleaned).matches) {
    std::string_view text = match.text(cleaned);
    // Leading dots and slashes go: "./src/a.py" becomes "src/a.py". A match made only of them
    // becomes empty; min keeps npos from overrunning.
    text.remove_prefix(std::min(text.find_first_not_of("./"), text.size()));
    // After stripping, a match with neither a slash nor a dot is not a path.
    if (text.empty() || text.find_first_of("/.") == std::string_view::npos) continue;
    paths.emplace(text);
  }
  return deduplicate_paths(paths);
}

// Longest first, so a shorter candidate can be dropped when it is a "/"-tail of a path already
// kept: with "src/main.py" kept, "main.py" goes. The sort is stable, so paths of equal length keep
// their set order. The result is sorted again.
std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths) {
  std::vector<std::string> by_length(paths.begin(), paths.end());
  std::stable_sort(by_length.begin(), by_length.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> kept;
  for (const std::string& candidate : by_length) {
    const std::string tail = "/" + candidate;
    bool truncated = std::any_of(kept.begin(), kept.end(), [&](const std::string& longer) {
      return longer == candidate ||
             (longer.size() >= tail.size() &&
              longer.compare(longer.size() - tail.size(), tail.size(), tail) == 0);
    });
    if (!truncated) kept.push_back(candidate);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// ---- token relevance --------------------------------------------------------------------------

std::string stem(std::string_view token) {
  // Only the first suffix in STEM_SUFFIXES order that ends the token and leaves at least
  // MIN_STEM_LEN characters is removed; the stem itself is not checked again.
  for (std::string_view suffix : STEM_SUFFIXES) {
    if (token.size() >= suffix.size() && token.substr(token.size() - suffix.size()) == suffix &&
        token.size() - suffix.size() >= MIN_STEM_LEN) {
      return std::string(token.substr(0, token.size() - suffix.size()));
    }
  }
  return std::string(token);
}

// Words are runs of a-z and 0-9 after lower-casing, so any other byte, including non-ASCII, splits
// a word. Pieces under three characters and stop words are dropped before stemming. binary_search
// needs STOP_WORDS to be sorted.
TokenSet tokenize(std::string_view text) {
  TokenSet tokens;
  if (text.empty()) return tokens;
  const std::string lowered = base::lower(text);
  auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    while (pos < lowered.size() && !is_word(lowered[pos])) ++pos;
    std::size_t start = pos;
    while (pos < lowered.size() && is_word(lowered[pos])) ++pos;
    std::string_view piece(lowered.data() + start, pos - start);
    // When the text ends in non-word characters, the last piece is empty and is dropped here by
    // its size.
    if (piece.size() < 3 || std::binary_search(STOP_WORDS.begin(), STOP_WORDS.end(), piece))
      continue;
    tokens.insert(stem(piece));
  }
  return tokens;
}

// Keys are the category or "data_model.entities" followed by "." and the slug: the same dot paths
// that resolve_dot_path reads back.
Json collect_state_elements(const Json& state_data) {
  Json result = Json::object();
  for (std::string_view category : SIMILARITY_CATEGORIES) {
    if (const Json* entries = base::find_member(state_data, category)) {
      collect_entries(*entries, std::string(category) + ".", result);
    }
  }
  if (const Json* data_model = base::find_member(state_data, "data_model")) {
    if (const Json* entities = base::find_member(*data_model, "entities")) {
      collect_entries(*entities, "data_model.entities.", result);
    }
  }
  return result;
}

// Keeps, for each element, the text facts that share at least MIN_FACT_OVERLAP tokens with the
// source. Elements with no such fact are left out, and the result is empty when any input is
// empty.
Json filter_facts_by_tokens(const TokenSet& source_tokens,
                            const std::vector<std::string>& dot_paths, const Json* state_data) {
  Json relevant = Json::object();
  if (source_tokens.empty() || dot_paths.empty() || state_data == nullptr ||
      !base::truthy(*state_data)) {
    return relevant;
  }
  for (const std::string& dot_path : dot_paths) {
    const Json* entry = resolve_dot_path(*state_data, dot_path);
    if (entry == nullptr || !entry->is_object()) continue;
    const Json* facts = base::find_member(*entry, "facts");
    if (facts == nullptr || !facts->is_array()) continue;
    Json retained = Json::array();
    for (const Json& fact : *facts) {
      if (!fact.is_string()) continue;
      const TokenSet fact_tokens = tokenize(fact.get_ref<const std::string&>());
      std::size_t shared = 0;
      for (const std::string& token : fact_tokens) shared += source_tokens.count(token);
      if (shared >= MIN_FACT_OVERLAP) retained.push_back(fact);
    }
    if (!retained.empty()) relevant[dot_path] = std::move(retained);
  }
  return relevant;
}

}  // namespace velmor::services::impact
