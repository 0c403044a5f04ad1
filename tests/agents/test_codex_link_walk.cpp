// One pass over a Codex CLI rollout.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_fixture.hpp"
#include "velmor/agents/codex_link.hpp"
#include "velmor/agents/session_facts.hpp"
#include "velmor/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using velmor::agents::codex_link::call_key;
using velmor::agents::codex_link::CodexLinkAdapter;
using velmor::agents::codex_link::CodexSessionWalk;
using velmor::agents::codex_link::MAX_PENDING_CALLS;
using velmor::agents::codex_link::PendingMap;
using velmor::agents::session_facts::MAX_WRITTEN_FILES;
using velmor::agents::session_facts::MilestoneSummaryEntry;
using velmor::agents::session_facts::PendingMilestone;
using velmor::agents::session_facts::TraceRow;
using velmor::agents::session_facts::WrittenFile;
using velmor::agents::tool_tally::Counter;
using velmor::agents::tool_tally::ToolTally;
using velmor::base::dump_json;
using velmor::base::Json;
using velmor::testing::CodexLogCapture;
using velmor::testing::TempDir;

// ---- rollout lines ------------------------------------------------------------------------

std::string line(const std::string& type, const Json& payload) {
  // Rollout lines here carry no timestamp; the walk tests look only at what each line records.
  return dump_json(Json{{"type", type}, {"payload", payload}});
}
std::string item(Json payload) { return line("response_item", payload); }
std::string event(Json payload) { return line("event_msg", payload); }

// Name and call id are Json so a test can pass a null name or an empty id; the input is left out
// when null.
std::string custom_call(const Json& name, const Json& call_id, const Json& input = Json()) {
  Json p = {{"type", "custom_tool_call"}, {"name", name}, {"call_id", call_id}};
  if (!input.is_null()) p["input"] = input;
  return item(p);
}
std::string custom_output(const std::string& call_id, const Json& output) {
  return item({{"type", "custom_tool_call_output"}, {"call_id", call_id}, {"output", output}});
}
// A function call whose arguments hold `args` as JSON text (or `raw` verbatim).
std::string function_call(const std::string& name, const std::string& call_id, const Json& args) {
  return item({{"type", "function_call"}, {"name", name}, {"call_id", call_id}, {"arguments", dump_json(args)}});
}
// The arguments go in verbatim, so they may be invalid JSON or not text at all; a null name leaves
// the field out.
std::string function_call_raw(const Json& name, const std::string& call_id, const Json& arguments) {
  Json p = {{"type", "function_call"}, {"call_id", call_id}, {"arguments", arguments}};
  if (!name.is_null()) p["name"] = name;
  return item(p);
}
// The type can be set to local_shell_call_output, which settles a call as function_call_output
// does.
std::string output(const std::string& call_id, const Json& text, const std::string& type = "function_call_output") {
  return item({{"type", type}, {"call_id", call_id}, {"output", text}});
}
// `success` is Json so values other than true, such as 1, can be tried.
std::string patch_end(const std::string& call_id, const Json& success, const Json& changes) {
  return event({{"type", "patch_apply_end"}, {"call_id", call_id}, {"success", success}, {"changes", changes}});
}
std::string token_count(const Json& info) { return event({{"type", "token_count"}, {"info", info}}); }
// Each header is followed by one added line, and the whole is wrapped in Begin Patch and End Patch
// markers.
std::string patch(const std::vector<std::string>& headers) {
  std::string text = "*** Begin Patch\n";
  for (const auto& header : headers) text += header + "\n+content line\n";
  return text + "*** End Patch\n";
}

// Each walk writes a fresh numbered file in one temporary folder, so several walks in one test
// never read each other's lines.
class Walk : public ::testing::Test {
 protected:
  CodexSessionWalk walk(const std::vector<std::string>& lines, const std::string& tail = "") {
    const fs::path file = tmp_.path() / ("rollout-" + std::to_string(++n_) + ".jsonl");
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // The tail follows the last newline with none of its own, giving the file a cut-off final
    // line.
    tmp_.write(file.filename().string(), text + tail);
    auto result = CodexLinkAdapter::walk_session(file);
    EXPECT_TRUE(result.has_value());
    // A failed walk is reported by the EXPECT above and replaced by a default record, so the test
    // can go on checking fields.
    return result ? std::move(*result) : CodexSessionWalk();
  }
  // An empty Counter stands for a histogram with no result.
  static Counter breakdown(const CodexSessionWalk& w) { return w.histogram.result().first.value_or(Counter{}); }
  static std::vector<TraceRow> trace(const CodexSessionWalk& w) { return w.trace_agg.finalize(); }
  static std::string trace_text(const CodexSessionWalk& w) {
    Json rows = Json::array();
    for (const auto& row : trace(w)) rows.push_back(row.to_json());
    return dump_json(rows);
  }
  // Linear search by category name; nullptr when the category never occurred.
  static const MilestoneSummaryEntry* summary(const CodexSessionWalk& w, const std::string& category) {
    for (const auto& [name, entry] : w.milestone_summary) {
      if (name == category) return &entry;
    }
    return nullptr;
  }
  TempDir tmp_;
  int n_ = 0;
};

// Two inputs: an empty file, and one of blanks, non-JSON, non-object JSON, payloads of the wrong
// shape, an unknown type and a line with no type. Each also ends in a truncated function_call
// line, and every one must leave the record exactly as constructed.
TEST_F(Walk, EmptyAndJunkGiveAFreshRecord) {
  for (const auto& lines : std::vector<std::vector<std::string>>{
           {}, {"", "   ", "not json", "[1,2]", "42", R"({"type":"event_msg","payload":[1]})",
                R"({"type":"response_item","payload":"x"})", R"({"type":"session_meta","payload":{"id":"a"}})",
                R"({"payload":{"type":"function_call"}})"}}) {
    const auto w = walk(lines, "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_ca");
    EXPECT_FALSE(w.last_total_token_usage);
    EXPECT_EQ(w.token_count_entries, 0);
    EXPECT_FALSE(w.last_turn_usage);
    EXPECT_FALSE(w.last_context_window);
    EXPECT_FALSE(w.context_instruction_tokens);
    EXPECT_FALSE(w.context_skill_tokens);
    EXPECT_FALSE(w.histogram.result().first);
    EXPECT_TRUE(trace(w).empty());
    EXPECT_FALSE(w.saw_tool_event);
    EXPECT_TRUE(w.written.empty());
    EXPECT_EQ(w.pending_milestones.size(), 0u);
    EXPECT_TRUE(w.milestone_summary.empty());
    EXPECT_EQ(w.milestone_sequence, 0);
    EXPECT_EQ(w.pending_patch_changes.size(), 0u);
  }
}

// A missing file and a folder both yield no walk, and each read failure is logged once.
TEST_F(Walk, UnreadableFileGivesNoneWithOneRecord) {
  CodexLogCapture log;
  EXPECT_FALSE(CodexLinkAdapter::walk_session(tmp_.path() / "missing.jsonl"));
  EXPECT_FALSE(CodexLinkAdapter::walk_session(tmp_.path()));  // a folder
  EXPECT_EQ(log.count("Codex session JSONL read failed"), 2u);
}

// shell_command counts as Bash; the byte 0xFF cannot be decoded and becomes U+FFFD, written in
// UTF-8 as EF BF BD, inside the tool's name.
TEST_F(Walk, LineEndsAndBadBytes) {
  const std::string a = function_call("shell_command", "c1", {{"command", "ls"}});
  const std::string b = custom_call("web", "c2");
  // CR and CR LF end lines too; an undecodable byte inside a text is replaced, not fatal.
  const std::string bad = std::string(R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"caf)") +
                          "\xFF" + R"("}})";
  // All three lines ride in the tail: a lone CR ends the first and CR LF the second.
  const auto w = walk({}, a + "\r" + b + "\r\n" + bad + "\n");
  EXPECT_EQ(breakdown(w).get("Bash"), 1);
  EXPECT_EQ(breakdown(w).get("web"), 1);
  EXPECT_EQ(breakdown(w).get("caf\xEF\xBF\xBD"), 1);
}

// ---- token accounting ---------------------------------------------------------------------

TEST_F(Walk, TokenCounts) {
  // Only counts whose total is an object are entries; the "x" total is skipped, so total1 and
  // total2 give two and total2 is kept.
  const Json total1 = {{"input_tokens", 100}, {"output_tokens", 10}};
  const Json total2 = {{"input_tokens", 300}, {"output_tokens", 30}};
  const Json last1 = {{"input_tokens", 50}, {"cached_input_tokens", 20}};
  const auto w = walk({
      event({{"type", "token_count"}, {"info", nullptr}}),
      token_count({{"total_token_usage", total1}, {"last_token_usage", last1}, {"model_context_window", 1000}}),
      token_count({{"total_token_usage", total2}}),
      token_count({{"total_token_usage", "x"}, {"last_token_usage", {{"input_tokens", "5"}}}}),
      token_count({{"last_token_usage", {{"output_tokens", 5}}}, {"model_context_window", 9}}),
  });
  EXPECT_EQ(w.token_count_entries, 2);
  EXPECT_EQ(w.last_total_token_usage, total2);
  // Usage without a numeric input count leaves the latest call as it was.
  EXPECT_EQ(w.last_turn_usage, last1);
  // The window stays 1000 because the later window of 9 came with usage that was rejected for
  // lacking a numeric input count.
  EXPECT_EQ(w.last_context_window, Json(1000));

  const auto later = walk({
      token_count({{"last_token_usage", last1}, {"model_context_window", 1000}}),
      token_count({{"last_token_usage", {{"input_tokens", 7.5}}}}),
  });
  // A later valid call without a window sets the window back to none.
  EXPECT_EQ(later.last_turn_usage, Json({{"input_tokens", 7.5}}));
  EXPECT_FALSE(later.last_context_window);
  // No total appeared, so there is neither a total nor an entry, though 7.5 was accepted as an
  // input count.
  EXPECT_FALSE(later.last_total_token_usage);
  EXPECT_EQ(later.token_count_entries, 0);
}

// ---- world state --------------------------------------------------------------------------

TEST_F(Walk, WorldStateEstimates) {
  // Estimates are characters over four, rounded up: 10 characters give 3 tokens and the
  // 40-character skills body gives 10.
  const Json skills = {{"includeInstructions", true}, {"body", std::string(40, 's')}};
  const auto full = [](const Json& state, const Json& flag = true) {
    return line("world_state", {{"full", flag}, {"state", state}});
  };
  const auto w = walk({full({{"agents_md", {{"text", std::string(10, 'a')}}}, {"host_skills", skills}})});
  EXPECT_EQ(w.context_instruction_tokens, 3);  // 10 characters, rounded up
  EXPECT_EQ(w.context_skill_tokens, 10);

  // Characters are code points, not bytes.
  EXPECT_EQ(walk({full({{"agents_md", {{"text", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}}})}).context_instruction_tokens, 1);

  // A later full snapshot replaces both; one without skills sets them back to none.
  const auto replaced = walk({full({{"agents_md", {{"text", "abcd"}}}, {"host_skills", skills}}),
                              full({{"agents_md", {{"text", "abcdefgh"}}}})});
  // "abcdefgh" is eight characters, so 2 tokens.
  EXPECT_EQ(replaced.context_instruction_tokens, 2);
  EXPECT_FALSE(replaced.context_skill_tokens);

  // Not full (false, 1, missing): nothing changes.
  const auto kept = walk({full({{"agents_md", {{"text", "abcd"}}}}), full({}, false), full({}, 1),
                          line("world_state", {{"state", {}}})});
  // Only the first snapshot is full, so its 1 token for "abcd" stands.
  EXPECT_EQ(kept.context_instruction_tokens, 1);

  // includeInstructions must be exactly true; an empty text counts as no text.
  const auto partial = walk({full({{"agents_md", {{"text", ""}}},
                                   {"host_skills", {{"includeInstructions", 1}, {"body", "xxxx"}}}})});
  EXPECT_FALSE(partial.context_instruction_tokens);
  EXPECT_FALSE(partial.context_skill_tokens);
}

// A non-empty text that is not a string has no character count, so walk_session throws; the views
// report this as parse-error.
TEST_F(Walk, TextWithoutALengthIsAnError) {
  const fs::path file = tmp_.write("bad.jsonl", line("world_state", {{"full", true}, {"state", {{"agents_md", {{"text", 12}}}}}}) + "\n");
  EXPECT_THROW(CodexLinkAdapter::walk_session(file), std::exception);
  // Zero and false are not set: no length is asked for.
  const fs::path fine = tmp_.write("fine.jsonl", line("world_state", {{"full", true}, {"state", {{"agents_md", {{"text", 0}}}}}}) + "\n");
  EXPECT_NO_THROW(CodexLinkAdapter::walk_session(fine));
}

// ---- custom tools and patches -------------------------------------------------------------

TEST_F(Walk, CustomToolCalls) {
  // A null name is counted as custom_tool, and the apply_patch call with an empty id is counted
  // but never made pending.
  const auto w = walk({custom_call(nullptr, "c1"), custom_call("exec", "c2"), custom_call("web_search", "c3"),
                       custom_call("apply_patch", "")});
  EXPECT_TRUE(w.saw_tool_event);
  EXPECT_EQ(breakdown(w), (Counter{{"custom_tool", 1}, {"exec", 1}, {"web_search", 1}, {"apply_patch", 1}}));
  // custom_tool and web_search share the Other row, exec becomes an Exec row described as a
  // code-mode cell, and apply_patch gets no row.
  EXPECT_EQ(trace_text(w), R"([{"tool":"Other","count":2,"details":["custom_tool","web_search"]},)"
                           R"({"tool":"Exec","count":1,"details":["code-mode cell"]}])");
  EXPECT_EQ(w.pending_patch_changes.size(), 0u);  // no call id, nothing pending
}

// A patch is recorded only when its output is text starting "Exit code:", then any spaces, then
// exactly 0 ending its line; a leading zero, text before it or a non-text output records nothing.
TEST_F(Walk, ApplyPatchSettledByItsOutput) {
  const std::string p = patch({"*** Add File: a.txt", "*** Update File: b.txt"});
  struct Case {
    Json output;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"Exit code: 0\nWall time: 1s\nOutput: ok", true},
      {"Exit code: 0", true},
      {"Exit code:   0\r\nrest", true},
      {"Exit code: 1\nfailed", false},
      {"Exit code: 01", false},
      {"Done. Exit code: 0", false},
      {Json{{"text", "Exit code: 0"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto w = walk({custom_call("apply_patch", "p1", p), custom_output("p1", cases[i].output)});
    // Every output for the pending id clears it, whether or not the patch is recorded.
    EXPECT_EQ(w.pending_patch_changes.size(), 0u);
    if (cases[i].recorded) {
      // Add gives "added" and Update gives "modified", in header order.
      EXPECT_EQ(w.written, (std::vector<WrittenFile>{{"a.txt", "added"}, {"b.txt", "modified"}}));
    } else {
      EXPECT_TRUE(w.written.empty());
    }
  }
  // An output before its call, or for another id, settles nothing.
  const auto early = walk({custom_output("p1", "Exit code: 0"), custom_call("apply_patch", "p1", p),
                           custom_output("p2", "Exit code: 0")});
  EXPECT_TRUE(early.written.empty());
  // p1 stays pending, since its only output came before it and p2's output matches nothing.
  EXPECT_EQ(early.pending_patch_changes.size(), 1u);
}

// x is first deleted, then added by a later patch: its entry takes the later kind but stays ahead
// of y.
TEST_F(Walk, LatestChangeOfAPathWinsInItsPlace) {
  const auto w = walk({custom_call("apply_patch", "p1", patch({"*** Delete File: x", "*** Add File: y"})),
                       custom_output("p1", "Exit code: 0"),
                       custom_call("apply_patch", "p2", patch({"*** Add File: x"})), custom_output("p2", "Exit code: 0")});
  EXPECT_EQ(w.written, (std::vector<WrittenFile>{{"x", "added"}, {"y", "added"}}));
}

TEST_F(Walk, PatchApplyEndEvents) {
  // A non-blank move_path splits into the old path deleted and the new one added; a blank one
  // leaves a modification of the trimmed path. The rename kind, the blank path and the non-object
  // change are dropped.
  const Json changes = {{"old/p.txt", {{"type", "update"}, {"move_path", "new/p.txt"}}},
                        {" kept.txt ", {{"type", "update"}, {"move_path", "  "}}},
                        {"r.txt", {{"type", "rename"}}},
                        {"gone.txt", {{"type", "delete"}}},
                        {"n.txt", {{"type", "add"}}},
                        {"  ", {{"type", "add"}}},
                        {"v.txt", "add"}};
  const auto w = walk({patch_end("e1", true, changes)});
  // The event counts as a tool event but adds no trace row.
  EXPECT_TRUE(w.saw_tool_event);
  EXPECT_EQ(w.written, (std::vector<WrittenFile>{{"old/p.txt", "deleted"},
                                                  {"new/p.txt", "added"},
                                                  {"kept.txt", "modified"},
                                                  {"gone.txt", "deleted"},
                                                  {"n.txt", "added"}}));
  EXPECT_TRUE(trace(w).empty());

  // A failed event records nothing but still clears the proposed patch of its id; its
  // custom output later is then ignored.
  const auto failed = walk({custom_call("apply_patch", "p1", patch({"*** Add File: a"})),
                            patch_end("p1", false, {{"b", {{"type", "add"}}}}), custom_output("p1", "Exit code: 0")});
  EXPECT_TRUE(failed.written.empty());
  EXPECT_EQ(failed.pending_patch_changes.size(), 0u);

  // Success must be exactly true; without a call id the event is skipped entirely.
  EXPECT_TRUE(walk({patch_end("e", 1, {{"b", {{"type", "add"}}}})}).written.empty());
  const auto no_id = walk({event({{"type", "patch_apply_end"}, {"success", true}, {"changes", {{"b", {{"type", "add"}}}}}})});
  EXPECT_TRUE(no_id.written.empty());
  // Without a call id the event does not even count as a tool event.
  EXPECT_FALSE(no_id.saw_tool_event);
}

// A patch the shell tool applied, as Codex CLI 0.171.0 records it (paths shortened).
std::string file_change(const std::string& call_id, const Json& changes,
                        const std::string& status = "completed") {
  // An item_completed event whose FileChange item carries the shell call's id; status defaults to
  // completed, the only state the cases below let record.
  return event({{"type", "item_completed"},
                {"thread_id", "019b1c2d-0000-7000-8000-000000000001"},
                {"turn_id", "0"},
                {"item",
                 {{"type", "FileChange"},
                  {"id", call_id},
                  {"changes", changes},
                  {"status", status},
                  {"stdout", "Success. Updated the following files:\nA /r/a.txt\n"}}}});
}
// A heredoc feeding the patch to apply_patch, as a shell tool passes it.
const std::string kShellPatch =
    "apply_patch <<'PATCH'\n*** Begin Patch\n*** Add File: a.txt\n+hi\n*** End Patch\nPATCH";

TEST_F(Walk, PatchesThroughTheShellToolAreThePatchTool) {
  // Paths are kept as given, absolute here; an update with a null move_path is a modification, and
  // d.txt's move splits into d deleted and e added.
  const Json changes = {
      {"/r/a.txt", {{"type", "add"}, {"content", "hi\n"}}},
      {"/r/b.txt",
       {{"type", "update"}, {"unified_diff", "@@ -1 +1 @@\n-x\n+y\n"}, {"move_path", nullptr}}},
      {"/r/c.txt", {{"type", "delete"}, {"content", "gone\n"}}},
      {"/r/d.txt", {{"type", "update"}, {"unified_diff", ""}, {"move_path", "/r/e.txt"}}}};
  const auto w = walk({
      function_call("exec_command", "call_1", {{"cmd", kShellPatch}, {"workdir", "/r"}}),
      file_change("call_1", changes),
      output("call_1", "Process exited with code 0\nOutput:\nSuccess."),
  });
  EXPECT_TRUE(w.saw_tool_event);
  EXPECT_EQ(w.written, (std::vector<WrittenFile>{{"/r/a.txt", "added"},
                                                 {"/r/b.txt", "modified"},
                                                 {"/r/c.txt", "deleted"},
                                                 {"/r/d.txt", "deleted"},
                                                 {"/r/e.txt", "added"}}));
  // Counted as the patch tool, like the freeform apply_patch call; no shell trace entry.
  EXPECT_EQ(breakdown(w), (Counter{{"apply_patch", 1}}));
  EXPECT_TRUE(trace(w).empty());

  // Every shell tool's form of the same call.
  const auto forms = walk({
      function_call("shell_command", "c1", {{"command", kShellPatch}}),
      function_call("shell", "c2", {{"command", Json::array({"bash", "-lc", kShellPatch})}}),
      function_call("exec_command", "c3", {{"cmd", "bash -lc \"" + kShellPatch + "\""}}),
      function_call("exec_command", "c4",
                    {{"cmd", "applypatch <<'EOF'\n*** Begin Patch\n*** End Patch\nEOF"}}),
  });
  // Text command, the bash -lc list, a quoted bash -lc string and the applypatch spelling are all
  // recognised, four calls counted as apply_patch.
  EXPECT_EQ(breakdown(forms), (Counter{{"apply_patch", 4}}));
  EXPECT_TRUE(trace(forms).empty());
}

TEST_F(Walk, FileChangeItemsThatWriteNothing) {
  const Json changes = {{"/r/a.txt", {{"type", "add"}, {"content", "hi"}}}};
  struct Case {
    const char* name;
    std::string line;
  };
  // Each case must record nothing: a status other than completed, changes that are not a mapping,
  // an unknown change kind, another item type, or an item that is not an object.
  const std::vector<Case> cases = {
      {"failed", file_change("c1", changes, "failed")},
      {"declined", file_change("c1", changes, "declined")},
      {"in progress", file_change("c1", changes, "inProgress")},
      {"changes not a mapping", file_change("c1", Json::array({"/r/a.txt"}))},
      {"unknown kind", file_change("c1", {{"/r/a.txt", {{"type", "rename"}}}})},
      {"another item type", event({{"type", "item_completed"},
                                   {"item",
                                    {{"type", "CommandExecution"},
                                     {"id", "c1"},
                                     {"status", "completed"},
                                     {"changes", changes}}}})},
      {"item not an object", event({{"type", "item_completed"}, {"item", "FileChange"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(walk({c.line}).written.empty());
  }
  // A completed item settles a proposed patch of its id as patch_apply_end does.
  const auto settled = walk({custom_call("apply_patch", "p1", patch({"*** Add File: rel.txt"})),
                             file_change("p1", changes), custom_output("p1", "Exit code: 0")});
  // The FileChange's absolute path wins over rel.txt from the proposed patch, and the later custom
  // output finds nothing pending.
  EXPECT_EQ(settled.written, (std::vector<WrittenFile>{{"/r/a.txt", "added"}}));
  EXPECT_EQ(settled.pending_patch_changes.size(), 0u);
}

// The patch tool runs when apply_patch or applypatch is the command's first word, alone or behind
// a shell's -c or -lc; it must be the whole word and the command itself, not an argument to echo
// or a script.
TEST(CodexShellPatch, WhichCommandsRunThePatchTool) {
  const struct {
    const char* command;
    bool patch;
  } cases[] = {
      {"apply_patch <<'PATCH'\n*** Begin Patch\n*** End Patch\nPATCH", true},
      {"  apply_patch<<EOF\nx\nEOF", true},
      {"applypatch <<'EOF'\nx\nEOF", true},
      {"bash -lc apply_patch <<'PATCH'\nx\nPATCH", true},
      {"/bin/bash -c 'apply_patch <<EOF\nx\nEOF'", true},
      {"sh -c \"apply_patch <<EOF\nx\nEOF\"", true},
      {"apply_patch", true},
      {"apply_patches.sh", false},
      {"echo apply_patch", false},
      {"bash -lc 'git status'", false},
      {"bash script.sh apply_patch", false},
      {"bash", false},
      {"", false},
      {"git apply fix.patch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(CodexLinkAdapter::runs_apply_patch(c.command), c.patch);
  }
}

// One more call than the bound evicts p0, the oldest, so its output records nothing, while p1's
// output records f1 and leaves MAX_PENDING_CALLS - 1 pending.
TEST_F(Walk, PendingPatchesAreBounded) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i <= MAX_PENDING_CALLS; ++i) {
    lines.push_back(custom_call("apply_patch", "p" + std::to_string(i), patch({"*** Add File: f" + std::to_string(i)})));
  }
  lines.push_back(custom_output("p0", "Exit code: 0"));
  lines.push_back(custom_output("p1", "Exit code: 0"));
  const auto w = walk(lines);
  EXPECT_EQ(w.written, (std::vector<WrittenFile>{{"f1", "added"}}));
  EXPECT_EQ(w.pending_patch_changes.size(), MAX_PENDING_CALLS - 1);
}

TEST(CodexPendingMap, RememberPending) {
  PendingMap<int> map;
  // Fills the map to the bound with keys "0" onward, in order.
  for (std::size_t i = 0; i < MAX_PENDING_CALLS; ++i) CodexLinkAdapter::remember_pending(map, std::to_string(i), 1);
  // A present key keeps its place and evicts nothing.
  CodexLinkAdapter::remember_pending(map, "0", 7);
  EXPECT_EQ(map.size(), MAX_PENDING_CALLS);
  ASSERT_NE(map.find("0"), nullptr);
  EXPECT_EQ(*map.find("0"), 7);
  // A new key at the bound drops the oldest.
  CodexLinkAdapter::remember_pending(map, "new", 2);
  EXPECT_EQ(map.size(), MAX_PENDING_CALLS);
  EXPECT_FALSE(map.contains("0"));
  // Keys keep insertion order, so once "0" goes, "1" is the oldest and "new" the newest.
  EXPECT_EQ(map.keys().front(), "1");
  EXPECT_EQ(map.keys().back(), "new");
  // A moved map keeps working.
  PendingMap<int> moved(std::move(map));
  // pop returns the stored value and removes its key.
  EXPECT_EQ(moved.pop("new"), 2);
  EXPECT_EQ(moved.size(), MAX_PENDING_CALLS - 1);
  // Text ids and numbers never share a key.
  EXPECT_NE(call_key(Json("5")), call_key(Json(5)));
}

// At the cap a path already listed is updated in place, here f0 turning deleted, while a new path
// is dropped.
TEST_F(Walk, WrittenFilesAreBounded) {
  std::vector<WrittenFile> many;
  for (std::size_t i = 0; i < MAX_WRITTEN_FILES; ++i) many.push_back({"f" + std::to_string(i), "added"});
  CodexSessionWalk state;
  CodexLinkAdapter::record_written_changes(state, many);
  CodexLinkAdapter::record_written_changes(state, {{"f0", "deleted"}, {"extra", "added"}});
  ASSERT_EQ(state.written.size(), MAX_WRITTEN_FILES);
  EXPECT_EQ(state.written.front(), (WrittenFile{"f0", "deleted"}));
  EXPECT_EQ(state.written.back().path, "f" + std::to_string(MAX_WRITTEN_FILES - 1));
}

TEST(CodexPatchText, RawChanges) {
  struct Case {
    Json input;
    std::vector<WrittenFile> expected;
  };
  // Only lines starting with "*** Add File:", "*** Update File:" or "*** Delete File:", in that
  // case, are read; paths are trimmed, CR LF is accepted and an empty path is skipped. Non-text
  // input gives nothing.
  const std::vector<Case> cases = {
      {Json(), {}},
      {Json(5), {}},
      {"*** Begin Patch\r\n*** Update File: a.c\r\n*** Delete File:  b.c \n*** Add File: \n", {{"a.c", "modified"}, {"b.c", "deleted"}}},
      {"*** Move File: m\n*** add File: n\n  *** Add File: indented\n+*** Add File: body\n", {}},
      {"*** Update File: one\n*** Move to: two\n", {{"one", "modified"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CodexLinkAdapter::raw_patch_changes(cases[i].input), cases[i].expected);
  }
  std::string big;
  for (std::size_t i = 0; i < MAX_WRITTEN_FILES + 5; ++i) big += "*** Add File: f" + std::to_string(i) + "\n";
  // More headers than MAX_WRITTEN_FILES are cut to that many.
  EXPECT_EQ(CodexLinkAdapter::raw_patch_changes(Json(big)).size(), MAX_WRITTEN_FILES);
}

TEST(CodexPatchText, StructuredChangesStayBounded) {
  Json changes = Json::object();
  // MAX_WRITTEN_FILES - 1 adds leave one slot; the move fills it with its deletion, and its added
  // path "to" is dropped.
  for (std::size_t i = 0; i < MAX_WRITTEN_FILES - 1; ++i) changes["f" + std::to_string(i)] = {{"type", "add"}};
  changes["moved"] = {{"type", "update"}, {"move_path", "to"}};
  const auto out = CodexLinkAdapter::structured_patch_changes({{"success", true}, {"changes", changes}});
  ASSERT_EQ(out.size(), MAX_WRITTEN_FILES);
  EXPECT_EQ(out.back(), (WrittenFile{"moved", "deleted"}));  // no room left for the new path
  // Changes that are not an object, or success that is not exactly true, yield nothing.
  EXPECT_TRUE(CodexLinkAdapter::structured_patch_changes({{"success", true}, {"changes", Json::array()}}).empty());
  EXPECT_TRUE(CodexLinkAdapter::structured_patch_changes({{"success", "yes"}, {"changes", changes}}).empty());
}

// ---- shell calls, trace, histogram and milestones ----------------------------------------

TEST_F(Walk, ToolCallTraceAndHistogram) {
  // Bash rows name a command by its leading words, so "velmor  sync --quiet" becomes "velmor sync"
  // and the list form gives "bash"; the mcp__velmor__ prefix maps to velmor:mcp: in both trace and
  // histogram.
  const auto w = walk({
      function_call("exec_command", "c1", {{"cmd", "velmor  sync --quiet"}}),
      function_call("shell_command", "c2", {{"command", "git status"}}),
      function_call("shell", "c3", {{"command", Json::array({"bash", "-lc", "ls -la"})}}),
      function_call_raw("exec_command", "c4", "{not json"),
      function_call_raw("mcp__velmor__get_context", "c5", "{}"),
      function_call_raw("", "c6", "{}"),
      function_call_raw(nullptr, "c7", "{}"),
      function_call("view_image", "c8", {{"path", "a.png"}}),
      item({{"type", "local_shell_call"}, {"call_id", "c9"}, {"action", {{"type", "exec"}}}, {"command", Json::array({"cat", 1, true})}}),
      item({{"type", "local_shell_call"}, {"call_id", "c10"}}),
      function_call("exec_command", "c11", {{"cmd", "velmor"}}),
  });
  EXPECT_TRUE(w.saw_tool_event);
  // Other holds five calls with four details: unreadable exec arguments show the tool's name, the
  // empty and null names both show as tool, and the local shell call with no command shows as
  // shell.
  EXPECT_EQ(
      trace_text(w),
      R"([{"tool":"Bash","count":5,"details":["velmor sync","git status","bash","cat","velmor"]},)"
      R"({"tool":"Other","count":5,"details":["exec_command","tool","view_image","shell"]},)"
      R"({"tool":"velmor:mcp:get_context","count":1,"details":[]}])");
  // The empty-named call counts nowhere; local shell calls are not in the histogram.
  EXPECT_EQ(breakdown(w), (Counter{{"velmor:cli:sync", 1},
                                   {"Bash", 3},
                                   {"shell", 1},
                                   {"velmor:mcp:get_context", 1},
                                   {"tool", 1},
                                   {"view_image", 1}}));
}

// Cut from a rollout Codex CLI 0.171.0 wrote while it called velmor's MCP server: it names an MCP
// tool by its server's namespace and the tool apart, and both count as velmor's tools.
TEST_F(Walk, McpCallsOfARealRolloutCountAsVelmors) {
  const auto w = walk({
      R"({"timestamp":"2026-12-14T06:00:39.301Z","type":"response_item","payload":{"type":"function_call","status":"completed","id":"fc_fake_1_0","name":"get_context","namespace":"mcp__velmor","arguments":"{\"files\": [\"src/api/server.ts\"]}","call_id":"call_fake_1"}})",
      R"({"timestamp":"2026-12-14T06:00:39.338Z","type":"response_item","payload":{"type":"function_call_output","id":"fco_01a27323-8caa-7551-affe-0bd40c97b33a","call_id":"call_fake_1","output":"Wall time: 0.0179 seconds\nOutput:\n{\"files\":[{\"file\":\"src/api/server.ts\",\"tracked","internal_chat_message_metadata_passthrough":{"turn_id":"01a27323-8b5f-78e1-b49a-a761891334ea","create_time":1797228039.3388886}}})",
      R"({"timestamp":"2026-12-14T06:00:39.372Z","type":"response_item","payload":{"type":"function_call","status":"completed","id":"fc_fake_2_0","name":"get_memories","namespace":"mcp__velmor","arguments":"{\"key\": \"token-refresh\"}","call_id":"call_fake_2"}})",
      R"({"timestamp":"2026-12-14T06:00:39.389Z","type":"response_item","payload":{"type":"function_call_output","id":"fco_01a27323-8cdd-7fd1-91c2-d690ceb6c487","call_id":"call_fake_2","output":"Wall time: 0.0079 seconds\nOutput:\n{\"memories\":[{\"key\":\"token-refresh\",\"name\":\"To","internal_chat_message_metadata_passthrough":{"turn_id":"01a27323-8b5f-78e1-b49a-a761891334ea","create_time":1797228039.3890548}}})",
      R"({"timestamp":"2026-12-14T06:00:39.483Z","type":"response_item","payload":{"type":"function_call","status":"completed","id":"fc_fake_4_0","name":"get_rules","namespace":"mcp__velmor","arguments":"{\"command\": \"git push --force\"}","call_id":"call_fake_4"}})",
      // A name Codex CLI does not offer, refused before any server sees it: no call of velmor's.
      R"({"timestamp":"2026-12-14T08:52:29.096Z","ordinal":15,"type":"response_item","payload":{"type":"function_call","status":"completed","id":"fc_fake_2_0","name":"mcp__velmor__get_rules","arguments":"{\"command\": \"git push\"}","call_id":"call_fake_5"}})",
      R"({"timestamp":"2026-12-14T08:52:29.098Z","ordinal":17,"type":"response_item","payload":{"type":"function_call_output","id":"fco_01a273c0-dd2a-76c2-a4e2-4f94089ca75d","call_id":"call_fake_5","output":"unsupported call: mcp__velmor__get_rules"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"mcp__velmor__get_impact","arguments":"{}","call_id":"call_fake_6"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call_fake_6","output":"unsupported call: mcp__velmor__get_impact"}})",
      // Another server's tool, and a tool of the same name outside any namespace.
      R"({"type":"response_item","payload":{"type":"function_call","name":"search","namespace":"mcp__docs","arguments":"{}","call_id":"c5"}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"get_context","arguments":"{}","call_id":"c6"}})",
  });
  // Namespaced calls to mcp__velmor become velmor's MCP rows; neither refused call leaves a trace
  // or histogram entry, though ToolCallTraceAndHistogram counts the same prefixed name when no
  // refusal follows; another server's tool is keyed by namespace and name joined with "__".
  EXPECT_EQ(trace_text(w),
            R"([{"tool":"velmor:mcp:get_context","count":1,"details":[]},)"
            R"({"tool":"velmor:mcp:get_memories","count":1,"details":[]},)"
            R"({"tool":"velmor:mcp:get_rules","count":1,"details":[]},)"
            R"({"tool":"Other","count":2,"details":["mcp__docs__search","get_context"]}])");
  EXPECT_EQ(breakdown(w), (Counter{{"velmor:mcp:get_context", 1},
                                   {"velmor:mcp:get_memories", 1},
                                   {"velmor:mcp:get_rules", 1},
                                   {"mcp__docs__search", 1},
                                   {"get_context", 1}}));
}

// A shell call that runs velmor anywhere in its line counts as velmor's, as for every agent.
TEST_F(Walk, ShellCallsThatRunVelmor) {
  // velmor counts where it runs as a command, after && or inside bash -lc; as grep's argument it
  // does not, so the count is 2.
  const auto w = walk({
      function_call("exec_command", "c1", {{"cmd", "cd app && velmor loop status"}}),
      function_call("shell", "c2", {{"command", Json::array({"bash", "-lc", "velmor status"})}}),
      function_call("exec_command", "c3", {{"cmd", "grep velmor README.md"}}),
  });
  EXPECT_EQ(w.velmor_shell_calls, 2);
}

TEST(CodexObserveToolCall, HistogramKeys) {
  struct Case {
    const char* tool;
    Json arguments;
    const char* key;
  };
  // Shell tools key as Bash unless their command runs velmor; unreadable or null arguments still
  // give Bash; the velmor-dev server's tool also counts as velmor's; other tools keep their own
  // names whatever their arguments hold.
  const std::vector<Case> cases = {
      {"exec_command", dump_json(Json{{"cmd", "velmor sync"}}), "velmor:cli:sync"},
      // `command` is preferred when set; a list is no text.
      {"shell_command", dump_json(Json{{"command", "ls"}, {"cmd", "velmor sync"}}), "Bash"},
      {"shell_command", dump_json(Json{{"command", ""}, {"cmd", "velmor sync"}}), "velmor:cli:sync"},
      {"shell_command", dump_json(Json{{"command", Json::array({"velmor", "sync"})}}), "Bash"},
      {"exec_command", "][", "Bash"},
      {"exec_command", Json(), "Bash"},
      {"mcp__velmor-dev__list_rules", Json(), "velmor:mcp:list_rules"},
      {"read_file", dump_json(Json{{"cmd", "velmor sync"}}), "read_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolTally tally;
    CodexLinkAdapter::observe_codex_tool_call(tally, c.tool, c.arguments);
    EXPECT_EQ(tally.result().first, (Counter{{c.key, 1}}));
  }
}

TEST_F(Walk, MilestoneOutcomes) {
  const auto test_call = [](const std::string& id) {
    return function_call("exec_command", id, {{"cmd", "pytest -q"}});
  };
  // A nonzero exit code marks the latest run failed.
  auto w = walk({test_call("c1"), output("c1", "Process exited with code 2\nOutput: ...")});
  ASSERT_NE(summary(w, "tests-run"), nullptr);
  // One run, failed, whose first and latest sequence are both 1.
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{1, true, 1, 1}));
  EXPECT_EQ(w.pending_milestones.size(), 0u);

  // Output without an exit code leaves the outcome open but settles the call.
  w = walk({test_call("c1"), output("c1", "no code here"), output("c1", "Process exited with code 1")});
  // The first output settles c1 without a code, so the second output, exit 1, finds nothing
  // pending.
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{1, std::nullopt, 1, 1}));

  // The output of an earlier call of the category changes nothing once a later one ran.
  w = walk({test_call("c1"), test_call("c2"), output("c1", "Process exited with code 1")});
  // c1's exit 1 is ignored because c2 ran later: two runs, outcome still open, sequences 1 and 2.
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{2, std::nullopt, 1, 2}));
  // c2's exit 0 arrives as a local shell output and marks the latest run as not failed.
  w = walk({test_call("c1"), test_call("c2"), output("c2", "Process exited with code 0", "local_shell_call_output")});
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{2, false, 1, 2}));

  // Sequence numbers run over every category; codes of many digits are read whole.
  w = walk({function_call("exec_command", "b1", {{"cmd", "make"}}), test_call("t1"),
            output("t1", "Process exited with code 00"), output("b1", "Process exited with code 99999999999999999999999")});
  // The build's huge code is still nonzero, so it failed; "00" reads as 0, so the tests at
  // sequence 2 did not.
  EXPECT_EQ(*summary(w, "build"), (MilestoneSummaryEntry{1, true, 1, 1}));
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{1, false, 2, 2}));
  EXPECT_EQ(w.milestone_sequence, 2);

  // A call without a call id is classified but can never learn its outcome; velmor's own
  // command lines are never milestones.
  w = walk({item({{"type", "local_shell_call"}, {"command", Json::array({"pytest"})}}),
            function_call("exec_command", "v1", {{"cmd", "velmor check"}})});
  EXPECT_EQ(*summary(w, "tests-run"), (MilestoneSummaryEntry{1, std::nullopt, 1, 1}));
  EXPECT_EQ(w.pending_milestones.size(), 0u);
  EXPECT_EQ(w.milestone_summary.size(), 1u);
}

// One more commit call than the bound drops c0; "git status && git commit -m x" is classed
// git-commit by its later command, and c200, the 201st call, carries sequence 201.
TEST_F(Walk, PendingMilestonesAreBounded) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i <= MAX_PENDING_CALLS; ++i) {
    lines.push_back(function_call("exec_command", "c" + std::to_string(i), {{"cmd", "git status && git commit -m x"}}));
  }
  const auto w = walk(lines);
  EXPECT_EQ(w.pending_milestones.size(), MAX_PENDING_CALLS);
  EXPECT_FALSE(w.pending_milestones.contains(call_key(Json("c0"))));
  ASSERT_NE(w.pending_milestones.find(call_key(Json("c200"))), nullptr);
  EXPECT_EQ(*w.pending_milestones.find(call_key(Json("c200"))), (PendingMilestone{"git-commit", 201}));
}

}  // namespace
