#pragma once
// A person's commit attested from its message: git's commit-msg hook gives the message once it
// is final (after the editor closed), and the attestation is written from its first line and
// checked there. The pre-commit check leaves such a commit to that hook. An agent's session
// still attests with `velmor attest`. It prints nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/services/attestation/attestation.hpp"

namespace velmor::services::attestation_message {

// How git cleans a message up before it keeps it (`--cleanup`, `commit.cleanup`).
enum class Cleanup { strip, whitespace, verbatim, scissors };

struct MessageRules {
  Cleanup cleanup = Cleanup::strip;
  // Whether the cleanup is git's default, whose mode depends on whether the editor ran: where
  // stripping the comment lines leaves nothing, they were the message (`-m "#12 ..."`).
  bool cleanup_guessed = true;
  std::string comment = "#";       // core.commentChar / core.commentString
  std::string encoding = "UTF-8";  // i18n.commitEncoding
};

struct Subject {
  std::string summary;    // the first line git keeps, in UTF-8; empty: git refuses the message
  std::string task_type;  // from the conventional-commit prefix, or the Velmor-Type trailer
};

// The summary and task type of a message as git will keep it.
Subject subject_of(std::string_view message, const MessageRules& rules);

// The task type a subject's conventional-commit prefix gives ("feat(ui)!: ..." is feature);
// "fixup!", "squash!" and "amend!" are looked through; no prefix is chore.
std::string task_type_of(std::string_view subject);

// The rules git keeps this commit's message by: its settings, and the options of the git
// command that runs the hook, where its process tells them.
MessageRules rules_of(const std::filesystem::path& repo_root);

// Whether the pending attestation's text was written from a commit message.
bool is_from_message(std::string_view text);

// Whether the pre-commit check leaves this commit to the commit-msg hook: a person's commit (no
// agent runs it), no attestation pending but one written from a message, no change of the
// person's own in flight, and velmor's commit-msg hook where git runs it.
bool left_to_message(const std::filesystem::path& repo_root);

// What the commit-msg hook did.
struct FromMessage {
  bool attested = false;              // false: not a commit to attest from its message
  std::vector<std::string> refusals;  // the attestation could not be written
  std::vector<std::string> notes;     // said beside the verdict (the changes left in flight)
  attestation::CheckReport report;    // the check of what was written
};

// At git's commit-msg hook: a commit left to it is attested from `message_file` (none: the
// message file git wrote last) and checked. A refused one leaves no
// attestation behind; a passing one is recorded as checked for the commit's tree.
FromMessage attest_from_message(const std::filesystem::path& repo_root,
                                const std::optional<std::filesystem::path>& message_file);

// The attestation the commit-msg hook would have written for `commit`, made by git without
// running that hook (a person's revert or cherry-pick), from the message git kept, stating
// `diff_hash` (the commit's own diff); nullopt where the hook would not have taken the commit
// (an agent's, a person's with an attestation or a change of their own, no velmor commit-msg
// hook) or the message has no summary. Throws repo::GitFailedError when git cannot say the
// message.
std::optional<std::string> attestation_of_made(const std::filesystem::path& repo_root,
                                               const std::string& commit,
                                               const std::string& diff_hash);

}  // namespace velmor::services::attestation_message
