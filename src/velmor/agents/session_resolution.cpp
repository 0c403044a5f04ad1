#include "velmor/agents/session_resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <system_error>

#include "velmor/agents/registry.hpp"
#include "velmor/agents/session_resolution_internal.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/context.hpp"

namespace velmor::agents::session_resolution {

namespace fs = std::filesystem;
using velmor::base::Json;

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.agents.session_resolution">;

// The file holds one short entry per agent; anything larger is not ours.
constexpr std::uintmax_t kMaxStartsBytes = 64 * 1024;
constexpr std::size_t kMaxSessionIdBytes = 256;
// A start's time, "%Y-%m-%dT%H:%M:%SZ".
constexpr std::size_t kStampChars = 20;

std::optional<std::string> from_env_vars(const base::AgentAdapter& adapter) {
  for (std::string_view var : adapter.session_id_env_vars()) {
    if (auto value = velmor::base::env_value(std::string(var).c_str())) return value;
  }
  return std::nullopt;
}

std::optional<std::string> agent_lookup(const base::AgentAdapter& adapter, const fs::path& workspace) {
  try {
    auto id = adapter.get_session_id(workspace);
    if (id && !id->empty()) return id;
  } catch (const std::exception& error) {
    log().debug("session id lookup of {} failed: {}", adapter.name(), error.what());
  } catch (...) {
    log().debug("session id lookup of {} failed", adapter.name());
  }
  return std::nullopt;
}

// The repository holding the working directory, else the working directory.
fs::path current_workspace() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return repo::find_repo_root().value_or(cwd);
}

std::optional<std::string> harness_session_id() {
  return velmor::base::env_value("VELMOR_LOOP_SESSION_ID");
}

bool acceptable_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIdBytes) return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The sessions folder, relative to the repository root.
const fs::path& sessions_relative() {
  static const fs::path relative = paths::sessions_dir(fs::path());
  return relative;
}

const std::string& starts_name() {
  static const std::string name = paths::session_starts(fs::path()).filename().string();
  return name;
}

// The remembered starts; an empty mapping when there are none. Throws when the file is there
// but cannot be read as ours. `text`, when given, gets the file's bytes when the file is kept
// as a write leaves it (a regular file of ours alone, 0600, one link).
Json read_starts(int dir_fd, const fs::path& shown, std::string* text = nullptr) {
  if (!velmor::base::entry_kind_at(dir_fd, starts_name())) return Json::object();
  velmor::base::UniqueFd file = velmor::base::open_file_at(dir_fd, starts_name(), O_RDONLY, shown);
  struct stat st {};
  const bool as_written = text != nullptr && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_mode & 07777) == 0600 && st.st_nlink == 1 &&
                          st.st_uid == ::geteuid();
  velmor::base::FileRead read = velmor::base::read_open_file(file.get(), kMaxStartsBytes);
  if (!read) throw std::runtime_error(shown.string() + ": cannot be read");
  std::optional<Json> parsed = velmor::base::parse_json(read.data);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error(shown.string() + ": not a JSON object");
  if (as_written) *text = std::move(read.data);
  return std::move(*parsed);
}

// The text of one agent's entry as the file writes it ("agent":{...,"started_at":"..."}),
// its time last; empty when the entry is not of that form.
std::string entry_stamp_json(std::string_view agent, const Json& starts) {
  const Json* entry = velmor::base::find_member(starts, agent);
  if (entry == nullptr || !entry->is_object() || entry->empty()) return {};
  const Json* at = velmor::base::find_member(*entry, "started_at");
  if (at == nullptr || !at->is_string() ||
      at->get_ref<const std::string&>().size() != kStampChars ||
      std::prev(entry->end()).key() != "started_at")
    return {};
  return velmor::base::dump_json(Json(std::string(agent))) + ":" + velmor::base::dump_json(*entry);
}

// The starts the file keeps after `agent` started `session_id` at `now`: its entry replaced or
// added; only agents velmor knows keep an entry, so the file stays a few lines long.
Json kept_starts(Json starts, std::string_view agent, std::string_view session_id,
                 const std::string& now) {
  Json entry = Json::object();
  entry["session_id"] = std::string(session_id);
  entry["started_at"] = now;
  starts[std::string(agent)] = std::move(entry);
  Json kept = Json::object();
  for (const auto& item : starts.items()) {
    if (registry::get_adapter_by_name(item.key()) != nullptr) kept[item.key()] = item.value();
  }
  return kept;
}

// The end of an entry of the form a write leaves, after its time.
constexpr std::string_view kEntryEnd = "\"}}\n";

}  // namespace

ResolvedSession native_session(const base::AgentAdapter& adapter, const fs::path& workspace) {
  if (auto id = from_env_vars(adapter)) return {std::move(id), "agent-env"};
  if (auto id = remembered_session_start(workspace, adapter.name()))
    return {std::move(id), "session-start"};
  if (auto id = agent_lookup(adapter, workspace)) return {std::move(id), "transcript"};
  return {};
}

ResolvedSession resolve_session(const base::AgentAdapter* adapter, const fs::path& workspace) {
  for (const char* var : {"VELMOR_LOOP_SESSION_ID", "VELMOR_SESSION_ID"}) {
    if (auto id = velmor::base::env_value(var)) return {std::move(id), "harness"};
  }
  if (adapter == nullptr) return {};
  return native_session(*adapter, workspace);
}

CallerSession caller_session(const std::optional<std::string>& agent,
                             const std::optional<std::string>& session_id,
                             const std::optional<fs::path>& workspace) {
  CallerSession caller;
  try {
    for (const std::optional<std::string>& named :
         {agent, velmor::base::env_value("VELMOR_AGENT")}) {
      if (!named) continue;
      std::string canonical = registry::normalize_agent_name(*named);
      if (canonical.empty()) continue;
      caller.agent = std::move(canonical);
      caller.adapter = registry::get_adapter(*caller.agent);
      break;
    }
    if (!caller.agent) {
      caller.adapter = registry::detect_active_agent();
      if (caller.adapter != nullptr) caller.agent = std::string(caller.adapter->name());
    }
  } catch (const std::exception& error) {
    log().debug("agent detection failed: {}", error.what());
  }
  if (auto id = harness_session_id()) {
    caller.session = {std::move(id), "harness"};
  } else if (session_id && !session_id->empty()) {
    caller.session = {*session_id, "option"};
  } else if (auto env_id = velmor::base::env_value("VELMOR_SESSION_ID")) {
    caller.session = {std::move(env_id), "harness"};
  } else if (caller.adapter != nullptr) {
    caller.session = native_session(*caller.adapter, workspace ? *workspace : current_workspace());
  }
  return caller;
}

std::optional<std::string> native_session_id(std::string_view agent) {
  try {
    const base::AgentAdapter* adapter = registry::get_adapter_by_name(agent);
    if (adapter == nullptr) return std::nullopt;
    return native_session(*adapter, current_workspace()).session_id;
  } catch (const std::exception& error) {
    log().debug("native session id unavailable: {}", error.what());
    return std::nullopt;
  }
}

// ---- session starts -----------------------------------------------------------------------

namespace detail {

std::string starts_after(Json starts, std::string_view agent, std::string_view session_id,
                         const std::string& now) {
  return velmor::base::dump_json(kept_starts(std::move(starts), agent, session_id, now)) + "\n";
}

std::optional<std::string> restamped(std::string_view stored, std::string_view agent,
                                     std::string_view session_id, std::string_view now) {
  // Bytes a JSON text carries as they are: printable ASCII but '"' and '\\'.
  const auto plain = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  };
  if (now.size() != kStampChars || !plain(agent) || !plain(session_id) || !plain(now))
    return std::nullopt;
  std::string text;
  text.reserve(agent.size() + session_id.size() + 48);
  text.append("{\"").append(agent).append("\":{\"session_id\":\"").append(session_id);
  text.append("\",\"started_at\":\"");
  const std::size_t from = text.size();
  if (stored.size() != from + kStampChars + kEntryEnd.size() || stored.substr(0, from) != text ||
      !stored.ends_with(kEntryEnd) || !plain(stored.substr(from, kStampChars))) {
    return std::nullopt;
  }
  text.append(now).append(kEntryEnd);
  return text;
}

}  // namespace detail

namespace {

// The starts file opened once, read-write, when it is a regular file: what it holds is read
// and its time written in place through one descriptor. nullopt when something else stands
// there (or it cannot be opened for writing): then it is read and written by its name.
struct HeldStarts {
  velmor::base::UniqueFd file;  // empty when there is no file
  bool as_written = false;      // kept as a write leaves it (see read_starts)
  velmor::base::FileRead read;  // its bytes
};

std::optional<HeldStarts> hold_starts(int dir_fd) {
  HeldStarts held;
  held.file = velmor::base::UniqueFd(::openat(
      dir_fd, starts_name().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!held.file) {
    if (errno == ENOENT) return held;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(held.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  held.as_written = (st.st_mode & 07777) == 0600 && st.st_nlink == 1 && st.st_uid == ::geteuid();
  held.read = velmor::base::read_open_file(held.file.get(), kMaxStartsBytes, st);
  return held;
}

// read_starts() of a held file.
Json held_starts(const HeldStarts& held, const fs::path& shown, std::string& stored) {
  if (!held.file) return Json::object();
  if (!held.read) throw std::runtime_error(shown.string() + ": cannot be read");
  std::optional<Json> parsed = velmor::base::parse_json(held.read.data);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error(shown.string() + ": not a JSON object");
  if (held.as_written) stored = held.read.data;
  return std::move(*parsed);
}

// overwrite_span_at() on a held file: the bytes [from, to) of `text` written in place when the
// file, as read, is kept as a write leaves it and equals `text` outside the span.
bool overwrite_held(const HeldStarts& held, const std::string& text, std::size_t from,
                    std::size_t to) {
  if (!held.file || !held.as_written || !held.read || held.read.data.size() != text.size())
    return false;
  const std::string_view current = held.read.data;
  const std::string_view wanted = text;
  if (wanted.substr(0, from) != current.substr(0, from) || wanted.substr(to) != current.substr(to))
    return false;
  const std::string_view span = wanted.substr(from, to - from);
  ssize_t written = 0;
  do {
    written = ::pwrite(held.file.get(), span.data(), span.size(), static_cast<off_t>(from));
  } while (written < 0 && errno == EINTR);
  return written >= 0 && static_cast<std::size_t>(written) == span.size();
}

}  // namespace

void remember_session_start(const fs::path& repo_root, std::string_view agent,
                            std::string_view session_id) {
  if (registry::get_adapter_by_name(agent) == nullptr || !acceptable_session_id(session_id)) return;
  const fs::path shown = paths::session_starts(repo_root);
  // A sessions folder reached in one call, with no link on the way, lies in a repository set
  // up for velmor.
  velmor::base::UniqueFd dir = velmor::base::open_dir_if_plain(repo_root, sessions_relative());
  if (!dir) {
    // A repository that is not set up for velmor gets no `.velmor/` from a hook.
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(paths::platform_dir(repo_root), ec))) return;
    dir = velmor::base::open_dir_beneath(repo_root, sessions_relative(), true, 0700);
  }
  // Private whatever the umask or an earlier hand made of it; a folder private already is left
  // as it is (a change of mode, even to the same, rewrites the folder's inode at every start).
  struct stat looked {};
  if ((::fstat(dir.get(), &looked) != 0 || (looked.st_mode & 07777) != 0700) &&
      ::fchmod(dir.get(), 0700) != 0) {
    throw fs::filesystem_error("cannot make the folder private", shown.parent_path(),
                               std::error_code(errno, std::generic_category()));
  }
  const std::optional<HeldStarts> held = hold_starts(dir.get());
  const std::string now = velmor::base::format_utc(velmor::base::clock().now());
  // The usual file, one agent's start of this very session, is answered from its bytes.
  if (held && held->file && held->as_written && held->read) {
    if (const std::optional<std::string> text =
            detail::restamped(held->read.data, agent, session_id, now)) {
      if (*text == held->read.data) return;
      const std::size_t to = text->size() - kEntryEnd.size();
      if (overwrite_held(*held, *text, to - kStampChars, to)) return;
      velmor::base::atomic_write_at(dir.get(), starts_name(), *text, shown, 0600);
      return;
    }
  }
  Json starts = Json::object();
  std::string stored;
  try {
    starts = held ? held_starts(*held, shown, stored) : read_starts(dir.get(), shown, &stored);
  } catch (const std::exception& error) {
    // What stands there is not ours to keep: this write replaces it.
    log().debug("session starts unreadable, replaced: {}", error.what());
  }
  const Json kept = kept_starts(std::move(starts), agent, session_id, now);
  const std::string text = velmor::base::dump_json(kept) + "\n";
  // Started again within the second the file holds: it says so already.
  if (text == stored) return;
  // A session starting again whose start the file holds changes only its time: those bytes
  // are written in place, without a replace and its flushes (each hook of every start pays
  // them). A time is of fixed length, and any mix of two is still a text.
  const std::string stamp = entry_stamp_json(agent, kept);
  const std::size_t at = stamp.empty() ? std::string::npos : text.find(stamp);
  if (at != std::string::npos) {
    const std::size_t to = at + stamp.size() - 2;  // before the closing quote and brace
    const std::size_t from = to - kStampChars;
    if (held ? overwrite_held(*held, text, from, to)
             : velmor::base::overwrite_span_at(dir.get(), starts_name(), text, from, to, 0600))
      return;
  }
  velmor::base::atomic_write_at(dir.get(), starts_name(), text, shown, 0600);
}

std::optional<std::string> remembered_session_start(const fs::path& repo_root,
                                                    std::string_view agent) {
  try {
    std::error_code ec;
    const fs::path shown = paths::session_starts(repo_root);
    if (!fs::exists(fs::symlink_status(shown, ec))) return std::nullopt;
    const velmor::base::UniqueFd dir =
        velmor::base::open_dir_beneath(repo_root, sessions_relative(), false);
    const Json starts = read_starts(dir.get(), shown);
    const Json* entry = velmor::base::find_member(starts, agent);
    if (entry == nullptr || !entry->is_object()) return std::nullopt;
    const Json* id = velmor::base::find_member(*entry, "session_id");
    const Json* at = velmor::base::find_member(*entry, "started_at");
    if (id == nullptr || !id->is_string() ||
        !acceptable_session_id(id->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    const std::optional<velmor::base::SysTime> started =
        at != nullptr && at->is_string()
            ? velmor::base::parse_utc(at->get_ref<const std::string&>())
            : std::nullopt;
    if (!started) return std::nullopt;
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(velmor::base::clock().now() - *started);
    if (age.count() > SESSION_START_TTL_SECONDS) return std::nullopt;
    return id->get<std::string>();
  } catch (const std::exception& error) {
    log().debug("session starts of {} unreadable: {}", repo_root.string(), error.what());
    return std::nullopt;
  }
}

}  // namespace velmor::agents::session_resolution
