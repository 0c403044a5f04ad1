/*
 * Reads a git repository's on-disk state directly, without running git: where its folders are,
 * what HEAD and a branch name, reflog entries, the binary index, rebase state, the shallow list
 * and the configured hooks folder. The parsers take plain text or bytes and return nothing, or an
 * unsure value, for anything malformed. The read_* and locate functions read the files, using the
 * size caps below, and hand their contents to those parsers. A GitDirs from locate or
 * locate_as_git is what every later reader needs. Many readers give up when environment variables
 * or configuration could make git itself see something else, so a caller can fall back to asking
 * git.
 */
#include "velmor/base/git_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/hex.hpp"

namespace velmor::base::git_files {

namespace fs = std::filesystem;

namespace {

// Each makes git read another repository or set of refs than the one found from the work tree
// (GIT_DIR unless it names the work tree's own folder).
constexpr std::array kOtherRefs = {"GIT_COMMON_DIR", "GIT_NAMESPACE"};
// Each makes git read another index or other objects.
constexpr std::array kOtherIndex = {"GIT_INDEX_FILE", "GIT_WORK_TREE", "GIT_OBJECT_DIRECTORY",
                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_REPLACE_REF_BASE"};

// Size limits passed to each read below, one per kind of file.
constexpr std::uintmax_t kSmallFile = 4096;  // a .git file, commondir, HEAD, a loose ref
constexpr std::uintmax_t kPackedRefsCap = 64u << 20;
constexpr std::uintmax_t kConfigCap = 1u << 20;
constexpr std::uintmax_t kIndexCap = 256u << 20;
constexpr std::uintmax_t kShallowCap = 64u << 20;
constexpr std::uintmax_t kReflogCap = 64u << 20;
// A file of exactly this header plus one checksum (20 or 32 bytes) holds no entries;
// index_is_empty and nothing_staged rely on that size.
constexpr std::size_t kIndexHeader = 12;  // "DIRC", version, entry count

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of lowercase hex digits `text` starts with.
std::size_t hex_run(std::string_view text) {
  // Only lowercase digits count, so "ab12Z" gives 4 and an uppercase id gives a short run that
  // is_id and ref_text reject.
  std::size_t n = 0;
  while (n < text.size() && (is_digit(text[n]) || (text[n] >= 'a' && text[n] <= 'f'))) ++n;
  return n;
}

bool is_id(std::string_view text) {
  // 40 digits for a SHA-1 id, 64 for a SHA-256 id; nothing shorter or mixed-case passes.
  return (text.size() == 40 || text.size() == 64) && hex_run(text) == text.size();
}

// The text without the line ends git drops from its one-line files.
std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// A folder named on the one line of a file; a NUL or a second line git would read otherwise.
std::optional<std::string> one_line_path(std::string_view text) {
  // Trailing line ends are dropped first, so "../x/.git\n" gives "../x/.git", while "a\nb" or a
  // text with a NUL inside is refused. The explicit length 3 keeps the NUL in the searched set.
  text = without_line_ends(text);
  if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

// An absolute name is kept as it is; a relative one is joined to `base`, which is the work tree
// for a .git file and the own folder for commondir.
fs::path relative_to(const fs::path& base, const std::string& named) {
  fs::path path(named);
  return path.is_absolute() ? path : base / path;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True only when lstat fails with ENOENT; a permission or other error counts as present, so
// callers that need absence treat the unknown case as not absent.
bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Refs each work tree keeps for itself, in its own folder.
bool per_work_tree(std::string_view name) {
  return name.starts_with("refs/worktree/") || name.starts_with("refs/bisect/") ||
         name.starts_with("refs/rewritten/");
}

}  // namespace

// ---- the texts ---------------------------------------------------------------------------------

std::optional<std::string> gitfile_target(std::string_view text) {
  // Exactly one space after the colon is expected; anything else is not a gitfile.
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  return one_line_path(text.substr(kPrefix.size()));
}

// commondir holds a bare path with the same one-line rules as a gitfile target.
std::optional<std::string> commondir_target(std::string_view text) { return one_line_path(text); }

// Two forms: "ref: refs/heads/main\n" trims to a symbolic value "refs/heads/main"; otherwise the
// text must start with a 40- or 64-digit id followed by its end or whitespace, and only the id is
// kept.
std::optional<RefText> ref_text(std::string_view text) {
  constexpr std::string_view kSymbolic = "ref:";
  if (text.starts_with(kSymbolic)) {
    text.remove_prefix(kSymbolic.size());
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // A target that is empty after trimming, or has a NUL in it, is refused.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    return RefText{.symbolic = true, .value = std::string(text)};
  }
  // The id, then the end or a space (FETCH_HEAD has more after it).
  const std::size_t digits = hex_run(text);
  // For "<40 hex>\n", digits is 40 and text[40] is '\n', which is_space accepts; a 41st hex digit
  // would make the run 41 and fail.
  if ((digits != 40 && digits != 64) || (digits < text.size() && !is_space(text[digits])))
    return std::nullopt;
  return RefText{.symbolic = false, .value = std::string(text.substr(0, digits))};
}

// Only names under refs/ pass, with none of the characters, sequences or parts git forbids; for
// instance "refs/heads/a.lock", "refs/heads/.x", "refs/heads//a" and "refs/a..b" all fail.
bool ref_name_ok(std::string_view name) {
  constexpr std::string_view kRefs = "refs/";
  if (!name.starts_with(kRefs) || name.size() == kRefs.size() || name.ends_with("/") ||
      name.ends_with(".") || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (const char c : name) {
    // Control bytes, space and DEL are refused by value; a byte above 0x7f passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f ||
        std::string_view("~^:?*[\\").find(c) != std::string_view::npos)
      return false;
  }
  // Each part: not empty, not hidden, not a lock file.
  for (std::size_t at = 0; at < name.size();) {
    // For the last part find returns npos, so slash becomes the size and `at` moves one past the
    // end, ending the loop; a trailing slash was already refused, so the last part is never empty
    // here.
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    at = slash + 1;
  }
  return true;
}

// Absent when the name is not listed or the file is empty, its id when listed once; a malformed
// line, an unterminated file, a stray peeled line or a name listed twice give an empty RefValue{},
// which is neither.
RefValue packed_ref(std::string_view packed, std::string_view name) {
  RefValue found{.kind = RefValue::Kind::absent, .id = {}};
  if (packed.empty()) return found;
  if (packed.back() != '\n') return {};  // cut short while written
  bool first = true;
  bool after_ref = false;  // a peeled line follows the line of its tag
  while (!packed.empty()) {
    // The text ends in '\n' (checked above), so every search finds one and end + 1 never passes
    // the size.
    const std::size_t end = packed.find('\n');
    const std::string_view line = packed.substr(0, end);
    packed.remove_prefix(end + 1);
    // The "# pack-refs with:" header is allowed only as the very first line; anywhere else it
    // fails the id check below.
    const bool header = first && line.starts_with("# pack-refs with:");
    first = false;
    if (header) continue;
    // A "^<id>" line gives the peeled id of the tag just above it; it is allowed once per ref line
    // and otherwise makes the whole file unsure.
    if (line.starts_with('^')) {
      if (!after_ref || !is_id(line.substr(1))) return {};
      after_ref = false;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !is_id(line.substr(0, space)) ||
        !ref_name_ok(line.substr(space + 1)))
      return {};
    after_ref = true;
    // Every line is checked even after the name is found, so a later malformed line still makes
    // the result unsure.
    if (line.substr(space + 1) != name) continue;
    if (found.kind == RefValue::Kind::id) return {};  // named twice
    found = {.kind = RefValue::Kind::id, .id = std::string(line.substr(0, space))};
  }
  return found;
}

// For "<old> <new> Name <e> 123 +0000\tmsg" with 40-digit ids, size is 40, line[40] and line[81]
// are spaces, and the identity starts at 82. The returned views point into `line`, which must
// outlive them.
std::optional<ReflogLine> reflog_line(std::string_view line) {
  const std::size_t size = hex_run(line);
  if ((size != 40 && size != 64) || line.size() < 2 * size + 2 || line[size] != ' ' ||
      hex_run(line.substr(size + 1)) != size || line[2 * size + 1] != ' ')
    return std::nullopt;
  ReflogLine out{
      .old_id = line.substr(0, size), .new_id = line.substr(size + 1, size), .message = {}};
  std::string_view rest = line.substr(2 * size + 2);
  // "Name <email> <seconds> <zone>": git takes the first '>' as the end of the address, and the
  // seconds as strtoumax reads them (a line of time zero it skips as damaged).
  const std::size_t close = rest.find('>');
  // The address must end in "> "; text such as "Name <e>x" is refused.
  if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ' ')
    return std::nullopt;
  rest.remove_prefix(close + 2);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  // One sign is allowed before the seconds, as strtoumax allows it.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  bool any = false;
  bool nonzero = false;
  while (!rest.empty() && is_digit(rest.front())) {
    any = true;
    nonzero = nonzero || rest.front() != '0';
    rest.remove_prefix(1);
  }
  // The seconds must have a nonzero digit, then a space, a sign and four zone digits; "0 +0000"
  // and "12 0000" both fail.
  if (!any || !nonzero || rest.size() < 6 || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-') ||
      !is_digit(rest[2]) || !is_digit(rest[3]) || !is_digit(rest[4]) || !is_digit(rest[5]))
    return std::nullopt;
  rest.remove_prefix(6);
  // The tab that starts the message is dropped; a line with no tab gives the rest as it stands.
  out.message = rest.starts_with('\t') ? rest.substr(1) : rest;
  return out;
}

// True only for exactly the header plus one checksum, the "DIRC" signature, a version from 2 to 4
// and an entry count of zero.
bool index_is_empty(std::string_view index) {
  if ((index.size() != kIndexHeader + 20 && index.size() != kIndexHeader + 32) ||
      !index.starts_with("DIRC"))
    return false;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(index[at]); };
  const std::uint32_t version = (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
                                (std::uint32_t{byte(6)} << 8) | byte(7);
  return version >= 2 && version <= 4 && index.substr(8, 4) == std::string_view("\0\0\0\0", 4);
}

namespace {

// Reads four bytes at `at` as a big-endian number; the caller must make sure they are in range.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(bytes[i])};
  };
  return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
}

constexpr std::size_t kOidBytes = 20;
// 40 bytes of stat data, a 20-byte SHA-1 id and two flag bytes, the fixed head of each entry.
constexpr std::size_t kEntryHead = 40 + kOidBytes + 2;  // stat data, id, flags
// An entry with this flag carries two more flag bytes, which only versions 3 and 4 allow.
constexpr std::uint16_t kExtendedFlag = 0x4000;
// The low twelve flag bits hold the name length, with 0xfff meaning that long or longer.
constexpr std::uint16_t kNameMask = 0x0fff;

// A version 4 entry's name: a number of bytes to drop from the previous name (git's varint) and
// the rest, ending in NUL.
bool next_v4_name(std::string_view& rest, std::string& name) {
  // Replaces the tail of the previous entry's name in `name` and moves `rest` past the NUL. Each
  // continuation byte adds one before shifting: bytes 0x81 0x00 give ((1 + 1) << 7) | 0 = 256.
  // With previous name "dir/a", a drop of 3 and "b\0" give "dib".
  std::size_t at = 0;
  if (rest.empty()) return false;
  auto c = static_cast<unsigned char>(rest[at++]);
  std::uint64_t drop = c & 127U;
  while ((c & 128U) != 0) {
    // The bound stops the shifts before they can overflow 64 bits; such a drop would fail the
    // length check below anyway.
    if (at >= rest.size() || drop > (std::uint64_t{1} << 40)) return false;
    c = static_cast<unsigned char>(rest[at++]);
    drop = ((drop + 1) << 7) | (c & 127U);
  }
  const std::size_t end = rest.find('\0', at);
  if (drop > name.size() || end == std::string_view::npos) return false;
  name.resize(name.size() - drop);
  name.append(rest.substr(at, end - at));
  rest.remove_prefix(end + 1);
  return true;
}

}  // namespace

// Walks all entries of a version 2 to 4 index of SHA-1 ids, noting whether `path` is an entry and
// which entries lie in or equal any folder in `under`, then reads the root id of a TREE extension.
// Any structure that does not match what git writes gives nullopt rather than partial facts.
std::optional<IndexFacts> index_facts(std::string_view index, std::string_view path,
                                      std::span<const std::string_view> under) {
  if (index.size() < kIndexHeader + kOidBytes || !index.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = be32(index, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(index, 8);
  // The checksum closes the file; what lies before it is entries, then extensions.
  std::string_view rest = index.substr(kIndexHeader, index.size() - kIndexHeader - kOidBytes);
  IndexFacts facts;
  std::string name;
  // The count comes from the header, and every entry is bounds-checked, so a count larger than the
  // data fails instead of reading past it.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (rest.size() < kEntryHead) return std::nullopt;
    const auto flags =
        static_cast<std::uint16_t>((static_cast<unsigned char>(rest[kEntryHead - 2]) << 8) |
                                   static_cast<unsigned char>(rest[kEntryHead - 1]));
    std::size_t head = kEntryHead;
    if ((flags & kExtendedFlag) != 0) {
      if (version < 3) return std::nullopt;
      head += 2;
    }
    if (rest.size() < head) return std::nullopt;
    const std::string_view after = rest.substr(head);
    if (version == 4) {
      rest = after;
      if (!next_v4_name(rest, name)) return std::nullopt;
    } else {
      const std::size_t end = after.find('\0');
      if (end == std::string_view::npos) return std::nullopt;
      name.assign(after.substr(0, end));
      // Padded with NULs to a multiple of eight bytes, one NUL at least.
      const std::size_t padded = (head + end + 8) & ~std::size_t{7};
      if (padded > rest.size() || rest.find_first_not_of('\0', head + end) < padded)
        return std::nullopt;
      rest.remove_prefix(padded);
    }
    // A name git wrote is as long as its flags say, up to the longest they can say.
    if ((flags & kNameMask) != std::min<std::size_t>(name.size(), kNameMask)) return std::nullopt;
    if (name == path) facts.holds = true;
    for (const std::string_view place : under) {
      // A folder "src" matches "src" and "src/a" but not "srcx"; each entry is listed once even
      // when several folders match.
      if (name.starts_with(place) && (name.size() == place.size() || name[place.size()] == '/')) {
        facts.under.push_back(name);
        break;
      }
    }
  }
  // Extensions are a 4-byte signature, a 4-byte big-endian size and that many bytes, running up to
  // the checksum.
  while (!rest.empty()) {
    if (rest.size() < 8) return std::nullopt;
    const std::string_view signature = rest.substr(0, 4);
    const std::uint32_t size = be32(rest, 4);
    if (size > rest.size() - 8) return std::nullopt;
    const std::string_view data = rest.substr(8, size);
    // git refuses an index with a required extension it does not know; those it knows say the
    // entries lie partly elsewhere (`link`: a split index's shared file; `sdir`: folders).
    if (signature.front() < 'A' || signature.front() > 'Z') return std::nullopt;
    if (signature == "TREE") {
      // The whole tree first: "" NUL, entry count, space, subtree count, newline, id when valid.
      const std::size_t newline = data.find('\n');
      if (!data.starts_with(std::string_view("\0", 1)) || newline == std::string_view::npos)
        return std::nullopt;
      const std::string_view counts = data.substr(1, newline - 1);
      // A count starting with '-' marks the root as invalidated, with no id after it; the 20 bytes
      // read here are SHA-1 sized, which read_index_facts ensures by refusing any objectformat
      // setting.
      if (!counts.starts_with('-') && data.size() >= newline + 1 + kOidBytes)
        facts.tree = base::hex_of(data.substr(newline + 1, kOidBytes));
    }
    rest.remove_prefix(8 + size);
  }
  return facts;
}

// ---- a rebase in progress -----------------------------------------------------------------------

namespace {

// Size limit for each rebase state file read below.
constexpr std::uintmax_t kRebaseFileCap = 4u << 20;

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
  // Runs of whitespace separate words and none are empty: "pick  abc  msg" gives three.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Each line of `text`, its line end dropped; false from `each` stops.
template <typename Each>
void each_line(std::string_view text, Each each) {
  // A last line without '\n' is still visited, and a final '\n' adds no empty line: "a\nb" and
  // "a\nb\n" both give "a" and "b".
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (!each(text.substr(0, end))) return;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

// Uses the last line of the done list that has words and is not a '#' comment. pick, reword and
// edit, or their letters, give a pick of the second word. fixup and squash give a fold of the
// first word not starting with '-', so "fixup -C abc" folds "abc". Any other command, or one
// without a commit, gives a step whose kind and commit stay default-constructed.
std::optional<RebaseStep> last_rebase_step(std::string_view done) {
  std::vector<std::string_view> last;
  each_line(done, [&](std::string_view line) {
    std::vector<std::string_view> words = words_of(line);
    if (!words.empty() && !words.front().starts_with('#')) last = std::move(words);
    return true;
  });
  if (last.empty()) return std::nullopt;
  RebaseStep step;
  if (one_of(last[0], {"pick", "p", "reword", "r", "edit", "e"})) {
    if (last.size() < 2) return step;
    step.kind = RebaseStep::Kind::pick;
    step.commit = std::string(last[1]);
  } else if (one_of(last[0], {"fixup", "f", "squash", "s"})) {
    // "fixup -C <commit>", "fixup -c <commit>": the options come first.
    const auto named = std::find_if(last.begin() + 1, last.end(),
                                    [](std::string_view word) { return !word.starts_with('-'); });
    if (named == last.end()) return step;
    step.kind = RebaseStep::Kind::fold;
    step.commit = std::string(*named);
  }
  return step;
}

// Each line reads "<old> <new> ..."; the first line whose second word is `commit` and whose first
// word is an id gives that first word, and the search stops there.
std::optional<std::string> rewritten_from(std::string_view list, std::string_view commit) {
  std::optional<std::string> from;
  each_line(list, [&](std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() >= 2 && words[1] == commit && is_id(words[0])) {
      from = std::string(words[0]);
      return false;
    }
    return true;
  });
  return from;
}

// Only lines holding exactly one id count; anything else is skipped, not refused.
std::vector<std::string> rewritten_pending(std::string_view text) {
  std::vector<std::string> commits;
  each_line(text, [&](std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() == 1 && is_id(words[0])) commits.emplace_back(words[0]);
    return true;
  });
  return commits;
}

// An empty file gives an empty list, but any non-empty line that is not an id makes the whole list
// nullopt; the '\r' of a CRLF line is dropped first.
std::optional<std::vector<std::string>> shallow_ids(std::string_view text) {
  std::vector<std::string> ids;
  bool sure = true;
  // Returning `sure` stops at the first bad line, leaving it false for the check below.
  each_line(text, [&](std::string_view line) {
    line = without_line_ends(line);
    if (line.empty()) return true;
    sure = is_id(line);
    if (sure) ids.emplace_back(line);
    return sure;
  });
  if (!sure) return std::nullopt;
  return ids;
}

namespace {

// Who wrote a reflog line and when ("Name <email> <seconds> <zone>"): what lies between its ids
// and its message.
std::string_view stamp_of(std::string_view text, const ReflogLine& line) {
  // Both ends come from where the line's views sit inside `text`, so `line` must have been parsed
  // from this very `text`: the stamp starts one byte after the new id, and ends one byte before
  // the message, or at the end when the message is empty.
  const std::size_t from =
      static_cast<std::size_t>(line.new_id.data() - text.data()) + line.new_id.size() + 1;
  const std::size_t to = line.message.empty()
                             ? text.size()
                             : static_cast<std::size_t>(line.message.data() - text.data()) - 1;
  return to > from ? text.substr(from, to - from) : std::string_view();
}

}  // namespace

// The first reflog line must read "branch: Created from X"; any X but HEAD is returned as it is.
// For HEAD, the HEAD reflog is searched for "checkout: moving from Y to <branch>" with the same
// new id and the same identity and time, and the first such Y is returned. A branch "topic"
// created from HEAD while "main" was checked out gives "main".
std::optional<std::string> branch_start(std::string_view branch_log, std::string_view head_log,
                                        std::string_view branch) {
  // Only the first line is parsed; later entries do not change where the branch began.
  const std::string_view first = without_line_ends(branch_log.substr(0, branch_log.find('\n')));
  const std::optional<ReflogLine> created = reflog_line(first);
  constexpr std::string_view kCreated = "branch: Created from ";
  if (!created || !created->message.starts_with(kCreated)) return std::nullopt;
  const std::string_view from = created->message.substr(kCreated.size());
  if (from.empty()) return std::nullopt;
  if (from != "HEAD") return std::string(from);
  const std::string_view stamp = stamp_of(first, *created);
  constexpr std::string_view kMoved = "checkout: moving from ";
  const std::string to = " to " + std::string(branch);
  std::optional<std::string> found;
  each_line(head_log, [&](std::string_view text) {
    text = without_line_ends(text);
    const std::optional<ReflogLine> line = reflog_line(text);
    if (!line || line->new_id != created->new_id || !line->message.starts_with(kMoved) ||
        !line->message.ends_with(to) || line->message.size() <= kMoved.size() + to.size() ||
        stamp_of(text, *line) != stamp)
      return true;
    found = std::string(
        line->message.substr(kMoved.size(), line->message.size() - kMoved.size() - to.size()));
    return false;
  });
  return found;
}

// A done file that is missing or unreadable gives nullopt, as does one with no steps.
std::optional<RebaseStep> read_last_rebase_step(const fs::path& state) {
  const base::FileRead done = base::read_regular_file(state / "done", kRebaseFileCap, false);
  if (!done) return std::nullopt;
  return last_rebase_step(done.data);
}

std::optional<std::string> read_rewritten_from(const fs::path& state, std::string_view commit) {
  const base::FileRead list =
      base::read_regular_file(state / "rewritten-list", kRebaseFileCap, false);
  if (!list) return std::nullopt;
  return rewritten_from(list.data, commit);
}

// A missing or unreadable file gives an empty list, the same as a file with no pending commits.
std::vector<std::string> read_rewritten_pending(const fs::path& state) {
  const base::FileRead pending =
      base::read_regular_file(state / "rewritten-pending", kRebaseFileCap, false);
  if (!pending) return {};
  return rewritten_pending(pending.data);
}

// ---- the files ---------------------------------------------------------------------------------

std::optional<GitDirs> locate(const fs::path& work_tree) {
  // .git is either the folder itself or a file naming it; stat follows links, and anything else,
  // or a failed stat, gives nullopt.
  const fs::path dot_git = work_tree / ".git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  GitDirs dirs;
  if (S_ISDIR(st.st_mode)) {
    dirs.own = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    const base::FileRead file = base::read_regular_file(dot_git, kSmallFile);
    const std::optional<std::string> named = file ? gitfile_target(file.data) : std::nullopt;
    if (!named) return std::nullopt;
    dirs.own = relative_to(work_tree, *named);
  } else {
    return std::nullopt;
  }
  // Without a commondir file the own folder also holds the shared refs and objects.
  dirs.common = dirs.own;
  // Most checkouts have no commondir: found missing without the system's words for it.
  base::ReadStatus status = base::ReadStatus::failed;
  // A missing commondir is normal, but one that exists and cannot be read or parsed gives nullopt,
  // as does any other open failure.
  if (const base::UniqueFd fd = base::open_regular_file(dirs.own / "commondir", true, &status)) {
    const base::FileRead common = base::read_open_file(fd.get(), kSmallFile);
    const std::optional<std::string> named = common ? commondir_target(common.data) : std::nullopt;
    if (!named) return std::nullopt;
    dirs.common = relative_to(dirs.own, *named);
  } else if (status != base::ReadStatus::missing) {
    return std::nullopt;
  }
  // Both objects and refs must be folders in the common folder before the result is trusted as a
  // repository.
  if (!is_dir(dirs.common / "objects") || !is_dir(dirs.common / "refs")) return std::nullopt;
  return dirs;
}

// Gives nullopt whenever git's environment could point it elsewhere, so the folders returned are
// the ones git would use. Reads::index also refuses the variables that change the index or
// objects.
std::optional<GitDirs> locate_as_git(const fs::path& work_tree, Reads reads) {
  const auto set = [](const char* name) { return std::getenv(name) != nullptr; };
  if (std::any_of(kOtherRefs.begin(), kOtherRefs.end(), set) ||
      (reads == Reads::index && std::any_of(kOtherIndex.begin(), kOtherIndex.end(), set)))
    return std::nullopt;
  std::optional<GitDirs> dirs = locate(work_tree);
  const char* named = std::getenv("GIT_DIR");
  std::error_code ec;
  // With an error_code, equivalent returns false when either path cannot be checked, so a GIT_DIR
  // that does not exist also gives nullopt.
  if (dirs && named != nullptr && !fs::equivalent(named, dirs->own, ec)) return std::nullopt;
  return dirs;
}

RefValue read_ref(const GitDirs& dirs, std::string_view name) {
  // Refs in a reftable, per-work-tree refs or names git would refuse give an empty RefValue{}; a
  // reftable whose presence cannot be checked counts as present.
  if (!ref_name_ok(name) || per_work_tree(name) || !absent(dirs.common / "reftable")) return {};
  const base::FileRead loose = base::read_regular_file(dirs.common / name, kSmallFile, false);
  // A loose file wins over packed-refs, and it must hold an id directly; a symbolic ref is not
  // followed.
  if (loose) {
    const std::optional<RefText> text = ref_text(loose.data);
    if (!text || text->symbolic) return {};
    return {.kind = RefValue::Kind::id, .id = text->value};
  }
  // Only a missing loose file falls through to packed-refs; other read failures are unsure.
  if (loose.status != base::ReadStatus::missing) return {};
  const base::FileRead packed =
      base::read_regular_file(dirs.common / "packed-refs", kPackedRefsCap, false);
  if (!packed) {
    // Neither a loose file nor packed-refs exist, so the ref is known to be absent.
    if (packed.status == base::ReadStatus::missing)
      return {.kind = RefValue::Kind::absent, .id = {}};
    return {};
  }
  return packed_ref(packed.data, name);
}

// Detached HEAD gives its id; a symbolic HEAD must name a valid branch under refs/heads/; anything
// else, including an unreadable HEAD, gives Head{}.
Head read_head(const GitDirs& dirs) {
  const base::FileRead file = base::read_regular_file(dirs.own / "HEAD", kSmallFile, false);
  const std::optional<RefText> text = file ? ref_text(file.data) : std::nullopt;
  if (!text) return {};
  if (!text->symbolic) return {.kind = Head::Kind::detached, .branch = {}, .id = text->value};
  if (!text->value.starts_with("refs/heads/") || !ref_name_ok(text->value)) return {};
  return {.kind = Head::Kind::branch, .branch = text->value, .id = {}};
}

// An unborn branch, whose ref is absent, gives nullopt just like an unsure read.
std::optional<std::string> head_commit(const GitDirs& dirs) {
  const Head head = read_head(dirs);
  if (head.kind == Head::Kind::detached) return head.id;
  if (head.kind != Head::Kind::branch) return std::nullopt;
  RefValue value = read_ref(dirs, head.branch);
  if (value.kind != RefValue::Kind::id) return std::nullopt;
  return std::move(value.id);
}

// HEAD's reflog lives in the work tree's own folder, not the common one.
fs::path head_reflog(const GitDirs& dirs) { return dirs.own / "logs" / "HEAD"; }

std::optional<std::vector<std::string>> read_shallow(const GitDirs& dirs) {
  // GIT_SHALLOW_FILE makes git read another list, so the answer is unsure.
  if (std::getenv("GIT_SHALLOW_FILE") != nullptr) return std::nullopt;
  const base::FileRead file = base::read_regular_file(dirs.common / "shallow", kShallowCap, false);
  if (!file) {
    // No shallow file means the repository is complete: an empty list, not nullopt.
    if (file.status == base::ReadStatus::missing) return std::vector<std::string>();
    return std::nullopt;
  }
  return shallow_ids(file.data);
}

// Gives the default hooks folder only when no configuration can move it: configuration from the
// environment, any config file that cannot be read, or any file mentioning hookspath or include in
// any case, even in a comment, all give nullopt.
std::optional<fs::path> hooks_dir(const GitDirs& dirs) {
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG",
                           "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path xdg_dir =
      xdg != nullptr && *xdg != '\0' ? fs::path(xdg) : fs::path(home) / ".config";
  const char* no_system = std::getenv("GIT_CONFIG_NOSYSTEM");
  // Only these exact values of GIT_CONFIG_NOSYSTEM leave out the system file; the empty path it
  // leaves is skipped in the loop.
  const bool system = no_system == nullptr || !one_of(no_system, {"1", "true", "yes", "on"});
  for (const fs::path& file :
       {system ? fs::path("/etc/gitconfig") : fs::path(), xdg_dir / "git" / "config",
        fs::path(home) / ".gitconfig", dirs.common / "config", dirs.own / "config.worktree"}) {
    if (file.empty()) continue;
    const base::FileRead config = base::read_regular_file(file, kConfigCap, true);
    if (!config) {
      if (config.status == base::ReadStatus::missing) continue;
      return std::nullopt;
    }
    // Case is folded so that hooksPath and HooksPath are both found.
    std::string text = config.data;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (text.find("hookspath") != std::string::npos || text.find("include") != std::string::npos)
      return std::nullopt;
  }
  return dirs.common / "hooks";
}

// Loose objects sit at objects/<first two digits>/<the rest>, so an id "ab12..." is looked up as
// objects/ab/12.... lstat means a link is not followed, and only a regular file gives its
// modification time in nanoseconds.
std::optional<std::int64_t> loose_object_written_ns(const GitDirs& dirs, std::string_view id) {
  if (!is_id(id) || std::getenv("GIT_OBJECT_DIRECTORY") != nullptr) return std::nullopt;
  const fs::path path =
      dirs.common / "objects" / std::string(id.substr(0, 2)) / std::string(id.substr(2));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(st.st_mtim.tv_nsec);
}

// Gives an empty BranchStart{} when unsure, none when the reflog shows no start that can be
// traced, and named with the branch or ref it began from otherwise.
BranchStart read_branch_start(const GitDirs& dirs, std::string_view branch_ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!branch_ref.starts_with(kHeads) || !ref_name_ok(branch_ref) ||
      !absent(dirs.common / "reftable"))
    return {};
  const base::FileRead log =
      base::read_regular_file(dirs.common / "logs" / branch_ref, kReflogCap, false);
  // No reflog may mean none is kept (core.logAllRefUpdates), which git knows better.
  if (!log) return {};
  // The HEAD reflog is read only when the branch says it was created from HEAD, since only then
  // does branch_start search it.
  const bool from_head =
      log.data.substr(0, log.data.find('\n')).ends_with("branch: Created from HEAD");
  base::FileRead head;
  if (from_head) {
    head = base::read_regular_file(head_reflog(dirs), kReflogCap, false);
    if (!head) return {};
  }
  std::optional<std::string> from =
      branch_start(log.data, head.data, branch_ref.substr(kHeads.size()));
  // A readable reflog that names no start is a sure none, unlike the unsure result above.
  if (!from) return {.kind = BranchStart::Kind::none, .from = {}};
  return {.kind = BranchStart::Kind::named, .from = std::move(*from)};
}

// Index facts, checked only where the index is git's own: index and object variables other than
// GIT_INDEX_FILE refuse, as does any mention of objectformat in the repository's config. Any
// exception thrown on the way gives nullopt.
std::optional<IndexFacts> read_index_facts(const fs::path& work_tree, std::string_view path,
                                           std::span<const std::string_view> under) {
  try {
    const auto set = [](const char* name) {
      return std::string_view(name) != "GIT_INDEX_FILE" && std::getenv(name) != nullptr;
    };
    if (std::any_of(kOtherIndex.begin(), kOtherIndex.end(), set)) return std::nullopt;
    // Reads::refs is used because the index variables were checked above, leaving GIT_INDEX_FILE
    // allowed.
    const std::optional<GitDirs> dirs = locate_as_git(work_tree, Reads::refs);
    if (!dirs) return std::nullopt;
    // Ids other than SHA-1 are set in the configuration, where any mention makes it unsure.
    const base::FileRead config =
        base::read_regular_file(dirs->common / "config", kConfigCap, false);
    if (!config && config.status != base::ReadStatus::missing) return std::nullopt;
    if (config) {
      std::string text = config.data;
      std::transform(text.begin(), text.end(), text.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      if (text.find("objectformat") != std::string::npos) return std::nullopt;
    }
    const char* named = std::getenv("GIT_INDEX_FILE");
    // A relative GIT_INDEX_FILE is taken from the work tree; an absolute one replaces it, since
    // joining an absolute path to another gives the absolute path.
    const fs::path file = named != nullptr ? work_tree / named : dirs->own / "index";
    const base::FileRead index = base::read_regular_file(file, kIndexCap, false);
    if (!index) return std::nullopt;
    return index_facts(index.data, path, under);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// True only on an unborn branch whose index is missing or holds no entries; every unsure case,
// including a thrown exception, gives false.
bool nothing_staged(const fs::path& work_tree) {
  try {
    const std::optional<GitDirs> dirs = locate_as_git(work_tree, Reads::index);
    if (!dirs) return false;
    const Head head = read_head(*dirs);
    // Before the first commit git compares the index with the empty tree.
    if (head.kind != Head::Kind::branch ||
        read_ref(*dirs, head.branch).kind != RefValue::Kind::absent)
      return false;
    // The cap is the size of the largest empty index, one with a 32-byte checksum.
    const base::FileRead index =
        base::read_regular_file(dirs->own / "index", kIndexHeader + 32, false);
    // No index before the first commit means nothing is staged; any other read failure is unsure.
    if (!index) return index.status == base::ReadStatus::missing;
    return index_is_empty(index.data);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmor::base::git_files
