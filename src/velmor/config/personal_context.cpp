/*
 * Reads and writes the personal store under ~/.velmor/user. It holds memories as Markdown files
 * with YAML front matter in memories/, skills as skills/<slug>/SKILL.md, rules in rules.yaml, and
 * a meta.yaml mapping. The writers first ensure the folders, clear what killed writers left and
 * take the target file's lock, then read what is there and write through base::atomic_write with
 * mode 0600. The loaders take no lock: they skip or note unreadable files in an optional Problems
 * list, while writers throw PersonalContextError. Keys and slugs pass name_problem before use, so
 * they cannot name a path outside their folder.
 */
#include "velmor/config/personal_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/sha256.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/timefmt.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/utils/filelock.hpp"

namespace velmor::config::personal_context {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kSkillFile = "SKILL.md";

fs::path home() {
  std::optional<fs::path> folder = base::home_folder();
  // Every path of the store hangs off this, so each path function throws when HOME gives nothing.
  if (!folder) throw PersonalContextError("no home folder: set HOME");
  return *folder;
}

void note(Problems* problems, const fs::path& path, std::string_view why) {
  // With a null list a problem is dropped silently, as personal_counts relies on.
  if (problems != nullptr) problems->push_back(path.string() + ": " + std::string(why));
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  // An error reading the status counts as no link.
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// Creates `folder` 0700 when missing. A link in its place could carry the store's files
// anywhere, so it is refused; so is a folder that resolves outside the home folder.
void ensure_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(status)) {
    throw PersonalContextError("refusing to write through the symbolic link " + folder.string());
  }
  if (!fs::exists(status)) {
    // create_directory reports false with no error when the folder already exists, so a folder
    // made concurrently by another writer is not an error.
    if (!fs::create_directory(folder, ec) && ec) {
      throw PersonalContextError("could not create " + folder.string() + ": " + ec.message());
    }
    ::chmod(folder.c_str(), kFolderMode);
  } else if (!fs::is_directory(status)) {
    throw PersonalContextError(folder.string() + " is not a folder");
  }
}

// ~/.velmor (it may be a link, as long as it stays in the home folder), then the store's own
// folders, which may not be links at all.
void ensure_store_folders(const std::vector<fs::path>& below_store) {
  const fs::path home_dir = home();
  const fs::path velmor_dir = home_dir / ".velmor";
  std::error_code ec;
  // ~/.velmor is only created when missing; an existing link is followed and judged by where it
  // leads.
  if (!fs::exists(velmor_dir, ec)) ensure_folder(velmor_dir);
  const fs::path real_home = fs::weakly_canonical(home_dir, ec);
  const fs::path real_velmor = fs::weakly_canonical(velmor_dir, ec);
  const std::string inside = real_home.string() + "/";
  // The prefix carries a trailing slash, so with home "/home/u" a ~/.velmor leading to
  // "/home/u2/v" does not pass as inside.
  if (ec || real_velmor.string().rfind(inside, 0) != 0) {
    throw PersonalContextError(velmor_dir.string() + " leads out of the home folder; refusing to write");
  }
  ensure_folder(store_dir());
  // The folders are made top down, so each parent exists before its child.
  for (const fs::path& folder : below_store) ensure_folder(folder);
}

void write_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::string error;
  if (!base::atomic_write(path, bytes, kFileMode, &error)) {
    throw PersonalContextError("could not save " + std::string(what) + " " + path.string() + ": " + error);
  }
}

std::string read_problem(const base::FileRead& read) {
  switch (read.status) {
    case base::ReadStatus::not_regular:
      return "not a regular file";
    case base::ReadStatus::too_large:
      return "larger than 4 MiB";
    case base::ReadStatus::failed:
      return read.error.empty() ? "cannot be read" : read.error;
    case base::ReadStatus::missing:
      return "missing";
    case base::ReadStatus::ok:
      break;
  }
  // A good read has no problem and gives an empty string.
  return {};
}

// A text split into its front matter (a YAML mapping between a first line "---" and the next
// line "---") and the body after it. Nullopt when there is no such block or it is no mapping.
struct FrontMatter {
  Json meta;
  std::string body;
};
// A memory file starting "---\na: 1\n---\nbody" gives meta {a: 1} and body "body".
// "---\n---\nbody" gives an empty mapping, and a file ending in "\n---" gives an empty body.
std::optional<FrontMatter> split_front_matter(std::string_view text) {
  if (text.rfind("---\n", 0) != 0) return std::nullopt;
  std::size_t close = std::string_view::npos;
  std::size_t pos = 4;
  // The closing line may come straight after the opening one, leaving empty YAML between them.
  if (text.substr(pos).rfind("---\n", 0) == 0 || text.substr(pos) == "---") {
    close = pos;
  } else {
    // The search starts at the newline ending the opening line. In "---\na: 1\n---\nbody" it finds
    // index 8, so close is 9 and the YAML is "a: 1\n".
    const std::size_t found = text.find("\n---\n", pos - 1);
    const bool at_end = text.size() >= 4 && text.substr(text.size() - 4) == "\n---";
    if (found != std::string_view::npos) {
      close = found + 1;
    } else if (at_end) {
      close = text.size() - 3;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  base::YamlLoad load = base::load_yaml(text.substr(4, close - 4));
  if (!load.ok()) return std::nullopt;
  // Empty YAML loads as null and counts as an empty mapping.
  if (load.value.is_null()) load.value = Json::object();
  if (!load.value.is_object()) return std::nullopt;
  // min keeps the body start within the text when the closing line is the file's last line, with
  // no newline after it.
  const std::size_t body_start = std::min(text.size(), close + 4);
  return FrontMatter{std::move(load.value), std::string(text.substr(body_start))};
}

std::string text_member(const Json& object, std::string_view key) {
  return base::text_or_empty(base::find_member(object, key));
}

// One memory file as the stored mapping, or why it cannot be read.
std::optional<Json> read_memory_file(const fs::path& path, std::string* why) {
  // why must point to a string; it is written only when nullopt is returned.
  base::FileRead read = base::read_regular_file(path, MAX_STORE_FILE_BYTES, false);
  if (!read) {
    *why = read_problem(read);
    return std::nullopt;
  }
  std::optional<FrontMatter> parts = split_front_matter(base::decode_utf8_lossy(read.data));
  if (!parts) {
    *why = "no front matter mapping";
    return std::nullopt;
  }
  const Json& fm = parts->meta;
  const std::string stem = path.stem().string();
  std::string key = text_member(fm, "key");
  if (key != stem) key = stem;  // the file name is the key; an edited front matter cannot move it
  Json tags = Json::array();
  if (const Json* t = base::find_member(fm, "tags"); t != nullptr && t->is_array()) {
    // A null tag is dropped; any other value becomes its text form, so tags: [1, x] reads as ["1",
    // "x"].
    for (const Json& tag : *t) {
      if (!tag.is_null()) tags.push_back(base::text_form(tag));
    }
  }
  // Any status other than "archived", a missing one included, reads as active.
  const std::string status = text_member(fm, "status") == "archived" ? "archived" : "active";
  Json metadata = Json::object();
  const std::string name = text_member(fm, "name");
  metadata["name"] = name.empty() ? key : name;
  const std::string category = text_member(fm, "category");
  // Missing or empty values fall back: name to the key, category to "project", and description,
  // source_agent and source_tool to null.
  metadata["category"] = category.empty() ? "project" : category;
  const std::string description = text_member(fm, "description");
  metadata["description"] = description.empty() ? Json() : Json(description);
  metadata["tags"] = std::move(tags);
  const std::string agent = text_member(fm, "source_agent");
  metadata["source_agent"] = agent.empty() ? Json() : Json(agent);
  const std::string tool = text_member(fm, "source_tool");
  metadata["source_tool"] = tool.empty() ? Json() : Json(tool);
  Json memory = Json::object();
  memory["key"] = key;
  memory["content"] = parts->body;
  memory["scope"] = "personal";
  memory["status"] = status;
  memory["metadata"] = std::move(metadata);
  for (const char* stamp : {"created_at", "updated_at"}) {
    // The stamps are copied only when present as non-empty text; otherwise the memory has no such
    // field.
    const std::string value = text_member(fm, stamp);
    if (!value.empty()) memory[stamp] = value;
  }
  return memory;
}

std::string memory_file_text(const Json& fm, std::string_view content) {
  // The front matter is written in insertion order, so keys come out in the order they were set.
  // The result has the shape split_front_matter parses back.
  return "---\n" + base::dump_yaml(fm, base::YamlKeyOrder::insertion) + "---\n" + std::string(content);
}

// The entries of a store folder, sorted by name; an unreadable folder gives none.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (is_link(folder) || !fs::is_directory(folder, ec)) return out;
  // Iteration stops at the first error, keeping the entries read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  // Sorting gives a stable order by path, so listings do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

// Every store file is private, its lock too.
utils::filelock::Lock lock_for(const fs::path& file) {
  // The lock waits up to DEFAULT_TIMEOUT, and its lock file is created with mode 0600.
  return utils::filelock::locked(file, utils::filelock::DEFAULT_TIMEOUT, kFileMode);
}

// How long a skill folder may stand without its SKILL.md before it counts as abandoned: its
// writer takes the lock only after making the folder.
constexpr std::chrono::seconds kUnfilledFolderAge{10};

// Removes a skill folder that a killed writer made but never filled: no SKILL.md, nothing in
// it but the lock file, old enough, and no writer holding its lock.
void remove_if_unfilled(const fs::path& folder) {
  const fs::path file = folder / kSkillFile;
  const fs::path lock_file = utils::filelock::lock_file_for(file);
  for (const fs::path& entry : entries(folder)) {
    // Any entry other than the lock file means the folder is in use, so it is kept. An empty
    // folder passes this check.
    if (entry != lock_file) return;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 ||
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) < kUnfilledFolderAge) {
    return;
  }
  try {
    // A zero timeout only tries the lock once. A writer holding it, or a LockError, leaves the
    // folder alone.
    const utils::filelock::Lock lock = utils::filelock::locked(file, std::chrono::milliseconds(0), kFileMode);
    if (!lock.held()) return;
    std::error_code ec;
    // SKILL.md is checked again under the lock, since a writer may have filled the folder since
    // the listing.
    if (fs::exists(fs::symlink_status(file, ec))) return;
    fs::remove(lock_file, ec);
    fs::remove(folder, ec);  // fails, and so keeps it, when anything came in meanwhile
  } catch (const utils::filelock::LockError&) {
  }
}

// What killed writers left behind: their temporary files, and skill folders they made but
// never filled. Never throws; a live writer's files are left alone.
void remove_dead_writers_leftovers() {
  base::remove_stale_temporaries_in(store_dir());
  base::remove_stale_temporaries_in(memory_dir());
  std::error_code ec;
  for (const fs::path& folder : entries(skills_dir())) {
    // Links, non-folders and badly named entries are skipped, as the loaders skip them.
    if (is_link(folder) || !fs::is_directory(folder, ec) || name_problem(folder.filename().string())) continue;
    base::remove_stale_temporaries_in(folder);
    remove_if_unfilled(folder);
  }
}

void check_name(std::string_view name, std::string_view what) {
  if (std::optional<std::string> problem = name_problem(name)) {
    // The name is quoted with control characters blanked, so the error line cannot carry terminal
    // controls.
    throw PersonalContextError("invalid " + std::string(what) + " " + base::quoted_form(base::blank_controls(name)) +
                               ": " + *problem);
  }
}

// A mapping file of the store (meta): the mapping, an empty one when missing, nullopt when
// it exists but cannot be used.
std::optional<Json> read_mapping_file(const fs::path& path, std::string* why) {
  base::FileRead read = base::read_regular_file(path, MAX_STORE_FILE_BYTES, false);
  // A missing file reads as an empty mapping, so the first write_meta can start from nothing.
  if (read.status == base::ReadStatus::missing) return Json::object();
  if (!read) {
    *why = read_problem(read);
    return std::nullopt;
  }
  base::YamlLoad load = base::load_yaml(base::decode_utf8_lossy(read.data));
  if (!load.ok()) {
    *why = "not valid YAML";
    return std::nullopt;
  }
  // An empty file loads as null and also counts as an empty mapping.
  if (load.value.is_null()) return Json::object();
  if (!load.value.is_object()) {
    *why = "not a mapping";
    return std::nullopt;
  }
  return std::move(load.value);
}

}  // namespace

fs::path store_dir() { return home() / ".velmor" / "user"; }
fs::path memory_dir() { return store_dir() / "memories"; }
fs::path skills_dir() { return store_dir() / "skills"; }
fs::path rules_file() { return store_dir() / "rules.yaml"; }
fs::path meta_file() { return store_dir() / "meta.yaml"; }

std::optional<std::string> name_problem(std::string_view name) {
  // Checks run in order and the first failure is returned: "a..b" holds "..", ".hidden" starts
  // with ".", "x/y" holds a separator, and "café" passes.
  if (name.empty()) return "it is empty";
  if (name.size() > MAX_NAME_BYTES) return "it is longer than 128 bytes";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return "it holds a path separator";
  }
  if (name.find("..") != std::string_view::npos) return "it holds \"..\"";
  if (name.front() == '.') return "it starts with \".\"";
  for (unsigned char c : name) {
    // Bytes below 0x20 and DEL are refused while still reading bytes; C1 controls are multi-byte
    // in UTF-8, so they need the code point loop below.
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  if (!base::is_valid_utf8(name)) return "it is not valid UTF-8";
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = base::next_code_point(name, pos);
    // After the UTF-8 check, C1 controls (U+0080 to U+009F) and the line and paragraph separators
    // U+2028 and U+2029 are refused.
    if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) return "it holds a control character";
  }
  return std::nullopt;
}

// Lower-cased ASCII letters and digits are kept, and any run of other bytes becomes a single dash
// between them. "My Cool  Skill!" becomes "my-cool-skill", and non-ASCII bytes count as
// separators.
std::string slugify(std::string_view name) {
  std::string out;
  bool dash = false;
  for (unsigned char c : name) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      // The out.empty() test keeps a leading run of separators from giving a leading dash.
      if (dash && !out.empty()) out += '-';
      out += lower;
      dash = false;
    } else {
      dash = true;
    }
    // Building stops once 64 characters are reached, and a dash left at the end is trimmed below.
    if (out.size() >= 64) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name with no ASCII letter or digit, such as "!!!", gets "item-" plus the first 8 hex digits
  // of the SHA-256 of its bytes, so equal names give equal slugs.
  if (out.empty()) out = "item-" + base::sha256_hex(name).substr(0, 8);
  return out;
}

std::string slugify_skill_name(std::string_view name) { return slugify(name); }

// ---- memories ---------------------------------------------------------------------------------

std::vector<Json> load_personal_memories(bool archived, Problems* problems) {
  std::vector<Json> out;
  const std::string wanted = archived ? "archived" : "active";
  for (const fs::path& path : entries(memory_dir())) {
    // Files that are not .md, hidden files and files with invalid stems are skipped silently, not
    // noted as problems.
    if (path.extension() != ".md" || path.filename().string().front() == '.') continue;
    if (name_problem(path.stem().string())) continue;
    std::string why;
    std::optional<Json> memory = read_memory_file(path, &why);
    if (!memory) {
      note(problems, path, why);
      continue;
    }
    // Memories are filtered by their normalized status, so a hand-written unknown status lands
    // among the active ones.
    if ((*memory)["status"] == wanted) out.push_back(std::move(*memory));
  }
  return out;
}

std::string save_personal_memory(const MemoryInput& memory) {
  // An empty given key counts as none, and the key is then made from the name.
  const std::string key = memory.key && !memory.key->empty() ? *memory.key : slugify(memory.name);
  check_name(key, "memory key");
  ensure_store_folders({memory_dir()});
  remove_dead_writers_leftovers();
  const fs::path path = memory_dir() / (key + ".md");
  auto lock = lock_for(path);
  // One clock reading: a new memory's two stamps are equal.
  const std::string now = base::utc_now_text();
  std::string created = now;
  std::error_code ec;
  // Anything at the path counts as existing, a dangling link included; if it cannot be read as a
  // memory, the save stops even with replace set.
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::string why;
    std::optional<Json> old = read_memory_file(path, &why);
    if (!old) {
      throw PersonalContextError("personal memory " + path.string() + " cannot be read (" + why +
                                 "); fix or remove it first");
    }
    if (!memory.replace) {
      throw PersonalContextError("a memory '" + key + "' already exists \u2014 use --force to overwrite");
    }
    // An overwrite keeps the old created_at when it is text, and resets status to active.
    if (const Json* c = base::find_member(*old, "created_at"); c != nullptr && c->is_string()) {
      created = c->get<std::string>();
    }
  }
  Json fm = Json::object();
  fm["key"] = key;
  fm["name"] = memory.name;
  fm["category"] = memory.category;
  fm["description"] = base::optional_json(memory.description);
  fm["tags"] = memory.tags;
  fm["source_agent"] = base::optional_json(memory.source_agent);
  fm["source_tool"] = memory.source_tool;
  fm["status"] = "active";
  fm["created_at"] = created;
  fm["updated_at"] = now;
  write_file(path, memory_file_text(fm, memory.content), "personal memory");
  return key;
}

void set_personal_memory_archived(std::string_view key, bool archived) {
  check_name(key, "memory key");
  const fs::path path = memory_dir() / (std::string(key) + ".md");
  std::error_code ec;
  // Existence is checked before any folder is made, so archiving a missing key creates nothing.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    throw PersonalContextError("no personal memory " + base::quoted_form(key));
  }
  ensure_store_folders({memory_dir()});
  remove_dead_writers_leftovers();
  auto lock = lock_for(path);
  base::FileRead read = base::read_regular_file(path, MAX_STORE_FILE_BYTES, false);
  std::optional<FrontMatter> parts;
  // The raw front matter is edited rather than read_memory_file's normalized form, so hand-added
  // keys and the body are written back unchanged, with only status and updated_at changing.
  if (read) parts = split_front_matter(base::decode_utf8_lossy(read.data));
  if (!parts) {
    const std::string why = read ? "no front matter mapping" : read_problem(read);
    throw PersonalContextError("personal memory " + path.string() + " cannot be read (" + why +
                               "); fix or remove it first");
  }
  parts->meta["status"] = archived ? "archived" : "active";
  parts->meta["updated_at"] = base::utc_now_text();
  write_file(path, memory_file_text(parts->meta, parts->body), "personal memory");
}

// ---- skills -----------------------------------------------------------------------------------

std::vector<Json> load_personal_skills(Problems* problems) {
  std::vector<Json> out;
  for (const fs::path& folder : entries(skills_dir())) {
    const std::string slug = folder.filename().string();
    // Invalid names are skipped silently; a link is noted because it would lead outside the store.
    if (name_problem(slug)) continue;
    std::error_code ec;
    if (is_link(folder)) {
      note(problems, folder, "a symbolic link");
      continue;
    }
    if (!fs::is_directory(folder, ec)) continue;
    const fs::path file = folder / kSkillFile;
    base::FileRead read = base::read_regular_file(file, MAX_STORE_FILE_BYTES, false);
    // A folder with no SKILL.md yet is skipped without a note, as it may be a writer's folder not
    // yet filled.
    if (read.status == base::ReadStatus::missing) continue;
    if (!read) {
      note(problems, file, read_problem(read));
      continue;
    }
    std::string text = base::decode_utf8_lossy(read.data);
    std::optional<FrontMatter> parts = split_front_matter(text);
    // A file with no front matter gives its whole text as content and an empty mapping, with the
    // name set to the slug.
    Json metadata = parts ? parts->meta : Json::object();
    if (text_member(metadata, "name").empty()) metadata["name"] = slug;
    Json skill = Json::object();
    skill["contextType"] = "skill:" + slug;
    skill["slug"] = slug;
    skill["content"] = parts ? parts->body : text;
    skill["metadata"] = std::move(metadata);
    skill["enabled"] = true;
    skill["source"] = "personal";
    out.push_back(std::move(skill));
  }
  return out;
}

std::string save_personal_skill(std::string_view name, std::string_view content, const std::optional<std::string>& slug,
                                const std::optional<std::string>& description, bool force) {
  const std::string chosen = slug && !slug->empty() ? *slug : slugify_skill_name(name);
  check_name(chosen, "skill slug");
  const fs::path folder = skills_dir() / chosen;
  ensure_store_folders({skills_dir()});
  // Before this writer makes its own folder, which may be one a killed writer left.
  remove_dead_writers_leftovers();
  // The skill folder is made before the lock because the lock file lives inside it.
  ensure_folder(folder);
  const fs::path file = folder / kSkillFile;
  auto lock = lock_for(file);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    // Something at the path that is not a regular file stops the save even with force.
    if (!base::is_regular_file(file, false)) {
      throw PersonalContextError("personal skill " + file.string() + " is not a regular file; fix or remove it first");
    }
    if (!force) {
      throw PersonalContextError("a personal skill '" + chosen + "' already exists — use --force to overwrite");
    }
  }
  Json fm = Json::object();
  fm["name"] = std::string(name);
  // A missing description is stored as an empty string.
  fm["description"] = description ? *description : std::string();
  fm["slug"] = chosen;
  write_file(file, memory_file_text(fm, content), "personal skill");
  return chosen;
}

// ---- rules, counts, meta ----------------------------------------------------------------------

std::vector<Json> personal_rules_as_list(Problems* problems) {
  std::vector<Json> out;
  const fs::path path = rules_file();
  base::FileRead read = base::read_regular_file(path, MAX_STORE_FILE_BYTES, false);
  if (read.status == base::ReadStatus::missing) return out;
  if (!read) {
    note(problems, path, read_problem(read));
    return out;
  }
  base::YamlLoad load = base::load_yaml(base::decode_utf8_lossy(read.data));
  if (!load.ok()) {
    note(problems, path, "not valid YAML");
    return out;
  }
  const Json* list = &load.value;
  // The file may hold a bare list or a mapping whose "rules" member is the list; a missing or null
  // list gives no rules.
  if (load.value.is_object()) list = base::find_member(load.value, "rules");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    note(problems, path, "not a list of rules");
    return out;
  }
  for (const Json& rule : *list) {
    // Items that are not mappings are dropped without a note.
    if (rule.is_object()) out.push_back(rule);
  }
  return out;
}

Json personal_counts() {
  Json counts = Json::object();
  // No Problems list is passed, so unreadable files are not counted and not reported.
  counts["rules"] = personal_rules_as_list().size();
  counts["memories"] = load_personal_memories().size();
  counts["skills"] = load_personal_skills().size();
  return counts;
}

Json read_meta(Problems* problems) {
  std::string why;
  std::optional<Json> meta = read_mapping_file(meta_file(), &why);
  if (!meta) {
    // An unusable meta.yaml is noted and read as an empty mapping. A missing one is no problem,
    // since read_mapping_file gives an empty mapping for it.
    note(problems, meta_file(), why);
    return Json::object();
  }
  return std::move(*meta);
}

void write_meta(std::string_view mode, std::string_view imported_at) {
  ensure_store_folders({});
  remove_dead_writers_leftovers();
  const fs::path path = meta_file();
  auto lock = lock_for(path);
  std::string why;
  // Reading under the lock keeps the other keys, so only mode and imported_at change. An unusable
  // file is refused rather than overwritten.
  std::optional<Json> meta = read_mapping_file(path, &why);
  if (!meta) {
    throw PersonalContextError("personal meta " + path.string() + " cannot be read (" + why +
                               "); fix or remove it first");
  }
  (*meta)["mode"] = std::string(mode);
  (*meta)["imported_at"] = std::string(imported_at);
  write_file(path, base::dump_yaml(*meta, base::YamlKeyOrder::insertion), "personal meta");
}

}  // namespace velmor::config::personal_context
