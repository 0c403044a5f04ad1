// Whether the agents will run the rows velmor installed: Codex CLI runs a project's hooks only
// once it trusts the project and the user approved the hooks, Gemini CLI only in a folder it
// trusts, and Codex runs its commands (git commit, and so the git hooks) through a login shell.
// Gemini CLI's shell runs git with its hooks off, so the git hooks never run there.
// Everything here reads the agents' own files, or asks one bounded login shell.

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/hook_stages.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/services/health/health_engine.hpp"
#include "velmor/services/health/health_engine_internal.hpp"

namespace velmor::services::health_engine::detail {

namespace fs = std::filesystem;

namespace {

// Gives nullopt when the path is not a regular file, or when read_utf8_file throws (logged at
// debug), so a missing or unreadable agent file reads as absent and never fails the check.
std::optional<std::string> read_text(const fs::path& path) {
  if (!base::is_regular_file(path)) return std::nullopt;
  try {
    TextRead read = read_utf8_file(path);
    return std::move(read.text);
  } catch (const std::exception& error) {
    log().debug("{} not read: {}", path.string(), error.what());
    return std::nullopt;
  }
}

// ---- the little of TOML that Codex CLI's config.toml needs here ----------------------------

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A basic ("...") or literal ('...') string at the front of `s`, consumed.
std::optional<std::string> take_string(std::string_view& s) {
  // Consumes nothing unless `s` opens with a quote, so take_key can fall back to a bare key part.
  if (s.empty() || (s.front() != '"' && s.front() != '\'')) return std::nullopt;
  const char quote = s.front();
  std::string out;
  std::size_t i = 1;
  // Stops at the first unescaped closing quote; an escaped quote is used up by the escape branch.
  // In a literal ('...') string a backslash is copied as it stands.
  for (; i < s.size() && s[i] != quote; ++i) {
    if (quote == '"' && s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = c == 'u' ? 4 : 8;
          if (i + digits >= s.size()) return std::nullopt;
          char32_t code = 0;
          for (const char h : s.substr(i + 1, digits)) {
            if (!std::isxdigit(static_cast<unsigned char>(h))) return std::nullopt;
            // Builds the code point from the hex digits, so "0041" gives 0x41, which is 65.
            code = code * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (std::tolower(h) - 'a' + 10));
          }
          // Anything above 0x10FFFF is no Unicode code point, so the whole string is rejected.
          if (code > 0x10FFFF) return std::nullopt;
          out += base::encode_utf8(code);
          // Leaves `i` on the last hex digit; the loop's ++i then steps past it.
          i += digits;
          break;
        }
        default: out += c;  // \" and \\ and whatever else stands for itself
      }
    } else {
      out += s[i];
    }
  }
  // No closing quote was found, so the result is nullopt and `s` is left as it was.
  if (i >= s.size()) return std::nullopt;
  s.remove_prefix(i + 1);
  return out;
}

// A dotted key (bare or quoted parts) at the front of `s`, consumed up to `stop`.
std::optional<std::vector<std::string>> take_key(std::string_view& s, char stop) {
  // Collects the parts in order, so `[projects."/r"]` gives {"projects", "/r"}. A quoted part may
  // hold dots and slashes.
  std::vector<std::string> parts;
  while (true) {
    skip_blanks(s);
    if (auto quoted = take_string(s)) {
      parts.push_back(std::move(*quoted));
    } else {
      std::size_t n = 0;
      while (n < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_' || s[n] == '-'))
        ++n;
      // A part that is neither quoted nor made of letters, digits, "_" or "-" is no key. `s` may
      // be partly consumed here, but every caller drops the line.
      if (n == 0) return std::nullopt;
      parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    skip_blanks(s);
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      continue;
    }
    // The key must end at `stop` once blanks are skipped; `a b = "x"` gives nullopt.
    if (!s.empty() && s.front() == stop) {
      s.remove_prefix(1);
      return parts;
    }
    return std::nullopt;
  }
}

}  // namespace

// Flattens each single-line string assignment into its full path, the table's parts followed by
// the key's. `[projects."/r"]` followed by `trust_level = "trusted"` gives {"projects", "/r",
// "trust_level"} with the value "trusted". Repeated keys are all kept.
std::vector<TomlString> toml_strings(std::string_view text) {
  std::vector<TomlString> out;
  std::vector<std::string> table;
  // Works line by line, so multi-line strings and values that span lines are not read.
  for (std::string_view line : base::split_lines_basic(text)) {
    skip_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("[[")) {
      // Replaces the table with a path that no lookup in this file asks for, so keys under it
      // never match.
      table = {"\x01"};  // an array of tables: nothing in it is looked up
      continue;
    }
    if (line.front() == '[') {
      line.remove_prefix(1);
      auto key = take_key(line, ']');
      // A header that does not parse also switches to that unmatched path, so its keys are not
      // filed under the previous table.
      table = key ? std::move(*key) : std::vector<std::string>{"\x01"};
      continue;
    }
    auto key = take_key(line, '=');
    if (!key) continue;
    skip_blanks(line);
    auto value = take_string(line);
    if (!value) continue;  // numbers, booleans, arrays, inline tables: not needed here
    std::vector<std::string> path = table;
    path.insert(path.end(), key->begin(), key->end());
    out.push_back({std::move(path), std::move(*value)});
  }
  return out;
}

// Puts "_" before each uppercase letter except at the start and lowercases it: "PreToolUse" gives
// "pre_tool_use".
std::string snake_case(std::string_view event) {
  std::string out;
  for (const char c : event) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

fs::path codex_config() {
  // CODEX_HOME wins. Without it the path is HOME/.codex/config.toml, and without HOME it becomes
  // the relative .codex/config.toml.
  if (const auto home = base::env_value("CODEX_HOME")) return fs::path(*home) / "config.toml";
  return fs::path(base::env_value("HOME").value_or("")) / ".codex" / "config.toml";
}

// The forms under which an agent may have recorded the repository: as given and resolved.
std::vector<std::string> root_forms(const fs::path& repo_root) {
  // The normalized form comes first, and callers use it in messages and for the hooks.json path.
  // The canonical form is added only when it resolves and differs, as through a symlink. Trailing
  // slashes are trimmed, but "/" stays.
  std::vector<std::string> forms{repo_root.lexically_normal().string()};
  std::error_code ec;
  const fs::path real = fs::canonical(repo_root, ec);
  if (!ec && real.string() != forms.front()) forms.push_back(real.string());
  for (std::string& form : forms) {
    while (form.size() > 1 && form.back() == '/') form.pop_back();
  }
  return forms;
}

// Returns the first exact path match. The pointer points into `entries` and is valid only while
// they live.
const std::string* find_value(const std::vector<TomlString>& entries,
                              const std::vector<std::string>& path) {
  for (const TomlString& entry : entries) {
    if (entry.path == path) return &entry.value;
  }
  return nullptr;
}

// The places (event, group, handler) of velmor's rows in `.codex/hooks.json`, by command.
std::vector<std::string> codex_row_places(const fs::path& hooks_file,
                                          const std::vector<ExpectedRow>& rows) {
  // Each matching handler gives "event:group:handler", with the event in snake case and zero-based
  // indexes. A row for "PreToolUse" found at hooks.PreToolUse[1].hooks[0] gives
  // "pre_tool_use:1:0". A command found in several handlers gives several places, and a missing
  // file or bad JSON gives none.
  std::vector<std::string> places;
  const auto text = read_text(hooks_file);
  if (!text) return places;
  const auto document = base::parse_json(*text);
  if (!document || !document->is_object()) return places;
  const auto hooks = document->find("hooks");
  if (hooks == document->end() || !hooks->is_object()) return places;
  for (const ExpectedRow& row : rows) {
    // The event is looked up under its own name; only the recorded place uses snake case.
    const auto groups = hooks->find(row.event);
    if (groups == hooks->end() || !groups->is_array()) continue;
    for (std::size_t g = 0; g < groups->size(); ++g) {
      const Json& group = (*groups)[g];
      const auto handlers = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || handlers == group.end() || !handlers->is_array()) continue;
      for (std::size_t h = 0; h < handlers->size(); ++h) {
        const Json& handler = (*handlers)[h];
        const auto command = handler.is_object() ? handler.find("command") : handler.end();
        if (handler.is_object() && command != handler.end() && command->is_string() &&
            *command == row.command) {
          places.push_back(snake_case(row.event) + ":" + std::to_string(g) + ":" +
                           std::to_string(h));
        }
      }
    }
  }
  return places;
}

// Gemini CLI's home: GEMINI_CLI_HOME, else the user's.
fs::path gemini_home() {
  // GEMINI_CLI_HOME, else HOME, else an empty path; ".gemini" is appended in every case.
  return fs::path(
             base::env_value("GEMINI_CLI_HOME").value_or(base::env_value("HOME").value_or(""))) /
         ".gemini";
}

// True only when settings.json holds security.folderTrust.enabled as a boolean false. A missing
// file, bad JSON, a missing member or a non-boolean all count as trust checking on.
bool gemini_folder_trust_off() {
  const auto text = read_text(gemini_home() / "settings.json");
  if (!text) return false;
  const auto settings = base::parse_json(*text);
  if (!settings) return false;
  const Json* enabled = &*settings;
  for (const char* key : {"security", "folderTrust", "enabled"}) {
    enabled = enabled->is_object() ? base::find_member(*enabled, key) : nullptr;
    if (enabled == nullptr) return false;
  }
  return enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>();
}

// Whether `inner` is `outer` or lies below it, by whole path components.
bool within(const std::string& outer, const std::string& inner) {
  // Compares whole path components: "/a/b" holds "/a/b/c" but not "/a/bc".
  if (inner == outer) return true;
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  // Uses the canonical path when it exists, else the lexically normal text, so a rule for a folder
  // that no longer exists is still compared by its text.
  std::string out = ec ? fs::path(path).lexically_normal().string() : real.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> codex_trust_level(const fs::path& repo_root) {
  const std::vector<TomlString> entries = toml_strings(read_text(codex_config()).value_or(""));
  // Tries each form of the root in turn; the first one with a string projects.<root>.trust_level
  // decides. With no config, entries are empty and the result is nullopt.
  for (const std::string& root : root_forms(repo_root)) {
    if (const std::string* level = find_value(entries, {"projects", root, "trust_level"}))
      return *level;
  }
  return std::nullopt;
}

std::optional<RunNote> codex_trust_note(const fs::path& repo_root, std::string_view what) {
  const std::optional<std::string> trust = codex_trust_level(repo_root);
  // "untrusted" fails; a missing or any other value warns; only "trusted" gives no note.
  if (trust && *trust == "untrusted") {
    return RunNote{CheckStatus::fail,
                   "Codex CLI does not trust this project, so it " + std::string(what),
                   "set trust_level = \"trusted\" for " + root_forms(repo_root).front() +
                       " under [projects] in " + codex_config().string()};
  }
  if (!trust || *trust != "trusted") {
    return RunNote{CheckStatus::warn,
                   "Codex CLI has not trusted this project yet, so it " + std::string(what),
                   "run codex exec --trust here once, or trust the project when codex asks"};
  }
  return std::nullopt;
}

std::vector<RunNote> codex_run_notes(const fs::path& repo_root,
                                     const std::vector<ExpectedRow>& rows) {
  std::vector<RunNote> notes;
  const fs::path config = codex_config();
  const std::vector<TomlString> entries = toml_strings(read_text(config).value_or(""));
  const std::vector<std::string> roots = root_forms(repo_root);
  if (auto trust = codex_trust_note(repo_root, "runs none of velmor's rows"))
    notes.push_back(std::move(*trust));

  // Codex keeps one approval per hook, by the file, the event and the hook's place in it.
  const fs::path hooks_file = fs::path(roots.front()) / ".codex" / "hooks.json";
  std::size_t unapproved = 0;
  const std::vector<std::string> places = codex_row_places(hooks_file, rows);
  for (const std::string& place : places) {
    bool approved = false;
    // A place counts as approved when any form of the root has "<root>/.codex/hooks.json:<place>"
    // with a trusted_hash under hooks.state. The hooks file is read only under the first form.
    for (const std::string& root : roots) {
      const std::string key = (fs::path(root) / ".codex" / "hooks.json").string() + ":" + place;
      approved =
          approved || find_value(entries, {"hooks", "state", key, "trusted_hash"}) != nullptr;
    }
    if (!approved) ++unapproved;
  }
  // With no places (no hooks file, or no row found in it) nothing is counted and no approval note
  // appears. For example, 2 unapproved of 3 places reads "2 of velmor's 3".
  if (unapproved > 0) {
    notes.push_back({CheckStatus::warn,
                     std::to_string(unapproved) + " of velmor's " + std::to_string(places.size()) +
                         " Codex CLI hooks not approved, so Codex skips them",
                     "start codex here and choose \"Trust all and continue\" when it says the "
                     "hooks need review"});
  }
  return notes;
}

std::optional<RunNote> gemini_trust_note(const fs::path& repo_root, std::string_view what) {
  // With folder trust switched off, Gemini CLI runs in any folder, so there is no note.
  if (gemini_folder_trust_off()) return std::nullopt;
  const fs::path file = base::env_value("GEMINI_CLI_TRUSTED_FOLDERS_PATH")
                            .value_or((gemini_home() / "trustedFolders.json").string());
  const RunNote untrusted{
      CheckStatus::warn, "Gemini CLI does not trust this folder yet, so it " + std::string(what),
      "trust the folder when gemini asks, or start it with GEMINI_CLI_TRUST_WORKSPACE=true"};
  const auto text = read_text(file);
  // A missing trusted-folders file means no folder is trusted yet.
  if (!text) return untrusted;
  const auto rules = base::parse_json(*text);
  if (!rules || !rules->is_object()) {
    return RunNote{CheckStatus::warn,
                   "Gemini CLI's " + file.string() + " cannot be read, so it trusts no folder",
                   "fix the file, then trust the folder when gemini asks"};
  }
  // The longest rule that covers the folder decides, as Gemini CLI reads them.
  const std::string folder = resolved(repo_root.string());
  std::size_t longest = 0;
  std::string level;
  for (const auto& [path, value] : rules->items()) {
    if (!value.is_string()) continue;
    const std::string& trust = value.get_ref<const std::string&>();
    // Values other than the three levels are passed over.
    if (trust != "TRUST_FOLDER" && trust != "TRUST_PARENT" && trust != "DO_NOT_TRUST") continue;
    // TRUST_PARENT covers the parent folder of the rule's path, and with it every sibling.
    const std::string covered =
        trust == "TRUST_PARENT" ? fs::path(path).parent_path().string() : path;
    // Ranks rules by the length of the rule's own key. The +1 lets even an empty key beat the
    // starting 0, and the strict > keeps the first of two equal lengths. With "/home" TRUST_FOLDER
    // and "/home/u/repo" DO_NOT_TRUST, /home/u/repo gets DO_NOT_TRUST.
    if (within(resolved(covered), folder) && path.size() + 1 > longest) {
      longest = path.size() + 1;
      level = trust;
    }
  }
  if (level == "DO_NOT_TRUST") {
    return RunNote{CheckStatus::fail,
                   "Gemini CLI does not trust this folder, so it " + std::string(what),
                   "change its rule in " + file.string() + " to TRUST_FOLDER"};
  }
  // No rule covers the folder, so it is untrusted; a TRUST_FOLDER or TRUST_PARENT rule gives no
  // note.
  if (level.empty()) return untrusted;
  return std::nullopt;
}

std::vector<RunNote> gemini_run_notes(const fs::path& repo_root) {
  std::vector<RunNote> notes;
  if (auto note = gemini_trust_note(repo_root, "drops velmor's rows"))
    notes.push_back(std::move(*note));
  return notes;
}

RunNote gemini_git_note() {
  return {
      CheckStatus::warn,
      "Gemini CLI's shell runs git without hooks, so commits made in Gemini are not checked "
      "at commit time and are sealed at the next velmor loop start or session start, and a "
      "push made there leaves without their records until the next velmor sync or session start "
      "here",
      "run velmor check before committing and velmor sync after pushing, or commit and push "
      "from your own shell"};
}

std::optional<RunNote> login_shell_note(std::chrono::milliseconds timeout) {
  try {
    base::ProcessRequest request;
    // Runs `command -v` in a login shell, so the profile's PATH applies, as it does for commands
    // Codex runs.
    request.argv = {"bash", "-lc", "command -v " + std::string(hooks::installer::HOOK_COMMAND)};
    request.timeout = timeout;
    const base::ProcessResult result = base::run_process(request);
    if (result.timed_out) {
      log().debug("login shell did not answer in time");
      return std::nullopt;  // cannot tell; a slow profile is no proof of a missing command
    }
    std::string found;
    // Keeps the last non-blank line of output; only whether one exists matters below.
    for (std::string_view line : base::split_lines_basic(result.out)) {
      if (!base::strip(line).empty()) found = std::string(base::strip(line));
    }
    // Needs both a successful exit and some output; anything else falls through to the failing
    // note.
    if (result.ok() && !found.empty()) return std::nullopt;
  } catch (const std::exception& error) {
    log().debug("login shell not started: {}", error.what());
    return std::nullopt;  // no bash: no agent runs commands through it either
  }
  // This placeholder stays in the suggested fix when this process's own PATH does not find the
  // command either.
  std::string dir = "<velmor's folder>";
  if (const auto here = hooks::installer::find_on_path(hooks::installer::HOOK_COMMAND)) {
    dir = here->parent_path().string();
  }
  return RunNote{CheckStatus::fail,
                 "login shells (bash -lc, as Codex CLI runs commands) find no velmor, so commits "
                 "made there skip "
                 "the attestation check",
                 "add export PATH=\"" + dir + ":$PATH\" to ~/.profile"};
}

}  // namespace velmor::services::health_engine::detail

namespace velmor::services::health_engine {

// True when the config holds any string under hooks.state whose key starts with
// "<root>/.codex/hooks.json:" for some form of the root. An example path is {"hooks", "state",
// "/r/.codex/hooks.json:pre_tool_use:0:0", "trusted_hash"}. The size check makes path[2] safe to
// read.
bool codex_keeps_hook_approvals(const std::filesystem::path& repo_root) {
  const std::vector<detail::TomlString> entries =
      detail::toml_strings(detail::read_text(detail::codex_config()).value_or(""));
  for (const std::string& root : detail::root_forms(repo_root)) {
    const std::string prefix =
        (std::filesystem::path(root) / ".codex" / "hooks.json").string() + ":";
    for (const detail::TomlString& entry : entries) {
      if (entry.path.size() > 2 && entry.path[0] == "hooks" && entry.path[1] == "state" &&
          entry.path[2].starts_with(prefix))
        return true;
    }
  }
  return false;
}

}  // namespace velmor::services::health_engine
