#include "velmor/services/end/price_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/harness.hpp"

namespace velmor::services::price_table {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kJan2026 = 1767225600000;  // 2026-01-01T00:00:00Z

PriceRow priced(std::string model, std::string date, double input) {
  return PriceRow{std::move(model), std::move(date),
                  Prices{input, input * 5, input * 1.25, input / 10}, std::nullopt};
}

TEST(ModelFamily, TheNamesTheProvidersAndCloudsGiveOneModel) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5"},
      {"anthropic.claude-opus-4-1-20250805-v1:0", "claude-opus-4-1"},
      {"claude-opus-4-1@20250805", "claude-opus-4-1"},
      {"claude-sonnet-4-5[1m]", "claude-sonnet-4-5"},
      {"anthropic/claude-haiku-4-5", "claude-haiku-4-5"},
      {"openai/gpt-5.1-codex", "gpt-5.1-codex"},
      {"gpt-5-2025-08-07", "gpt-5"},
      {"GPT-5.1-Codex-Max", "gpt-5.1-codex-max"},
      {"gemini-2.5-pro", "gemini-2.5-pro"},
      // Only a whole date is cut, and only at the end.
      {"claude-3-5-sonnet-2024", "claude-3-5-sonnet-2024"},
      {"model-v2", "model-v2"},
      {"", ""},
  };
  for (const auto& [model, family] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(model_family(model), family);
  }
}

// The most specific pattern that matches prices a call; of its rows the one in force at the
// call's time (else its oldest); no pattern, no price.
TEST(PriceTable, TheMostSpecificPatternAndTheRowInForce) {
  const PriceTable table({
      priced("claude-*", "2025-01-01", 1),
      priced("claude-sonnet-4-5", "2025-09-29", 3),
      priced("claude-sonnet-4-5", "2026-06-01", 2),
      priced("gpt-5.1-codex", "2025-11-01", 1.25),
      priced("odd [model]*", "2025-01-01", 9),
  });
  struct Case {
    const char* model;
    std::optional<std::int64_t> at_ms;
    std::optional<double> input;
  };
  const Case cases[] = {
      {"claude-sonnet-4-5-20250929", kJan2026, 3},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", kJan2026, 3},
      {"claude-sonnet-4-5", kJan2026 + 200LL * 86400000, 2},  // past the day of the new price
      {"claude-sonnet-4-5", 0, 3},                            // before every row: the oldest
      {"claude-opus-4-1", kJan2026, 1},                       // only the catch-all matches
      {"CLAUDE-OPUS-4-1", kJan2026, 1},
      {"openai/gpt-5.1-codex", kJan2026, 1.25},
      {"gpt-5.1-codex-max", kJan2026, std::nullopt},  // a neighbour's price is no price
      {"gemini-2.5-pro", kJan2026, std::nullopt},
      {"", kJan2026, std::nullopt},
      {"odd [model] \xff\n\"x\"", kJan2026, std::nullopt},  // brackets are a set, not text
      {"odd m\xc3\xa9", kJan2026, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const PriceRow* row = table.find(c.model, c.at_ms);
    EXPECT_EQ(row != nullptr ? std::optional<double>(row->prices.input) : std::nullopt, c.input);
  }
}

TEST(PriceTable, ACallsCostAndItsLongPrompt) {
  PriceRow row = priced("m", "2025-01-01", 2);  // 2, 10, 2.5, 0.2 per million
  EXPECT_DOUBLE_EQ(call_cost(row, {1'000'000, 100'000, 200'000, 3'000'000}), 2 + 1 + 0.5 + 0.6);
  row.long_prompt = LongPrompt{1000, {4, 20, 5, 0.4}};
  // At the bound the usual prices; past it every token of the call at the others.
  EXPECT_DOUBLE_EQ(call_cost(row, {500, 1000, 200, 300}),
                   (500 * 2 + 1000 * 10 + 200 * 2.5 + 300 * 0.2) / 1e6);
  EXPECT_DOUBLE_EQ(call_cost(row, {501, 1000, 200, 300}),
                   (501 * 4 + 1000 * 20 + 200 * 5 + 300 * 0.4) / 1e6);
}

TEST(PriceTable, TheBuiltInRowsAreDatedAndPriceTodaysModels) {
  for (const PriceRow& row : builtin_rows()) {
    SCOPED_TRACE(row.model);
    EXPECT_EQ(row.date.size(), 10u);
    EXPECT_GT(row.prices.input, 0);
    EXPECT_GT(row.prices.output, row.prices.input);
  }
  const PriceTable table(std::vector<PriceRow>(builtin_rows().begin(), builtin_rows().end()));
  for (const char* model : {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                            "claude-haiku-4-5-20251001", "claude-opus-4-5-20251101", "gpt-5-codex",
                            "gpt-5.1-codex-max", "gpt-5.3-codex", "gemini-2.5-pro"}) {
    SCOPED_TRACE(model);
    EXPECT_NE(table.find(model, kJan2026), nullptr);
  }
  // Sonnet 5.5's cache reads got cheaper on 2026-10-07; calls before keep the price of theirs.
  const std::int64_t oct7 = 1791331200000;
  EXPECT_DOUBLE_EQ(table.find("claude-sonnet-5-5", oct7 - 1)->prices.cache_read, 0.20);
  EXPECT_DOUBLE_EQ(table.find("claude-sonnet-5-5", oct7)->prices.cache_read, 0.10);
}

// The user's file: rows of the same pattern and day replace the built-in ones, others add; a
// file that cannot be used is passed over with one warning, and the built-in table stands.
TEST(PriceTable, TheUsersFileOverTheBuiltInRows) {
  testing::TempDir dir;
  const fs::path file = dir.write(
      "prices.yaml",
      "prices:\n"
      "  - model: claude-sonnet-4-5\n"
      "    date: 2025-09-29\n"
      "    input: 30\n"
      "    output: 150\n"
      "    cache_write: 37.5\n"
      "    cache_read: 3\n"
      "  - model: \"my-model*\"\n"
      "    date: '2026-01-01'\n"
      "    input: 1\n"
      "    output: 2\n"
      "    cache_write: 0\n"
      "    cache_read: 0.5\n"
      "    long_prompt: {above: 10, input: 2, output: 4, cache_write: 0, cache_read: 1}\n");
  const Loaded loaded = load(file);
  EXPECT_FALSE(loaded.warning);
  EXPECT_EQ(loaded.table.rows().size(), builtin_rows().size() + 1);
  EXPECT_DOUBLE_EQ(loaded.table.find("claude-sonnet-4-5-20250929", kJan2026)->prices.input, 30);
  const PriceRow* mine = loaded.table.find("my-model-7", kJan2026);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->long_prompt, (LongPrompt{10, {2, 4, 0, 1}}));

  EXPECT_FALSE(load(dir.path() / "none.yaml").warning);
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"no YAML", "prices: [\n  - {model: x", "it is not YAML"},
      {"no list", "claude-sonnet-4-5: 3\n", "it holds no list 'prices'"},
      {"no pattern",
       "prices:\n  - {date: 2025-01-01, input: 1, output: 1, cache_write: 1, cache_read: 1}\n",
       "row 1 names no model"},
      {"no day",
       "prices:\n  - {model: m, date: soon, input: 1, output: 1, cache_write: 1, cache_read: 1}\n",
       "row 1 has no date"},
      {"a price missing",
       "prices:\n  - {model: m, date: 2025-01-01, input: 1, output: 1, cache_read: 1}\n",
       "row 1 has no price 'cache_write'"},
      {"a price below 0",
       "prices:\n  - {model: m, date: 2025-01-01, input: -1, output: 1, cache_write: 1, "
       "cache_read: 1}\n",
       "row 1 has no price 'input'"},
      {"a price as text",
       "prices:\n  - {model: m, date: 2025-01-01, input: '3', output: 1, cache_write: 1, "
       "cache_read: 1}\n",
       "row 1 has no price 'input'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded bad = load(dir.write("bad.yaml", c.text));
    ASSERT_TRUE(bad.warning);
    EXPECT_NE(bad.warning->find(std::string("was not used: ") + c.why), std::string::npos)
        << *bad.warning;
    EXPECT_NE(bad.warning->find("the built-in prices apply"), std::string::npos);
    EXPECT_EQ(bad.table.rows(),
              std::vector<PriceRow>(builtin_rows().begin(), builtin_rows().end()));
  }
  fs::create_directories(dir.path() / "folder.yaml");
  EXPECT_TRUE(load(dir.path() / "folder.yaml").warning);
}

TEST(PriceTable, TheUsersFileFollowsTheConfigurationFolder) {
  testing::EnvGuard env;
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(user_file(), fs::path("/cfg/velmor/prices.yaml"));
  env.set("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: not used
  EXPECT_EQ(user_file(), fs::path("/home/someone/.config/velmor/prices.yaml"));
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(user_file(), fs::path("/home/someone/.config/velmor/prices.yaml"));
}

// The user's table follows the home folder it comes from and the file there as it stands,
// within one process: a row of one home's file is not priced under another home, and a file
// written or changed later is read then. A table handed out stays as it was.
TEST(PriceTable, TheUsersTableIsTheFileOfTheHomeFolderNow) {
  testing::EnvGuard env;
  env.unset("XDG_CONFIG_HOME");
  testing::TempDir plain;
  testing::TempDir priced_home;
  const auto prices = [](double input) {
    return "prices:\n  - {model: test-model, date: 2020-01-01, input: " + std::to_string(input) +
           ", output: 0, cache_write: 0, cache_read: 0}\n";
  };
  priced_home.write(".config/velmor/prices.yaml", prices(7));
  const auto input_price = [](const PriceTable& table) {
    const PriceRow* row = table.find("test-model");
    return row != nullptr ? row->prices.input : -1;
  };

  env.set("HOME", plain.path().string());
  const PriceTable& first = user_table();
  EXPECT_EQ(input_price(first), -1);
  env.set("HOME", priced_home.path().string());
  EXPECT_EQ(input_price(user_table()), 7);
  env.set("HOME", plain.path().string());
  EXPECT_EQ(input_price(user_table()), -1);
  plain.write(".config/velmor/prices.yaml", prices(3));
  EXPECT_EQ(input_price(user_table()), 3);
  EXPECT_EQ(input_price(first), -1);

  // A file passed over is said once for each state of it.
  plain.write(".config/velmor/prices.yaml", "prices: 3\n");
  EXPECT_TRUE(take_user_table_warning());
  EXPECT_FALSE(take_user_table_warning());
  EXPECT_EQ(input_price(user_table()), -1);
}

}  // namespace
}  // namespace velmor::services::price_table
