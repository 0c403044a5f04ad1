#pragma once
// The attestation of what is staged, written for the caller: `velmor attest`. The hash is the
// check's own; who writes it comes from the caller's session (the identity `loop start` binds
// with) and the facts its agent keeps of it; the change is the one bound to that session, or
// the single change in flight no one holds; what only the writer knows (the summary, the task
// type, the primitives the commit changes) comes from the options. It prints nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"
#include "velmor/services/attestation/attestation.hpp"

namespace velmor::services::attestation_draft {

using base::Json;

// The values a person at a terminal, with no agent running, is written with.
inline constexpr std::string_view PERSON_AGENT = "human";
inline constexpr std::string_view PERSON_SESSION =
    "default";  // the binding `loop start` makes without one
// The model of an agent whose records name none.
inline constexpr std::string_view UNKNOWN_MODEL = "unknown";

// Who writes the attestation.
struct Author {
  std::string agent;
  std::string agent_id;
  std::string agent_provider;
  std::string agent_model;
  std::optional<std::string> agent_session_id;
  bool person = false;  // no agent runs the command
};

struct Request {
  std::optional<std::string> summary;
  std::optional<std::string> task_type;
  std::vector<std::string> changed;  // "primitive=summary", as given
  bool rules_checked = false;        // the writer says the rules were checked
  std::optional<std::string> slug;   // the change, when the writer names it
  std::optional<std::string> agent;  // as `loop start` takes them
  std::optional<std::string> session_id;
  bool no_change = false;  // ad-hoc, whatever is in flight
  // What `git commit` will take: the index; with `all` the tracked changes (`git commit -a`);
  // with `paths` those paths over HEAD (`git commit <paths>`).
  bool all = false;
  std::vector<std::string> paths;
  bool amend = false;  // nothing new is allowed (a reword); names HEAD's own change
  bool allow_empty = false;
  bool from_message = false;  // written by the commit-msg hook from the commit's message
  // The hash to state, of a commit already made (its own diff), instead of what `git commit`
  // will take.
  std::optional<std::string> diff_hash;
  // The person's git name and e-mail as repo::detect_git_author gives them (null: none), where
  // the caller has read them already.
  std::optional<Json> git_author;
};

struct Draft {
  Json attestation;  // the mapping, in the order written
  std::string text;  // the file's text
  Author author;
  std::optional<std::string> slug;  // the change it names
  // With no change named, the changes in flight that this commit does not end; one line.
  std::optional<std::string> left_in_flight;
};

// Why an attestation is not written: one line per thing to mend, in the check's own words where
// the check has words for it.
class Refused : public base::Failure {
 public:
  explicit Refused(std::vector<std::string> lines);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The author from the caller's identity, as `loop start` finds it.
Author find_author(const std::filesystem::path& repo_root, const std::optional<std::string>& agent,
                   const std::optional<std::string>& session_id);

// The attestation of what the commit will take. Refused: nothing to commit (unless a reword
// or an empty commit is asked), options that do not validate, a slug that is no slug, several
// changes in flight and none named or bound. A person (no agent runs it) names a change only
// through `slug` or the repository's default binding; an agent's session through `slug` or its
// own binding, else the single change in flight that no other session and no person holds.
Draft draft(const std::filesystem::path& repo_root, const Request& request);

// The first line of an attestation written from a commit message.
inline constexpr std::string_view FROM_MESSAGE_HEADER =
    "# Written by velmor from the commit message; velmor check reads it before the commit.";

// The verdict `velmor check` will give at the commit the request describes: for `all` and
// `paths`, on the index git builds aside for that commit.
attestation::CheckReport verdict(const std::filesystem::path& repo_root, const Request& request);

enum class Written { created, replaced, unchanged };

// Writes the draft to `.commit-attestation.yaml` in the repository root. An attestation there
// that says anything else (its time aside) is replaced only with `force`; Refused otherwise, and
// for a file there that is no regular file. One that says the same is left as it is, and the
// draft then holds it.
Written write(const std::filesystem::path& repo_root, Draft& draft, bool force);

}  // namespace velmor::services::attestation_draft
