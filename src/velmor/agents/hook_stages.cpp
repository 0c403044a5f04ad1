/*
 * Defines the constant tables the header declares and the lookups over them. The phase tables
 * answer whether a tag is declared, retired or known. HOOK_TYPE_FILES maps a hook type to its
 * folder, file and layout. LEGACY_COMMANDS maps each phase to the exact untagged command lines.
 * Every Json and const char* overload narrows to the string_view form, so a non-text value or a
 * null pointer gives false or nullopt before any table is searched. row_matches joins the two
 * halves: a known tag decides alone, else the trimmed command must equal a legacy line.
 */
#include "velmor/agents/hook_stages.hpp"

#include <algorithm>

#include "velmor/base/text.hpp"

namespace velmor::agents::hook_stages {

using velmor::base::Json;

// is_declared scans this table through in_table. A phase absent from both this table and
// RETIRED_HOOK_STAGES is not known, so its tagged rows are judged only by their command text in
// row_matches.
const std::array<HookStage, 9> HOOK_STAGES = {{
    {"session_sync",
     "Refreshes the offline context cache at session start. Destructive: it also scoops any "
     "pending .commit-attestation.yaml, which is why it is kept distinct from the read-only "
     "session_start emitter below."},
    {"session_start", "Injects rules and context at session start (read-only emitter)."},
    {"pre_commit", "Injects the pre-commit gate's rules, scoped to git commit/add."},
    {"pre_push", "Injects the pre-push gate's rules, scoped to git push."},
    {"enforcement",
     "Injects enforceable rules on every tool call. Deliberately unscoped, since enforceable "
     "rules must also see non-git commands."},
    {"loop_status",
     "Re-injects the active change's loop and ledger state. Fires on resume and "
     "post-compaction, which is what makes process state survive a context compaction."},
    {"stop_gate", "Blocks turn end while the active change's loop criteria are unmet."},
    {"auto_mark_spec_approved",
     "Records a spec-approved milestone from a plan-mode approval. The harness witnesses the "
     "ExitPlanMode tool event directly, so this is evidence rather than self-report."},
    {"attention", "Records that the human is needed, for the desktop app to surface."},
}};

// Retired phases stay listed so is_known still accepts their tag and row_matches can find their
// rows to remove them. They are absent from HOOK_STAGES, so is_declared rejects them.
const std::array<HookStage, 1> RETIRED_HOOK_STAGES = {{
    {"auto_mark_tests_run",
     "Recorded a tests-run milestone by pattern-matching the shell command string. Removed "
     "because a matcher cannot tell `npx vitest run` from `rg 'vitest'`: measured across this "
     "workspace, half the harness-marked test runs were fabricated, and both commit gates "
     "credited them. Agents self-report test runs instead \xE2\x80\x94 a weaker claim, honestly "
     "labelled, rather than a stronger one that is false. Note what this does and does not "
     "buy: it removes a source of ACCIDENTAL false evidence, which is the failure that was "
     "actually observed. It does not make the ledger unforgeable, and it leaves `tests-run` "
     "with no witnessed form at all. Restoring one means having velmor execute the command "
     "and read its real exit code, rather than guessing from its text."},
}};

// Lookups stop at the first entry whose type matches. Each type appears once, so each type maps to
// exactly one file. Cursor's entry is the only flat one.
const std::array<HookTypeFile, 4> HOOK_TYPE_FILES = {{
    {"claude-code-hook", ".claude", "settings.json", HookLayout::grouped},
    {"codex-hook", ".codex", "hooks.json", HookLayout::grouped},
    {"gemini-hook", ".gemini", "settings.json", HookLayout::grouped},
    {"cursor-hook", ".cursor", "hooks.json", HookLayout::flat},
}};

namespace {

// Each array lists one phase's untagged command lines. LEGACY_COMMANDS holds spans over them,
// which is why they live at namespace scope for the whole program. row_matches compares them
// exactly after trimming, so editing even one space here stops older rows from being recognised,
// and therefore from being removed.
constexpr std::string_view kSessionSync[] = {"velmor sync --session-start"};
constexpr std::string_view kSessionStart[] = {
    "velmor rules context --phase session_start --event SessionStart",
    "velmor rules context --phase session_start --event SessionStart --agent codex-cli",
    "velmor rules context --phase session_start --event SessionStart --agent gemini-cli",
    "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start "
    "--agent cursor",
};
constexpr std::string_view kPreCommit[] = {
    "velmor rules context --phase pre_commit --event PreToolUse",
    "velmor rules context --phase pre_commit --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kPrePush[] = {
    "velmor rules context --phase pre_push --event PreToolUse",
    "velmor rules context --phase pre_push --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kEnforcement[] = {
    "velmor rules context --event PreToolUse --agent claude-code",
    "velmor rules context --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kLoopStatus[] = {
    "velmor loop status --brief",
    "velmor loop status --brief --from-hook --agent claude-code",
    "velmor loop status --brief --from-hook --agent codex-cli",
    "velmor loop status --brief --from-hook --agent gemini-cli",
};
constexpr std::string_view kStopGate[] = {
    "velmor loop gate --agent claude-code",
    "velmor loop gate --agent codex-cli",
    "velmor loop gate --agent cursor",
};
constexpr std::string_view kSpecApproved[] = {
    "velmor ledger mark spec-approved --from-hook",
    "velmor ledger mark spec-approved --from-hook --agent claude-code",
};
// String-literal concatenation pastes the agent option into a single literal for each agent. The
// empty argument yields the line without any --agent flag. The macro is undefined straight after
// use.
#define VELMOR_TESTS_RUN_LINE(agent_option)                                                    \
  "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn "  \
  "test|pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | "    \
  "velmor ledger mark tests-run --from-hook" agent_option " || true'"
constexpr std::string_view kTestsRun[] = {
    VELMOR_TESTS_RUN_LINE(" --agent claude-code"),
    VELMOR_TESTS_RUN_LINE(" --agent codex-cli"),
    VELMOR_TESTS_RUN_LINE(" --agent cursor"),
    VELMOR_TESTS_RUN_LINE(""),
};
#undef VELMOR_TESTS_RUN_LINE
constexpr std::string_view kAttention[] = {
    "velmor attention record --from-hook --agent claude-code"};

// Linear search over a phase table of any size, comparing phases exactly (case-sensitive).
template <std::size_t N>
bool in_table(const std::array<HookStage, N>& table, std::string_view phase) {
  return std::any_of(table.begin(), table.end(),
                     [&](const HookStage& stage) { return stage.phase == phase; });
}

// Points into the Json value's own string, so the pointer is valid only while that value lives.
// Null (a missing key), numbers and any other non-string give nullptr.
const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Ten entries: the nine declared phases plus the retired auto_mark_tests_run, whose old rows must
// still be recognisable.
const std::array<LegacyCommands, 10> LEGACY_COMMANDS = {{
    {"session_sync", kSessionSync},
    {"session_start", kSessionStart},
    {"pre_commit", kPreCommit},
    {"pre_push", kPrePush},
    {"enforcement", kEnforcement},
    {"loop_status", kLoopStatus},
    {"stop_gate", kStopGate},
    {"auto_mark_spec_approved", kSpecApproved},
    {"auto_mark_tests_run", kTestsRun},
    {"attention", kAttention},
}};

bool is_declared(std::string_view phase) { return in_table(HOOK_STAGES, phase); }
// A null pointer is tested first because building a string_view from nullptr is undefined
// behaviour.
bool is_declared(const char* phase) { return phase != nullptr && is_declared(std::string_view(phase)); }
bool is_declared(const Json& phase) {
  const std::string* text = text_of(phase);
  return text != nullptr && is_declared(std::string_view(*text));
}

bool is_retired(std::string_view phase) { return in_table(RETIRED_HOOK_STAGES, phase); }
bool is_retired(const char* phase) { return phase != nullptr && is_retired(std::string_view(phase)); }
bool is_retired(const Json& phase) {
  const std::string* text = text_of(phase);
  return text != nullptr && is_retired(std::string_view(*text));
}

bool is_known(std::string_view phase) { return is_declared(phase) || is_retired(phase); }
bool is_known(const char* phase) { return phase != nullptr && is_known(std::string_view(phase)); }
// Goes through the Json forms, so a non-string value gives false from both calls.
bool is_known(const Json& phase) { return is_declared(phase) || is_retired(phase); }

// Only builds the path, without checking that it exists. For example, repo_root "/r" with
// "gemini-hook" gives "/r/.gemini/settings.json"; "foo-hook" gives nullopt.
std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   std::string_view htype) {
  for (const HookTypeFile& entry : HOOK_TYPE_FILES) {
    if (entry.type == htype) return repo_root / entry.folder / entry.file;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const char* htype) {
  if (htype == nullptr) return std::nullopt;
  return hook_file_for(repo_root, std::string_view(htype));
}

std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const Json& htype) {
  const std::string* text = text_of(htype);
  if (text == nullptr) return std::nullopt;
  return hook_file_for(repo_root, std::string_view(*text));
}

std::optional<HookLayout> hook_layout_for(std::string_view htype) {
  for (const HookTypeFile& entry : HOOK_TYPE_FILES) {
    if (entry.type == htype) return entry.layout;
  }
  return std::nullopt;
}

// A flat span covers the entry itself, and a grouped span points into the entry's "hooks" array
// storage. Either way the span is valid only while that Json is alive and unmodified. Changing the
// "hooks" list invalidates it.
std::span<const Json> handlers_of(const Json& entry, HookLayout layout) {
  if (layout == HookLayout::flat) return {&entry, 1};
  if (!entry.is_object()) return {};
  const auto handlers = entry.find("hooks");
  if (handlers == entry.end() || !handlers->is_array()) return {};
  const Json::array_t& list = handlers->get_ref<const Json::array_t&>();
  return {list.data(), list.size()};
}

// An unknown phase gets an empty span, so row_matches answers false for every untagged row of it.
std::span<const std::string_view> legacy_commands_for(std::string_view phase) {
  for (const LegacyCommands& entry : LEGACY_COMMANDS) {
    if (entry.phase == phase) return entry.commands;
  }
  return {};
}

// is_known is true only for a string naming a listed phase, so get_ref cannot throw here. A known
// tag decides even against the command: a row tagged "pre_push" never matches "pre_commit". A null
// or unknown tag falls through to the command test.
bool row_matches(const Json& row_phase, const Json& command, std::string_view phase) {
  if (is_known(row_phase)) return row_phase.get_ref<const std::string&>() == phase;
  const std::string* text = text_of(command);
  if (text == nullptr) return false;
  // Exact equality only: this answer decides what may be deleted from the user's file.
  const std::string_view trimmed = velmor::base::strip(*text);
  // For example, "  velmor loop status --brief\n" strips to a loop_status line and matches. The
  // same line with any extra flag matches no phase.
  const auto lines = legacy_commands_for(phase);
  return std::find(lines.begin(), lines.end(), trimmed) != lines.end();
}

}  // namespace velmor::agents::hook_stages
