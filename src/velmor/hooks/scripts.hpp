#pragma once
// The texts set-up writes into a repository: the example attestation agents copy before a
// commit, and the two scripts git's pre-commit and post-commit hooks run.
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

// scripts/velmor-post-commit-upload.sh: runs the post-commit sync after a commit.
std::string post_commit_upload_script();

}  // namespace velmor::hooks::scripts
