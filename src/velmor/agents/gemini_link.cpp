#include "velmor/agents/gemini_link.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/jsonl.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/saturating.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"

namespace velmor::agents::gemini_link {

namespace fs = std::filesystem;

namespace {

using velmor::base::find_member;

constexpr std::string_view kHookType = "gemini-hook";
constexpr base::Capability kCapabilities[] = {
    {"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", false}};

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.gemini_link">;

// ---- files ------------------------------------------------------------------------------

using velmor::base::examine;
using Found = velmor::base::PathEntry;
using Kind = Found::Kind;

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
  return recorded && velmor::base::is_within(root, *recorded);
}

bool is_chat_name(const std::string& name) {
  return name.starts_with("session-") && ((name.size() >= 13 && name.ends_with(".json")) ||
                                          (name.size() >= 14 && name.ends_with(".jsonl")));
}

// Today's chat files are JSON lines; older ones hold one JSON object.
bool is_lines_chat(const fs::path& chat) { return chat.extension() == ".jsonl"; }

// A JSON-lines chat's name ends in the first eight characters of its session id.
bool lines_chat_named_for(const std::string& name, std::string_view session_id) {
  return name.ends_with("-" + std::string(session_id.substr(0, 8)) + ".jsonl");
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

// ---- JSON-lines chats -------------------------------------------------------------------

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// One message of a JSON-lines chat, as far as the facts look at it.
struct ChatMessage {
  std::string id;
  std::optional<Json> tokens;
  std::optional<std::string> model;
  std::optional<std::string> timestamp;
  std::vector<Json> tool_calls;
};

// Nullopt for a value that is no message (a message is an object with a text id).
std::optional<ChatMessage> chat_message(const Json& message) {
  const Json* id = message.is_object() ? find_member(message, "id") : nullptr;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ChatMessage out;
  out.id = id->get<std::string>();
  if (!is_text(find_member(message, "type"), "gemini")) return out;
  if (const Json* tokens = find_member(message, "tokens"); tokens != nullptr && tokens->is_object()) {
    out.tokens = *tokens;
  }
  if (const Json* model = find_member(message, "model"); model != nullptr && model->is_string()) {
    out.model = model->get<std::string>();
  }
  if (const Json* at = find_member(message, "timestamp"); at != nullptr && at->is_string()) {
    out.timestamp = at->get<std::string>();
  }
  if (const Json* calls = find_member(message, "toolCalls"); calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) {
      if (call.is_object()) out.tool_calls.push_back(call);
    }
  }
  return out;
}

// What a session's JSON-lines chats hold: every message ever recorded, by id, where a
// message written again under its id replaces the earlier line in place (the last one is
// complete). Messages that a later `$set` of the list or a `$rewindTo` takes out of the
// conversation stay: their tool calls ran and their tokens were spent. A resume may append
// to the old file and start another one for the same session, so one log takes them all.
struct ChatLog {
  std::vector<ChatMessage> messages;
  std::unordered_map<std::string, std::size_t> message_at;
  std::int64_t unreadable_lines = 0;  // no JSON at all: a message may be lost with each

  void put(std::optional<ChatMessage> message) {
    if (!message) return;
    if (const auto at = message_at.find(message->id); at != message_at.end()) {
      messages[at->second] = std::move(*message);
      return;
    }
    message_at.emplace(message->id, messages.size());
    messages.push_back(std::move(*message));
  }
  void put_all(const Json& list) {
    for (const Json& message : list) put(chat_message(message));
  }
};

// Reads a JSON-lines chat into `chat_log`; true when a line names the session. With `messages`
// false it stops at that line. False when the file cannot be read or is over the size cap.
bool read_lines_chat(const fs::path& chat, std::string_view session_id, bool messages,
                     ChatLog& chat_log) {
  using velmor::base::JsonKind;
  velmor::base::JsonlOptions options;
  options.max_file_bytes = MAX_FILE_BYTES;
  const auto names = [&](const std::optional<std::string>& id) { return id && *id == session_id; };
  bool named = false;
  const auto result = velmor::base::read_jsonl_file(
      chat,
      [&](velmor::base::JsonlLine& line) {
        if (!line.is_object()) {
          if (!line.parsed()) ++chat_log.unreadable_lines;
          return true;
        }
        // The metadata line opens the file; a resume sets the id again.
        if (names(line.get_string({"sessionId"})) || names(line.get_string({"$set", "sessionId"}))) {
          named = true;
          if (!messages) return false;
        }
        if (!messages) return true;
        if (line.kind({"id"}) == JsonKind::string) {
          Json message = Json::object();
          for (std::string_view key : {"id", "type", "tokens", "model", "timestamp"}) {
            if (auto value = line.get_json({key})) message[std::string(key)] = std::move(*value);
          }
          if (auto calls = line.get_objects({"toolCalls"}, {"name", "args", "status", "result", "resultDisplay"})) {
            message["toolCalls"] = std::move(*calls);
          }
          chat_log.put(chat_message(message));
        } else if (line.kind({"$set", "messages"}) == JsonKind::array) {
          if (const auto list = line.get_json({"$set", "messages"})) chat_log.put_all(*list);
        } else if (line.kind({"messages"}) == JsonKind::array) {
          if (const auto list = line.get_json({"messages"})) chat_log.put_all(*list);
        }
        return true;
      },
      options);
  return result.status == velmor::base::JsonlStatus::ok && named;
}

// Gemini CLI's tool names in the spelling the trace and the steps know.
std::string tool_kind(std::string_view name) {
  static const std::unordered_map<std::string_view, std::string_view> kKinds = {
      {"run_shell_command", "Bash"}, {"write_file", "Write"},      {"replace", "Edit"},
      {"read_file", "Read"},         {"glob", "Glob"},             {"search_file_content", "Grep"},
      {"grep_search", "Grep"},       {"google_web_search", "WebSearch"},
  };
  const auto found = kKinds.find(name);
  return std::string(found != kKinds.end() ? found->second : name);
}

std::string_view member_text(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? find_member(object, key) : nullptr;
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                : std::string_view();
}

// The text the tool handed back to the model: the output of its function responses.
std::string tool_output(const Json& call) {
  std::string out;
  const Json* result = find_member(call, "result");
  if (result == nullptr || !result->is_array()) return out;
  for (const Json& part : *result) {
    const Json* response = part.is_object() ? find_member(part, "functionResponse") : nullptr;
    const Json* body = response != nullptr && response->is_object() ? find_member(*response, "response") : nullptr;
    if (body == nullptr || !body->is_object()) continue;
    for (std::string_view key : {"output", "error"}) {
      const std::string_view text = member_text(*body, key);
      if (!text.empty()) out.append(text).push_back('\n');
    }
  }
  return out;
}

// Whether the shell tool's report says the command failed. The report is the command's
// output followed by the tool's own lines: "Exit Code: N" only for a non-zero code, then
// "Signal: ...", "Background PIDs: ...", "Process Group PGID: ..."; it is read from the end
// so that the command's own output cannot pass for them.
bool shell_report_failed(std::string_view report) {
  constexpr std::string_view kTrailers[] = {"Background PIDs: ", "Process Group PGID: ", "</untrusted_context>"};
  std::size_t end = report.size();
  while (end > 0) {
    const std::size_t start = report.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = velmor::base::strip(report.substr(from, end - from));
    end = start == std::string_view::npos ? 0 : start;
    if (line.empty()) continue;
    if (line.starts_with("Signal: ")) return true;
    if (line.starts_with("Exit Code: ")) return line != "Exit Code: 0";
    const bool trailer = std::any_of(std::begin(kTrailers), std::end(kTrailers),
                                     [&](std::string_view t) { return line.starts_with(t); });
    if (!trailer) return false;
  }
  return false;
}

// The facts the tool calls of a chat add up to.
struct CallWalk {
  session_facts::TraceAgg trace;
  std::vector<session_facts::WrittenFile> written;  // first-written order
  std::unordered_map<std::string, std::size_t> written_at;
  std::vector<session_facts::CommandRecord> commands;

  void written_file(std::string path, std::string change) {
    if (const auto at = written_at.find(path); at != written_at.end()) {
      // A later write of a path replaces its entry but keeps its place.
      written[at->second].change = std::move(change);
      return;
    }
    if (written.size() >= session_facts::MAX_WRITTEN_FILES) return;
    written_at.emplace(path, written.size());
    written.push_back({std::move(path), std::move(change)});
  }

  void take(const Json& call) {
    const std::string kind = tool_kind(member_text(call, "name"));
    const Json* found = find_member(call, "args");
    const Json args = found != nullptr && found->is_object() ? *found : Json::object();
    (void)session_facts::classify_tool_with(
        kind,
        [&](std::string_view key) {
          std::string_view text = member_text(args, key);
          if (text.empty() && key == "file_path") text = member_text(args, "absolute_path");
          return text;
        },
        trace);
    const Json* status = find_member(call, "status");
    // A call that did not run to success changed nothing.
    const bool succeeded = status == nullptr || is_text(status, "success");
    if (kind == "Bash") {
      const std::string_view command = member_text(args, "command");
      if (command.empty()) return;
      std::optional<bool> failed;
      if (!succeeded) {
        failed = true;
      } else if (status != nullptr) {
        failed = shell_report_failed(tool_output(call));
      }
      commands.push_back({std::string(command), failed});
      return;
    }
    if ((kind != "Write" && kind != "Edit") || !succeeded) return;
    const std::string_view path = member_text(args, "file_path");
    if (path.empty()) return;
    std::string change = "modified";
    if (kind == "Write") {
      const Json* display = find_member(call, "resultDisplay");
      const Json* fresh = display != nullptr && display->is_object() ? find_member(*display, "isNewFile") : nullptr;
      change = fresh != nullptr && fresh->is_boolean() && !fresh->get<bool>() ? "modified" : "added";
    }
    written_file(std::string(path), std::move(change));
  }
};

// The context window Gemini CLI itself works with for a model: 256,000 tokens for the Gemma 4
// models it names, 1,048,576 for every other.
std::int64_t gemini_window_for(std::string_view model) {
  return model == "gemma-4-31b-it" || model == "gemma-4-26b-a4b-it" ? 256'000 : 1'048'576;
}

// Gemini CLI's `input` counts the cached tokens, and its model use is split into prompt,
// tool-use prompt, candidates and thoughts: input and output here take both parts each.
session_facts::TokenTotals add_tokens(session_facts::TokenTotals totals, const Json& tokens) {
  const auto count = [&](std::string_view key) {
    const Json* value = find_member(tokens, key);
    const std::int64_t n = value != nullptr ? base::safe_int(*value) : 0;
    return n < 0 ? 0 : n;
  };
  const auto sum = velmor::base::add_saturating;
  const std::int64_t input = sum(count("input"), count("tool"));
  const std::int64_t cached = std::min(count("cached"), input);
  totals.input = sum(totals.input, input);
  totals.cache_read = sum(totals.cache_read, cached);
  totals.input_uncached = sum(totals.input_uncached, input - cached);
  totals.output = sum(totals.output, sum(count("output"), count("thoughts")));
  return totals;
}

// The same counts of one answer in the kinds a price applies to.
session_facts::UsageCounts priced_tokens(const Json& tokens) {
  const session_facts::TokenTotals totals = add_tokens({}, tokens);
  return {totals.input_uncached, totals.output, 0, totals.cache_read};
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
  write_skill_files(repo_root, ".gemini", skills);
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
      if (velmor::base::env_value(variable)) return true;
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

std::optional<std::string> GeminiLinkAdapter::get_session_id(const fs::path& repo_root) const {
  try {
    const std::optional<std::string> value = velmor::base::env_value("GEMINI_TELEMETRY_OUTFILE");
    // Gemini CLI's shell names no session: the newest one of this workspace stands for it.
    if (!value) return newest_session_id(repo_root);
    const fs::path outfile(*value);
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

namespace {

// The session a chat file names: a JSON-lines chat in its opening metadata line, an older
// one-object chat in its `sessionId`.
std::optional<std::string> chat_session_id(const fs::path& chat) {
  std::optional<std::string> id;
  if (is_lines_chat(chat)) {
    velmor::base::JsonlOptions options;
    options.max_file_bytes = MAX_FILE_BYTES;
    velmor::base::read_jsonl_file(
        chat,
        [&](velmor::base::JsonlLine& line) {
          if (!line.is_object()) return true;
          id = line.get_string({"sessionId"});
          if (!id) id = line.get_string({"$set", "sessionId"});
          return !id;
        },
        options);
  } else if (const auto text = velmor::base::read_file_capped(chat, MAX_FILE_BYTES)) {
    const auto data = velmor::base::parse_json(*text);
    const Json* named = data && data->is_object() ? find_member(*data, "sessionId") : nullptr;
    if (named != nullptr && named->is_string()) id = named->get<std::string>();
  }
  if (id && !is_session_id(*id)) return std::nullopt;
  return id;
}

}  // namespace

std::optional<std::string> GeminiLinkAdapter::newest_session_id(const fs::path& repo_root) {
  try {
    const auto store = store_dir();
    if (!store_exists(store)) return std::nullopt;
    const auto root = real_path(repo_root);
    if (!root) return std::nullopt;
    std::vector<std::pair<fs::file_time_type, fs::path>> chats;
    for (const fs::directory_entry& entry : fs::directory_iterator(*store)) {
      if (examine(entry.path()).kind != Kind::directory || !holds_root(entry.path(), *root))
        continue;
      for (const fs::path& chat : chat_files(entry.path())) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(chat, ec))) continue;
        const fs::file_time_type written = fs::last_write_time(chat, ec);
        if (!ec) chats.emplace_back(written, chat);
      }
    }
    std::stable_sort(chats.begin(), chats.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // A chat that names no session (cut short, foreign) gives way to the next one.
    constexpr std::size_t kMaxChatsTried = 8;
    for (std::size_t i = 0; i < chats.size() && i < kMaxChatsTried; ++i) {
      if (auto id = chat_session_id(chats[i].second)) return id;
    }
  } catch (const std::exception& error) {
    log().debug("Newest Gemini CLI session unavailable: {}", error.what());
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
      if (is_lines_chat(chat)) {
        ChatLog chat_log;
        if (read_lines_chat(chat, session_id, false, chat_log)) return chat;
        continue;
      }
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

std::optional<SessionFacts> GeminiLinkAdapter::extract_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
  if (!session_id || session_id->empty()) return std::nullopt;
  const auto chat = chat_path(repo_root, *session_id);
  if (!chat) return std::nullopt;
  if (is_lines_chat(*chat)) return lines_chat_facts(repo_root, *session_id, *chat);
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

std::optional<SessionFacts> GeminiLinkAdapter::lines_chat_facts(const fs::path& repo_root,
                                                                std::string_view session_id,
                                                                const fs::path& found_chat) {
  const auto store = store_dir();
  const auto root = real_path(repo_root);
  if (!store_exists(store) || !root) return std::nullopt;
  // The other files of the session are named for it.
  std::vector<fs::path> chats{found_chat};
  for (const fs::directory_entry& entry : fs::directory_iterator(*store)) {
    if (examine(entry.path()).kind != Kind::directory || !holds_root(entry.path(), *root)) continue;
    for (const fs::path& chat : chat_files(entry.path())) {
      if (chat != found_chat && lines_chat_named_for(chat.filename().string(), session_id)) chats.push_back(chat);
    }
  }
  // Names start with the time the file was begun: the later line of a message wins.
  std::sort(chats.begin(), chats.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Read again, whole: the files may have changed since the search.
  ChatLog chat_log;
  bool any = false;
  for (const fs::path& chat : chats) {
    const Found found = examine(chat);
    if (found.kind != Kind::regular || found.size > MAX_FILE_BYTES) continue;
    ChatLog one;
    if (!read_lines_chat(chat, session_id, true, one)) continue;
    any = true;
    for (ChatMessage& message : one.messages) chat_log.put(std::move(message));
    chat_log.unreadable_lines += one.unreadable_lines;
  }
  if (!any) return std::nullopt;

  CallWalk walk;
  std::optional<session_facts::TokenTotals> tokens;
  session_facts::SessionUsage usage;
  usage.skipped_lines = chat_log.unreadable_lines;
  const ChatMessage* latest = nullptr;  // the last answer with counts: what the context holds now
  for (const ChatMessage& message : chat_log.messages) {
    for (const Json& call : message.tool_calls) walk.take(call);
    if (message.tokens) {
      tokens = add_tokens(tokens.value_or(session_facts::TokenTotals{}), *message.tokens);
      latest = &message;
      usage.add(
          message.timestamp ? velmor::base::parse_iso_millis(*message.timestamp) : std::nullopt,
          message.model.value_or(""), priced_tokens(*message.tokens));
    }
  }
  SessionFacts facts;
  facts.session_id = std::string(session_id);
  if (latest != nullptr) {
    // `input` is the whole prompt of that request, its cached part included.
    if (const Json* input = find_member(*latest->tokens, "input");
        input != nullptr && input->is_number()) {
      facts.context_window.used = base::safe_int(*input);
    }
    if (latest->model) facts.context_window.window = gemini_window_for(*latest->model);
    facts.model = latest->model;
  }
  facts.trace = walk.trace.finalize();
  facts.trace_supported = true;
  facts.written_files = std::move(walk.written);
  // Written files are reported apart from the trace.
  facts.writes_in_trace = false;
  facts.steps = session_facts::derive_activity_steps(facts.trace, facts.written_files, walk.commands);
  facts.tokens = tokens;
  facts.usage = std::move(usage);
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
      const std::string name = chat.filename().string();
      if (name.find(id) != std::string::npos || lines_chat_named_for(name, id)) return "parse-error";
    }
  }
  return "session-missing";
}

}  // namespace velmor::agents::gemini_link
