// The tracer behind the release program's code layout, on this build's program: it lists the
// functions the hook rows run, and where it cannot trace it still writes a script the link
// takes, and says why.

#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"

namespace {

using velmor::testing::run_program;
using velmor::testing::RunOptions;
using velmor::testing::RunResult;
using velmor::testing::TempDir;

TEST(HookLayout, ListsTheFunctionsTheHookRowsRunOrDeclinesWithAScriptTheLinkTakes) {
  TempDir dir;
  const std::string not_a_program = dir.write("notes.txt", "not a program\n").string();
  struct Case {
    std::string program;
    bool traced;
  };
  for (const Case& c : {Case{VELMOR_BINARY, true}, Case{not_a_program, false}}) {
    SCOPED_TRACE(c.program);
    const std::string script = (dir.path() / "hook_path.ld").string();
    RunOptions options;
    options.timeout_seconds = 240;  // a dozen rows under the sanitizers
    const RunResult run = run_program({HOOK_LAYOUT, c.program, script}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = dir.read("hook_path.ld");
    EXPECT_NE(text.find(".text.hook_path : {"), std::string::npos) << text;
    EXPECT_NE(text.find("INSERT BEFORE .text;"), std::string::npos) << text;
    if (!c.traced) {
      EXPECT_EQ(text.find("*("), std::string::npos) << text;
      EXPECT_NE(text.find("Not traced:"), std::string::npos) << text;
      EXPECT_NE(run.err.find("the program's code stays unordered"), std::string::npos) << run.err;
      continue;
    }
    if (run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << run.err;
    EXPECT_EQ(run.err, "");
    // The entry point and the verbs of the rows: the gate, the rules context, the loop status.
    for (const char* name : {"*(.text.main ", "8loop_cmd", "9rules_cmd", "4base"}) {
      EXPECT_NE(text.find(name), std::string::npos) << name;
    }
  }
}

}  // namespace
