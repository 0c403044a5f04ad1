#pragma once
// Every place of a repository's `.velmor/` tree. Path arithmetic: nothing here creates a folder
// or fails; callers create what they write into. The one thing read is where a linked worktree's
// records are kept (records_root).
//
// Layout:
//   .velmor/                         repo_dir (also legacy_dir: the old plain-file marker)
//   .velmor/changes/<slug>/          changes_dir
//   .velmor/.platform/               platform_dir: caches, canonical configuration
//   .velmor/.platform/config.yaml    config_yaml
//   .velmor/.platform/ledger/        ledger_dir, one <slug>.jsonl per change
//   .velmor/.platform/loop/          loop_dir: <slug>.yaml states, .active-<key> pointers
//   .velmor/.platform/attestations/  attestations_dir: archived <sha>.yaml
//   .velmor/.platform/sealed/        sealed_dir: <slug>/<n>/ per sealed change (sealed_slug_dir)
//   .velmor/.platform/sessions/      sessions_dir (private): session-starts.json
//   .velmor/.platform/commits/       commits_dir (private): what the end of each commit keeps
//   .velmor/.platform/hooks.log      hooks_log (private): what the git hooks could not do
//
// Slugs and keys are joined as given; callers validate them before they reach here.
//
// The records of changes (ledger_dir, loop_dir, attestations_dir, sealed_dir and what lies in
// them) are the repository's, not a checkout's: a linked worktree keeps them in its main
// checkout, so a change begun in one worktree is found and sealed from another. What belongs to
// one checkout stays in its own root: the configuration and caches, the pending attestation,
// commits_dir (its index's trees, its HEAD's reflog), sessions_dir, hooks_log and outbox_dir.

#include <filesystem>
#include <string_view>
#include <vector>

namespace velmor::paths {

// The root whose `.velmor/.platform/` keeps the records of changes: for an absolute root of a
// linked worktree (its `.git` a file naming a folder with a `commondir`), the main checkout's
// root; any other root as given. Read from git's own files (`base/git_files`), no git started.
std::filesystem::path records_root(const std::filesystem::path& repo_root);

// The `.velmor` entry at the repository root.
std::filesystem::path repo_dir(const std::filesystem::path& repo_root);
// The same entry, as the home of the legacy configuration (config.json, config.yaml, or
// the entry itself when it is a plain file).
std::filesystem::path legacy_dir(const std::filesystem::path& repo_root);

// `.velmor/.platform/`: the cache files lie directly in it.
std::filesystem::path platform_dir(const std::filesystem::path& repo_root);
// The canonical project-local configuration, `.velmor/.platform/config.yaml`.
std::filesystem::path config_yaml(const std::filesystem::path& repo_root);
// The rules cache, `ruzizorezed.yaml` in the platform folder.
std::filesystem::path rules_yaml(const std::filesystem::path& repo_root);
// A cache file of the repository by its name (e.g. "velmorstate.yaml").
std::filesystem::path resolve(const std::filesystem::path& repo_root, std::string_view name);
// The cached agent guidance text of the platform (read only; nothing here fetches it).
std::filesystem::path guidance_file(const std::filesystem::path& repo_root);

// `.velmor/changes/`, one folder per change slug.
std::filesystem::path changes_dir(const std::filesystem::path& repo_root);
// The folder of the ledger files, and one slug's ledger (`<slug>.jsonl`, directly in it).
std::filesystem::path ledger_dir(const std::filesystem::path& repo_root);
std::filesystem::path ledger_jsonl(const std::filesystem::path& repo_root, std::string_view slug);

// `.velmor/.platform/loop/`: loop state files and session pointers.
std::filesystem::path loop_dir(const std::filesystem::path& repo_root);
// A slug's loop state (`<slug>.yaml`; slugs never begin with ".", so never ".active-").
std::filesystem::path loop_yaml(const std::filesystem::path& repo_root, std::string_view slug);
// A session pointer file, `.active-<key>`, directly in loop_dir.
std::filesystem::path loop_pointer(const std::filesystem::path& repo_root, std::string_view key);

// `.velmor/.platform/sessions/`, kept for the user alone: the last session start of each agent.
std::filesystem::path sessions_dir(const std::filesystem::path& repo_root);
// `session-starts.json` in sessions_dir.
std::filesystem::path session_starts(const std::filesystem::path& repo_root);

// The archive of attested commits (`<sha>.yaml`); it may not exist.
std::filesystem::path attestations_dir(const std::filesystem::path& repo_root);
// Changes sealed at their commit, moved out of the ledger and loop folders: `sealed/<slug>/`
// holds one numbered folder per sealed change of that slug (1, 2, ...), each with the
// change's ledger and loop state.
std::filesystem::path sealed_dir(const std::filesystem::path& repo_root);
std::filesystem::path sealed_slug_dir(const std::filesystem::path& repo_root,
                                      std::string_view slug);

// What the check and the end of a commit keep between them (private): the trees a check passed
// for, the seals still to finish, the last reflog entry judged, the failed late checks not told.
std::filesystem::path commits_dir(const std::filesystem::path& repo_root);
// The log of what velmor's git hooks could not do, for the user to read (private).
std::filesystem::path hooks_log(const std::filesystem::path& repo_root);
// The records of commits waiting to be sent to the platform, one file per commit (private).
std::filesystem::path outbox_dir(const std::filesystem::path& repo_root);

// The places kept for the user alone (folders 0700, files 0600: they carry session ids and
// commit summaries), as written now: ledger_dir, loop_dir (states, pointers, locks),
// attestations_dir, sealed_dir, sessions_dir, commits_dir, hooks_log and outbox_dir.
std::vector<std::filesystem::path> private_places(const std::filesystem::path& repo_root);

// The example attestation that set-up writes, inside platform_dir.
std::filesystem::path example_attestation(const std::filesystem::path& repo_root);

}  // namespace velmor::paths
