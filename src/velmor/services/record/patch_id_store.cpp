// The patch ids carrying keeps beside git's files (see patch_id_store.hpp).

#include "velmor/services/record/patch_id_store.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"

namespace velmor::services::record_carry {

namespace fs = std::filesystem;

namespace {

// A file whose first line does not start with this text is treated as not whole: body() then gives
// no lines and stamp() stays empty.
constexpr std::string_view kHead = "velmor patch ids 2 ";

// The offset in `text` (lines in order) of the first line not less than `key`.
std::size_t first_line_from(std::string_view text, std::string_view key) {
  // `lo` always sits at a line's start. For example, with text "a\nc\n" and key "b", mid 2 lands
  // on "c" and sets hi to 2. Then mid 1 lands on "a", which sets lo to 2, the offset returned.
  std::size_t lo = 0;  // a line's start
  std::size_t hi = text.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // When mid equals lo there is no byte before it to search. A newline found before lo is
    // ignored, so a line already ruled out is never read again.
    const std::size_t before = mid > lo ? text.rfind('\n', mid - 1) : std::string_view::npos;
    const std::size_t start = before == std::string_view::npos || before < lo ? lo : before + 1;
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start) < key) {
      // The last line may lack a newline. The min keeps lo at text.size() rather than one past it.
      lo = std::min(end + 1, text.size());
    } else {
      // `hi` moves to the line's start, not to mid, so both bounds stay on line starts and the
      // loop ends.
      hi = start;
    }
  }
  return lo;
}

// This is exactly the form new_stamp writes: 16 lowercase hex digits.
bool is_stamp(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A stamp no other write is likely to have chosen.
std::string new_stamp() {
  std::uint64_t bits = 0;
  // If getrandom fails or returns fewer bytes, the steady clock is mixed in so that successive
  // stamps still differ.
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
    bits ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Each of the 16 digits takes the low 4 bits in turn, so all 64 bits are used.
  for (char& digit : out) {
    digit = kDigits[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

}  // namespace

PatchIdStore::PatchIdStore(std::optional<fs::path> path) : path_(std::move(path)) {}

const std::string& PatchIdStore::stamp() {
  (void)body();
  return stamp_;
}

// The lines kept, mapped once, where the file is whole: a look-up reads the few pages its search
// touches. The file is replaced whole, never cut shorter, so the mapping holds what was read.
std::string_view PatchIdStore::body() {
  // mapped_ is set before any check, so a file that fails is not tried again, and body_ stays
  // empty.
  if (mapped_ || !path_) return body_;
  mapped_ = true;
  base::MappedFile::Status status = base::MappedFile::Status::ok;
  file_ = base::MappedFile::open(*path_, 0, status, base::MappedFile::Pages::as_read);
  if (status != base::MappedFile::Status::ok) return body_;
  const std::string_view text = file_.bytes();
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos || !text.starts_with(kHead)) return body_;
  // "<stamp> <length>", exactly as written.
  if (eol <= kHead.size() + 17 || text[kHead.size() + 16] != ' ') return body_;
  const std::string_view named = text.substr(kHead.size(), 16);
  const std::string_view rest = text.substr(eol + 1);
  // The length is compared as decimal text with the body's byte count. A file that has grown or
  // been cut short fails here.
  if (!is_stamp(named) ||
      text.substr(kHead.size() + 17, eol - kHead.size() - 17) != std::to_string(rest.size()))
    return body_;
  stamp_ = std::string(named);
  body_ = rest;
  return body_;
}

template <class Take>
void PatchIdStore::each_line_from(const std::string& key, Take&& take) {
  const std::string_view text = body();
  for (std::size_t at = first_line_from(text, key); at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // The lines are sorted, so all lines sharing the key sit together. The first one that doesn't
    // match ends the walk.
    if (!line.starts_with(key)) break;
    take(line);
    at = end + 1;
  }
}

std::vector<std::string> PatchIdStore::commits_with(const std::string& patch_id) {
  std::vector<std::string> out;
  // The trailing space keeps a patch id from matching a longer one it prefixes.
  const std::string key = "c " + patch_id + " ";
  each_line_from(
      key, [&](std::string_view line) { out.emplace_back(base::strip(line.substr(key.size()))); });
  // Commits computed in this run but not yet saved count too. Sorting and `unique` merge any
  // duplicates.
  for (const auto& [commit, id] : commits_) {
    if (id == patch_id) out.push_back(commit);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A few are looked for in the file as it is; many, by taking its lines apart once.
std::vector<std::string> PatchIdStore::holding(const std::vector<std::string>& ids) {
  // Each find below scans the whole body. Above 16 ids, one pass through lacking() costs less.
  if (ids.size() > 16) {
    const std::vector<std::string> lacks = lacking(ids);
    const std::set<std::string> missing(lacks.begin(), lacks.end());
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      if (!missing.contains(id)) out.push_back(id);
    }
    return out;
  }
  const std::string_view text = body();
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // The id is looked for as the last word of a line, which is where a "c" line holds its commit.
    // save() ends every line with a newline.
    if (commits_.contains(id) || text.find(" " + id + "\n") != std::string_view::npos)
      out.push_back(id);
  }
  return out;
}

std::vector<std::string> PatchIdStore::lacking(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> known;
  for (std::string_view line : base::split_lines_basic(body())) {
    // The last word of a "c" line is its commit. These views point into the mapping held by file_.
    if (line.starts_with("c ")) known.insert(base::strip(line.substr(line.rfind(' ') + 1)));
  }
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (!known.contains(id) && !commits_.contains(id)) out.push_back(id);
  }
  return out;
}

void PatchIdStore::put_commit(const std::string& id, const std::string& patch_id) {
  // A later put for the same commit replaces the earlier one. Nothing reaches the file until
  // save().
  commits_[id] = patch_id;
}

std::optional<PatchIdStore::BranchDiff> PatchIdStore::branch(const std::string& tip) {
  // Tips put in this run come first. A dropped tip gives none even while its old line is still in
  // the file.
  if (const auto found = branches_.find(tip); found != branches_.end()) return found->second;
  if (dropped_.contains(tip)) return std::nullopt;
  std::optional<BranchDiff> out;
  each_line_from("b " + tip + " ", [&](std::string_view line) {
    const std::vector<std::string_view> words = base::split_whitespace(line);
    // Only the first matching line is taken. A missing fourth word leaves patch_id empty, which
    // means the tip is on the target.
    if (words.size() >= 3 && !out)
      out = BranchDiff{std::string(words[2]), words.size() > 3 ? std::string(words[3]) : ""};
  });
  return out;
}

void PatchIdStore::put_branch(const std::string& tip, BranchDiff diff) {
  branches_[tip] = std::move(diff);
  // Putting a tip undoes an earlier drop.
  dropped_.erase(tip);
}

void PatchIdStore::drop_branch(const std::string& tip) {
  branches_.erase(tip);
  dropped_.insert(tip);
}

bool PatchIdStore::save(std::string* error) {
  if (!path_) return false;
  const std::string_view kept = body();
  // With nothing new and a whole file there is nothing to write. A file that is not whole is
  // rewritten even when empty, so it gets a stamp.
  if (!stamp_.empty() && commits_.empty() && branches_.empty() && dropped_.empty()) return true;
  std::vector<std::string> added;
  for (const auto& [commit, id] : commits_) added.push_back("c " + id + " " + commit);
  for (const auto& [tip, diff] : branches_) {
    added.push_back("b " + tip + " " + diff.base +
                    (diff.patch_id.empty() ? std::string() : " " + diff.patch_id));
  }
  std::vector<std::string_view> all;
  for (std::string_view line : base::split_lines_basic(kept)) {
    // A "b" line's tip is its second word. Kept lines for dropped or recomputed tips are left out
    // so the new line stands alone.
    const std::string tip(line.starts_with("b ") ? line.substr(2, line.find(' ', 2) - 2) : "");
    if (line.empty() || (!tip.empty() && (dropped_.contains(tip) || branches_.contains(tip))))
      continue;
    all.push_back(line);
  }
  all.insert(all.end(), added.begin(), added.end());
  // Sorting restores the order that first_line_from needs. The views in `all` point into `kept`
  // and `added`, which both live past this point.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::string lines;
  for (std::string_view line : all) lines.append(line).append("\n");
  const std::string written = new_stamp();
  const std::string text =
      std::string(kHead) + written + " " + std::to_string(lines.size()) + "\n" + lines;
  if (!base::atomic_write(*path_, text, 0644, error)) return false;
  // What is read from now on is the file as written.
  file_ = base::MappedFile();
  body_ = {};
  mapped_ = false;
  stamp_.clear();
  commits_.clear();
  branches_.clear();
  dropped_.clear();
  // The file is read back. This returns true only when it is whole and carries the stamp just
  // written.
  return stamp() == written;
}

}  // namespace velmor::services::record_carry
