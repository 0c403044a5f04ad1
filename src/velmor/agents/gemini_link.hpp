#pragma once
// The Gemini CLI adapter: detection, the two session-start rows velmor installs into
// `.gemini/settings.json`, skills under `.gemini/skills/`, the current session id from
// Gemini CLI's OpenTelemetry outfile, and session facts from a session's chat file under
// `~/.gemini/tmp/`. Today's chat files are JSON lines (`session-*.jsonl`) that record tool
// calls and token counts, which the facts carry; the older one-object `session-*.json`
// files keep none of that usable, and their facts only confirm the session.
//
// The public operations never throw into their caller, except get_session_facts and
// session_facts_failure_reason, which let through the file-system errors they do not
// test for (an unlistable store, a chat file that is valid JSON but no object).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"

namespace velmor::agents::gemini_link {

using Json = velmor::base::Json;
using base::Capabilities;
using base::HookRow;
using session_facts::SessionFacts;

// The agent id, the registry's key.
inline constexpr std::string_view AGENT_NAME = "gemini-cli";
// The largest telemetry outfile and chat file read (a file of exactly this size is read).
inline constexpr std::uintmax_t MAX_FILE_BYTES = 52428800;
// The shape of a session id that may be looked up in the chat store.
inline constexpr std::string_view SESSION_ID_RE = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";

// True when `text` matches SESSION_ID_RE in full.
bool is_session_id(std::string_view text);

// The end (byte offset just past it) of the one JSON value that starts exactly at `pos`,
// or nullopt when none does. Follows the grammar of a lenient JSON decoder: NaN and
// the infinities are values, a number ends where its grammar ends ("012" is the value
// 0), and only space, tab, line feed and carriage return count as white space.
// Throws std::length_error for nesting deeper than kJsonMaxDepth: retrying at every
// following character would cost that depth again and again.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t pos);

// The JSON objects among the successive top-level values of a text, in order. Text that
// does not decode is stepped over one character at a time. Throws as json_value_end.
std::vector<Json> parse_json_objects(std::string_view text);

class GeminiLinkAdapter final : public base::AgentAdapter {
 public:
  // The skill files come from the layer above (see base::SkillFiles).
  explicit GeminiLinkAdapter(base::SkillFiles skill_files = {}) : AgentAdapter(skill_files) {}

  // ---- identity ----
  [[nodiscard]] std::string_view name() const override { return AGENT_NAME; }
  [[nodiscard]] std::string_view provider() const override { return "google"; }
  [[nodiscard]] Capabilities session_context_capabilities() const override;

  // ---- skills ----
  // Best effort: failures are logged, never thrown.
  void write_skills(const std::filesystem::path& repo_root,
                    const std::vector<Json>& skills) const override;
  // The same, throwing whatever goes wrong. Refuses a `.gemini` or `.gemini/skills` that
  // is a symbolic link, so nothing is created outside the repository.
  void write_skills_impl(const std::filesystem::path& repo_root,
                         const std::vector<Json>& skills) const;

  // ---- detection and hook rows ----
  // Whether `path`, links resolved, is the home folder or lies below it. Throws when
  // there is no home folder.
  static bool validate_outfile_path(const std::filesystem::path& path);
  // GEMINI_API_KEY or GEMINI_TELEMETRY_OUTFILE non-empty, else a settings file found.
  [[nodiscard]] bool detect() const override;
  // The nearest `.gemini/settings.json` that is a regular file, from the working
  // folder (links resolved) up to the file-system root. Throws on an error other than
  // a missing entry.
  static std::optional<std::filesystem::path> find_settings();
  // The two SessionStart rows; fresh rows on every call.
  [[nodiscard]] std::vector<HookRow> get_hook_configs() const override;

  // ---- session id and facts ----
  // The first truthy "session.id" of the outfile that GEMINI_TELEMETRY_OUTFILE names (the
  // variable belongs to one Gemini CLI process), else newest_session_id().
  [[nodiscard]] std::optional<std::string> get_session_id(
      const std::filesystem::path& repo_root) const override;
  // The session of the most recently written chat file among the projects that record the
  // repository root or a folder above it, or nullopt. Never throws.
  static std::optional<std::string> newest_session_id(const std::filesystem::path& repo_root);
  // The chat file of the session among the projects that record the repository root or
  // a folder above it, or nullopt. A JSON-lines chat belongs to every session id that one
  // of its metadata lines names.
  static std::optional<std::filesystem::path> chat_path(const std::filesystem::path& repo_root,
                                                        std::string_view session_id);
  // "store-missing", "session-missing" or "parse-error"; never none.
  [[nodiscard]] std::optional<std::string> session_facts_failure_reason(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;
  // The JSON objects of the outfile in file order. Throws when it cannot be read.
  static std::vector<Json> parse_otel_outfile(const std::filesystem::path& path);

 protected:
  // No failure log: its errors reach the caller of get_session_facts.
  [[nodiscard]] std::optional<SessionFacts> extract_session_facts(
      const std::filesystem::path& repo_root,
      const std::optional<std::string>& session_id) const override;

 private:
  // The facts of the session's JSON-lines chats, `found_chat` and the others named for the
  // session (a resume may start another file for it): its tool calls, the files written,
  // the shell commands' outcomes and the token counts. Nullopt when none can be read.
  static std::optional<SessionFacts> lines_chat_facts(const std::filesystem::path& repo_root,
                                                      std::string_view session_id,
                                                      const std::filesystem::path& found_chat);
};

}  // namespace velmor::agents::gemini_link
