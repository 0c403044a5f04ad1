/*
 * Registers, removes and checks velmor's MCP server entry in each coding agent's project file,
 * keeping every other server and setting the file holds. Every public function first reaches the
 * file through open_file, which refuses symbolic links, then parses it as JSON or TOML, finds the
 * entry and writes through write_file, or calls delete_file when nothing is left. Per-file
 * problems are thrown as LeftAlone; register_server and remove_server catch them per file and
 * record them, so the remaining files are still handled, while any other exception ends the call.
 * TOML is edited as text: find_entry records the byte spans of the entry, without_spans cuts them
 * out, and the new entry goes in at the first span's start. The result is parsed again before it
 * is written.
 */
#include "velmor/hooks/mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "velmor/agents/registry.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/toml.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::hooks::mcp_config {

namespace fs = std::filesystem;
namespace toml = base::toml;
using base::Json;

namespace {

constexpr auto& log = base::log<"velmor_precommit.commands.mcp">;

// The command the agents start, found on PATH by its name as the hook rows find it.
constexpr std::string_view kCommand = "velmor";
// Size limit, 4 MiB, passed to every read of an agent file in open_file.
constexpr std::uintmax_t kMaxFile = 4 * 1024 * 1024;

// A file left as it was, with the reason in words.
class LeftAlone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An agent file reached from the repository root without following a link.
struct Opened {
  base::UniqueFd dir;  // empty when its folder is not there (and was not to be made)
  // The file's own name, used with the folder descriptor in every *at call.
  std::string name;
  // The full path, used in error messages only.
  fs::path shown;
  std::string where;  // relative to the root
  // True only once the file was read as regular UTF-8 text; when false, `text` is empty and `dir`
  // may be empty too.
  bool exists = false;
  std::string text;
};

// The link checks run before any folder is opened, and the folder is opened from the root. The
// name is then looked at through that folder's descriptor, so the final entry is not followed
// either. The function returns with exists false when the file is absent, or when its folder is
// absent and create_folders is false.
Opened open_file(const fs::path& repo_root, const AgentFile& file, bool create_folders) {
  Opened opened;
  const fs::path relative(file.path);
  opened.where = std::string(file.path);
  opened.name = relative.filename().string();
  opened.shown = repo_root / relative;
  // Built once because four different checks end in this same message.
  const std::string behind_link = opened.where + " is behind a symbolic link; left unchanged";
  if (base::first_link_beneath(repo_root, relative) ||
      !base::resolves_inside(repo_root, opened.shown.parent_path())) {
    throw LeftAlone(behind_link);
  }
  try {
    opened.dir = base::open_dir_beneath(repo_root, relative.parent_path(), create_folders);
  } catch (const base::UnsafePathError&) {
    throw LeftAlone(behind_link);
  } catch (const fs::filesystem_error& error) {
    // With no folder and no permission to make one, there is no file; callers test `exists` before
    // using `dir`.
    if (!create_folders && error.code() == std::errc::no_such_file_or_directory) return opened;
    throw;
  }
  const std::optional<mode_t> kind = base::entry_kind_at(opened.dir.get(), opened.name);
  if (!kind) return opened;
  // A link at the final name is refused the same way as one in the path.
  if (*kind == S_IFLNK) throw LeftAlone(behind_link);
  base::FileRead read = base::read_regular_file_at(opened.dir.get(), opened.name, kMaxFile);
  if (!read) throw LeftAlone(opened.where + " cannot be read; left unchanged");
  if (!base::is_valid_utf8(read.data))
    throw LeftAlone(opened.where + " is not UTF-8; left unchanged");
  opened.exists = true;
  opened.text = std::move(read.data);
  return opened;
}

void write_file(const Opened& opened, std::string_view text) {
  base::atomic_write_at(opened.dir.get(), opened.name, text, opened.shown);
}

// Flags 0 make unlinkat remove a file, not a folder. The failure is a filesystem_error, not
// LeftAlone, so it escapes remove_server's per-file catch.
void delete_file(const Opened& opened) {
  if (::unlinkat(opened.dir.get(), opened.name.c_str(), 0) != 0) {
    throw fs::filesystem_error("cannot remove", opened.shown,
                               std::error_code(errno, std::generic_category()));
  }
}

// Only the last path component is compared: "/usr/local/bin/velmor" and "velmor" both count,
// "velmor-dev" does not.
bool runs_velmor(std::string_view command) {
  return fs::path(std::string(command)).filename() == kCommand;
}

// ---- JSON files -----------------------------------------------------------------------------

Json read_json(const Opened& opened) {
  // A blank or new file reads as an empty object, so registration can fill it.
  if (base::is_blank(opened.text)) return Json::object();
  std::optional<Json> document = base::parse_json(opened.text);
  if (!document) throw LeftAlone(opened.where + " is not valid JSON; left unchanged");
  if (!document->is_object())
    throw LeftAlone(opened.where + " is not a JSON object; left unchanged");
  return std::move(*document);
}

// The servers member; a member of another kind leaves the file alone.
Json& servers_of(Json& document, const AgentFile& file, const std::string& where) {
  const std::string key(file.container);
  // A missing container is created. One that is present but not an object, including null, leaves
  // the file alone.
  if (!document.contains(key)) document[key] = Json::object();
  Json& servers = document[key];
  if (!servers.is_object())
    throw LeftAlone(where + ": \"" + key + "\" is not an object; left unchanged");
  return servers;
}

// `command` counts as velmor's either as a string or as an array whose first element is a string
// naming velmor, which is OpenCode's form.
bool json_entry_is_ours(const Json& entry) {
  const Json* command = base::find_member(entry, "command");
  if (command == nullptr) return false;
  if (command->is_string()) return runs_velmor(command->get_ref<const std::string&>());
  return command->is_array() && !command->empty() && command->front().is_string() &&
         runs_velmor(command->front().get_ref<const std::string&>());
}

// The dump gets a trailing newline added.
std::string json_text(const Json& document) {
  return base::dump_json(document, base::JsonStyle::indented) + "\n";
}

// ---- Codex CLI's TOML -----------------------------------------------------------------------

const toml::KeyPath kTomlEntry = {"mcp_servers", std::string(SERVER_NAME)};

// An empty prefix matches any path.
bool starts_with(const toml::KeyPath& path, const toml::KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

toml::Document read_toml(const Opened& opened) {
  toml::Parsed parsed = toml::parse(opened.text);
  if (!parsed.document) {
    throw LeftAlone(opened.where + " is not TOML velmor can read (" + parsed.error +
                    "); left unchanged");
  }
  return std::move(*parsed.document);
}

// The spans of velmor's entry: its tables (to the next header) and its keys elsewhere; where
// a new entry goes and in which form.
struct TomlEntry {
  // Byte ranges [begin, end) into the text that was parsed.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // sorted, not overlapping
  std::optional<std::size_t> at;                           // the first span's start
  // How toml_entry_text writes the replacement, so it takes the old entry's shape: its own table,
  // a key under [mcp_servers], or a dotted key at the top level.
  enum class Form { table, under_servers, dotted_top } form = Form::table;
  // Pointers into the parsed document; valid only while that document lives.
  std::vector<const toml::Statement*> statements;  // the key/values of the entry
};

// One pass over the statements. A header such as [mcp_servers.velmor] or [mcp_servers.velmor.env]
// opens a span that runs to the next header, or to the end of the text. A velmor key outside such
// tables is its own span. The first occurrence sets `at` and `form`. Example:
// "[mcp_servers]\nvelmor = {...}" gives one key span and Form::under_servers.
TomlEntry find_entry(const toml::Document& document, std::size_t text_size,
                     const std::string& where) {
  TomlEntry entry;
  const std::vector<toml::Statement>& statements = document.statements;
  bool inside = false;  // within one of the entry's tables
  for (std::size_t k = 0; k < statements.size(); ++k) {
    const toml::Statement& statement = statements[k];
    const toml::KeyPath path = statement.path();
    if (statement.kind != toml::Statement::Kind::key_value) {
      // [[mcp_servers]] cannot be merged as tables of named servers, so the file is left alone.
      if (statement.key.front() == "mcp_servers" &&
          statement.kind == toml::Statement::Kind::array_table) {
        throw LeftAlone(where + " holds mcp_servers as an array of tables; left unchanged");
      }
      // `inside` is reset at every header, so keys are only covered by the table that directly
      // holds them.
      inside = starts_with(statement.key, kTomlEntry);
      if (!inside) continue;
      std::size_t end = text_size;
      // Finds the next header; the key/value lines up to it belong to this table.
      for (std::size_t next = k + 1; next < statements.size(); ++next) {
        if (statements[next].kind != toml::Statement::Kind::key_value) {
          end = statements[next].begin;
          break;
        }
      }
      // Form::table is set only when no earlier statement has already fixed the form.
      if (!entry.at) entry.form = TomlEntry::Form::table;
      entry.spans.emplace_back(statement.begin, end);
      if (!entry.at) entry.at = statement.begin;
      continue;
    }
    // A top-level `mcp_servers = {...}` holds the servers inline; velmor's entry cannot be cut out
    // of it by span.
    if (path == toml::KeyPath{"mcp_servers"}) {
      throw LeftAlone(
          where +
          " writes mcp_servers inline; add velmor's server there yourself or write it as "
          "tables; left unchanged");
    }
    if (!starts_with(path, kTomlEntry)) continue;
    entry.statements.push_back(&statement);
    // Recorded in `statements` for toml_entry_is_ours, but its text already lies within the
    // table's span.
    if (inside) continue;  // within a span already
    if (!entry.at) {
      entry.at = statement.begin;
      entry.form =
          statement.table.empty() ? TomlEntry::Form::dotted_top : TomlEntry::Form::under_servers;
    }
    entry.spans.emplace_back(statement.begin, statement.end);
  }
  // without_spans walks the spans forward, so they must be in ascending order.
  std::sort(entry.spans.begin(), entry.spans.end());
  return entry;
}

// Example: {"mcp", "serve"} becomes ["mcp", "serve"], each item quoted by toml::quoted.
std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += (i == 0 ? "" : ", ") + toml::quoted(items[i]);
  return out + "]";
}

// Every form ends in `eol`, so text that follows the inserted entry, such as the next header,
// still starts on its own line. For Codex CLI the table form gives three lines: the header,
// `command = ` with the quoted name, and `args = ` with the array ending in "--agent",
// "codex-cli".
std::string toml_entry_text(const AgentFile& file, TomlEntry::Form form, std::string_view eol) {
  const std::string command = toml::quoted(kCommand);
  const std::string args = toml_array(server_args(file));
  const std::string name = toml::key_part(SERVER_NAME);
  switch (form) {
    case TomlEntry::Form::under_servers:
      return name + " = { command = " + command + ", args = " + args + " }" + std::string(eol);
    case TomlEntry::Form::dotted_top:
      return "mcp_servers." + name + " = { command = " + command + ", args = " + args + " }" +
             std::string(eol);
    case TomlEntry::Form::table: break;
  }
  return "[mcp_servers." + name + "]" + std::string(eol) + "command = " + command +
         std::string(eol) + "args = " + args + std::string(eol);
}

// Copies the text between the spans. Example: "abcdef" with span (1,3) gives "adef". A span that
// begins before the previous span's end is passed over whole.
std::string without_spans(std::string_view text,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::string out;
  std::size_t from = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < from) continue;
    out.append(text.substr(from, begin - from));
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// Whether the entry's command is velmor's: a `command` key, or one inside an inline table.
bool toml_entry_is_ours(const TomlEntry& entry) {
  // The first statement that names the command decides. A `command` without a string value counts
  // as not velmor's.
  for (const toml::Statement* statement : entry.statements) {
    const toml::KeyPath path = statement->path();
    if (path == toml::KeyPath{"mcp_servers", std::string(SERVER_NAME), "command"}) {
      return statement->string_value && runs_velmor(*statement->string_value);
    }
    if (path == kTomlEntry) {
      // Form for `velmor = { command = ... }` or `mcp_servers.velmor = {...}`, whose statement
      // path is the entry itself.
      for (const auto& [key, text] : statement->inline_strings) {
        if (key == toml::KeyPath{"command"}) return runs_velmor(text);
      }
    }
  }
  return false;
}

}  // namespace

// The name is normalized first, then matched against the five entries; an agent with no entry
// gives nullptr.
const AgentFile* agent_file(std::string_view agent) {
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  for (const AgentFile& file : AGENT_FILES) {
    if (file.agent == canonical) return &file;
  }
  return nullptr;
}

std::vector<std::string> server_args(const AgentFile& file) {
  // Example for codex-cli: mcp serve --agent codex-cli.
  std::vector<std::string> args{"mcp", "serve", "--agent", std::string(file.agent)};
  // Cursor may start a server outside the project; it fills in the workspace's folder.
  if (file.agent == "cursor") {
    args.emplace_back("--repo");
    args.emplace_back("${workspaceFolder}");
  }
  return args;
}

// OpenCode takes one command array, with velmor first and the arguments after it, plus type
// "local" and enabled true. Claude Code adds type "stdio". The others get only command and args.
Json json_entry(const AgentFile& file) {
  const std::vector<std::string> args = server_args(file);
  Json entry = Json::object();
  if (file.agent == "opencode") {
    Json command = Json::array({std::string(kCommand)});
    for (const std::string& arg : args) command.push_back(arg);
    entry["type"] = "local";
    entry["command"] = std::move(command);
    entry["enabled"] = true;
    return entry;
  }
  if (file.agent == "claude-code") entry["type"] = "stdio";
  entry["command"] = std::string(kCommand);
  entry["args"] = args;
  return entry;
}

Registration register_server(const fs::path& repo_root, const std::vector<std::string>& agents) {
  Registration result;
  std::set<const AgentFile*> done;
  for (const std::string& agent : agents) {
    const AgentFile* file = agent_file(agent);
    // Two names that normalize to the same agent share one AgentFile pointer, so that file is
    // handled once. Unknown agents are skipped without a problem line.
    if (file == nullptr || !done.insert(file).second) continue;
    FileOutcome outcome{agent, std::string(file->label), std::string(file->path)};
    try {
      const Opened opened = open_file(repo_root, *file, true);
      // Taken before any write, so it reports whether this call made the file.
      outcome.created = !opened.exists;
      if (file->format == Format::json) {
        Json document = read_json(opened);
        Json& servers = servers_of(document, *file, opened.where);
        const Json entry = json_entry(*file);
        const Json* before = base::find_member(servers, SERVER_NAME);
        // The whole entry is compared, so any member the user added to velmor's entry counts as a
        // change and is replaced.
        outcome.changed = before == nullptr || *before != entry || !opened.exists;
        servers[std::string(SERVER_NAME)] = entry;
        // Minus one for velmor's own entry, which the line above has just set.
        outcome.user_servers = servers.size() - 1;
        if (outcome.changed) write_file(opened, json_text(document));
      } else {
        const toml::Document document = read_toml(opened);
        const TomlEntry entry = find_entry(document, opened.text.size(), opened.where);
        // A single CRLF anywhere in the file makes every inserted line end in CRLF.
        const std::string_view eol = opened.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        // Removing spans leaves the text before the first span unchanged, so *entry.at is still
        // the right place to insert.
        std::string text = without_spans(opened.text, entry.spans);
        const std::string added = toml_entry_text(*file, entry.form, eol);
        if (entry.at) {
          text.insert(*entry.at, added);
        } else {
          // Appended at the end, after a line break and a blank line when there is earlier
          // content. Example: `model = "x"` with no newline gets eol twice, then the entry.
          if (!text.empty() && text.back() != '\n') text += eol;
          if (!base::is_blank(text)) text += eol;
          text += added;
        }
        // What is written must read back, with velmor's entry in it, or nothing is written.
        const toml::Parsed check = toml::parse(text);
        if (!check.document)
          throw LeftAlone(opened.where + " could not be merged (" + check.error +
                          "); left unchanged");
        const TomlEntry written = find_entry(*check.document, text.size(), opened.where);
        if (!toml_entry_is_ours(written))
          throw LeftAlone(opened.where + " could not be merged; left unchanged");
        // A set, because a header and a key can both name the same server; [mcp_servers] alone has
        // a path of size one and is not counted.
        std::set<std::string> servers;
        for (const toml::Statement& statement : check.document->statements) {
          const toml::KeyPath path = statement.path();
          if (path.size() >= 2 && path.front() == "mcp_servers" && path[1] != SERVER_NAME)
            servers.insert(path[1]);
        }
        outcome.user_servers = servers.size();
        // A new file counts as changed even when its text is unchanged.
        outcome.changed = text != opened.text || !opened.exists;
        if (outcome.changed) write_file(opened, text);
      }
      result.files.push_back(std::move(outcome));
    } catch (const LeftAlone& left) {
      log().debug("MCP server not registered for {}: {}", agent, left.what());
      result.problems.emplace_back(left.what());
    }
  }
  return result;
}

// Goes over all five files, whichever were registered, and makes no folders.
Removal remove_server(const fs::path& repo_root) {
  Removal result;
  for (const AgentFile& file : AGENT_FILES) {
    try {
      const Opened opened = open_file(repo_root, file, false);
      if (!opened.exists) continue;
      std::string text;
      if (file.format == Format::json) {
        Json document = read_json(opened);
        const std::string key(file.container);
        // Taken by pointer after contains(), so that checking does not add the member.
        Json* servers = document.contains(key) ? &document[key] : nullptr;
        if (servers == nullptr || !servers->is_object() ||
            !servers->contains(std::string(SERVER_NAME)))
          continue;
        // A server named velmor that runs something else is refused, not deleted.
        if (!json_entry_is_ours((*servers)[std::string(SERVER_NAME)])) {
          throw LeftAlone(opened.where +
                          ": the server named velmor does not run velmor; left unchanged");
        }
        servers->erase(std::string(SERVER_NAME));
        // The container goes once it is empty. An empty document gives empty text, and the file is
        // then deleted.
        if (servers->empty()) document.erase(key);
        text = document.empty() ? "" : json_text(document);
      } else {
        const toml::Document document = read_toml(opened);
        const TomlEntry entry = find_entry(document, opened.text.size(), opened.where);
        // No span means no entry, and the file is not touched.
        if (entry.spans.empty()) continue;
        if (!toml_entry_is_ours(entry)) {
          throw LeftAlone(opened.where +
                          ": the server named velmor does not run velmor; left unchanged");
        }
        text = without_spans(opened.text, entry.spans);
        // Only blank text left, comments aside from none, is treated as nothing, so the file is
        // deleted.
        if (base::is_blank(text)) text.clear();
      }
      if (text.empty()) {
        delete_file(opened);
        result.deleted.push_back(opened.where);
      } else {
        write_file(opened, text);
        result.changed.push_back(opened.where);
      }
    } catch (const LeftAlone& left) {
      // `left` and `problems` grow together, one pair for each file left alone.
      result.left.emplace_back(file.path);
      result.problems.emplace_back(left.what());
    }
  }
  return result;
}

// Any std::exception, LeftAlone or filesystem errors alike, gives `unreadable` with its message.
// An absent file keeps the default no_file.
EntryCheck check_entry(const fs::path& repo_root, const AgentFile& file) {
  EntryCheck check;
  try {
    const Opened opened = open_file(repo_root, file, false);
    if (!opened.exists) return check;
    if (file.format == Format::json) {
      Json document = read_json(opened);
      const Json* servers = base::find_member(document, file.container);
      const Json* entry = servers != nullptr && servers->is_object()
                              ? base::find_member(*servers, SERVER_NAME)
                              : nullptr;
      if (entry == nullptr) {
        check.state = EntryState::absent;
      } else if (*entry == json_entry(file)) {
        check.state = EntryState::registered;
      } else {
        check.state = json_entry_is_ours(*entry) ? EntryState::registered : EntryState::other;
        if (check.state == EntryState::other)
          check.detail = "its server named velmor runs something else";
      }
    } else {
      const toml::Document document = read_toml(opened);
      const TomlEntry entry = find_entry(document, opened.text.size(), opened.where);
      if (entry.spans.empty()) {
        check.state = EntryState::absent;
      } else {
        check.state = toml_entry_is_ours(entry) ? EntryState::registered : EntryState::other;
        if (check.state == EntryState::other)
          check.detail = "its server named velmor runs something else";
      }
    }
  } catch (const std::exception& error) {
    check.state = EntryState::unreadable;
    check.detail = error.what();
  }
  return check;
}

// Exact strings only: "mcp__velmor__get_context" names a single tool, not the whole server.
bool names_whole_server(std::string_view rule) {
  const std::string whole(CLAUDE_PERMISSION_RULE);
  return rule == whole || rule == whole + "__*";
}

// kSettings exists only to pass the path and format to open_file. The .claude folder is created
// when missing. The function returns false without writing when a matching rule is already
// present.
bool allow_claude_tools(const fs::path& repo_root) {
  static constexpr AgentFile kSettings{"claude-code", "Claude Code", CLAUDE_SETTINGS, Format::json,
                                       "permissions"};
  const Opened opened = open_file(repo_root, kSettings, true);
  Json document = read_json(opened);
  // operator[] inserts null for a missing member. That null, or one already stored there, becomes
  // an empty object.
  Json& permissions = document["permissions"];
  if (permissions.is_null()) permissions = Json::object();
  if (!permissions.is_object())
    throw LeftAlone(opened.where + ": \"permissions\" is not an object; left unchanged");
  Json& allow = permissions["allow"];
  if (allow.is_null()) allow = Json::array();
  if (!allow.is_array())
    throw LeftAlone(opened.where + ": \"permissions\".allow is not a list; left unchanged");
  for (const Json& rule : allow) {
    if (rule.is_string() && names_whole_server(rule.get_ref<const std::string&>())) return false;
  }
  allow.push_back(std::string(CLAUDE_PERMISSION_RULE));
  write_file(opened, json_text(document));
  return true;
}

// Removes every copy of exactly CLAUDE_PERMISSION_RULE; "mcp__velmor__*" stays. The change is made
// only in the given settings, which nothing here writes.
bool without_claude_permission(Json& settings) {
  if (!settings.is_object()) return false;
  const auto permissions = settings.find("permissions");
  if (permissions == settings.end() || !permissions->is_object()) return false;
  const auto allow = permissions->find("allow");
  if (allow == permissions->end() || !allow->is_array()) return false;
  const auto before = allow->size();
  allow->erase(std::remove(allow->begin(), allow->end(), Json(std::string(CLAUDE_PERMISSION_RULE))),
               allow->end());
  if (allow->size() == before) return false;
  // Erased by iterator, which is valid because it was found in this same object.
  if (allow->empty()) permissions->erase(allow);
  if (permissions->empty()) settings.erase(permissions);
  return true;
}

}  // namespace velmor::hooks::mcp_config
