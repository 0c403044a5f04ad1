#include "velmor/hooks/hook_script.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/framework_hook.hpp"

namespace hook_script = velmor::hooks::hook_script;

namespace {

TEST(HookScript, WhereGitStops) {
  struct Case {
    const char* name;
    std::string text;
    bool understood;
    std::optional<std::size_t> first;  // the ending statement's lines; nullopt: runs to the end
    std::size_t last = 0;
    bool starts_line = true;
  };
  const Case cases[] = {
      {"plain", "#!/bin/sh\necho a\nmake lint\n", true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"exec of a command", "#!/bin/sh\necho a\nexec make lint \"$@\"\necho never\n", true, 2, 2},
      {"exit", "#!/bin/sh\nexit 0\n", true, 1, 1},
      {"exec that only redirects", "#!/bin/sh\nexec >log 2>&1\nexec 3<&0\necho a\n", true,
       std::nullopt},
      {"conditional exit", "#!/bin/sh\n[ -z \"$X\" ] && exit 0\ntest -f x || exit 1\n", true,
       std::nullopt},
      {"exec whose failure exits too", "exec make || exit 1\n", true, 0, 0},
      {"if without else", "if [ -x a ]; then\n  exec a\nfi\n", true, std::nullopt},
      {"if with an else that goes on", "if a; then\n  exit 1\nelse\n  echo b\nfi\n", true,
       std::nullopt},
      {"if that ends on every branch",
       "if a; then\n  exec a\nelif b; then exit 2\nelse\n  exit 1\nfi\n", true, 0, 5},
      {"the framework's generated hook", velmor::testing::framework_hook("pre-commit"), true, 9,
       16},
      {"the issue's stand-in", velmor::testing::exec_hook(), true, 2, 2},
      {"exit in a function, a subshell, a pipeline, the background",
       "f() {\n  exit 1\n}\n(exit 2)\necho | exit 3\nexit 4 &\nfunction g { exec x; }\n", true,
       std::nullopt},
      {"exit in a loop or a case",
       "for f in *; do exit 1; done\nwhile true; do exec x; done\ncase $1 in\n  a|b) exit 1 ;;\n  "
       "*) exit 2 ;;\nesac\n",
       true, std::nullopt},
      {"a brace group that exits", "{\n  echo a\n  exit 1\n}\n", true, 0, 3},
      {"exit words inside quotes, comments, substitutions and here-documents",
       "echo 'exit' \"exec x\" # exit\nv=$(exit 1)\nw=`exit 2`\ncat <<EOF\nexit 3\nEOF\ncat "
       "<<-'E'\n\texit 4\n\tE\narr=(exit 5)\n[[ a && b ]]\n(( x > 1 ))\n",
       true, std::nullopt},
      {"a line continuation", "echo a \\\n  b\nexit \\\n  1\necho c\n", true, 2, 3},
      {"an exit after another statement on its line", "echo a; exit 1\n", true, 0, 0, false},
      {"unclosed quote", "echo 'a\nexit 1\n", false, std::nullopt},
      {"unclosed if", "if a; then\n  exit 1\n", false, std::nullopt},
      {"here-document without its end", "cat <<EOF\nexit 1\n", false, std::nullopt},
      {"stray closing parenthesis", "echo a )\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hook_script::Reach reach = hook_script::reach(c.text);
    EXPECT_EQ(reach.understood, c.understood);
    if (!c.understood) continue;
    ASSERT_EQ(reach.end.has_value(), c.first.has_value());
    if (!c.first) continue;
    EXPECT_EQ(reach.end->first_line, *c.first);
    EXPECT_EQ(reach.end->last_line, c.last);
    EXPECT_EQ(reach.end->starts_line, c.starts_line);
    EXPECT_TRUE(reach.reaches(c.last));
    EXPECT_FALSE(reach.reaches(c.last + 1));
  }
}

// Deep nesting ends the reading instead of the stack.
TEST(HookScript, DeepNestingIsNotUnderstood) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{ ";
  EXPECT_FALSE(hook_script::reach(text).understood);
  EXPECT_TRUE(hook_script::reach(text).reaches(100));
}

}  // namespace
