#pragma once
// The texts set-up writes into a repository: the example attestation agents copy before a
// commit, and the scripts git's pre-commit, post-commit and pre-push hooks run.
//
// The scripts never stop a commit by accident: a missing velmor binary or a step that breaks
// lets the commit through with a note on standard error. Only the attestation check's own
// refusal (exit status 1 of `velmor check`) blocks a commit.

#include <string>

namespace velmor::hooks::scripts {

// A complete, valid `.commit-attestation.yaml` with every field the check reads, in YAML.
std::string example_attestation();

// scripts/velmor-attestation-check.sh: runs `velmor check` before a commit.
std::string attestation_pre_commit_script();

// scripts/velmor-post-commit-upload.sh: runs the post-commit sync after a commit, then sends
// the commit's record to the platform in the background when one waits for it.
std::string post_commit_upload_script();

// scripts/velmor-pre-push.sh: pushes the commit records to the remote a push goes to; never
// fails the push.
std::string pre_push_script();

}  // namespace velmor::hooks::scripts
