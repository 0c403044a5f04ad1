#include "velmor/agents/gemini_link.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::agents::gemini_link {

namespace fs = std::filesystem;

namespace {

using velmor::base::find_member;

constexpr std::string_view kHookType = "gemini-hook";
constexpr base::Capability kCapabilities[] = {
    {"tokens", false}, {"trace", false}, {"writes", false}, {"steps", false}, {"makeup", false}};

spdlog::logger& log() {
  static auto logger = velmor::base::logger("velmor_precommit.agents.gemini_link");
  return *logger;
}

// ---- files ------------------------------------------------------------------------------

enum class Kind { missing, regular, directory, other };

struct Found {
  Kind kind = Kind::missing;
  std::uintmax_t size = 0;
};

// What a path names, links followed. An entry that is simply not there (also behind a
// dangling link or a link loop) is missing; any other error (a permission error) throws.
Found examine(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return {};
    throw fs::filesystem_error("cannot examine", path, std::error_code(err, std::generic_category()));
  }
  if (S_ISREG(st.st_mode)) return {Kind::regular, static_cast<std::uintmax_t>(st.st_size)};
  if (S_ISDIR(st.st_mode)) return {Kind::directory, 0};
  return {Kind::other, 0};
}

// Absolute, links resolved, no "." or "..", no trailing separator; a missing tail is kept
// as written. Nullopt for a path that names nothing (a NUL in it) or cannot be resolved.
std::optional<fs::path> real_path(const fs::path& path) {
  if (path.native().find('\0') != fs::path::string_type::npos) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// `inner` is `outer` or lies beneath it, compared by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

// ---- the chat store ---------------------------------------------------------------------

// ~/.gemini/tmp; without a home folder there is no store.
std::optional<fs::path> store_dir() {
  const auto home = velmor::base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "tmp";
}

bool store_exists(const std::optional<fs::path>& store) {
  return store && examine(*store).kind == Kind::directory;
}

// Whether a project folder's marker records `root` or a folder above it. A marker that
// is missing, unreadable or not UTF-8 records nothing.
bool holds_root(const fs::path& project, const fs::path& root) {
  const auto text = velmor::base::read_file_capped(project / ".project_root", MAX_FILE_BYTES);
  if (!text || !velmor::base::is_valid_utf8(*text)) return false;
  const auto recorded = real_path(fs::path(std::string(velmor::base::strip(*text))));
  return recorded && within(root, *recorded);
}

bool is_chat_name(const std::string& name) {
  return name.size() >= 13 && name.starts_with("session-") && name.ends_with(".json");
}

// The chat files of a project folder in listing order; a `chats` folder that is missing
// or cannot be listed holds none.
std::vector<fs::path> chat_files(const fs::path& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(project / "chats", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_chat_name(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// ---- JSON values ------------------------------------------------------------------------

constexpr int kMaxDepth = velmor::base::kJsonMaxDepth;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::size_t skip_blanks(std::string_view t, std::size_t p) {
  while (p < t.size() && is_blank_char(t[p])) ++p;
  return p;
}

// `p` just past the opening quote.
std::optional<std::size_t> string_end(std::string_view t, std::size_t p) {
  while (p < t.size()) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c == '"') return p + 1;
    if (c == '\\') {
      if (p + 1 >= t.size()) return std::nullopt;
      const char escape = t[p + 1];
      if (escape == 'u') {
        if (p + 6 > t.size()) return std::nullopt;
        for (std::size_t i = 2; i < 6; ++i) {
          if (!is_hex(t[p + i])) return std::nullopt;
        }
        p += 6;
      } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        p += 2;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (c < 0x20) return std::nullopt;  // a raw control character
    ++p;
  }
  return std::nullopt;
}

std::optional<std::size_t> number_end(std::string_view t, std::size_t p) {
  const std::size_t n = t.size();
  if (p < n && t[p] == '-') ++p;
  if (p >= n || !is_digit(t[p])) return std::nullopt;
  if (t[p] == '0') {
    ++p;
  } else {
    while (p < n && is_digit(t[p])) ++p;
  }
  if (p + 1 < n && t[p] == '.' && is_digit(t[p + 1])) {
    p += 2;
    while (p < n && is_digit(t[p])) ++p;
  }
  if (p < n && (t[p] == 'e' || t[p] == 'E')) {
    std::size_t q = p + 1;
    if (q < n && (t[q] == '+' || t[q] == '-')) ++q;
    if (q < n && is_digit(t[q])) {
      while (q < n && is_digit(t[q])) ++q;
      p = q;
    }
  }
  return p;
}

std::optional<std::size_t> value_end(std::string_view t, std::size_t p, int depth);

std::optional<std::size_t> object_end(std::string_view t, std::size_t p, int depth) {
  std::size_t q = skip_blanks(t, p + 1);
  if (q < t.size() && t[q] == '}') return q + 1;
  while (true) {
    if (q >= t.size() || t[q] != '"') return std::nullopt;
    const auto key = string_end(t, q + 1);
    if (!key) return std::nullopt;
    q = skip_blanks(t, *key);
    if (q >= t.size() || t[q] != ':') return std::nullopt;
    const auto value = value_end(t, skip_blanks(t, q + 1), depth + 1);
    if (!value) return std::nullopt;
    q = skip_blanks(t, *value);
    if (q < t.size() && t[q] == '}') return q + 1;
    if (q >= t.size() || t[q] != ',') return std::nullopt;
    q = skip_blanks(t, q + 1);
  }
}

std::optional<std::size_t> array_end(std::string_view t, std::size_t p, int depth) {
  std::size_t q = skip_blanks(t, p + 1);
  if (q < t.size() && t[q] == ']') return q + 1;
  while (true) {
    const auto value = value_end(t, q, depth + 1);
    if (!value) return std::nullopt;
    q = skip_blanks(t, *value);
    if (q < t.size() && t[q] == ']') return q + 1;
    if (q >= t.size() || t[q] != ',') return std::nullopt;
    q = skip_blanks(t, q + 1);
  }
}

std::optional<std::size_t> word_end(std::string_view t, std::size_t p, std::string_view word) {
  if (t.substr(p, word.size()) == word) return p + word.size();
  return std::nullopt;
}

std::optional<std::size_t> value_end(std::string_view t, std::size_t p, int depth) {
  if (p >= t.size()) return std::nullopt;
  switch (t[p]) {
    case '"':
      return string_end(t, p + 1);
    case '{':
      if (depth >= kMaxDepth) throw std::length_error("JSON nesting too deep");
      return object_end(t, p, depth);
    case '[':
      if (depth >= kMaxDepth) throw std::length_error("JSON nesting too deep");
      return array_end(t, p, depth);
    case 'n':
      return word_end(t, p, "null");
    case 't':
      return word_end(t, p, "true");
    case 'f':
      return word_end(t, p, "false");
    case 'N':
      return word_end(t, p, "NaN");
    case 'I':
      return word_end(t, p, "Infinity");
    case '-':
      if (auto end = word_end(t, p, "-Infinity")) return end;
      return number_end(t, p);
    default:
      return number_end(t, p);
  }
}

// A truthy "session.id" of an attributes mapping, as text.
std::optional<std::string> session_id_in(const Json* attributes) {
  if (attributes == nullptr || !attributes->is_object()) return std::nullopt;
  const Json* id = find_member(*attributes, "session.id");
  if (id == nullptr || !velmor::base::truthy(*id)) return std::nullopt;
  if (id->is_string()) return id->get<std::string>();
  return velmor::base::display_form(*id);
}

}  // namespace

bool is_session_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t pos) {
  return value_end(text, pos, 0);
}

std::vector<Json> parse_json_objects(std::string_view text) {
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = skip_blanks(text, pos);
    if (pos >= text.size()) break;
    if (const auto end = json_value_end(text, pos)) {
      if (text[pos] != '{') {  // a value, but no object: dropped
        pos = *end;
        continue;
      }
      if (auto value = velmor::base::parse_json(text.substr(pos, *end - pos))) {
        out.push_back(std::move(*value));
        pos = *end;
        continue;
      }
    }
    velmor::base::next_code_point(text, pos);  // one character forward
  }
  return out;
}

// ---- identity and skills ----------------------------------------------------------------

Capabilities GeminiLinkAdapter::session_context_capabilities() const { return kCapabilities; }

void GeminiLinkAdapter::write_skills_impl(const fs::path& repo_root, const std::vector<Json>& skills) const {
  fs::create_directories(repo_root);
  (void)hooks::agent_guidance::write_agent_skills(repo_root, ".gemini", skills);
}

void GeminiLinkAdapter::write_skills(const fs::path& repo_root, const std::vector<Json>& skills) const {
  try {
    write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    log().debug("Skill distribution to Gemini CLI failed (best-effort): {}", error.what());
  } catch (...) {
    log().debug("Skill distribution to Gemini CLI failed (best-effort)");
  }
}

// ---- detection and hook rows ------------------------------------------------------------

bool GeminiLinkAdapter::validate_outfile_path(const fs::path& path) {
  const auto resolved = real_path(path);
  if (!resolved) return false;
  const auto home = velmor::base::home_folder();
  if (!home) throw std::runtime_error("the home directory cannot be determined");
  const auto real_home = real_path(*home);
  if (!real_home) return false;
  const std::string& text = resolved->native();
  const std::string& home_text = real_home->native();
  return text == home_text ||
         (text.size() > home_text.size() && text.starts_with(home_text) &&
          text[home_text.size()] == fs::path::preferred_separator);
}

bool GeminiLinkAdapter::detect() const {
  try {
    for (const char* variable : {"GEMINI_API_KEY", "GEMINI_TELEMETRY_OUTFILE"}) {
      const char* value = std::getenv(variable);
      if (value != nullptr && *value != '\0') return true;
    }
    // A weak sign: the file may be left over from an earlier session.
    return find_settings().has_value();
  } catch (...) {
    return false;
  }
}

std::optional<fs::path> GeminiLinkAdapter::find_settings() {
  fs::path dir = fs::canonical(fs::current_path());
  while (true) {
    fs::path candidate = dir / ".gemini" / "settings.json";
    if (examine(candidate).kind == Kind::regular) return candidate;
    if (!dir.has_relative_path()) return std::nullopt;  // the file-system root
    dir = dir.parent_path();
  }
}

std::vector<HookRow> GeminiLinkAdapter::get_hook_configs() const {
  // Only session-start rows: Gemini CLI's before-tool hook can only deny a call, so
  // commit and push rules reach it through its rules file instead.
  const auto row = [](std::string_view command, std::string_view phase) {
    return HookRow{std::string(kHookType), "SessionStart", std::string(), std::nullopt, std::string(command),
                   std::string(phase)};
  };
  return {
      row("velmor rules context --phase session_start --event SessionStart --agent gemini-cli", "session_start"),
      row("velmor loop status --brief --from-hook --agent gemini-cli", "loop_status"),
  };
}

// ---- session id -------------------------------------------------------------------------

std::vector<Json> GeminiLinkAdapter::parse_otel_outfile(const fs::path& path) {
  auto read = velmor::base::read_regular_file(path, MAX_FILE_BYTES);
  if (!read) {
    throw std::runtime_error("cannot read " + path.string() +
                             (read.error.empty() ? std::string() : ": " + read.error));
  }
  if (velmor::base::is_valid_utf8(read.data)) return parse_json_objects(read.data);
  return parse_json_objects(velmor::base::decode_utf8_lossy(read.data));
}

std::optional<std::string> GeminiLinkAdapter::get_session_id(const fs::path& /*repo_root*/) const {
  try {
    const char* value = std::getenv("GEMINI_TELEMETRY_OUTFILE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    const fs::path outfile(value);
    const Found found = examine(outfile);
    if (found.kind != Kind::regular) return std::nullopt;
    if (!validate_outfile_path(outfile)) {
      log().debug("Gemini telemetry outfile outside home directory: {}", outfile.string());
      return std::nullopt;
    }
    if (found.size > MAX_FILE_BYTES) {
      log().debug("Gemini telemetry outfile exceeds 50 MB ceiling");
      return std::nullopt;
    }
    for (const Json& record : parse_otel_outfile(outfile)) {
      const Json* resource = find_member(record, "resource");
      if (resource != nullptr && !resource->is_object()) {
        throw std::runtime_error("a record's resource is not an object");
      }
      if (resource != nullptr) {
        if (auto id = session_id_in(find_member(*resource, "attributes"))) return id;
      }
      if (auto id = session_id_in(find_member(record, "attributes"))) return id;
    }
    return std::nullopt;
  } catch (const std::exception& error) {
    log().debug("Failed to extract Gemini CLI session ID: {}", error.what());
  } catch (...) {
    log().debug("Failed to extract Gemini CLI session ID");
  }
  return std::nullopt;
}

// ---- session facts ----------------------------------------------------------------------

std::optional<fs::path> GeminiLinkAdapter::chat_path(const fs::path& repo_root, std::string_view session_id) {
  const auto store = store_dir();
  if (!store_exists(store) || !is_session_id(session_id)) return std::nullopt;
  const auto root = real_path(repo_root);
  if (!root) return std::nullopt;
  for (const fs::directory_entry& entry : fs::directory_iterator(*store)) {
    const fs::path project = entry.path();
    if (examine(project).kind != Kind::directory) continue;
    if (!holds_root(project, *root)) continue;
    for (const fs::path& chat : chat_files(project)) {
      const Found found = examine(chat);
      if (found.kind != Kind::regular || found.size > MAX_FILE_BYTES) continue;
      const auto text = velmor::base::read_file_capped(chat, MAX_FILE_BYTES);
      if (!text) continue;
      const auto data = velmor::base::parse_json(*text);
      if (!data) continue;
      if (!data->is_object()) throw std::runtime_error("chat file is not a JSON object: " + chat.string());
      const Json* id = find_member(*data, "sessionId");
      if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == session_id) return chat;
    }
  }
  return std::nullopt;
}

std::optional<SessionFacts> GeminiLinkAdapter::get_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  if (!session_id || session_id->empty()) return std::nullopt;
  const auto chat = chat_path(repo_root, *session_id);
  if (!chat) return std::nullopt;
  // Read again: the file may have changed since the search.
  const auto text = velmor::base::read_file_capped(*chat, MAX_FILE_BYTES);
  if (!text) return std::nullopt;
  const auto data = velmor::base::parse_json(*text);
  if (!data || !data->is_object()) return std::nullopt;
  const Json* messages = find_member(*data, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;

  SessionFacts facts;
  facts.session_id = *session_id;
  facts.context_window.used = std::nullopt;
  facts.context_window.window = std::nullopt;
  facts.trace = {};
  facts.trace_supported = false;
  facts.written_files = {};
  facts.writes_in_trace = false;
  facts.steps = {};
  facts.tokens = std::nullopt;
  return facts;
}

std::optional<std::string> GeminiLinkAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  const auto store = store_dir();
  if (!store_exists(store)) return "store-missing";
  const std::string id = session_id.value_or("");
  // The chat file is there and names the session: the facts failed on reading it.
  if (chat_path(repo_root, id)) return "parse-error";
  if (id.empty()) return "session-missing";
  const auto root = real_path(repo_root);
  if (!root) return "session-missing";
  // A chat file named after the session that the search could not use (too large, not
  // JSON, an id of another shape) still means the session exists.
  for (const fs::directory_entry& entry : fs::directory_iterator(*store)) {
    if (!holds_root(entry.path(), *root)) continue;
    for (const fs::path& chat : chat_files(entry.path())) {
      if (chat.filename().string().find(id) != std::string::npos) return "parse-error";
    }
  }
  return "session-missing";
}

}  // namespace velmor::agents::gemini_link
