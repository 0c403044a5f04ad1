// The rewrites of commits judged here: an amend or a rebase that moves a sealed change's record
// to the new commit, a rebase pick judged as the commit it picked, a fixup or squash judged from
// the commits it combines, and a reword that adds nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/files.hpp"
#include "velmor/base/git_files.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/repo/own_state.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/attestation/attestation_end_internal.hpp"
#include "velmor/services/attestation/attestation_internal.hpp"
#include "velmor/services/end/change_seal.hpp"
#include "velmor/services/loop/ledger_engine.hpp"

namespace velmor::services::attestation::detail {

namespace fs = std::filesystem;

namespace {

// The folder of the rebase in progress, as git names it: its state is read there.
std::optional<fs::path> rebase_state(const fs::path& repo_root) {
  const std::optional<std::string> state =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-path", "rebase-merge"})
          .value;
  if (!state || state->empty()) return std::nullopt;
  return fs::path(*state);
}

// The commit a rebase picked to make `made.commit`, while the rebase still says so: its list of
// the commits it rewrote, or (for the pick just made) the last step it did.
std::optional<std::string> rebase_origin(const fs::path& repo_root, const Made& made) {
  const std::optional<fs::path> state = rebase_state(repo_root);
  if (!state) return std::nullopt;
  if (std::optional<std::string> from = base::git_files::read_rewritten_from(*state, made.commit))
    return from;
  if (rev_parse(repo_root, "HEAD") != made.commit) return std::nullopt;
  const std::optional<base::git_files::RebaseStep> step =
      base::git_files::read_last_rebase_step(*state);
  if (!step || step->kind != base::git_files::RebaseStep::Kind::pick) return std::nullopt;
  return rev_parse(repo_root, step->commit + "^{commit}");
}

// A rebase pick of a commit judged here before, the same change on another base: judged as that
// commit was, its changes' records moved to the pick and its archive copied for it. The verdict
// it inherits; nullopt when the pick is another change (its patch id differs) or the commit it
// replaces passed no check.
std::optional<Verdict> follow_rebase(const fs::path& repo_root, const Made& made,
                                     const std::string& origin) {
  const std::optional<Json> block = detail::commit_block(repo_root, origin);
  if (!block) return std::nullopt;
  const std::string* check_text = text_member(*block, "check");
  const std::string* patch_id = text_member(*block, "patch_id");
  const std::optional<Verdict> check =
      check_text != nullptr ? parse_verdict(*check_text) : std::nullopt;
  if (!check || patch_id == nullptr || !seals(*check)) return std::nullopt;
  const std::optional<DiffPrint> own =
      diff_print(repo_root, {parent_of(repo_root, made.commit), made.commit});
  if (!own || own->patch_id != *patch_id) return std::nullopt;
  const fs::path file = paths::attestations_dir(repo_root) / (origin + ".yaml");
  const base::FileRead text = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  if (!text || repo::tracked_as_own_state(repo_root, file)) return std::nullopt;
  const Json moved = follow_rewrite(repo_root, origin, made.commit, Road::rebase, *check);
  Json copy = Json::object();
  copy["check"] = std::string(verdict_text(*check));
  copy["how"] = made.how;
  copy["replaces"] = origin;
  copy["patch_id"] = *patch_id;
  // A person's reword stays one, wherever the rebase moves it.
  if (const std::string* by = text_member(*block, "reworded_by")) copy["reworded_by"] = *by;
  Json sealed = base::object_member(*block, "sealed");
  for (const auto& [slug, pin] : moved.items()) sealed[slug] = pin;
  if (!sealed.empty()) copy["sealed"] = std::move(sealed);
  base::atomic_write_or_throw(detail::archive_folder(repo_root) / (made.commit + ".yaml"),
                              detail::with_commit_block(text.data, copy), 0600);
  return *check;
}

// The commits a fixup or squash just made combines, while the rebase still says which: those the
// rebase folded together so far (the first is the one the others go into), then the one this
// step folded in. Empty when the rebase no longer says.
std::vector<std::string> combined_commits(const fs::path& repo_root, const Made& made) {
  std::vector<std::string> combined;
  const std::optional<fs::path> state = rebase_state(repo_root);
  if (!state || rev_parse(repo_root, "HEAD") != made.commit) return combined;
  // The last step done: "fixup [-C | -c] <commit> ..." or "squash <commit> ...".
  const std::optional<base::git_files::RebaseStep> step =
      base::git_files::read_last_rebase_step(*state);
  if (!step || step->kind != base::git_files::RebaseStep::Kind::fold) return combined;
  const std::optional<std::string> folded_commit = rev_parse(repo_root, step->commit + "^{commit}");
  if (!folded_commit) return combined;
  combined = base::git_files::read_rewritten_pending(*state);
  if (combined.empty()) combined.push_back(made.replaced);
  combined.push_back(*folded_commit);
  return combined;
}

// Whether HEAD before a fixup or squash (`made.replaced`) is git's own work on the commits it
// folded so far (`combined` but the last), as HEAD's reflog tells: each step back to the first
// of them made by git alone (a pick, or a fixup or squash), none resolved by a person's hand
// (`rebase --continue`) nor amended. Such a step holds only what its commits held, whatever its
// own judgement: where one of them passed no check, so did it.
bool folded_by_git(const fs::path& repo_root, const Made& made,
                   const std::vector<std::string>& combined) {
  const std::vector<Made> lately = made_lately(repo_root);
  std::string at = made.replaced;
  for (std::size_t step = 0; step < combined.size(); ++step) {
    // The first commit itself, where the rebase left it as it was.
    if (at == combined.front()) return true;
    const auto line = std::find_if(lately.rbegin(), lately.rend(),
                                   [&](const Made& one) { return one.commit == at; });
    if (line == lately.rend()) return false;
    const std::string& how = line->how;
    if (how.ends_with("(pick)") || how.ends_with("(reword)") || how.ends_with("(edit)"))
      return true;
    if (!how.ends_with("(fixup)") && !how.ends_with("(squash)")) return false;
    at = line->replaced;
  }
  return false;
}

// A fixup or squash that git applied with no conflict resolved by hand: judged from the commits
// it combines. Checked (late, where one was) when each of them passed its check here, its archive
// a copy of the first one's with the changes of all moved to it; else unchecked, saying how many
// passed none.
void judge_combination(const fs::path& repo_root, const Made& made, CommitVerdict& verdict) {
  const std::vector<std::string> combined = combined_commits(repo_root, made);
  if (combined.empty()) return;
  verdict.combined = combined;
  // The check that passed for a commit here, as its archive says.
  const auto passed = [&](const std::string& commit) -> std::optional<Json> {
    std::optional<Json> block = detail::commit_block(repo_root, commit);
    const std::string* check = block ? text_member(*block, "check") : nullptr;
    const std::optional<Verdict> found = check ? parse_verdict(*check) : std::nullopt;
    if (!found || !seals(*found)) return std::nullopt;
    return block;
  };
  // HEAD before this step holds the commits folded so far: where a person's hand made it (a pick
  // whose conflict a person resolved), none of them counts as checked. Only the commits a branch
  // held are counted, never git's combinations of them on the way.
  const bool folded_so_far =
      passed(made.replaced).has_value() || folded_by_git(repo_root, made, combined);
  std::size_t unchecked = 0;
  bool late = false;
  Json sealed = Json::object();
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const std::optional<Json> block =
        folded_so_far || i + 1 == combined.size() ? passed(combined[i]) : std::nullopt;
    if (!block) {
      ++unchecked;
      continue;
    }
    late = late || *text_member(*block, "check") == verdict_text(Verdict::checked_late);
    const Json pins = base::object_member(*block, "sealed");
    for (const auto& [slug, pin] : pins.items()) sealed[slug] = pin;
  }
  if (unchecked > 0) {
    verdict.reason = "it combines " + std::to_string(combined.size()) + " commits, " +
                     std::to_string(unchecked) + " of them not checked";
    return;
  }
  const fs::path file = paths::attestations_dir(repo_root) / (combined.front() + ".yaml");
  const base::FileRead text = base::read_regular_file(file, PENDING_ATTESTATION_CAP, false);
  if (!text || repo::tracked_as_own_state(repo_root, file)) return;
  std::string why;
  const std::optional<DiffPrint> own = diff_print(
      repo_root, {parent_of(repo_root, made.commit), made.commit}, std::chrono::seconds(10), &why);
  if (!own) throw repo::GitFailedError(why);
  const Verdict check = late ? Verdict::checked_late : Verdict::checked;
  // The changes sealed at the commit HEAD was and at the one folded in now end at this one.
  for (const std::string& replaced : {made.replaced, combined.back()}) {
    const Json moved = follow_rewrite(repo_root, replaced, made.commit, Road::rebase, check);
    for (const auto& [slug, pin] : moved.items()) sealed[slug] = pin;
  }
  Json copy = Json::object();
  copy["check"] = std::string(verdict_text(check));
  copy["how"] = made.how;
  copy["combines"] = combined;
  if (const std::optional<Json> first = detail::commit_block(repo_root, combined.front())) {
    if (const std::string* by = text_member(*first, "reworded_by")) copy["reworded_by"] = *by;
  }
  copy["patch_id"] = own->patch_id;
  copy["diff_hash"] = own->hash;
  if (!sealed.empty()) copy["sealed"] = std::move(sealed);
  base::atomic_write_or_throw(detail::archive_folder(repo_root) / (made.commit + ".yaml"),
                              detail::with_commit_block(text.data, copy), 0600);
  verdict.check = check;
  verdict.reason.clear();
  verdict.archived = made.commit + ".yaml";
}

}  // namespace

Json follow_rewrite(const fs::path& repo_root, const std::string& replaced,
                    const std::string& commit, Road how, Verdict check) {
  Json moved = Json::object();
  // The replaced commit's own archive says which commit took its place: it shipped no more.
  try {
    detail::update_commit_block(repo_root, replaced,
                                [&](Json& block) { block["replaced_by"] = commit; });
  } catch (const std::exception& e) {
    log().debug("the archive of {} does not say it was replaced: {}", replaced, e.what());
  }
  std::error_code ec;
  const fs::path sealed = paths::sealed_dir(repo_root);
  if (!fs::is_directory(fs::symlink_status(sealed, ec))) return moved;
  for (const fs::directory_entry& entry : fs::directory_iterator(sealed, ec)) {
    const std::optional<ledger_engine::Slug> change =
        ledger_engine::Slug::parse(entry.path().filename().string());
    if (!change) continue;
    const std::string& slug = change->text();
    const std::vector<fs::path> folders = change_seal::sealed_folders(repo_root, slug);
    if (folders.empty()) continue;
    try {
      const base::FileRead read =
          base::read_regular_file(folders.back() / change_seal::SEALED_LEDGER,
                                  std::numeric_limits<std::uintmax_t>::max(), false);
      if (!read) continue;
      const std::vector<ledger_engine::LedgerRecord> records =
          ledger_engine::parse_records(read.data);
      if (change_seal::sealed_commit(records) != replaced) continue;
      const std::optional<std::string> sealing = change_seal::first_sealed_commit(records);
      const std::string folder = folders.back().filename().string();
      const change_seal::SealPin pin = change_seal::record_replaced(
          repo_root, slug, folder, replaced, commit,
          Json{{"how", std::string(road_text(how))}, {"check", std::string(verdict_text(check))}});
      moved[slug] = pin_json(pin);
      if (sealing) {
        detail::update_commit_block(repo_root, *sealing,
                                    [&](Json& block) { block["sealed"][slug] = pin_json(pin); });
      }
    } catch (const std::exception& e) {
      log().debug("the {} of {} was not recorded in {}: {}", road_text(how), replaced, slug,
                  e.what());
      hook_log(repo_root, "commit " + short_commit(commit) + " replaced " + short_commit(replaced) +
                              " but change " + slug +
                              " still names the replaced commit: " + e.what());
    }
  }
  return moved;
}

void judge_unchecked(const fs::path& repo_root, const Made& made, bool pending,
                     CommitVerdict& verdict) {
  verdict.check = Verdict::unchecked;
  verdict.reason = pending ? "its pending attestation attests another diff"
                           : "no attestation and no check passed for it";
  if (made.road != Road::rebase) return;
  if (made.how.ends_with("(fixup)") || made.how.ends_with("(squash)")) {
    judge_combination(repo_root, made, verdict);
    return;
  }
  const std::optional<std::string> origin = rebase_origin(repo_root, made);
  if (!origin) return;
  verdict.replaced = *origin;
  try {
    if (std::optional<Verdict> check = follow_rebase(repo_root, made, *origin)) {
      verdict.check = *check;
      verdict.reason.clear();
      verdict.archived = made.commit + ".yaml";
    }
  } catch (const std::exception& e) {
    log().debug("the rebase of {} into {} was not followed: {}", *origin, made.commit, e.what());
  }
}

bool adds_nothing(const fs::path& repo_root, const Made& made, const CommitHeads& heads,
                  const Witness& witness) {
  if ((made.road != Road::amend && !made.how.ends_with("(reword)")) || !witness.tree ||
      made.replaced.empty())
    return false;
  const auto read = heads.find(made.replaced);
  const std::optional<CommitHead> before =
      read != heads.end() ? read->second : commit_head(repo_root, made.replaced);
  return before && before->tree == *witness.tree && before->parents == witness.parents;
}

}  // namespace velmor::services::attestation::detail
