/*
 * Keeps, per session, the context-window size that a Claude Code hook payload reports, in a
 * one-member JSON file under the home folder, and reads it back. figure_file turns a session id
 * into a path only when slug_like accepts it. remember checks the payload, builds the object and
 * writes it atomically only when read_figure returns something different. remembered takes the
 * same path backwards and rechecks the number with window_size. Both public functions catch every
 * exception, so a hook or a session-facts reader never fails here.
 */
#include "velmor/agents/claude_window.hpp"

#include <exception>
#include <string>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"

namespace velmor::agents::claude_window {

namespace fs = std::filesystem;
using velmor::base::find_member;
using velmor::base::Json;

namespace {

// Bounds the session id, and so the length of the file name built from it.
constexpr std::size_t kMaxIdLength = 128;
// Cap handed to read_file_capped; a stored figure is a single short JSON object, well under it.
constexpr std::uintmax_t kFileCap = 4096;

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.claude_window">;

// The id becomes part of a file name: nothing that could leave the folder gets there.
bool slug_like(std::string_view id) {
  // An empty id or one of 129 characters or more gives no file at all.
  if (id.empty() || id.size() > kMaxIdLength) return false;
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A leading "-" or "_" is refused. No "." or "/" passes anywhere, so neither ".." nor a
  // separator can reach the path.
  if (!plain(id.front())) return false;
  for (char c : id) {
    if (!plain(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Only a positive JSON integer counts: 200000 gives 200000, while 0, -5, 2.5 and "200000" all give
// none.
std::optional<std::int64_t> window_size(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The unsigned case is checked before conversion, so a value above INT64_MAX is refused instead
  // of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto size = value.get<std::uint64_t>();
    if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(size);
  }
  const auto size = value.get<std::int64_t>();
  if (size <= 0) return std::nullopt;
  return size;
}

// None for a missing, unreadable or unparsable file, or JSON that is not an object. In remember
// that compares unequal to the new figure, so the file gets written.
std::optional<Json> read_figure(const fs::path& file) {
  const auto text = velmor::base::read_file_capped(file, kFileCap, false);
  if (!text) return std::nullopt;
  auto figure = velmor::base::parse_json(*text);
  if (!figure || !figure->is_object()) return std::nullopt;
  return figure;
}

}  // namespace

std::optional<fs::path> figure_file(std::string_view session_id) {
  // The id is checked before any path is built, so a refused id never touches the file system.
  if (!slug_like(session_id)) return std::nullopt;
  const auto home = velmor::base::home_folder();
  if (!home) return std::nullopt;
  return *home / ".velmor" / "user" / "session-status" /
         ("claude-code-" + std::string(session_id) + ".window.json");
}

void remember(const Json& payload) noexcept {
  try {
    if (!payload.is_object()) return;
    const Json* session = find_member(payload, "session_id");
    const Json* window = find_member(payload, "context_window");
    // A payload lacking a string session_id or an object context_window is dropped silently; only
    // a bad id is logged.
    if (session == nullptr || !session->is_string() || window == nullptr || !window->is_object())
      return;
    const Json* size_value = find_member(*window, "context_window_size");
    // A missing member and an unusable number both end at the next line.
    const auto size = size_value != nullptr ? window_size(*size_value) : std::nullopt;
    if (!size) return;
    const auto file = figure_file(session->get_ref<const std::string&>());
    if (!file) {
      log().debug("context window not kept: unusable session id");
      return;
    }
    // Only what is read back is kept: a figure of fixed size, rewritten only when it changes.
    Json figure = Json::object();
    figure["context_window_size"] = *size;
    // The whole object is compared. A file holding another number or extra members is rewritten;
    // an identical one is left alone.
    if (read_figure(*file) == figure) return;

    // As the session-status files: the home's own folders may be links the user set up;
    // the status folder may not.
    const fs::path folder = file->parent_path();
    // The folders are made from the outermost inward, so each parent exists before its child is
    // created.
    velmor::base::ensure_private_folder(folder.parent_path().parent_path(), true);
    velmor::base::ensure_private_folder(folder.parent_path(), true);
    velmor::base::ensure_private_folder(folder, false);
    // Written atomically with mode 0600, the JSON followed by a newline.
    velmor::base::atomic_write_or_throw(*file, velmor::base::dump_json(figure) + "\n", 0600);
  } catch (const std::exception& error) {
    // Failures to create the folders or write the file end here, at debug level only.
    log().debug("context window not kept: {}", error.what());
  } catch (...) {
    log().debug("context window not kept");
  }
}

// The number is rechecked on reading, so a file edited to hold 0 or text yields none.
std::optional<std::int64_t> remembered(std::string_view session_id) noexcept {
  try {
    const auto file = figure_file(session_id);
    if (!file) return std::nullopt;
    const auto figure = read_figure(*file);
    if (!figure) return std::nullopt;
    const Json* size = find_member(*figure, "context_window_size");
    return size != nullptr ? window_size(*size) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmor::agents::claude_window
