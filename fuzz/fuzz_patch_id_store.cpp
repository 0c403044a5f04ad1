// libFuzzer target for the patch ids carrying keeps (services/record/patch_id_store): the input
// is the file as a carry finds it.
//
// Besides crashes and sanitizer reports it checks:
//  - a stamp is read only from a file whole as written: its head, its stamp and the length it
//    states of the rest;
//  - a commit found by its patch id stands in the input on a line of that patch id;
//  - what is computed and saved over it is read back whole, under the stamp the save names:
//    each commit by its patch id, the branch's diff as put, a line kept from a whole input.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/services/record/patch_id_store.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::services::record_carry::PatchIdStore;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

const fs::path& store_path() {
  static const fs::path path = [] {
    // In memory where there is room: each save syncs its file.
    std::string dir = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    dir += "/fuzz_patch_id_store.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) fail("no temporary folder");
    return fs::path(dir) / "velmor-patch-ids";
  }();
  return path;
}

// The first "c <patch id> <commit>" line of the input, split.
bool first_commit_line(std::string_view text, std::string& patch_id, std::string& commit) {
  for (std::size_t at = text.find('\n') + 1; at != 0 && at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? 0 : end + 1;
    if (!line.starts_with("c ") || line.size() != 83 || line[42] != ' ') continue;
    patch_id = std::string(line.substr(2, 40));
    commit = std::string(line.substr(43, 40));
    if ((patch_id + commit).find_first_not_of("0123456789abcdef") == std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path& path = store_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  PatchIdStore store(path);
  const std::string stamp = store.stamp();
  const bool whole = !stamp.empty();
  if (whole) {
    const std::string head = "velmor patch ids 2 " + stamp + " ";
    const std::size_t eol = input.find('\n');
    if (!input.starts_with(head) || eol == std::string::npos ||
        input.substr(head.size(), eol - head.size()) != std::to_string(input.size() - eol - 1))
      fail("a stamp read from a file not whole");
  }
  std::string kept_patch_id;
  std::string kept_commit;
  const bool kept = whole && first_commit_line(input, kept_patch_id, kept_commit);
  const std::string probe = kept ? kept_patch_id : std::string(40, 'a');
  for (const std::string& commit : store.commits_with(probe)) {
    if (input.find("c " + probe + " ") == std::string::npos ||
        input.find(commit) == std::string::npos)
      fail("a commit found that no line of its patch id names");
  }
  (void)store.holding({probe, std::string(40, 'b')});
  (void)store.lacking({probe});
  (void)store.branch(std::string(40, 'c'));

  const std::string commit(40, '1');
  const std::string patch_id(40, '2');
  const std::string tip(40, '3');
  store.put_commit(commit, patch_id);
  store.put_branch(tip, {std::string(40, '4'), patch_id});
  if (!store.save()) fail("not saved");
  PatchIdStore again(path);
  if (again.stamp().empty() || again.stamp() != store.stamp()) fail("saved, not whole");
  const std::vector<std::string> found = again.commits_with(patch_id);
  if (std::find(found.begin(), found.end(), commit) == found.end()) fail("a commit put, lost");
  const std::optional<PatchIdStore::BranchDiff> branch = again.branch(tip);
  if (!branch || branch->base != std::string(40, '4') || branch->patch_id != patch_id)
    fail("a branch put, lost");
  if (kept) {
    const std::vector<std::string> still = again.commits_with(kept_patch_id);
    if (std::find(still.begin(), still.end(), kept_commit) == still.end())
      fail("a line kept, lost");
  }
  return 0;
}
