// Session binding, slug resolution and the loop state.

#include "velmor/services/loop/loop_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>


#include "velmor/agents/registry.hpp"
#include "velmor/agents/session_resolution.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/regex.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/loop/loop_engine_internal.hpp"

namespace velmor::services::loop_engine {

namespace fs = std::filesystem;
using ledger_engine::is_valid_slug;
using velmor::base::find_member;

namespace detail {

// Returns an open descriptor of the loop folder beneath the records root. With create set it opens
// it through open_private_dir_beneath and either returns it or throws. Without create, a missing
// folder or a file in the way gives nullopt, a link on the path gives nullopt and, when refusal is
// given, its text; other filesystem errors are rethrown.
std::optional<base::UniqueFd> reach_loop_dir(const fs::path& repo_root, bool create,
                                             std::string* refusal) {
  // Computed once: the loop folder relative to the records root, for the *_beneath calls.
  static const fs::path relative = paths::loop_dir(fs::path());
  const fs::path records = paths::records_root(repo_root);
  try {
    // Loop states and pointers carry session ids: a folder the writers make is the user's alone.
    if (create) return base::open_private_dir_beneath(records, relative);
    return base::open_dir_beneath(records, relative, false);
  } catch (const base::UnsafePathError&) {
    if (create) throw;
    const std::optional<fs::path> link = base::first_link_beneath(records, relative);
    // Without a link, a plain file stands on the way: there is no loop folder to read.
    if (link && refusal != nullptr)
      *refusal = link->string() + " is a symbolic link; velmor does not follow it";
    return std::nullopt;
  } catch (const fs::filesystem_error& error) {
    if (create || (error.code() != std::errc::no_such_file_or_directory &&
                   error.code() != std::errc::not_a_directory)) {
      throw;
    }
    return std::nullopt;
  }
}

base::FileRead read_loop_file(const fs::path& repo_root, const std::string& name,
                              std::uintmax_t cap) {
  // refusal stays empty unless a link was found; a file that repo::tracked_as_own_state reports is
  // read as missing and not opened.
  std::string refusal;
  const std::optional<base::UniqueFd> dir = reach_loop_dir(repo_root, false, &refusal);
  if (dir && !repo::tracked_as_own_state(repo_root, paths::loop_dir(repo_root) / name))
    return base::read_regular_file_at(dir->get(), name, cap);
  base::FileRead result;
  // Without a folder, status is missing when nothing was refused, and not_regular with the refusal
  // text when a link stood in the way.
  result.status = refusal.empty() ? base::ReadStatus::missing : base::ReadStatus::not_regular;
  result.error = std::move(refusal);
  return result;
}

// Nullopt for a failed read, for text that is not YAML, and for YAML whose top level is not a
// mapping.
std::optional<Json> yaml_mapping_of(const base::FileRead& file) {
  if (!file) return std::nullopt;
  base::YamlLoad loaded = base::load_yaml(file.data);
  if (!loaded.ok() || !loaded.value.is_object()) return std::nullopt;
  return std::move(loaded.value);
}

ledger_engine::Slug checked_slug(std::string_view text) {
  if (std::optional<ledger_engine::Slug> slug = ledger_engine::Slug::parse(text)) return *slug;
  // Relies on slug_refusal giving a text for every slug that parse refused; the LoopError carries
  // that text.
  throw LoopError(*ledger_engine::slug_refusal(text));
}

utils::filelock::Lock lock_state(const fs::path& repo_root, const ledger_engine::Slug& slug) {
  // With create set reach_loop_dir returns a folder or throws, so it never yields nullopt here.
  const base::UniqueFd dir = *reach_loop_dir(repo_root, true);
  // Only the file name of the lock path is opened, relative to the folder descriptor, so the lock
  // sits beside the state; O_CREAT with 0600 makes it on first use, readable by the user alone.
  const fs::path lock_path = utils::filelock::lock_file_for(paths::loop_yaml(repo_root, slug));
  return utils::filelock::lock_opened(base::open_file_at(dir.get(), lock_path.filename().string(),
                                                         O_RDWR | O_CREAT, lock_path, 0600),
                                      lock_path);
}

}  // namespace detail

using detail::checked_slug;
using detail::log;
using detail::reach_loop_dir;
using detail::read_loop_file;
using detail::yaml_mapping_of;
using ledger_engine::Slug;

namespace {

// Read caps: a pointer file may hold 64 KiB, a loop state 16 MiB and a tasks file 64 MiB;
// save_state refuses to write a state over the same cap its reader uses.
constexpr std::uintmax_t kMaxPointerBytes = 64 * 1024;
constexpr std::uintmax_t kMaxStateBytes = 16 * 1024 * 1024;
constexpr std::uintmax_t kMaxTasksBytes = 64 * 1024 * 1024;
// Longest key, in characters, that pointer_key keeps without adding a digest.
constexpr std::size_t kMaxKeyChars = 128;
// Hex digits of the identity's digest in a key that had to be changed to be a file name.
constexpr std::size_t kKeyDigestChars = 12;
// Acceptance texts of wave tasks are cut to this many characters.
constexpr std::size_t kMaxAcceptanceChars = 120;
constexpr std::string_view kPointerPrefix = ".active-";
// The prefix and the key make one file name of at most 255 bytes.
constexpr std::size_t kMaxKeyBytes = 255 - kPointerPrefix.size();

// The pointer's slug when it is one a path may be made of.
bool has_valid_slug(const Json& pointer) {
  // read_pointer returns only pointers that pass this, so pointer_slug can read their slug as a
  // string without a type check.
  const Json* slug = find_member(pointer, "slug");
  return slug != nullptr && slug->is_string() && is_valid_slug(slug->get_ref<const std::string&>());
}

// The stat mtime, seconds plus nanoseconds, as base::SysTime, so read_pointer can age a pointer
// against base::clock().
base::SysTime modification_time(const struct stat& st) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Precondition: the pointer came from read_pointer, which checked that slug is a valid string; any
// other Json may throw here.
std::string pointer_slug(const Json& pointer) { return pointer["slug"].get<std::string>(); }

// Replaces a file of the loop folder with `text`, or, when `text` differs from what it holds
// only in the time stamp of its top-level `key` (a state saved again unchanged, a binding
// written again), writes that stamp in place: no replace and no flushes for what a change
// started again or a session bound again leaves as it was. A stamp is of fixed length, and
// whatever a reader meets while it is written is still a text.
void write_loop_file(int dir, const std::string& name, const std::string& text,
                     std::string_view key, const fs::path& shown, std::optional<mode_t> mode) {
  // The key is sought at the start of the text or after a newline, followed by ": '". For key
  // updated_at the line is 14 bytes; a match at the start puts the stamp at offset 13, a match at
  // newline position at puts it at at + 14.
  const std::string line = "\n" + std::string(key) + ": '";
  const std::size_t at = text.starts_with(line.substr(1)) ? 0 : text.find(line);
  if (at != std::string::npos) {
    const std::size_t from = at + line.size() - (at == 0 ? 1 : 0);
    // A stamp is 20 characters, the length of this format; the in-place path is taken only when a
    // closing quote follows it, and when base::overwrite_span_at declines, the whole file is
    // replaced by atomic_write_at.
    const std::size_t to = from + std::string_view("2000-01-01T00:00:00Z").size();
    if (to < text.size() && text[to] == '\'' &&
        base::overwrite_span_at(dir, name, text, from, to, mode)) {
      return;
    }
  }
  base::atomic_write_at(dir, name, text, shown, mode);
}

// LOOPS joined with ", ", for advance's message on an unknown loop.
std::string loops_text() {
  std::string text;
  for (std::string_view loop : LOOPS) {
    if (!text.empty()) text += ", ";
    text += loop;
  }
  return text;
}

// A run of white space as the tasks-file pattern means it: Unicode white space, with the
// separators U+001C..U+001F and NEL that PCRE2's \s leaves out.
#define VELMOR_WS "[\\s\\x{1c}-\\x{1f}\\x{85}]"
// Matches a list item: a dash, an optional box of space, x or X, one of three optional marker
// characters, then a bold W<n>-T<n> id with an optional parenthesised note inside the bold, then
// the rest of the line. Group 1 is the box character, group 2 the id, group 3 the description: "-
// [x] **W1-T2** add parser" gives x, W1-T2 and add parser.
constexpr const char* kWaveLinePattern =
    "^" VELMOR_WS "*-" VELMOR_WS "*(?:\\[([ xX])\\]" VELMOR_WS "*)?"
    "(?:\u2705" VELMOR_WS "*|\u274C" VELMOR_WS "*|\u2B1C" VELMOR_WS "*)?"
    "\\*\\*(W\\d+-T\\d+)(?:" VELMOR_WS "*\\([^)]*\\))?\\*\\*" VELMOR_WS "*(.*)";
#undef VELMOR_WS

}  // namespace

// Read from base::clock(), the clock read_pointer ages pointers by, in base::format_utc's form.
std::string utc_now() { return base::format_utc(base::clock().now()); }

namespace {

// A key whose pointer file name would be longer than a file name may be (characters outside
// ASCII take several bytes each) is cut to fit at a character boundary; a digest of the key
// follows the cut, so that keys cut alike stay distinct.
std::string fitting_key(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return std::string(key);
  constexpr std::size_t kDigestChars = 16;
  // kMaxKeyBytes is 247, so the cut starts at 247 - 16 - 1 = 230 and steps back over UTF-8
  // continuation bytes (10xxxxxx) until it stands at the first byte of a character; the result is
  // at most 230 + 1 + 16 = 247 bytes, and the digest is of the whole key.
  std::size_t cut = kMaxKeyBytes - kDigestChars - 1;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return std::string(key.substr(0, cut)) + "-" + base::sha256_hex(key).substr(0, kDigestChars);
}

}  // namespace

// ---- session binding ------------------------------------------------------------------

FoundIdentity find_identity(const IdentityOptions& options) {
  // An identity is formed only when both the agent and a non-empty session id are known; source,
  // agent and adapter are passed on even when it is not.
  agents::session_resolution::CallerSession caller = agents::session_resolution::caller_session(
      options.agent, options.session_id, options.workspace);
  FoundIdentity found;
  found.source = std::move(caller.session.source);
  if (caller.agent && caller.session.session_id && !caller.session.session_id->empty()) {
    found.identity = SessionIdentity{*caller.agent, std::move(*caller.session.session_id)};
  }
  found.agent = std::move(caller.agent);
  found.adapter = caller.adapter;
  return found;
}

std::optional<SessionIdentity> session_identity(const IdentityOptions& options) {
  return find_identity(options).identity;
}

std::string resolve_pointer_key(const IdentityOptions& options) {
  return pointer_key(session_identity(options));
}

// No identity gives the shared "default" key. Otherwise provider and session id are joined by a
// dash, and every character outside letters, digits, underscore and dash becomes a dash; non-ASCII
// text is first decoded lossily and matched against [^\w-]. A joined text that needed no change
// and fits kMaxKeyChars is kept as the key.
std::string pointer_key(const std::optional<SessionIdentity>& identity) {
  if (!identity) return "default";
  const std::string joined = identity->provider + "-" + identity->session_id;
  // Plain ASCII (the usual ids) needs no pattern: compiling it costs more than the rest of a hook.
  const auto ascii_word = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::string key;
  if (std::all_of(joined.begin(), joined.end(), [](unsigned char c) { return c < 0x80; })) {
    key = joined;
    for (char& c : key) {
      if (!ascii_word(static_cast<unsigned char>(c))) c = '-';
    }
  } else {
    static const base::Regex not_word("[^\\w-]");
    const std::string decoded = base::decode_utf8_lossy(joined);
    std::size_t pos = 0;
    for (const base::RegexMatch& match : not_word.find_all(decoded).matches) {
      key.append(decoded, pos, match.start - pos);
      key.push_back('-');
      pos = match.end;
    }
    key.append(decoded, pos);
  }
  if (key == joined && base::cp_length(key) <= kMaxKeyChars) return fitting_key(key);
  // Ids that differ only in what the file name cannot hold ("a/b", "a.b", "a b", or past the
  // cut) keep their own pointers: a digest of the whole identity ends the key.
  return fitting_key(std::string(base::cp_cut(key, kMaxKeyChars - kKeyDigestChars - 1)) + "-" +
                     base::sha256_hex(joined).substr(0, kKeyDigestChars));
}

// Every failure reads as no pointer: no folder, no file, a file repo::tracked_as_own_state
// reports, an expired one, one that is not a YAML mapping or has no valid slug, and any exception,
// which is logged at debug.
std::optional<Json> read_pointer(const fs::path& repo_root, std::string_view key) {
  // The file's name alone: every hook run reads a pointer, and the whole path is only shown.
  const std::string name = std::string(kPointerPrefix) + std::string(key);
  try {
    const std::optional<base::UniqueFd> dir = reach_loop_dir(repo_root, false);
    if (!dir) return std::nullopt;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself rather than its target, and this stat is what
    // read_regular_file_at is given below.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (repo::tracked_as_own_state(repo_root, paths::loop_pointer(repo_root, key)))
      return std::nullopt;
    const std::chrono::duration<double> age = base::clock().now() - modification_time(st);
    // A pointer older than POINTER_TTL_SECONDS by its mtime is deleted and read as none; one whose
    // mtime lies in the future has a negative age and stays.
    if (age.count() > static_cast<double>(POINTER_TTL_SECONDS)) {
      ::unlinkat(dir->get(), name.c_str(), 0);  // already gone is no error
      return std::nullopt;
    }
    // The look above is the one made before opening.
    std::optional<Json> pointer =
        yaml_mapping_of(base::read_regular_file_at(dir->get(), name, kMaxPointerBytes, st));
    if (!pointer || !has_valid_slug(*pointer)) return std::nullopt;
    return pointer;
  } catch (const std::exception& error) {
    log().debug("pointer {} unreadable: {}", paths::loop_pointer(repo_root, key).string(),
                error.what());
    return std::nullopt;
  }
}

namespace {

// Declared ahead so write_pointer can call it; defined below.
void write_pointer_to(const fs::path& repo_root, std::string_view key, const Slug& slug,
                      const std::optional<std::string>& session_id);

}  // namespace

void write_pointer(const fs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id) {
  // The slug is checked first, so an invalid one throws LoopError before anything is written.
  write_pointer_to(repo_root, key, checked_slug(slug), session_id);
}

namespace {

void write_pointer_to(const fs::path& repo_root, std::string_view key, const Slug& slug,
                      const std::optional<std::string>& session_id) {
  const fs::path path = paths::loop_pointer(repo_root, key);
  Json pointer = Json::object();
  // Keys are dumped sorted, so created_at comes first and write_loop_file can rewrite only its
  // stamp when the same session binds the same slug again; that write also moves the mtime
  // read_pointer ages the pointer by.
  pointer["created_at"] = utc_now();
  // An unidentified caller's pointer records a null session_id.
  pointer["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
  pointer["slug"] = slug.text();
  const base::UniqueFd dir = *reach_loop_dir(repo_root, true);
  const std::string name = path.filename().string();
  // Temporaries that killed writers left beside this pointer are swept before the new write.
  base::remove_stale_temporaries_at(dir.get(), name);
  write_loop_file(dir.get(), name, base::dump_yaml(pointer, base::YamlKeyOrder::sorted),
                  "created_at", path, 0600);
}

}  // namespace

// Distinct non-empty session ids of the pointers bound to slug, in the order entry_names_at lists
// them; the default pointer is skipped. Each pointer goes through read_pointer, so expired ones
// are deleted on the way, and a folder that cannot be reached gives an empty list.
std::vector<std::string> bound_sessions(const fs::path& repo_root, std::string_view slug) {
  std::vector<std::string> sessions;
  std::optional<base::UniqueFd> dir;
  try {
    dir = reach_loop_dir(repo_root, false);
  } catch (const std::exception& error) {
    log().debug("pointers of {} not read: {}", slug, error.what());
  }
  if (!dir) return sessions;
  for (const std::string& name : base::entry_names_at(dir->get())) {
    if (!name.starts_with(kPointerPrefix)) continue;
    const std::string key = name.substr(kPointerPrefix.size());
    if (key == "default") continue;
    const std::optional<Json> pointer = read_pointer(repo_root, key);
    if (!pointer || pointer_slug(*pointer) != slug) continue;
    const Json* session = find_member(*pointer, "session_id");
    if (session != nullptr && session->is_string() && !session->get<std::string>().empty() &&
        std::find(sessions.begin(), sessions.end(), session->get<std::string>()) ==
            sessions.end()) {
      sessions.push_back(session->get<std::string>());
    }
  }
  return sessions;
}

// Unlike bound_sessions, each pointer file is read directly: age, repo::tracked_as_own_state and
// slug validity are not checked, and the default pointer is removed too when it names slug. A slug
// member that is not a string compares unequal and stays.
void clear_pointers_for_slug(const fs::path& repo_root, std::string_view slug) {
  std::optional<base::UniqueFd> dir;
  try {
    dir = reach_loop_dir(repo_root, false);
  } catch (const std::exception& error) {
    log().debug("pointers of {} not cleared: {}", slug, error.what());
  }
  if (!dir) return;
  for (const std::string& name : base::entry_names_at(dir->get())) {
    if (!name.starts_with(kPointerPrefix)) continue;
    std::optional<Json> pointer =
        yaml_mapping_of(base::read_regular_file_at(dir->get(), name, kMaxPointerBytes));
    const Json* bound = pointer ? find_member(*pointer, "slug") : nullptr;
    if (bound != nullptr && *bound == slug) ::unlinkat(dir->get(), name.c_str(), 0);
  }
}

// Returns one InFlightChange per given slug, in the given order, filled from the pointers. Names
// are sorted first, so each change's sessions come in key order. The default pointer only sets
// person; other pointers add a session whose agent, session id and bound time are set where the
// pointer supplies them. A slug given twice keeps its first place, so the later copy stays empty.
std::vector<InFlightChange> bound_sessions(const fs::path& repo_root,
                                           const std::vector<std::string>& slugs) {
  std::vector<InFlightChange> changes;
  std::map<std::string, std::size_t, std::less<>> place;
  for (const std::string& slug : slugs) {
    place.emplace(slug, changes.size());
    changes.push_back({slug, {}, false});
  }
  std::optional<base::UniqueFd> dir;
  try {
    dir = reach_loop_dir(repo_root, false);
  } catch (const std::exception& error) {
    log().debug("bindings not read: {}", error.what());
  }
  if (!dir) return changes;
  std::vector<std::string> names = base::entry_names_at(dir->get());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.starts_with(kPointerPrefix)) continue;
    const std::string key = name.substr(kPointerPrefix.size());
    const std::optional<Json> pointer = read_pointer(repo_root, key);
    if (!pointer) continue;
    const auto found = place.find(pointer_slug(*pointer));
    // Pointers naming a slug outside the list are ignored.
    if (found == place.end()) continue;
    if (key == "default") {
      changes[found->second].person = true;
      continue;
    }
    BoundSession session;
    // The longest adapter name the key begins with: "claude-code" before a "claude".
    for (const agents::base::AgentAdapter* adapter : agents::registry::all_adapters()) {
      const std::string name_of(adapter->name());
      if (key.starts_with(name_of + "-") && name_of.size() > session.agent.value_or("").size())
        session.agent = name_of;
    }
    const Json* session_id = find_member(*pointer, "session_id");
    if (session_id != nullptr && session_id->is_string() &&
        !session_id->get_ref<const std::string&>().empty())
      session.session_id = session_id->get<std::string>();
    if (const Json* created = find_member(*pointer, "created_at");
        created != nullptr && created->is_string())
      session.bound_at = created->get<std::string>();
    changes[found->second].sessions.push_back(std::move(session));
  }
  return changes;
}

namespace {

std::string mint_adhoc_slug(const fs::path& repo_root, const std::vector<std::string>& in_flight) {
  // The first ten characters of the UTC stamp with the dashes taken out give the eight-digit date
  // part.
  std::string date = base::format_utc(base::clock().now()).substr(0, 10);
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  const std::set<std::string> taken(in_flight.begin(), in_flight.end());
  // Numbers count up from 1; the first name not in flight, with no ledger and no sealed folder, is
  // returned. The error code is ignored, so a path whose existence cannot be checked counts as
  // free.
  for (std::int64_t n = 1;; ++n) {
    std::string candidate = "adhoc-" + date + "-" + std::to_string(n);
    std::error_code ec;
    // A sealed ad-hoc change keeps its number after its ledger moved to the sealed changes.
    if (taken.count(candidate) == 0 && !fs::exists(paths::ledger_jsonl(repo_root, candidate), ec) &&
        !fs::exists(paths::sealed_slug_dir(repo_root, candidate), ec)) {
      return candidate;
    }
  }
}

// The explicit slug, else the one the caller's pointer or the "default" pointer names.
std::optional<std::string> bound_slug(const fs::path& repo_root, const ResolveOptions& options,
                                      const std::string& key) {
  // An explicit slug wins and is validated, throwing LoopError when invalid; an identified caller
  // without a pointer of its own falls back to the default pointer.
  if (options.explicit_ && !options.explicit_->empty()) {
    return checked_slug(*options.explicit_).text();
  }
  if (auto pointer = read_pointer(repo_root, key)) return pointer_slug(*pointer);
  if (key != "default") {
    if (auto pointer = read_pointer(repo_root, "default")) return pointer_slug(*pointer);
  }
  return std::nullopt;
}

// The caller's identity: the one already found, else found now for the repository.
FoundIdentity identity_of(const fs::path& repo_root, const std::optional<std::string>& agent,
                          const std::optional<std::string>& session_id,
                          const FoundIdentity* found) {
  // Passing found spares a second resolution of the session.
  if (found != nullptr) return *found;
  return find_identity({.agent = agent, .session_id = session_id, .workspace = repo_root});
}

struct CallerKey {
  std::string key;
  std::optional<std::string> session_id;  // what a pointer minted for the caller records
};

CallerKey caller_key(const fs::path& repo_root, const ResolveOptions& options) {
  // With an explicit slug, or with no identity, the key is "default" and the session id is
  // whatever the options carry.
  if (options.explicit_ && !options.explicit_->empty()) return {"default", options.session_id};
  const FoundIdentity found =
      identity_of(repo_root, options.agent, options.session_id, options.found);
  if (!found.identity) return {"default", options.session_id};
  return {pointer_key(found.identity), found.identity->session_id};
}

}  // namespace

std::string mint_adhoc_slug(const fs::path& repo_root) {
  // Reads the in-flight slugs, so a number held by a change in flight is not minted again.
  return mint_adhoc_slug(repo_root, ledger_engine::in_flight_slugs(repo_root));
}

// Order: the bound slug, then the only change in flight, then, when allow_mint is set, a new
// ad-hoc slug bound to the caller's key. With two or more changes in flight and allow_mint set, a
// new slug is still minted here, where choose_slug returns them as candidates.
std::optional<std::string> resolve_slug(const fs::path& repo_root, const ResolveOptions& options) {
  const CallerKey caller = caller_key(repo_root, options);
  if (auto slug = bound_slug(repo_root, options, caller.key)) return slug;
  const std::vector<std::string> in_flight = ledger_engine::in_flight_slugs(repo_root);
  if (in_flight.size() == 1) return in_flight.front();
  if (!options.allow_mint) return std::nullopt;
  std::string slug = mint_adhoc_slug(repo_root, in_flight);
  write_pointer(repo_root, caller.key, slug, caller.session_id);
  return slug;
}

SlugChoice choose_slug(const fs::path& repo_root, const ResolveOptions& options) {
  const CallerKey caller = caller_key(repo_root, options);
  if (auto slug = bound_slug(repo_root, options, caller.key)) return {std::move(slug), {}};
  std::vector<std::string> in_flight = ledger_engine::in_flight_slugs(repo_root);
  if (in_flight.size() == 1) return {in_flight.front(), {}};
  // A new slug is minted only when none are in flight; with several, the list goes back for the
  // caller to choose from.
  if (!in_flight.empty() || !options.allow_mint) return {std::nullopt, std::move(in_flight)};
  std::string slug = mint_adhoc_slug(repo_root, in_flight);
  write_pointer(repo_root, caller.key, slug, caller.session_id);
  return {std::move(slug), {}};
}

// Only an explicit slug or the caller's own pointer counts: no default pointer, no guess from
// changes in flight and no minting. An unidentified caller gets nullopt.
std::optional<std::string> resolve_session_slug(const fs::path& repo_root,
                                                const SessionSlugOptions& options) {
  if (options.explicit_ && !options.explicit_->empty()) {
    return checked_slug(*options.explicit_).text();
  }
  const FoundIdentity found =
      identity_of(repo_root, options.agent, options.session_id, options.found);
  if (!found.identity) return std::nullopt;
  if (auto pointer = read_pointer(repo_root, pointer_key(found.identity)))
    return pointer_slug(*pointer);
  return std::nullopt;
}

// ---- loop state ---------------------------------------------------------------------------

namespace {

std::string state_file_name(std::string_view slug) { return std::string(slug) + ".yaml"; }

}  // namespace

// An invalid slug gives nullopt here, where save and load_existing throw LoopError.
std::optional<LoopState> load(const fs::path& repo_root, std::string_view slug) {
  const std::optional<Slug> checked = Slug::parse(slug);
  if (!checked) return std::nullopt;
  return detail::load_state(repo_root, *checked);
}

void save(const fs::path& repo_root, std::string_view slug, LoopState& state) {
  detail::save_state(repo_root, checked_slug(slug), state);
}

std::optional<LoopState> load_existing(const fs::path& repo_root, std::string_view slug) {
  return detail::load_existing_state(repo_root, checked_slug(slug));
}

// Every failure gives nullopt; a failure other than a missing file is logged, and an empty error
// text is shown as too large.
std::optional<LoopState> detail::load_state(const fs::path& repo_root, const Slug& slug) {
  try {
    const base::FileRead file = read_loop_file(repo_root, state_file_name(slug), kMaxStateBytes);
    if (!file && file.status != base::ReadStatus::missing) {
      log().debug("loop state of {} not read: {}", slug.text(),
                  file.error.empty() ? "too large" : file.error);
    }
    return yaml_mapping_of(file);
  } catch (const std::exception& error) {
    log().debug("loop state of {} unreadable: {}", slug.text(), error.what());
    return std::nullopt;
  }
}

void detail::save_state(const fs::path& repo_root, const Slug& slug, LoopState& state) {
  if (!state.is_object()) throw LoopError("loop state must be a mapping");
  // The stamp is set before dumping, so it is in the text write_loop_file looks at; the caller's
  // state is changed by it.
  state["updated_at"] = utc_now();
  const std::string text = base::dump_yaml(state, base::YamlKeyOrder::insertion);
  // A state its reader would refuse is never written: every later command would find none.
  if (text.size() > kMaxStateBytes) {
    // kMaxStateBytes >> 20 is 16, the cap in MiB.
    throw LoopError("loop state of " + base::quoted_form(slug) + " would be " +
                    std::to_string(text.size()) + " bytes, over the limit of " +
                    std::to_string(kMaxStateBytes >> 20) +
                    " MiB that a loop state may take; nothing was saved");
  }
  const fs::path path = paths::loop_yaml(repo_root, slug);
  const base::UniqueFd dir = *reach_loop_dir(repo_root, true);
  const std::string name = path.filename().string();
  // What killed writers left beside the state goes, as the other writers sweep theirs.
  base::remove_stale_temporaries_at(dir.get(), name);
  write_loop_file(dir.get(), name, text, "updated_at", path, 0600);
}

// The strict reader: a link on the way, or a file that is not regular, too large, unreadable or
// not YAML, throws LoopError naming the file. No folder, no file, a file
// repo::tracked_as_own_state reports, or YAML that is not a mapping gives nullopt.
std::optional<LoopState> detail::load_existing_state(const fs::path& repo_root, const Slug& slug) {
  const fs::path path = paths::loop_yaml(repo_root, slug);
  const std::string shown = "loop state of " + slug.text() + " (" + path.string() + ")";
  std::string refusal;
  const std::optional<base::UniqueFd> dir = reach_loop_dir(repo_root, false, &refusal);
  // refusal is set only when a link was found, so a missing folder goes on to the nullopt below.
  if (!refusal.empty()) throw LoopError(shown + " is refused: " + refusal);
  if (!dir || repo::tracked_as_own_state(repo_root, path)) return std::nullopt;
  base::FileRead file =
      base::read_regular_file_at(dir->get(), state_file_name(slug), kMaxStateBytes);
  switch (file.status) {
    case base::ReadStatus::ok:
      break;
    case base::ReadStatus::missing:
      return std::nullopt;
    case base::ReadStatus::not_regular:
      throw LoopError(shown + " is not a regular file");
    case base::ReadStatus::too_large:
      throw LoopError(shown + " is too large");
    case base::ReadStatus::failed:
      throw LoopError(shown + " cannot be read" + (file.error.empty() ? "" : ": " + file.error));
  }
  base::YamlLoad loaded = base::load_yaml(file.data);
  if (!loaded.ok()) throw LoopError(shown + " is not YAML");
  // YAML of another shape counts as no state, as load() reads it.
  if (!loaded.value.is_object()) return std::nullopt;
  return std::move(loaded.value);
}

LoopState start(const fs::path& repo_root, std::string_view slug, const StartOptions& options) {
  return start(repo_root, checked_slug(slug), options);
}

// A stored state that is not empty is kept as it stands and saved again, which refreshes
// updated_at; a missing or empty one is replaced by a fresh state. existed is true whenever a
// mapping was found, an empty one included. The state is saved before the pointer is written, so a
// failed save binds nothing; the caller is bound under its own key, or under default when
// unidentified.
LoopState start(const fs::path& repo_root, const Slug& slug, const StartOptions& options) {
  // A file there that cannot be read as YAML stays as it is: the user decides what it holds.
  std::optional<LoopState> state = detail::load_existing_state(repo_root, slug);
  if (options.existed != nullptr) *options.existed = state.has_value();
  if (!state || state->empty()) {
    state = Json::object();
    (*state)["slug"] = slug.text();
    (*state)["loop"] = "spec";
    (*state)["waves"] = Json::array();
    (*state)["review"] = Json{{"round", 0}, {"clean", false}};
    // When the change began, to the millisecond: its cost counts the calls answered from then.
    (*state)["started_at"] =
        base::format_utc_millis(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    base::clock().now().time_since_epoch())
                                    .count());
  }
  detail::save_state(repo_root, slug, *state);
  const FoundIdentity found =
      identity_of(repo_root, options.agent, options.session_id, options.found);
  write_pointer_to(
      repo_root, pointer_key(found.identity), slug,
      found.identity ? std::optional<std::string>(found.identity->session_id) : std::nullopt);
  return std::move(*state);
}

// A missing tasks file gives no tasks; other read failures throw filesystem_error with
// invalid_argument, file_too_large or io_error by status, and text that is not UTF-8 throws with
// illegal_byte_sequence. Each matching line gives one task, in file order; other lines are
// skipped.
std::vector<WaveTask> parse_waves_from_tasks(const fs::path& tasks_md) {
  base::FileRead file = base::read_regular_file(tasks_md, kMaxTasksBytes);
  if (file.status == base::ReadStatus::missing) return {};
  if (!file) {
    const auto code = file.status == base::ReadStatus::not_regular
                          ? std::errc::invalid_argument
                          : (file.status == base::ReadStatus::too_large ? std::errc::file_too_large
                                                                        : std::errc::io_error);
    throw fs::filesystem_error("cannot read tasks file" + (file.error.empty() ? "" : ": " + file.error),
                               tasks_md, std::make_error_code(code));
  }
  if (!base::is_valid_utf8(file.data)) {
    throw fs::filesystem_error("tasks file is not UTF-8", tasks_md,
                               std::make_error_code(std::errc::illegal_byte_sequence));
  }
  static const base::Regex wave_line(kWaveLinePattern);
  std::vector<WaveTask> waves;
  for (std::string_view line : base::split_lines(file.data)) {
    const base::RegexMatch match = wave_line.match(line);
    if (!match.matched()) continue;
    const std::string_view box = match.group(line, 1);
    const std::string_view desc = match.group(line, 3);
    // A box of x or X marks the task verified, and so does the first of the three marker
    // characters anywhere in the line, the description included.
    const bool verified = box == "x" || box == "X" || line.find("\u2705") != std::string_view::npos;
    WaveTask task = Json::object();
    task["id"] = std::string(match.group(line, 2));
    task["status"] = verified ? "verified" : "pending";
    // The description is cut to 120 characters first and stripped after, so space the cut leaves
    // at the end goes too.
    task["acceptance"] = std::string(base::strip(base::cp_cut(desc, kMaxAcceptanceChars)));
    waves.push_back(std::move(task));
  }
  return waves;
}

namespace {

// Being [[noreturn]] lets advance use the state after it without another check.
[[noreturn]] void throw_no_state(std::string_view slug) {
  throw LoopError("no loop state for " + base::quoted_form(slug) + " \u2014 run `velmor loop start " +
                  std::string(slug) + "` first");
}

}  // namespace

// Every check runs before the save: an invalid slug, a missing state, an unknown loop, an
// unreadable tasks file or one with no wave tasks throws and leaves the stored state as it was. A
// waves_from file replaces the whole waves list.
LoopState advance(const fs::path& repo_root, std::string_view text, const AdvanceOptions& options) {
  const Slug slug = checked_slug(text);
  std::optional<LoopState> state = detail::load_existing_state(repo_root, slug);
  if (!state) throw_no_state(slug);
  if (options.to) {
    if (std::find(LOOPS.begin(), LOOPS.end(), *options.to) == LOOPS.end()) {
      throw LoopError("unknown loop " + base::quoted_form(*options.to) + " (valid: " + loops_text() +
                      ")");
    }
    (*state)["loop"] = *options.to;
  }
  if (options.waves_from) {
    std::vector<WaveTask> waves = parse_waves_from_tasks(*options.waves_from);
    if (waves.empty()) throw LoopError("no wave tasks found in " + options.waves_from->string());
    (*state)["waves"] = Json(std::move(waves));
  }
  // Each advance drops the gate key, even one that changes neither loop nor waves.
  state->erase("gate");
  detail::save_state(repo_root, slug, *state);
  return std::move(*state);
}

}  // namespace velmor::services::loop_engine
