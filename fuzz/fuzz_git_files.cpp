// libFuzzer target for the readers of git's own files (base/git_files): the `.git` file,
// `commondir`, a loose ref or HEAD, `packed-refs`, a reflog line, where a branch began, an
// index, `shallow`, and a rebase's `done`, `rewritten-list` and `rewritten-pending`.
//
// The input is given to each as its file. Besides crashes and sanitizer reports it checks:
//  - each reads the input through a view of a longer buffer as it reads the input alone
//    (nothing is read past its end);
//  - what each answers stands in the input as git writes it: the folder after "gitdir: ", the
//    id a ref starts with, the packed line "<id> <name>", the reflog line's ids at its start
//    and its message at its end; where a branch began; a shallow commit; a rebase step's
//    commit, a rewritten commit and the pending ones;
//  - a ref name taken is one git takes too, in the forms checked here;
//  - an index's entries and extensions are read within it, its tree an id in hex, the entries
//    listed under places asked for lie there.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/git_files.hpp"

namespace {

namespace git_files = velmor::base::git_files;
using Kind = git_files::RefValue::Kind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool is_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool same(const std::optional<git_files::RefText>& a, const std::optional<git_files::RefText>& b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->symbolic == b->symbolic && a->value == b->value));
}

bool same(const git_files::RefValue& a, const git_files::RefValue& b) {
  return a.kind == b.kind && a.id == b.id;
}

bool same(const std::optional<git_files::ReflogLine>& a,
          const std::optional<git_files::ReflogLine>& b) {
  return a.has_value() == b.has_value() &&
         (!a || (a->old_id == b->old_id && a->new_id == b->new_id && a->message == b->message));
}

// Every line's name, and a few names of no line.
void check_packed(std::string_view text, std::string_view longer) {
  std::string_view rest = text;
  for (int lines = 0; !rest.empty() && lines < 64; ++lines) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.starts_with('#')) continue;
    const std::string_view name = line.substr(space + 1);
    const git_files::RefValue value = git_files::packed_ref(text, name);
    if (!same(value, git_files::packed_ref(longer, name))) fail("packed-refs read past its end");
    if (value.kind == Kind::id) {
      if (!is_id(value.id)) fail("a packed id not in hex");
      if (text.find(value.id + " " + std::string(name) + "\n") == std::string_view::npos)
        fail("a packed id on no line of its name");
    }
    if (value.kind == Kind::absent) fail("a name on a line read as absent");
  }
  for (const std::string_view name : {"refs/heads/main", "refs/notes/velmor"}) {
    const git_files::RefValue value = git_files::packed_ref(text, name);
    if (!same(value, git_files::packed_ref(longer, name))) fail("packed-refs read past its end");
    if (value.kind == Kind::id &&
        text.find(value.id + " " + std::string(name) + "\n") == std::string_view::npos)
      fail("a packed id on no line of its name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string buffer = std::string(text) + " 0123456789abcdef\n\t> +0000 refs/heads/x\n";
  const std::string_view longer = std::string_view(buffer).substr(0, size);

  const std::optional<std::string> gitdir = git_files::gitfile_target(text);
  if (gitdir != git_files::gitfile_target(longer)) fail(".git file read past its end");
  if (gitdir) {
    if (gitdir->empty() ||
        gitdir->find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      fail("a folder of no one line");
    if (!text.starts_with("gitdir: " + *gitdir) ||
        text.substr(8 + gitdir->size()).find_first_not_of("\r\n") != std::string_view::npos)
      fail("a folder not as the .git file names it");
  }
  if (git_files::commondir_target(text) != git_files::commondir_target(longer))
    fail("commondir read past its end");

  const std::optional<git_files::RefText> ref = git_files::ref_text(text);
  if (!same(ref, git_files::ref_text(longer))) fail("a ref read past its end");
  if (ref && !ref->symbolic && (!is_id(ref->value) || !text.starts_with(ref->value)))
    fail("a ref's id not at its start");
  if (ref && ref->symbolic &&
      (!text.starts_with("ref:") || text.find(ref->value) == std::string_view::npos))
    fail("a symbolic ref's name not in it");

  if (git_files::ref_name_ok(text) != git_files::ref_name_ok(longer))
    fail("a name read past its end");
  if (git_files::ref_name_ok(text) &&
      (!text.starts_with("refs/") || text.find("..") != std::string_view::npos ||
       text.find("//") != std::string_view::npos || text.find('\0') != std::string_view::npos))
    fail("a ref name git refuses");

  check_packed(text, longer);

  const std::optional<git_files::ReflogLine> line = git_files::reflog_line(text);
  if (!same(line, git_files::reflog_line(longer))) fail("a reflog line read past its end");
  if (line) {
    if (!is_id(line->old_id) || line->old_id.size() != line->new_id.size())
      fail("reflog ids not in hex of one length");
    if (line->old_id.data() != text.data() ||
        line->new_id.data() != text.data() + line->old_id.size() + 1)
      fail("reflog ids not at the line's start");
    if (line->message.data() + line->message.size() != text.data() + text.size())
      fail("a reflog message not at the line's end");
  }

  if (git_files::index_is_empty(text) != git_files::index_is_empty(longer))
    fail("an index read past its end");
  if (git_files::index_is_empty(text) && ((size != 32 && size != 44) || !text.starts_with("DIRC")))
    fail("an index of more than a header and its checksum read as empty");

  const std::optional<git_files::RebaseStep> step = git_files::last_rebase_step(text);
  const std::optional<git_files::RebaseStep> step_again = git_files::last_rebase_step(longer);
  if (step.has_value() != step_again.has_value() ||
      (step && (step->kind != step_again->kind || step->commit != step_again->commit)))
    fail("a rebase's done read past its end");
  if (step && (step->commit.empty() != (step->kind == git_files::RebaseStep::Kind::other) ||
               text.find(step->commit) == std::string_view::npos))
    fail("a rebase step's commit not in it");
  const std::string_view last_line = text.substr(text.rfind('\n', text.size() - 1) + 1);
  if (const std::optional<std::string> from = git_files::rewritten_from(text, last_line)) {
    if (from != git_files::rewritten_from(longer, last_line))
      fail("a rewritten-list read past its end");
    if (!is_id(*from) || text.find(*from) == std::string_view::npos)
      fail("a rewritten-list's commit not on its lines");
  }
  const std::vector<std::string> pending = git_files::rewritten_pending(text);
  if (pending != git_files::rewritten_pending(longer)) fail("rewritten-pending read past its end");
  for (const std::string& id : pending) {
    if (!is_id(id) || text.find(id) == std::string_view::npos)
      fail("a pending commit not on its lines");
  }

  const std::optional<std::vector<std::string>> shallow = git_files::shallow_ids(text);
  if (shallow != git_files::shallow_ids(longer)) fail("a shallow file read past its end");
  for (const std::string& id : shallow.value_or(std::vector<std::string>())) {
    if (!is_id(id) || text.find(id) == std::string_view::npos)
      fail("a shallow commit not on its lines");
  }

  // The input as a branch's reflog and as HEAD's, the branch named as HEAD's last line may name
  // it.
  const std::string_view branch = last_line.substr(last_line.rfind(' ') + 1);
  const std::optional<std::string> start = git_files::branch_start(text, text, branch);
  if (start != git_files::branch_start(longer, longer, branch)) fail("a reflog read past its end");
  if (start && (start->empty() || text.find(*start) == std::string_view::npos))
    fail("a branch's start not in its reflog");

  constexpr std::array<std::string_view, 2> kPlaces = {"a", ".velmor/.platform"};
  for (const std::string_view path : {"a", ".commit-attestation.yaml"}) {
    const std::optional<git_files::IndexFacts> facts = git_files::index_facts(text, path, kPlaces);
    const std::optional<git_files::IndexFacts> again =
        git_files::index_facts(longer, path, kPlaces);
    if (facts.has_value() != again.has_value() ||
        (facts && (facts->holds != again->holds || facts->tree != again->tree ||
                   facts->under != again->under)))
      fail("an index's entries read past its end");
    if (facts && facts->tree && !is_id(*facts->tree)) fail("an index's tree not in hex");
    for (const std::string& name : facts ? facts->under : std::vector<std::string>{}) {
      const bool placed = std::any_of(kPlaces.begin(), kPlaces.end(), [&](std::string_view place) {
        return name == place || name.starts_with(std::string(place) + "/");
      });
      if (!placed) fail("an index entry listed outside the places asked for");
    }
  }
  return 0;
}
