/*
 * Condenses what an agent session did into counted, readable facts. TraceAgg tallies tool calls by
 * kind with a few deduplicated details, folding kinds past a cap into "Other". Shell command lines
 * are split into segments at operators, with assignments and prefix commands stripped and runners
 * unwrapped. The result names the command for the trace, spots velmor itself, or classifies it as
 * a tests, lint, build, commit or push milestone. derive_activity_steps() turns the trace, written
 * files and milestone summary into step sentences. The record types serialise to JSON, and the
 * usage types sum token counts per message and model.
 */
#include "velmor/agents/session_facts.hpp"

#include <algorithm>
#include <array>

#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"

namespace velmor::agents::session_facts {

namespace {
using velmor::base::optional_json;

using velmor::base::split_whitespace;

// T must provide to_json(); the items keep their order in the array.
template <typename T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

bool contains(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// ---- shell words --------------------------------------------------------------------------

using Words = std::vector<std::string_view>;

bool is_operator(std::string_view word) {
  return word == "&&" || word == "||" || word == ";" || word == "|" || word == "&";
}

// The commands of one shell line, split at operators standing alone or glued to the end
// of a word ("a; b" as well as "a ; b"). Quotes are not interpreted: this only names
// commands, it never runs them.
std::vector<Words> command_segments(std::string_view line) {
  // Starts with one empty segment so the first words have somewhere to go. A trailing empty
  // segment is dropped at the end, so an empty line gives no segments. Example: "cd src && make;"
  // gives [cd src] and [make].
  std::vector<Words> segments(1);
  for (std::string_view word : split_whitespace(line)) {
    if (is_operator(word)) {
      // Consecutive operators such as "; ;" open no empty segment.
      if (!segments.back().empty()) segments.emplace_back();
      continue;
    }
    bool ends_segment = false;
    // Only operator characters at the end of a word are stripped, in any run: "a&&" becomes "a"
    // and ends the segment. A word made only of them becomes empty and ends the segment too.
    while (!word.empty() && (word.back() == ';' || word.back() == '&' || word.back() == '|')) {
      word.remove_suffix(1);
      ends_segment = true;
    }
    if (!word.empty()) segments.back().push_back(word);
    if (ends_segment && !segments.back().empty()) segments.emplace_back();
  }
  if (segments.back().empty()) segments.pop_back();
  return segments;
}

// Accepts NAME=value where NAME is non-empty, does not start with a digit, and holds only ASCII
// letters, digits and "_". "FOO=1" passes, while "=x", "1A=x" and "--opt=x" fail.
bool is_env_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (word[0] >= '0' && word[0] <= '9') return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), name_char);
}

// Keeps the text after the last "/", so "/usr/bin/python3" gives "python3"; a word ending in "/"
// gives an empty name.
std::string_view program_name(std::string_view word) {
  const std::size_t slash = word.find_last_of('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

constexpr std::string_view kPrefixCommands[] = {"sudo", "env", "time", "nohup", "command", "exec", "nice"};

// Drops environment assignments and prefix commands; the program becomes its base name.
Words command_words(const Words& segment) {
  Words words;
  std::size_t i = 0;
  // Example: "FOO=1 sudo -E timeout 30 pytest -q" skips FOO=1, then sudo with -E, then timeout
  // with its duration 30, leaving [pytest, -q]. Only the program word is reduced to its base name;
  // the arguments stay as they are.
  while (i < segment.size()) {
    if (is_env_assignment(segment[i])) {
      ++i;
    } else if (contains(kPrefixCommands, program_name(segment[i]))) {
      ++i;
      while (i < segment.size() && segment[i].starts_with("-")) ++i;
    } else if (program_name(segment[i]) == "timeout") {
      ++i;
      while (i < segment.size() && segment[i].starts_with("-")) ++i;
      if (i < segment.size()) ++i;  // the duration
    } else {
      break;
    }
  }
  // A segment of nothing but assignments and prefix commands yields no words.
  if (i >= segment.size()) return words;
  words.push_back(program_name(segment[i]));
  words.insert(words.end(), segment.begin() + static_cast<std::ptrdiff_t>(i) + 1, segment.end());
  return words;
}

constexpr std::string_view kPythons[] = {"python", "python3", "python2", "py"};
constexpr std::string_view kPackageRunners[] = {"npx", "bunx", "pnpx"};
constexpr std::string_view kRunVerbs[] = {"uv", "poetry", "pipenv", "hatch", "pdm", "rye"};

// Looks through runners to the tool they start: "npx jest" -> jest, "uv run pytest" ->
// pytest, "python -m pytest" -> pytest, "bundle exec rspec" -> rspec.
Words unwrap_runner(Words words) {
  // Unwraps at most three layers, which bounds the loop. Example: "uv run python -m pytest"
  // becomes [python, -m, pytest] and then [pytest]; "npx -y jest" skips npx and -y.
  for (int depth = 0; depth < 3 && !words.empty(); ++depth) {
    const std::string_view program = words[0];
    std::size_t skip = 0;
    if (contains(kPackageRunners, program)) {
      skip = 1;
      while (skip < words.size() && words[skip].starts_with("-")) ++skip;
    } else if (contains(kRunVerbs, program) && words.size() > 1 && words[1] == "run") {
      skip = 2;
    } else if (program == "bundle" && words.size() > 1 && words[1] == "exec") {
      skip = 2;
    } else if (contains(kPythons, program) && words.size() > 2 && words[1] == "-m") {
      skip = 2;
    } else {
      break;
    }
    // When the skip would consume every word (a bare "npx -y" or "uv run"), the runner itself
    // stays the program.
    if (skip >= words.size()) break;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
    // The new head is reduced to its base name, so "npx ./node_modules/.bin/jest" ends as jest.
    words[0] = program_name(words[0]);
  }
  return words;
}

// Commands that only set up the shell. bash_first_tokens() passes over segments led by these in
// favour of a later one.
constexpr std::string_view kNavigation[] = {"cd", "pushd", "popd", "export", "source", ".", "set", "unset"};
// For these programs bash_first_tokens() also keeps the second word when it is not an option, e.g.
// "git commit".
constexpr std::string_view kSubcommandTools[] = {
    "git",   "npm",     "pnpm",   "yarn",  "bun",    "cargo", "go",      "docker", "kubectl",
    "uv",    "poetry",  "pip",    "pip3",  "brew",   "apt",   "apt-get", "gh",     "dotnet",
    "mvn",   "gradle",  "make",   "deno",  "swift",  "mix",   "helm",    "terraform", "velmor",
    "bundle", "rails",  "composer", "conda", "systemctl", "npx", "bunx", "pnpx"};

std::string cut_word(std::string_view word) {
  // Every word kept in a trace detail is cut by cp_cut to 40.
  return std::string(velmor::base::cp_cut(word, 40));
}

// ---- milestone classification -------------------------------------------------------------

constexpr std::string_view kTestTools[] = {"pytest", "py.test", "vitest", "jest", "mocha", "ctest",
                                           "tox",    "nox",     "rspec",  "phpunit", "karma", "ava",
                                           "unittest", "nosetests", "playwright", "cypress"};
constexpr std::string_view kTestVerbTools[] = {"go", "cargo", "dotnet", "mix", "swift", "deno",
                                               "zig", "stack", "cabal", "lein", "sbt", "bun"};
constexpr std::string_view kScriptRunners[] = {"npm", "pnpm", "yarn", "bun"};
constexpr std::string_view kLintTools[] = {"eslint", "ruff", "flake8", "pylint", "mypy",
                                           "golangci-lint", "shellcheck", "rubocop", "stylelint",
                                           "biome", "prettier", "black", "isort", "clang-tidy",
                                           "cpplint", "hadolint", "pyright", "tflint"};
constexpr std::string_view kBuildTools[] = {"tsc", "ninja", "webpack", "vite", "esbuild", "rollup",
                                            "bazel", "meson", "msbuild", "xcodebuild"};

// Matches by prefix, so "test:unit", "lint-fix" and "build:prod" count, while "compile" must match
// exactly.
std::optional<std::string_view> script_category(std::string_view script) {
  if (script.starts_with("test")) return CATEGORY_TESTS;
  if (script.starts_with("lint")) return CATEGORY_LINT;
  if (script.starts_with("build") || script == "compile") return CATEGORY_BUILD;
  return std::nullopt;
}

// The first word after `from` that is not an option.
std::string_view first_verb(const Words& words, std::size_t from = 1) {
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) return words[i];
  }
  return {};
}

// The checks run in order and the first match wins. git is settled on its own, then the fixed tool
// lists, then the package-script runners, then the per-tool subcommands.
std::optional<std::string_view> classify_words(const Words& raw) {
  const Words words = unwrap_runner(raw);
  if (words.empty()) return std::nullopt;
  const std::string_view program = words[0];
  const std::string_view verb = words.size() > 1 ? words[1] : std::string_view{};

  if (program == "git") {
    // Options before the subcommand may take a value (-C dir, -c key=value).
    std::size_t i = 1;
    // Example: "git -C repo commit -m x" jumps from -C over "repo" to "commit"; "git --no-pager
    // push" skips one word.
    while (i < words.size() && words[i].starts_with("-")) {
      i += (words[i] == "-C" || words[i] == "-c") ? 2 : 1;
    }
    if (i < words.size() && words[i] == "commit") return CATEGORY_COMMIT;
    if (i < words.size() && words[i] == "push") return CATEGORY_PUSH;
    return std::nullopt;
  }
  if (contains(kTestTools, program)) return CATEGORY_TESTS;
  if (contains(kLintTools, program)) return CATEGORY_LINT;
  if (contains(kBuildTools, program)) return CATEGORY_BUILD;
  if (contains(kScriptRunners, program)) {
    if (verb == "test" || verb == "t") return CATEGORY_TESTS;
    // "npm run test:unit" looks at the first non-option word after "run", "test:unit", and so
    // counts as tests.
    if (verb == "run" || verb == "run-script") return script_category(first_verb(words, 2));
    // These three also run a script without "run", so "yarn lint" counts as lint. A runner that
    // matches nothing here falls through to the checks below.
    if (program == "yarn" || program == "pnpm" || program == "bun") {
      if (auto category = script_category(verb)) return category;
    }
  }
  if (contains(kTestVerbTools, program) && verb == "test") return CATEGORY_TESTS;
  if ((program == "cargo" && verb == "clippy") || (program == "go" && verb == "vet")) {
    return CATEGORY_LINT;
  }
  if ((program == "cargo" || program == "go" || program == "dotnet" || program == "swift" ||
       program == "zig" || program == "stack" || program == "cabal") &&
      verb == "build") {
    return CATEGORY_BUILD;
  }
  // Any make target other than test, tests, check or lint counts as a build, including a bare
  // "make".
  if (program == "make" || program == "gmake") {
    const std::string_view target = first_verb(words);
    if (target == "test" || target == "tests" || target == "check") return CATEGORY_TESTS;
    if (target == "lint") return CATEGORY_LINT;
    return CATEGORY_BUILD;
  }
  // Only a "cmake --build" run counts; a configure run without --build is no milestone.
  if (program == "cmake" &&
      std::find(words.begin(), words.end(), std::string_view("--build")) != words.end()) {
    return CATEGORY_BUILD;
  }
  if (program == "mvn" || program == "gradle" || program == "gradlew" || program == "mvnw") {
    // Test words are searched before build words across all arguments, so "gradle build test"
    // counts as tests while "mvn clean install" counts as a build.
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "test" || words[i] == "verify" || words[i] == "check") return CATEGORY_TESTS;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "package" || words[i] == "compile" || words[i] == "install" ||
          words[i] == "build" || words[i] == "assemble") {
        return CATEGORY_BUILD;
      }
    }
  }
  return std::nullopt;
}

// ---- activity steps -----------------------------------------------------------------------

std::string times(std::int64_t count) {
  if (count == 1) return "once";
  if (count == 2) return "twice";
  return std::to_string(count) + " times";
}

// With no plural given, "s" is appended: plural(3, "read") gives "3 reads", and plural(2,
// "search", "searches") gives "2 searches"; 0 also takes the plural form.
std::string plural(std::int64_t count, std::string_view one, std::string_view many = {}) {
  std::string word(count == 1 ? one : many);
  if (count != 1 && many.empty()) word = std::string(one) + "s";
  return std::to_string(count) + " " + word;
}

// How a step of a category reads: what ran, and what its last run did.
struct CategoryWords {
  std::string_view ran;     // "Ran tests"
  std::string_view last;    // "last run", for more than one
  std::string_view passed;  // "passed"
  std::string_view failed;  // "failed"
};

// Unknown categories get all-empty words, and steps_from() falls back to "Ran <category>", "last
// run", "passed" and "failed".
CategoryWords category_words(std::string_view category) {
  if (category == CATEGORY_TESTS) return {"Ran tests", "last run", "passed", "failed"};
  if (category == CATEGORY_BUILD) return {"Built", "last build", "succeeded", "failed"};
  if (category == CATEGORY_LINT) return {"Ran linters", "last run", "passed", "failed"};
  // A commit or push that failed was refused, not made: say that git ran.
  if (category == CATEGORY_COMMIT) return {"Ran git commit", "the last one", "succeeded", "failed"};
  if (category == CATEGORY_PUSH) return {"Ran git push", "the last one", "succeeded", "failed"};
  return {};
}

// The commit attestation is velmor's own file of the commit, archived after it: no file of
// the change.
bool is_attestation(const WrittenFile& file) {
  // Compares only the base name after the last "/" or "\\", so the file matches in any directory.
  std::string_view path = file.path;
  const std::size_t at = path.find_last_of("/\\");
  if (at != std::string_view::npos) path.remove_prefix(at + 1);
  return path == ".commit-attestation.yaml";
}

// The shell commands among `commands` that ran velmor itself.
std::int64_t velmor_commands(const std::vector<CommandRecord>& commands) {
  std::int64_t count = 0;
  for (const CommandRecord& record : commands) {
    if (runs_velmor(record.command)) ++count;
  }
  return count;
}

constexpr std::string_view kReadKinds[] = {"Read", "NotebookRead", "LS", "List"};
constexpr std::string_view kSearchKinds[] = {"Grep", "Glob", "Search", "WebSearch", "WebFetch"};

// Sums the counts of the rows whose tool is one of `kinds`; tools are matched exactly, with no
// prefix or case folding.
std::int64_t trace_count(const std::vector<TraceRow>& trace, std::span<const std::string_view> kinds) {
  std::int64_t sum = 0;
  for (const TraceRow& row : trace) {
    if (contains(kinds, row.tool)) sum += row.count;
  }
  return sum;
}

// Steps come in a fixed order: explore, write, shell, then one per milestone category in summary
// order, then velmor's MCP calls. A step is only added when its count is above zero.
std::vector<ActivityStep> steps_from(const std::vector<TraceRow>& trace,
                                     const std::vector<WrittenFile>& all_written,
                                     const MilestoneSummary& summary, std::int64_t velmor_shell) {
  std::vector<WrittenFile> written;
  for (const WrittenFile& file : all_written) {
    if (!is_attestation(file)) written.push_back(file);
  }
  std::vector<ActivityStep> steps;
  const std::int64_t reads = trace_count(trace, kReadKinds);
  const std::int64_t searches = trace_count(trace, kSearchKinds);
  if (reads + searches > 0) {
    std::string text = "Explored the code:";
    if (reads > 0) text += " " + plural(reads, "read");
    if (reads > 0 && searches > 0) text += ",";
    if (searches > 0) text += " " + plural(searches, "search", "searches");
    // Example: 3 reads and 1 search give "Explored the code: 3 reads, 1 search" with a count of 4.
    steps.push_back({"explore", std::move(text), reads + searches, std::nullopt});
  }
  if (!written.empty()) {
    std::int64_t added = 0;
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
    for (const WrittenFile& file : written) {
      // Any change other than "added" or "deleted" counts as modified. Example: 2 added and 1
      // modified give "Changed 3 files (2 added, 1 modified)".
      if (file.change == "added") {
        ++added;
      } else if (file.change == "deleted") {
        ++deleted;
      } else {
        ++modified;
      }
    }
    std::vector<std::string> parts;
    if (added > 0) parts.push_back(std::to_string(added) + " added");
    if (modified > 0) parts.push_back(std::to_string(modified) + " modified");
    if (deleted > 0) parts.push_back(std::to_string(deleted) + " deleted");
    std::string text = "Changed " + plural(static_cast<std::int64_t>(written.size()), "file") + " (";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    text += ")";
    steps.push_back({"write", std::move(text), static_cast<std::int64_t>(written.size()), std::nullopt});
  }
  std::int64_t shell = 0;
  for (const TraceRow& row : trace) {
    // Only rows of the tool "Bash" count as shell commands.
    if (row.tool == "Bash") shell += row.count;
  }
  if (shell > 0) {
    std::string text = "Ran " + plural(shell, "shell command");
    // The velmor share is shown only when it lies between 1 and the Bash count, so a count from
    // commands above the trace's shell count is left out. Example: "Ran 5 shell commands, 2 of
    // them velmor".
    if (velmor_shell > 0 && velmor_shell <= shell)
      text +=
          ", " + std::to_string(velmor_shell) + (shell == 1 ? " of it" : " of them") + " velmor";
    steps.push_back({"shell", std::move(text), shell, std::nullopt});
  }
  for (const auto& [category, entry] : summary) {
    if (entry.count <= 0) continue;
    const CategoryWords words = category_words(category);
    std::string text = words.ran.empty() ? "Ran " + category : std::string(words.ran);
    text += " " + times(entry.count);
    // With no recorded outcome for the last run, the step only says how often it ran. Example: 3
    // test runs whose last one failed read "Ran tests 3 times, last run failed"; one build that
    // passed reads "Built once, succeeded".
    if (entry.last_failed) {
      const std::string_view outcome = *entry.last_failed
                                           ? (words.failed.empty() ? "failed" : words.failed)
                                           : (words.passed.empty() ? "passed" : words.passed);
      const std::string_view last = words.last.empty() ? "last run" : words.last;
      text += entry.count == 1 ? ", " + std::string(outcome)
                               : ", " + std::string(last) + " " + std::string(outcome);
    }
    steps.push_back({category, std::move(text), entry.count, entry.last_failed});
  }
  // velmor's own MCP tools (its commands run through the shell are shell calls).
  std::int64_t own = 0;
  for (const TraceRow& row : trace) {
    // These rows carry the prefix because mcp_kind() names velmor's tools with VELMOR_MCP_PREFIX
    // plus the tool's name.
    if (row.tool.starts_with(tool_tally::VELMOR_MCP_PREFIX)) own += row.count;
  }
  if (own > 0)
    steps.push_back({"velmor", "Called velmor's MCP tools " + times(own), own, std::nullopt});
  return steps;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

Json TokenTotals::to_json() const {
  return Json{{"input", input}, {"output", output}, {"cache_read", cache_read},
              {"cache_creation", cache_creation}, {"input_uncached", input_uncached}};
}

void UsageCounts::add(const UsageCounts& other) {
  // Each field is summed with add_saturating, field by field.
  input = velmor::base::add_saturating(input, other.input);
  output = velmor::base::add_saturating(output, other.output);
  cache_write = velmor::base::add_saturating(cache_write, other.cache_write);
  cache_read = velmor::base::add_saturating(cache_read, other.cache_read);
}

std::int64_t UsageCounts::prompt() const {
  // The prompt size is input plus cache writes plus cache reads, without output. Example: 100 + 20
  // + 500 gives 620.
  return velmor::base::add_saturating(velmor::base::add_saturating(input, cache_write), cache_read);
}

std::uint32_t SessionUsage::model_id(std::string_view name) {
  // Searches from the newest name back and appends a name it has not seen. An id is the name's
  // position in models and stays valid because names are never removed.
  for (std::size_t i = models.size(); i-- > 0;) {
    if (models[i] == name) return static_cast<std::uint32_t>(i);
  }
  models.emplace_back(name);
  return static_cast<std::uint32_t>(models.size() - 1);
}

void SessionUsage::add(std::optional<std::int64_t> at_ms, std::string_view model,
                       const UsageCounts& tokens) {
  // A message whose counts report empty() is not recorded, so it also adds no model name.
  if (tokens.empty()) return;
  messages.push_back(MessageUsage{at_ms, model_id(model), tokens});
}

void SessionUsage::append(const SessionUsage& other) {
  for (const MessageUsage& message : other.messages) {
    MessageUsage copy = message;
    // The other's model ids index other.models, so each is mapped by name to an id in this
    // object's models.
    copy.model = model_id(other.models[message.model]);
    messages.push_back(copy);
  }
  unfinished.insert(unfinished.end(), other.unfinished.begin(), other.unfinished.end());
  // The result counts as complete only when both parts were complete.
  complete = complete && other.complete;
  skipped_lines += other.skipped_lines;
}

Json WrittenFile::to_json() const { return Json{{"path", path}, {"change", change}}; }

Json CommandRecord::to_json() const { return Json{{"command", command}, {"failed", optional_json(failed)}}; }

Json TraceRow::to_json() const { return Json{{"tool", tool}, {"count", count}, {"details", details}}; }

Json ContextSegment::to_json() const { return Json{{"kind", kind}, {"label", label}, {"tokens", tokens}}; }

Json ContextWindow::to_json() const {
  Json out = Json::object();
  out["used"] = optional_json(used);
  out["window"] = optional_json(window);
  // Absent segments serialise as null rather than as an empty array.
  out["segments"] = segments ? list_json(*segments) : Json(nullptr);
  return out;
}

Json MakeupRow::to_json() const {
  return Json{{"kind", kind}, {"label", label}, {"count", optional_json(count)}, {"tokens", tokens},
              {"confidence", confidence}};
}

Json ContextMakeup::to_json() const { return Json{{"anchor_tokens", anchor_tokens}, {"rows", list_json(rows)}}; }

Json ContextSourceRow::to_json() const {
  return Json{{"kind", kind}, {"label", label}, {"tokens", tokens}, {"confidence", confidence}};
}

Json ContextSources::to_json() const { return Json{{"rows", list_json(rows)}}; }

Json PendingMilestone::to_json() const { return Json{{"category", category}, {"sequence", sequence}}; }

Json MilestoneSummaryEntry::to_json() const {
  return Json{{"count", count}, {"last_failed", optional_json(last_failed)},
              {"first_sequence", first_sequence}, {"last_sequence", last_sequence}};
}

// Does a linear lookup that keeps categories in first-seen order. A new entry starts with count 0
// and both sequences set to `sequence`, and the caller does the counting.
MilestoneSummaryEntry& summary_entry(MilestoneSummary& summary, std::string_view category,
                                     std::int64_t sequence) {
  for (auto& [name, entry] : summary) {
    if (name == category) return entry;
  }
  summary.emplace_back(std::string(category),
                       MilestoneSummaryEntry{0, std::nullopt, sequence, sequence});
  return summary.back().second;
}

Json ActivityStep::to_json() const {
  return Json{{"kind", kind}, {"text", text}, {"count", optional_json(count)}, {"failed", optional_json(failed)}};
}

Json SessionFacts::to_json() const {
  Json out = Json::object();
  out["session_id"] = optional_json(session_id);
  out["context_window"] = context_window.to_json();
  out["trace"] = list_json(trace);
  out["trace_supported"] = trace_supported;
  out["written_files"] = list_json(written_files);
  out["writes_in_trace"] = writes_in_trace;
  out["first_stable_tokens"] = optional_json(first_stable_tokens);
  out["steps"] = list_json(steps);
  out["tokens"] = optional_json(tokens);
  out["velmor_usage"] = optional_json(velmor_usage);
  out["context_makeup"] = optional_json(context_makeup);
  out["context_sources"] = optional_json(context_sources);
  return out;
}

// ---- the trace ----------------------------------------------------------------------------

void TraceAgg::add(std::string_view kind, std::string_view detail) {
  // Rows stay in first-seen order.
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const TraceRow& r) { return r.tool == kind; });
  if (row == rows_.end()) {
    // Once MAX_TRACE_KINDS distinct kinds exist, a new kind is counted under "Other" with its own
    // name as the detail. "Other" may itself be added past the cap, so the rows never exceed
    // MAX_TRACE_KINDS + 1.
    if (rows_.size() >= MAX_TRACE_KINDS) {
      // A session with ever new tool names must not grow the trace without bound.
      detail = kind;
      kind = "Other";
      row = std::find_if(rows_.begin(), rows_.end(), [&](const TraceRow& r) { return r.tool == kind; });
    }
    if (row == rows_.end()) {
      rows_.push_back(TraceRow{std::string(kind), 0, {}});
      row = rows_.end() - 1;
    }
  }
  // Every call counts, but a detail is kept only when it is non-empty after strip and cut, not yet
  // present, and the row has fewer than MAX_TRACE_DETAILS details.
  ++row->count;
  const std::string_view cut = velmor::base::cp_cut(velmor::base::strip(detail), MAX_DETAIL_CHARS);
  if (!cut.empty() && row->details.size() < MAX_TRACE_DETAILS &&
      std::find(row->details.begin(), row->details.end(), cut) == row->details.end()) {
    row->details.emplace_back(cut);
  }
}

void TraceAgg::take_back(std::string_view kind) {
  const auto row =
      std::find_if(rows_.begin(), rows_.end(), [&](const TraceRow& r) { return r.tool == kind; });
  if (row == rows_.end()) return;
  // Undoes one add() of the kind and drops the row, with its details, when the count reaches zero;
  // an unknown kind is ignored.
  if (--row->count <= 0) rows_.erase(row);
}

std::vector<TraceRow> TraceAgg::finalize() const { return rows_; }

namespace {

std::string_view input_text(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  // The returned view points into `input`'s string, so it is valid only while `input` lives. A
  // non-object, a missing key or a non-string value gives an empty view.
  return it->get_ref<const std::string&>();
}

std::string_view base_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// ("MCP", server) for another server's MCP tool; velmor's own under the tally's key of it
// ("velmor:mcp:get_context"), so a session shows each of velmor's tools.
std::optional<std::pair<std::string, std::string>> mcp_kind(std::string_view name) {
  if (auto tool = tool_tally::velmor_mcp_tool(name)) {
    return std::pair{std::string(tool_tally::VELMOR_MCP_PREFIX) + *tool, std::string()};
  }
  // Example: "mcp__github__create_issue" gives ("MCP", "github"). Without a second "__", the whole
  // rest is taken as the server.
  if (name.starts_with("mcp__")) {
    std::string_view rest = name.substr(5);
    const std::size_t sep = rest.find("__");
    return std::pair{std::string("MCP"), std::string(rest.substr(0, sep))};
  }
  return std::nullopt;
}

}  // namespace

// Counts a tool known only by name, with no input details: another server's MCP tool under "MCP",
// velmor's own under its prefixed key, and an empty name as "Other".
std::string classify_generic_tool(std::string_view name, TraceAgg& agg) {
  if (auto mcp = mcp_kind(name)) {
    agg.add(mcp->first, mcp->second);
    return mcp->first;
  }
  const std::string kind = name.empty() ? std::string("Other") : std::string(name);
  agg.add(kind);
  return kind;
}

std::string classify_tool(std::string_view name, const Json& input, TraceAgg& agg) {
  return classify_tool_with(name, [&](std::string_view key) { return input_text(input, key); }, agg);
}

// The accessor lets callers read input fields from any source. An empty view means the field is
// absent. The returned string is the kind the call was counted under.
std::string classify_tool_with(std::string_view name,
                               const std::function<std::string_view(std::string_view key)>& input_text,
                               TraceAgg& agg) {
  if (auto mcp = mcp_kind(name)) {
    agg.add(mcp->first, mcp->second);
    return mcp->first;
  }
  if (name == "Bash") {
    // velmor run through the shell is a shell call, as the agent's own log has it ("velmor
    // ledger" among the details).
    agg.add("Bash", bash_first_tokens(velmor::base::strip(input_text("command"))));
    return "Bash";
  }
  std::string_view detail;
  // The path keys are tried in this order, and only the base name is kept as the detail.
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" ||
      name == "NotebookEdit" || name == "NotebookRead") {
    std::string_view path = input_text("file_path");
    if (path.empty()) path = input_text("notebook_path");
    if (path.empty()) path = input_text("path");
    detail = base_name(path);
  } else if (name == "Grep" || name == "Glob") {
    detail = input_text("pattern");
  } else if (name == "Skill") {
    detail = input_text("skill");
  } else if (name == "Task" || name == "Agent") {
    detail = input_text("subagent_type");
    if (detail.empty()) detail = input_text("description");
  } else if (name == "WebSearch") {
    detail = input_text("query");
  }
  const std::string kind = name.empty() ? std::string("Other") : std::string(name);
  agg.add(kind, detail);
  return kind;
}

// A Write counts as an added file and any other writing tool as modified; the path does not affect
// the result.
std::string classify_write(std::string_view tool_name, std::string_view /*path*/) {
  return tool_name == "Write" ? "added" : "modified";
}

std::string bash_first_tokens(std::string_view command) {
  const auto segments = command_segments(command);
  std::optional<Words> chosen;
  // Takes the first segment that is not shell set-up, or else the first non-empty one. Runners are
  // not unwrapped here. Example: "cd app && npm run test" gives "npm run", while "cd app" alone
  // gives "cd".
  for (const Words& segment : segments) {
    Words words = command_words(segment);
    if (words.empty()) continue;
    if (!chosen) chosen = words;
    if (!contains(kNavigation, words[0])) {
      chosen = std::move(words);
      break;
    }
  }
  if (!chosen || chosen->empty()) return {};
  const Words& words = *chosen;
  std::string out = cut_word(words[0]);
  // Example: "python -m pytest -q" gives "python -m pytest".
  if (contains(kPythons, words[0]) && words.size() > 2 && words[1] == "-m") {
    return out + " -m " + cut_word(words[2]);
  }
  // An option as the second word keeps only the program: "git -C x status" gives "git".
  if (contains(kSubcommandTools, words[0]) && words.size() > 1 && !words[1].starts_with("-")) {
    out += " " + cut_word(words[1]);
  }
  return out;
}

bool runs_velmor(std::string_view command) {
  for (const Words& segment : command_segments(command)) {
    Words words = command_words(segment);
    // A list command arrives joined: `bash -lc velmor status`, the script's quote still on.
    if (words.size() > 2 && (words[0] == "bash" || words[0] == "sh" || words[0] == "zsh") &&
        (words[1] == "-c" || words[1] == "-lc")) {
      std::string_view first = words[2];
      while (!first.empty() && (first.front() == '\'' || first.front() == '"'))
        first.remove_prefix(1);
      words = command_words(Words{first});
    }
    // The program was already reduced to its base name, so "/usr/local/bin/velmor" matches too.
    if (!words.empty() && words.front() == "velmor") return true;
  }
  return false;
}

std::optional<std::string> classify_milestone_command(std::string_view command) {
  // The first segment that classifies wins: "cd x && pytest && git commit" counts as tests only.
  for (const Words& segment : command_segments(command)) {
    if (auto category = classify_words(command_words(segment))) return std::string(*category);
  }
  return std::nullopt;
}

std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written,
                                                const std::vector<CommandRecord>& commands) {
  MilestoneSummary summary;
  std::int64_t sequence = 0;
  // The sequence numbers only the classified commands, from 1. last_failed takes the newest
  // record's value even when that is nullopt. Example: a failed pytest, a git commit, then a
  // passing pytest give tests a count of 2 with first 1, last 3 and last_failed false.
  for (const CommandRecord& record : commands) {
    const auto category = classify_milestone_command(record.command);
    if (!category) continue;
    ++sequence;
    MilestoneSummaryEntry& entry = summary_entry(summary, *category, sequence);
    ++entry.count;
    entry.last_sequence = sequence;
    entry.last_failed = record.failed;
  }
  return steps_from(trace, written, summary, velmor_commands(commands));
}

std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written,
                                                const MilestoneSummary& milestone_summary,
                                                std::int64_t velmor_shell) {
  // Takes a milestone summary and a velmor shell count that the caller already worked out.
  return steps_from(trace, written, milestone_summary, velmor_shell);
}

std::vector<ActivityStep> derive_activity_steps(const std::vector<TraceRow>& trace,
                                                const std::vector<WrittenFile>& written) {
  // Leaves out milestone steps and the velmor share of shell commands.
  return steps_from(trace, written, {}, 0);
}

std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model) {
  if (!model || velmor::base::is_blank(*model)) return std::nullopt;
  const std::string name = velmor::base::lower(*model);
  // Long-context variants carry a "[1m]" or "-1m" marker in their name.
  if (name.find("[1m]") != std::string::npos || name.ends_with("-1m")) return 1'000'000;
  return 200'000;
}

}  // namespace velmor::agents::session_facts
