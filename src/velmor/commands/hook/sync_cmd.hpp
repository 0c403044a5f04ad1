#pragma once
// `velmor sync`: the local upkeep of a repository. It ends the commits made since the last one
// it ended (the attestation service judges each as it was made, archives a commit's attestation
// into `.velmor/.platform/attestations/` as `<sha>.yaml` and seals the changes a passing one
// names, retrying seals still pending; each judged commit's record becomes its git note),
// archives a pending attestation of no commit as `pending-<UTC time>.yaml`, moves legacy residue
// into the trash, and in connected mode refreshes the cache files the platform serves and sends
// the commit records still waiting for it. By hand it also fetches the remote's commit records,
// merges them into ours and pushes ours there (where records are shared), and where the branch
// goes when that is another remote. By hand it prints one
// summary line of what it did (judged, written, fetched, merged, pushed, sent), an error line
// (exit 1) when a change could not be sealed, a commit failed its check after it was made, a
// record waits for git, a refresh, a fetch, a push or a send failed, or the project
// configuration cannot be read (nothing then leaves the machine); with `--session-start`
// (the agents' session-sync row) or `--git-hook` (the post-commit script) it prints nothing,
// never fails, logs what it could not do in `.velmor/.platform/hooks.log` and waits on the
// platform a few seconds at most. `--send-records` (the post-commit script, in the background)
// only sends the waiting records; `--pre-push REMOTE` (git's pre-push hook) judges the commits
// made with git's hooks off, then pushes the records to the remote being pushed to, saying in
// one line on standard error when they could not go.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/attestation/attestation.hpp"
#include "velmor/services/record/commit_record.hpp"
#include "velmor/services/record/record_exchange.hpp"
#include "velmor/services/record/record_outbox.hpp"

namespace velmor::commands::sync_cmd {

struct SyncReport {
  services::attestation::EndReport end;  // what the end of the commits did
  std::vector<std::string> residue;      // legacy names handled
  std::string mode;                      // "connected" or "local"
  std::vector<std::string> fetched;      // cache files refreshed from the platform
  std::vector<std::string> absent;       // cache files the platform has none of yet
  std::vector<std::pair<std::string, std::string>> failed;  // cache file, why not refreshed
  std::size_t notes = 0;                                // commit records written as git notes now
  services::commit_record::WaitingNotes waiting_notes;  // those git did not take yet
  std::optional<services::record_exchange::FetchReport> records;  // the remote's, by hand only
  std::optional<services::record_exchange::PushReport> pushed;    // ours to it, by hand only
  // Ours to the remote the branch goes to, where that is not the team's: by hand only.
  std::optional<std::pair<std::string, services::record_exchange::PushReport>> branch_pushed;
  std::optional<services::record_outbox::SendReport> sent;        // to the platform
  // Why nothing left this machine though nothing said `share: false`: the project
  // configuration cannot be read (by hand only).
  std::optional<std::string> kept_home;
};

struct SyncSteps {
  bool fetch_records = false;  // fetch and merge the remote's commit records
  bool push_records = false;   // then push ours to that remote, where records are shared
  bool send_records = false;   // send the records waiting for the platform
};

// The steps both paths share.
SyncReport sync_repository(const std::filesystem::path& repo_root,
                           const services::attestation::EndOptions& options,
                           const SyncSteps& steps = {});

// Whether the team's remote refused our records while the remote the branch goes to took them (a
// contributor's fork beside a base they cannot push to): said, and no failure.
bool team_refusal_left(const SyncReport& report);

// Whether the report holds a failure: a seal not done, a commit refused after it was made, a
// refresh that failed, records the platform was not reached for.
bool failed(const SyncReport& report);

// The summary line of a report (plain text); the failures, each with its cause, come first.
std::string summary_line(const SyncReport& report);

// Declares the command, registered on the root group as "sync".
cli::Command sync();

}  // namespace velmor::commands::sync_cmd
