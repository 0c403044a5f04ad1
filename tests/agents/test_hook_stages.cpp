/*
 * Checks the hook stage tables and the helpers built on them. HOOK_STAGES lists the current phases
 * in order, and LEGACY_COMMANDS lists, phase by phase, the command lines older installs wrote,
 * including one retired phase; is_declared, is_retired and is_known classify a JSON phase value
 * against these two tables. hook_file_for and hook_layout_for map a hook type to its settings file
 * and to a flat or grouped layout, and handlers_of reads an entry's handlers by that layout.
 * row_matches decides whether a hook row belongs to a phase: by its tag when the tag is a known
 * phase, otherwise by its command against the phase's legacy lines.
 */
#include "velmor/agents/hook_stages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hs = velmor::agents::hook_stages;
using velmor::base::Json;

namespace {

TEST(HookStages, TablesHoldThePhasesInOrder) {
  const std::vector<std::string> expected = {"session_sync", "session_start", "pre_commit",
                                             "pre_push", "enforcement", "loop_status",
                                             "stop_gate", "auto_mark_spec_approved", "attention"};
  std::vector<std::string> phases;
  for (const auto& stage : hs::HOOK_STAGES) phases.emplace_back(stage.phase);
  EXPECT_EQ(phases, expected);

  std::vector<std::string> legacy;
  // The legacy table also holds auto_mark_tests_run, placed between auto_mark_spec_approved and
  // attention, which HOOK_STAGES no longer lists.
  for (const auto& entry : hs::LEGACY_COMMANDS) legacy.emplace_back(entry.phase);
  EXPECT_EQ(legacy, (std::vector<std::string>{"session_sync", "session_start", "pre_commit",
                                              "pre_push", "enforcement", "loop_status", "stop_gate",
                                              "auto_mark_spec_approved", "auto_mark_tests_run",
                                              "attention"}));
  EXPECT_EQ(hs::VELMOR_PHASE_KEY, "velmorPhase");
  // That phase has four legacy lines; the last is the form without an --agent flag.
  EXPECT_EQ(hs::legacy_commands_for("auto_mark_tests_run").size(), 4u);
  EXPECT_EQ(hs::legacy_commands_for("auto_mark_tests_run")[3],
            "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|"
            "yarn test|pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s "
            "\"$payload\" | velmor ledger mark tests-run --from-hook || true'");
}

TEST(HookStages, DeclaredRetiredKnown) {
  struct Case {
    Json phase;
    bool declared, retired, known;
  };
  // Declared means listed in HOOK_STAGES, retired means listed only in LEGACY_COMMANDS, and known
  // means either; the check is case-sensitive, and empty text, null, a number or an array is never
  // a phase.
  const Case cases[] = {
      {"pre_commit", true, false, true},  {"attention", true, false, true},
      {"auto_mark_tests_run", false, true, true}, {"Pre_commit", false, false, false},
      {"", false, false, false},          {nullptr, false, false, false},
      {7, false, false, false},           {Json::array({"pre_commit"}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.dump());
    EXPECT_EQ(hs::is_declared(c.phase), c.declared);
    EXPECT_EQ(hs::is_retired(c.phase), c.retired);
    EXPECT_EQ(hs::is_known(c.phase), c.known);
  }
  // Plain string and string_view arguments are accepted as well as Json.
  EXPECT_TRUE(hs::is_declared("stop_gate"));
  EXPECT_TRUE(hs::is_known(std::string_view("auto_mark_tests_run")));
}

TEST(HookStages, HookFileForKnownTypesOnly) {
  const std::filesystem::path root = "/repo";
  // Each of the four known types maps to a file under its own dot folder in root; "claude-hook"
  // and non-text values give nullopt.
  EXPECT_EQ(hs::hook_file_for(root, "cursor-hook"), root / ".cursor" / "hooks.json");
  EXPECT_EQ(hs::hook_file_for(root, "gemini-hook"), root / ".gemini" / "settings.json");
  EXPECT_EQ(hs::hook_file_for(root, Json("claude-code-hook")), root / ".claude" / "settings.json");
  EXPECT_EQ(hs::hook_file_for(root, "codex-hook"), root / ".codex" / "hooks.json");
  EXPECT_EQ(hs::hook_file_for(root, "claude-hook"), std::nullopt);
  EXPECT_EQ(hs::hook_file_for(root, Json(nullptr)), std::nullopt);
  EXPECT_EQ(hs::hook_file_for(root, Json(3)), std::nullopt);
}

TEST(HookStages, LayoutsAndTheHandlersTheyHold) {
  using hs::HookLayout;
  // Only cursor-hook is flat; an unknown type has no layout.
  EXPECT_EQ(hs::hook_layout_for("cursor-hook"), HookLayout::flat);
  for (const char* grouped : {"claude-code-hook", "codex-hook", "gemini-hook"}) {
    EXPECT_EQ(hs::hook_layout_for(grouped), HookLayout::grouped) << grouped;
  }
  EXPECT_EQ(hs::hook_layout_for("claude-hook"), std::nullopt);

  const Json handler = {{"command", "velmor x"}};
  struct Case {
    Json entry;
    HookLayout layout;
    std::size_t handlers;
  };
  // A flat entry is its own single handler; a grouped entry's handlers are the items of its
  // "hooks" list, and any other shape yields none.
  const Case cases[] = {
      {handler, HookLayout::flat, 1},
      {"x", HookLayout::flat, 1},  // a flat entry is a handler whatever it holds
      {{{"matcher", "Bash"}, {"hooks", {handler, handler}}}, HookLayout::grouped, 2},
      {{{"hooks", Json::array()}}, HookLayout::grouped, 0},
      {{{"hooks", handler}}, HookLayout::grouped, 0},  // not a list
      {handler, HookLayout::grouped, 0},               // no "hooks"
      {"x", HookLayout::grouped, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    const auto handlers = hs::handlers_of(c.entry, c.layout);
    ASSERT_EQ(handlers.size(), c.handlers);
    if (c.layout == HookLayout::flat) {
      // The address check shows that the flat handler is the entry object itself, not a copy.
      EXPECT_EQ(&handlers[0], &c.entry);
    } else {
      for (const Json& h : handlers) EXPECT_EQ(h, handler);
    }
  }
}

TEST(HookStages, RowMatches) {
  struct Case {
    const char* name;
    Json tag;
    Json command;
    const char* phase;
    bool expected;
  };
  // A tag that is a known phase decides alone, even for a retired phase with a non-text command;
  // an unknown or non-text tag falls back to the command, which is trimmed at both ends, Unicode
  // blanks included, and must then equal one of the phase's legacy lines exactly.
  const Case cases[] = {
      {"tag decides, command none", "pre_commit", nullptr, "pre_commit", true},
      {"other known tag wins over a matching command", "pre_push",
       "velmor rules context --phase pre_commit --event PreToolUse", "pre_commit", false},
      {"retired rows found by tag", "auto_mark_tests_run", 5, "auto_mark_tests_run", true},
      {"untagged, ends trimmed", nullptr, "  velmor loop gate --agent cursor\n", "stop_gate", true},
      {"untagged, unicode blanks trimmed", nullptr, "\u00a0velmor loop gate --agent cursor\u2028",
       "stop_gate", true},
      {"untagged, extra flag", nullptr, "velmor loop gate --agent cursor --from-hook", "stop_gate",
       false},
      {"untagged, doubled inner blank", nullptr, "velmor loop  gate --agent cursor", "stop_gate",
       false},
      {"sync line is not session_start", nullptr, "velmor sync --session-start", "session_start",
       false},
      {"sync line is session_sync", nullptr, "velmor sync --session-start", "session_sync", true},
      {"unknown tag is like no tag", "some_phase", "velmor sync --session-start", "session_sync",
       true},
      {"non-text tag is like no tag", 12, "velmor sync --session-start", "session_sync", true},
      {"untagged without command", nullptr, nullptr, "attention", false},
      {"phase without legacy lines", nullptr, "velmor sync --session-start", "no_such_phase", false},
      {"command that is not text", nullptr, Json::array({"velmor sync --session-start"}),
       "session_sync", false},
      {"legacy line with inner quotes", nullptr,
       "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn "
       "test|pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | "
       "velmor ledger mark tests-run --from-hook --agent cursor || true'",
       "auto_mark_tests_run", true},
      {"cursor fused line", nullptr,
       "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start "
       "--agent cursor",
       "session_start", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hs::row_matches(c.tag, c.command, c.phase), c.expected);
  }
}

// Every command line earlier versions installed finds its own phase, and only that phase:
// the installer may delete exactly these rows from a user's hook file.
TEST(HookStages, LegacyLinesMatchTheirOwnPhaseOnly) {
  // The shared start of the four auto_mark_tests_run lines; each ends with its own agent flag, or
  // none, and then "|| true'".
  const std::string tests_run =
      "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|"
      "pnpm test|go test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | velmor ledger "
      "mark tests-run --from-hook";
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"session_sync", {"velmor sync --session-start"}},
      {"session_start",
       {"velmor rules context --phase session_start --event SessionStart",
        "velmor rules context --phase session_start --event SessionStart --agent codex-cli",
        "velmor rules context --phase session_start --event SessionStart --agent gemini-cli",
        "velmor sync --session-start >/dev/null 2>&1; velmor rules context --phase session_start "
        "--agent cursor"}},
      {"pre_commit",
       {"velmor rules context --phase pre_commit --event PreToolUse",
        "velmor rules context --phase pre_commit --event PreToolUse --agent codex-cli"}},
      {"pre_push",
       {"velmor rules context --phase pre_push --event PreToolUse",
        "velmor rules context --phase pre_push --event PreToolUse --agent codex-cli"}},
      {"enforcement",
       {"velmor rules context --event PreToolUse --agent claude-code",
        "velmor rules context --event PreToolUse --agent codex-cli"}},
      {"loop_status",
       {"velmor loop status --brief", "velmor loop status --brief --from-hook --agent claude-code",
        "velmor loop status --brief --from-hook --agent codex-cli",
        "velmor loop status --brief --from-hook --agent gemini-cli"}},
      {"stop_gate",
       {"velmor loop gate --agent claude-code", "velmor loop gate --agent codex-cli",
        "velmor loop gate --agent cursor"}},
      {"auto_mark_spec_approved",
       {"velmor ledger mark spec-approved --from-hook",
        "velmor ledger mark spec-approved --from-hook --agent claude-code"}},
      {"auto_mark_tests_run",
       {tests_run + " --agent claude-code || true'", tests_run + " --agent codex-cli || true'",
        tests_run + " --agent cursor || true'", tests_run + " || true'"}},
      {"attention", {"velmor attention record --from-hook --agent claude-code"}},
  };
  // The table must list every legacy phase, and each phase must have as many lines as
  // legacy_commands_for returns, so no installed line goes unchecked.
  ASSERT_EQ(table.size(), hs::LEGACY_COMMANDS.size());
  for (const auto& [phase, lines] : table) {
    EXPECT_EQ(hs::legacy_commands_for(phase).size(), lines.size()) << phase;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      for (const auto& [other, unused] : table) {
        // With no tag, each line matches its own phase and no other, the retired phase included.
        EXPECT_EQ(hs::row_matches(nullptr, line, other), other == phase) << other;
      }
    }
  }
}

}  // namespace
