/*
 * Reads the rule documents that local_rules_path names: the configured path is resolved through
 * links and refused when it leads outside the repository, a folder yields its non-hidden regular
 * files in name order, and each is read only as far as the remaining character room could use.
 * Everything found lands in one LocalRules: the documents, what was skipped and why, names left
 * out past the caps, or one problem. The character room is shared by all documents in turn; once
 * one is cut, every later one is left out unread.
 */
#include "velmor/services/rules/rules_local.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/local_config.hpp"

namespace velmor::services::rules_local {

namespace fs = std::filesystem;

namespace {

// The configuration is read up to 1 MiB for the quick look for the key.
constexpr std::uintmax_t kConfigCap = std::uintmax_t{1} << 20;

// The first bytes of a regular file and its size; `error` says why it could not be read.
struct Head {
  std::string bytes;
  std::uintmax_t size = 0;
  std::string error;
};

// `size` comes from fstat, so a caller can tell a head shorter than the file by comparing it with
// the bytes read.
Head read_head(const fs::path& file, std::size_t limit) {
  Head head;
  base::ReadStatus status = base::ReadStatus::failed;
  const base::UniqueFd fd = base::open_regular_file(file, true, &status, &head.error);
  if (!fd) {
    // Opening can fail without a reason, for example on a folder; this gives one.
    if (head.error.empty()) head.error = "not a regular file";
    return head;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    head.error = std::strerror(errno);
    return head;
  }
  head.size = static_cast<std::uintmax_t>(st.st_size);
  // Reads at most `limit` bytes: a 10 MiB file with a limit of 400 allocates and reads 400.
  head.bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(head.size, limit)));
  std::size_t got = 0;
  while (got < head.bytes.size()) {
    const ssize_t n = ::read(fd.get(), head.bytes.data() + got, head.bytes.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      head.error = std::strerror(errno);
      return head;
    }
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(n);
  }
  head.bytes.resize(got);
  return head;
}

// The bytes as text: nullopt when they hold a NUL or are not UTF-8. A head cut inside a
// character loses that character's first bytes.
std::optional<std::string> as_text(std::string bytes, bool complete) {
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  // A complete head must be valid as it stands; a cut head may end in up to three bytes of a
  // character at most four bytes long, so up to three trailing bytes are dropped in turn. A head
  // ending in two of a character's three bytes is valid with two dropped; invalid bytes elsewhere
  // fail every try.
  for (int dropped = 0; dropped <= (complete ? 0 : 3); ++dropped) {
    if (static_cast<std::size_t>(dropped) > bytes.size()) break;
    const std::string_view kept(bytes.data(), bytes.size() - static_cast<std::size_t>(dropped));
    if (base::is_valid_utf8(kept)) {
      bytes.resize(kept.size());
      return bytes;
    }
  }
  return std::nullopt;
}

// The first `room` characters of a text, ending at a line end where one is in the second half.
std::string cut_to(std::string_view text, std::size_t room) {
  std::string_view kept = base::cp_cut(text, room);
  const std::size_t line_end = kept.rfind('\n');
  // Compared in bytes: with 120 bytes kept, a last line end at byte 70 keeps 71 bytes, while one
  // at byte 40 keeps all 120.
  if (line_end != std::string_view::npos && line_end >= kept.size() / 2)
    kept = kept.substr(0, line_end + 1);
  return std::string(kept);
}

std::string shown_form(const fs::path& path, const fs::path& root) {
  // A path inside the root is shown relative to it with "/", the root itself as "."; a path
  // outside it is shown as given.
  fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (!rel.empty() && rel.filename().empty()) rel = rel.parent_path();  // "docs/" is "docs"
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel == "." ? std::string(".") : rel.generic_string();
}

struct Entry {
  std::string name;  // as shown
  fs::path file;     // what is read: the entry itself, or where its link leads
};

// The documents of a folder by name: regular files directly in it, hidden ones aside; a link
// is followed only while it stays inside the repository.
std::vector<Entry> folder_entries(const fs::path& folder, const std::string& shown,
                                  const fs::path& real_root, LocalRules& out) {
  std::vector<Entry> entries;
  std::error_code ec;
  // A listing error ends the loop; the entries gathered so far are still returned, and the error
  // becomes the problem below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Hidden entries are left out without being named as skipped.
    if (name.empty() || name.front() == '.') continue;
    const std::string named = (shown == "." ? std::string() : shown + "/") + name;
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    // An entry whose status cannot be read is dropped silently.
    if (entry_ec) continue;
    fs::path file = it->path();
    if (fs::is_symlink(status)) {
      // A link is replaced by where it leads, so a link inside the repository is read from its
      // target but shown under its own name.
      const fs::path target = fs::weakly_canonical(file, entry_ec);
      if (entry_ec || !base::is_within(target, real_root)) {
        out.skipped.push_back({named, "leads out of the repository"});
        continue;
      }
      file = target;
    }
    // Folders, devices and links to them are dropped without being named as skipped.
    if (!base::is_regular_file(file)) continue;  // folders and devices are no documents
    entries.push_back({named, std::move(file)});
  }
  if (ec) out.problem = shown + " cannot be listed: " + ec.message();
  // Listing order varies by file system; sorting by shown name makes the order of documents and of
  // left_out stable.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

void read_documents(const std::vector<Entry>& entries, Caps caps, LocalRules& out) {
  std::size_t room = caps.characters;
  for (const Entry& entry : entries) {
    // Past the document cap or once the room is spent, the remaining names are only recorded, not
    // opened.
    if (out.documents.size() >= caps.documents || room == 0) {
      out.left_out.push_back(entry.name);
      continue;
    }
    // A character is at most four bytes: what is read past that never fits.
    Head head = read_head(entry.file, room * 4);
    if (!head.error.empty()) {
      out.skipped.push_back({entry.name, "cannot be read: " + head.error});
      continue;
    }
    // A head as long as the size fstat gave is the whole file.
    const bool complete = head.bytes.size() >= head.size;
    std::optional<std::string> text = as_text(std::move(head.bytes), complete);
    if (!text) {
      out.skipped.push_back({entry.name, "not text"});
      continue;
    }
    Document document{entry.name, std::move(*text), complete};
    if (base::cp_length(document.text) > room) {
      document.text = cut_to(document.text, room);
      document.whole = false;
    }
    // The room shrinks by the code points kept: with 4800 left, a document of 1000 leaves 3800.
    room -= std::min(room, base::cp_length(document.text));
    // A document cut here, or read only in part though its head fitted, spends all the room, so
    // every later entry goes to left_out.
    if (!document.whole) room = 0;
    out.documents.push_back(std::move(document));
  }
}

}  // namespace

bool LocalRules::cut() const {
  // True when anything was left out or any document is not whole.
  return !left_out.empty() || std::any_of(documents.begin(), documents.end(),
                                          [](const Document& d) { return !d.whole; });
}

std::optional<std::string> configured(const fs::path& repo_root) {
  // Most configurations never name the key: seen in their text before they are parsed.
  if (const base::UniqueFd fd = base::open_regular_file(paths::config_yaml(repo_root))) {
    const base::FileRead read = base::read_open_file(fd.get(), kConfigCap);
    if (read && read.data.find(KEY) == std::string::npos) return std::nullopt;
  }
  const base::Json config = repo::read_local_config(repo_root);
  const base::Json* value = base::find_member(config, KEY);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  // A value of only white space counts as unset.
  if (base::is_blank(text)) return std::nullopt;
  return text;
}

std::optional<LocalRules> read_local_rules(const fs::path& repo_root, Caps caps) {
  const std::optional<std::string> given = configured(repo_root);
  if (!given) return std::nullopt;
  // A relative path is taken from the repository root.
  const fs::path path = fs::path(*given).is_absolute() ? fs::path(*given) : repo_root / *given;
  LocalRules out;
  out.shown = shown_form(path, repo_root);
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(repo_root, ec);
  const fs::path real = fs::weakly_canonical(path, ec);
  // A path that cannot be resolved is reported as lying outside the repository as well.
  if (ec || !base::is_within(real, real_root)) {
    out.problem = out.shown + " lies outside the repository; not read";
    return out;
  }
  const fs::file_status status = fs::status(real, ec);
  if (ec || !fs::exists(status)) {
    out.problem = out.shown + " does not exist";
    return out;
  }
  std::vector<Entry> entries;
  if (fs::is_directory(status)) {
    out.folder = true;
    entries = folder_entries(real, out.shown, real_root, out);
    // An empty folder is a problem only when nothing was skipped and listing did not fail, so a
    // folder of skipped links still says why nothing is given.
    if (entries.empty() && out.skipped.empty() && out.problem.empty())
      out.problem = out.shown + " holds no document";
  } else if (fs::is_regular_file(status)) {
    entries.push_back({out.shown, real});
  } else {
    out.problem = out.shown + " is neither a file nor a folder";
  }
  // With a problem already set the entries are empty, so this reads nothing; a folder whose
  // listing failed partway still has its gathered entries read.
  read_documents(entries, caps, out);
  // Skips from listing and from reading are merged into one name order.
  std::sort(out.skipped.begin(), out.skipped.end(),
            [](const Skipped& a, const Skipped& b) { return a.name < b.name; });
  return out;
}

}  // namespace velmor::services::rules_local
