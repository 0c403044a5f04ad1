#include "velmor/hooks/scripts.hpp"

namespace velmor::hooks::scripts {

std::string example_attestation() {
  return R"(# Example commit attestation.
#
# Before each commit, .commit-attestation.yaml in the repository root says what the commit is,
# in this shape. `velmor attest --summary "..." --type feature` writes it for what is staged;
# git's pre-commit hook runs `velmor check`, which validates it; the `process` section is never
# written by hand: velmor derives it from the change's ledger. Written by hand, it holds this
# commit's own values (the check refuses the example's placeholders), and the hash is what
#   git diff --staged --no-ext-diff --no-color -- ':(top,exclude,glob).commit-attestation.yam[l]' | sed 's/\r$//' | sha256sum | cut -d' ' -f1
# prints once everything is staged (this file itself never counts; anything else of its name does).
staged_diff_hash: "<hash of the staged diff>"
agent_model: "claude-sonnet-4"
agent: "claude-code"
agent_provider: "anthropic"
agent_id: "claude-code"
agent_session_id: <the agent's session id>
timestamp: "2026-01-01T12:00:00Z"
summary: "Add retry with backoff to the upload client"
task_type: feature            # feature, bug-fix, refactor, docs, test or chore
provenance:
  type: spec                  # spec, ticket, bug-fix (legacy) or ad-hoc
  velmor_change_specs:
    - upload-retry
rules:
  checked: true
changes:                      # all eight primitives; {changed: false} when untouched
  architecture:
    changed: false
  data_model:
    changed: false
  data_flows:
    changed: true
    summary: "Uploads retry three times with exponential backoff"
  rules:
    changed: false
  capabilities:
    changed: false
  surface_area:
    changed: false
  external_services:
    changed: false
  tech_stack:
    changed: false
)";
}

std::string attestation_pre_commit_script() {
  return R"(#!/usr/bin/env bash
# velmor-attestation-check: run by git's pre-commit and pre-merge-commit hooks, and by its
# commit-msg hook with --commit-msg and the message file.
# Only the check's own refusal (exit status 1) stops the commit; a missing velmor binary or a
# check that breaks lets the commit through with a note.
# The commit's pre-commit hook has said it already by the time commit-msg runs.
if ! command -v velmor >/dev/null 2>&1; then
  if [ "$1" != --commit-msg ]; then
    echo "velmor: not found on PATH, attestation check skipped" >&2
  fi
  exit 0
fi
velmor check "$@"
status=$?
if [ "$status" -eq 1 ]; then
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "velmor: attestation check could not run (exit status $status), commit not blocked" >&2
fi
exit 0
)";
}

std::string post_commit_upload_script() {
  return R"script(#!/usr/bin/env bash
# velmor-post-commit-upload: run by git's post-commit and post-merge hooks. Archives the
# commit's attestation and writes its record as a git note (velmor sync), which then sends the
# record to the platform in the background when a linked project waits for it. Never fails the
# commit.
if ! command -v velmor >/dev/null 2>&1; then
  exit 0
fi
if ! velmor sync --git-hook >/dev/null 2>&1; then
  echo "velmor: post-commit sync failed; run 'velmor sync' to retry" >&2
fi
exit 0
)script";
}

std::string pre_push_script() {
  return R"(#!/usr/bin/env bash
# velmor-pre-push: run by git's pre-push hook (or the pre-commit framework's pre-push stage).
# Pushes the commit records (refs/notes/velmor) to the remote being pushed to, within a few
# seconds; says in one line when they could not go. Never fails or blocks the push.
if ! command -v velmor >/dev/null 2>&1; then
  exit 0
fi
remote=${1:-${PRE_COMMIT_REMOTE_NAME:-}}
if [ -z "$remote" ]; then
  exit 0
fi
# velmor reads the refs being pushed from standard input without taking them from the hook.
velmor sync --pre-push="$remote"
exit 0
)";
}

}  // namespace velmor::hooks::scripts
