#pragma once
// The commit attestation, `.commit-attestation.yaml`: its vocabulary and field checks, the
// staged-diff hash it states, the check that git's pre-commit hook runs on it, and what happens
// to it after the commit (archived under the commit's id, the changes it names sealed).
// `check`, `sync`, `loop` and `attest` call this; it prints nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/base/json.hpp"
#include "velmor/base/yaml.hpp"

namespace velmor::services::attestation {

using base::Json;

// ---- vocabulary and fields --------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> V2_PRIMITIVES = {
    "architecture", "data_model",   "data_flows",        "rules",
    "capabilities", "surface_area", "external_services", "tech_stack",
};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {"spec", "ticket",
                                                                           "bug-fix", "ad-hoc"};
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {
    "feature", "bug-fix", "refactor", "docs", "test", "chore"};
// The change-slug rule; a text is a slug when it matches as a whole, with nothing after it
// (not even a line break).
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";
bool is_change_spec_slug(std::string_view text);

// The attestation of the next commit, in the repository root.
inline constexpr const char* PENDING_ATTESTATION = ".commit-attestation.yaml";
// An attestation is a small YAML file; anything larger (1 MiB) is not one.
inline constexpr std::uintmax_t PENDING_ATTESTATION_CAP = 1024 * 1024;

// (errors, warnings) of a parsed attestation, in the order the checks produce them.
std::pair<std::vector<std::string>, std::vector<std::string>> validate_attestation_fields(
    const Json& data);

// The valid change slugs under provenance.velmor_change_specs, in list order; empty for any
// other shape.
std::vector<std::string> extract_change_spec_slugs(const Json& parsed);

// The values of the example attestation that stand for what each commit writes itself; an
// attestation copied without replacing them attests nothing. `field` is a dotted path.
struct ExamplePlaceholder {
  std::string_view field;
  std::string_view value;
};
inline constexpr std::array<ExamplePlaceholder, 5> EXAMPLE_PLACEHOLDERS = {{
    {"staged_diff_hash", "<hash of the staged diff>"},
    {"agent_session_id", "<the agent's session id>"},
    {"summary", "Add retry with backoff to the upload client"},
    {"provenance.velmor_change_specs", "upload-retry"},
    {"changes.data_flows.summary", "Uploads retry three times with exponential backoff"},
}};

// One line per field that still holds its example placeholder (in a list: as one of its
// entries), in the order of EXAMPLE_PLACEHOLDERS.
std::vector<std::string> example_placeholders_left(const Json& attestation);

// ---- the text ---------------------------------------------------------------------------------

// The text without a leading and a trailing "---" line, trimmed, lines joined with LF.
std::string strip_yaml_delimiters(std::string_view content);

// The YAML an attestation file holds, its "---" delimiter lines dropped.
base::YamlLoad parse_attestation(std::string_view text);

// The attestation text with its `agent_session_id` line written plain when it is quoted and
// the id reads the same without quotes, so the line has one form wherever it is looked for.
// Any other text comes back unchanged.
std::string with_plain_session_id(std::string_view text);

// The attestation text with the top-level line `slug: <slug>` added first (after a leading
// "---" line), when it has no `slug` of its own: the change an archived attestation shows for its
// commit. Any text that would not read back as the same mapping plus that member comes back
// unchanged.
std::string with_top_level_slug(std::string_view text, std::string_view slug);

// ---- the staged-diff hash ---------------------------------------------------------------------

// The staged-diff hash an attestation states, taken as the field check takes it:
// `staged_diff_hash`, or `diff_hash` when that holds nothing; trimmed. nullopt when the value
// taken is not non-blank text (the field check refuses such an attestation). The check
// compares it with the staged diff and the end of a commit with the diff of that commit, so
// both must read it alike.
std::optional<std::string> attested_hash(const Json& attestation);

// The hash of `git diff <args>` by the rule attestations state the staged diff with (SHA-256 of
// the bytes, every CR LF folded to LF, the attestation file left out). nullopt when git cannot
// run, fails or runs out of time, and then `why` (when given) says which.
std::optional<std::string> diff_hash(
    const std::filesystem::path& repo_root, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = std::chrono::seconds(10),
    std::string* why = nullptr);

// The staged-diff hash exactly as the check computes it (`git diff --staged`, no time limit).
std::optional<std::string> staged_diff_hash(const std::filesystem::path& repo_root,
                                            std::string* why = nullptr);

// ---- the check before a commit ----------------------------------------------------------------

struct CheckReport {
  std::vector<std::string> problems;   // each refuses the commit
  std::vector<std::string> notes;      // warnings and what could not be decided
  std::size_t milestone_problems = 0;  // of the problems, those of the changes' ledgers
};

// Every check of the pending attestation in the repository: its fields, the example's
// placeholders, its hash against the staged diff and, fail-open, the required milestones of
// the changes it names.
CheckReport check_attestation(const std::filesystem::path& repo_root);

// The check of an attestation already parsed, all but its staged-diff hash: the fields, the
// example's placeholders and the required milestones of the changes it names. After a commit
// this judges the attestation again, the commit itself standing for the staged diff.
CheckReport check_committed(const std::filesystem::path& repo_root, const Json& attestation);

// ---- after the commit -------------------------------------------------------------------------

// What the end of a commit did with a pending attestation.
struct CommitEnd {
  std::string commit;                   // the commit it attests; empty when it attests none
  std::string archived;                 // the attestation's file name in the archive
  std::vector<std::string> sealed;      // the changes it ended
  std::vector<std::string> not_sealed;  // why a change it names was not sealed, one line each
};

// Archives a pending attestation into the archive folder (as `<sha>.yaml` when it attests the
// last commit, else as `pending-<UTC time>.yaml`, or, with `only_of_the_commit`, not at all) and
// removes it; when it attests the last commit and passes the check, the changes it names end
// there and are sealed. nullopt when nothing was archived.
std::optional<CommitEnd> settle_pending_attestation(const std::filesystem::path& repo_root,
                                                    bool only_of_the_commit);

}  // namespace velmor::services::attestation
