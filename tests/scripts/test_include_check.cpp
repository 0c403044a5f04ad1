// The build's check that a module includes only headers of the modules it links, run on small
// trees of three modules: low, mid (links low) and top (links mid).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/harness.hpp"

namespace {

using velmor::testing::run_program;
using velmor::testing::RunResult;
using velmor::testing::TempDir;

// One row of the module table the check reads: its name, the module it links (empty for none) and
// its single source under src/velmor.
struct Module {
  std::string name, links, source;
};
// A chain in which top reaches low only through mid, which is why the first case passes.
const Module kModules[] = {{"low", "", "a/low.cpp"},
                           {"mid", "velmor_low", "a/mid.cpp"},
                           {"top", "velmor_mid", "b/top.cpp"}};

TEST(IncludeCheck, EachIncludeMustReachItsModuleThroughTheLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // beside the plain ones below
    std::string problem;  // what the message names; empty: the check passes
  };
  // A header named after a module's source, like b/top_internal.hpp beside b/top.cpp, belongs to
  // that module; a.inline.hpp matches no source, so its includes are charged to the module that
  // includes it.
  const Case cases[] = {
      {"through a link's link", {{"b/top.cpp", "#include \"velmor/a/low.hpp\"\n"}}, ""},
      {"a module's own header naming its sources",
       {{"b/top.cpp", "#include \"velmor/b/top_internal.hpp\"\n"}, {"b/top_internal.hpp", ""}},
       ""},
      {"upwards from a source",
       {{"a/low.cpp", "#include \"velmor/a/mid.hpp\"\n"}},
       "velmor_low: velmor/a/low.cpp includes velmor/a/mid.hpp of velmor_mid, which velmor_low "
       "does not link"},
      {"from a module's header to a header named after another's sources",
       {{"a/mid.hpp", "#include \"velmor/b/top_internal.hpp\"\n"}, {"b/top_internal.hpp", ""}},
       "velmor_mid: velmor/a/mid.hpp includes velmor/b/top_internal.hpp of velmor_top"},
      {"through a header of no module",
       {{"a/low.cpp", "#include \"velmor/a/inline.hpp\"\n"},
        {"a/inline.hpp", "#include \"velmor/b/top.hpp\"\n"}},
       "velmor_low: velmor/a/inline.hpp includes velmor/b/top.hpp of velmor_top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* plain :
         {"a/low.cpp", "a/low.hpp", "a/mid.cpp", "a/mid.hpp", "b/top.cpp", "b/top.hpp"}) {
      dir.write(std::string("src/velmor/") + plain, "");
    }
    // Written after the plain files, so a case's text replaces the empty file at the same path.
    for (const auto& [file, text] : c.files) dir.write("src/velmor/" + file, text);
    const std::string src = (dir.path() / "src").string();
    // The table is CMake set() calls: the module list, then each module's links and the absolute
    // path of its source.
    std::string table = "set(VELMOR_MODULES velmor_low velmor_mid velmor_top)\n";
    for (const auto& [module, links, source] : kModules) {
      table += "set(velmor_" + module + "_LINKS " + links + ")\n";
      table += "set(velmor_" + module + "_SOURCES " + src + "/velmor/" + source + ")\n";
    }
    const auto table_file = dir.write("modules.cmake", table);
    // The -P flag runs the check in CMake's script mode, with the table and the tree's root passed
    // as variables.
    const RunResult run = run_program({CMAKE_COMMAND, "-D", "TABLE=" + table_file.string(), "-D",
                                       "ROOT=" + src, "-P", INCLUDE_CHECK_SCRIPT});
    if (c.problem.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      // Only a substring of standard error is matched, so the message may carry more text around
      // it.
      EXPECT_NE(run.status, 0);
      EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
    }
  }
}

}  // namespace
