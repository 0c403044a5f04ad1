#include "velmor/base/toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::base::toml {
namespace {

// Documents the reader takes: each statement's path, and the bytes it spans.
TEST(TomlParse, StatementsAndTheirSpans) {
  const std::string text =
      "# top comment\n"
      "model = \"gpt-5\"  # trailing\n"
      "\n"
      "[mcp_servers.\"my server\"]\n"
      "command = 'C:\\bin\\x.exe'\n"
      "args = [\n"
      "  \"a\", # one\n"
      "  \"b\",\n"
      "]\n"
      "env = { KEY = \"v\", \"x.y\" = 1, nested = { a = [1, 2.5e3, true] } }\n"
      "text = \"\"\"\n"
      "two \"\" quotes\n"
      "lines\"\"\"\"\n"
      "when = 1979-05-27 07:32:00Z\n"
      "[[tools]]\n"
      "n = 0x1F\n"
      "[[tools]]\n"
      "n = -inf\n";
  const Parsed parsed = parse(text);
  ASSERT_TRUE(parsed.document) << parsed.error;
  std::vector<std::string> seen;
  for (const Statement& statement : parsed.document->statements) {
    std::string path;
    for (const std::string& part : statement.path()) path += (path.empty() ? "" : "|") + part;
    seen.push_back(path + " = " +
                   std::string(text.substr(statement.begin, statement.end - statement.begin)));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "model = model = \"gpt-5\"  # trailing\n",
                "mcp_servers|my server = [mcp_servers.\"my server\"]\n",
                "mcp_servers|my server|command = command = 'C:\\bin\\x.exe'\n",
                "mcp_servers|my server|args = args = [\n  \"a\", # one\n  \"b\",\n]\n",
                "mcp_servers|my server|env = env = { KEY = \"v\", \"x.y\" = 1, nested = { a = [1, "
                "2.5e3, true] } }\n",
                "mcp_servers|my server|text = text = \"\"\"\ntwo \"\" quotes\nlines\"\"\"\"\n",
                "mcp_servers|my server|when = when = 1979-05-27 07:32:00Z\n",
                "tools = [[tools]]\n",
                "tools|n = n = 0x1F\n",
                "tools = [[tools]]\n",
                "tools|n = n = -inf\n",
            }));
  const auto& statements = parsed.document->statements;
  EXPECT_EQ(statements[2].string_value, "C:\\bin\\x.exe");
  EXPECT_FALSE(statements[3].string_value);
  EXPECT_EQ(statements[4].inline_strings,
            (std::vector<std::pair<KeyPath, std::string>>{{{"KEY"}, "v"}}));
}

// What the reader refuses, so that no file it cannot read back is ever rewritten.
TEST(TomlParse, RefusesWhatIsNotToml) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"a = 1\na = 2\n", "line 2: the key a is defined twice"},
      {"[t]\n[t]\n", "line 2: the table t is defined twice"},
      {"a = {x = 1}\n[a.b]\n", "line 2: the key a is a value, not a table"},
      {"[t]\nx.y = 1\n[t.x]\n", "line 3: the table t.x is defined twice"},
      {"a = \"open\n", "line 1: an unterminated string"},
      {"a = \"\\q\"\n", "line 1: an unknown escape \\q"},
      {"a = 01\n", "line 1: a value TOML does not have: 01"},
      {"a = 1 b = 2\n", "line 1: unexpected text after the value"},
      {"a = { b = 1,\n c = 2 }\n", "line 1: an inline table must end on its line"},
      {"a = [1, 2\n", "line 2: an unterminated array"},
      {"[a\n", "line 1: expected ]"},
      {"= 1\n", "line 1: expected a key"},
      {"a = \"x\x01\"\n", "line 1: a control character in a string"},
      {"a = 1\r\nb = 2\rc = 3\n", "line 2: unexpected text after the value"},
      {"a = \"\xff\"\n", "the file is not UTF-8"},
      {"[x]\n[[x]]\n", "line 2: the table x is already defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed parsed = parse(c.text);
    EXPECT_FALSE(parsed.document);
    EXPECT_EQ(parsed.error, c.error);
  }
  // An array of tables starts afresh at each element; a table may extend one made by dots.
  EXPECT_TRUE(parse("[[t]]\nx = 1\n[[t]]\nx = 2\n").document);
  EXPECT_TRUE(parse("[f]\napple.color = 1\n[f.apple.texture]\nsmooth = true\n").document);
  EXPECT_TRUE(parse("").document);
}

TEST(TomlWrite, QuotedAndKeyParts) {
  EXPECT_EQ(quoted("a \"b\" \\ c\n"), "\"a \\\"b\\\" \\\\ c\\u000A\"");
  EXPECT_EQ(key_part("velmor"), "velmor");
  EXPECT_EQ(key_part("my server"), "\"my server\"");
  EXPECT_EQ(key_part(""), "\"\"");
  // What is written reads back as written.
  const Parsed parsed = parse("k = " + quoted("tab\there \"x\" \x7f") + "\n");
  ASSERT_TRUE(parsed.document) << parsed.error;
  EXPECT_EQ(parsed.document->statements[0].string_value, "tab\there \"x\" \x7f");
}

}  // namespace
}  // namespace velmor::base::toml
