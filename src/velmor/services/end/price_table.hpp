#pragma once
// What the agents' model calls cost: a table of prices in USD per million tokens of each kind
// (input, output, cache writes, cache reads), one row per model pattern and the day the price
// holds from. The table is built in; `prices.yaml` in the user's configuration folder
// (`$XDG_CONFIG_HOME/velmor/`, else `~/.config/velmor/`) replaces rows of the same pattern and
// day and adds others:
//
//   prices:
//     - model: claude-sonnet-4-5        # a shell-style pattern over the model's name
//       date: 2025-09-29                # the day the price holds from
//       input: 3                        # USD per million tokens
//       output: 15
//       cache_write: 3.75
//       cache_read: 0.30
//       long_prompt:                    # optional: prompts of more than `above` tokens
//         above: 200000
//         input: 6
//         output: 22.5
//         cache_write: 7.5
//         cache_read: 0.6
//
// A model no row names has no price: its tokens are shown and its cost is unknown, never
// guessed from a neighbour.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/session_facts.hpp"

namespace velmor::services::price_table {

using agents::session_facts::UsageCounts;

// USD per million tokens of each kind.
struct Prices {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
  friend bool operator==(const Prices&, const Prices&) = default;
};

// Other prices for a call whose prompt (input, cache writes and cache reads) is longer than
// `above` tokens: every token of that call is priced so, output included.
struct LongPrompt {
  std::int64_t above = 0;
  Prices prices;
  friend bool operator==(const LongPrompt&, const LongPrompt&) = default;
};

struct PriceRow {
  std::string model;  // a shell-style pattern over the model's name, matched whole, any case
  std::string date;   // "YYYY-MM-DD": the day the price holds from
  Prices prices;
  std::optional<LongPrompt> long_prompt;
  friend bool operator==(const PriceRow&, const PriceRow&) = default;
};

// The rows built in.
std::span<const PriceRow> builtin_rows();

// The name a model goes by in the table: the part after a provider's "name/" and a cloud's
// "anthropic.", without a "@version", a "-v1:0", a "[1m]" or a trailing date (-20250929,
// -2025-08-07), in lower case. "us.anthropic.claude-sonnet-4-5-20250929-v1:0" is
// "claude-sonnet-4-5".
std::string model_family(std::string_view model);

class PriceTable {
 public:
  explicit PriceTable(std::vector<PriceRow> rows);
  PriceTable(PriceTable&&) noexcept;
  PriceTable& operator=(PriceTable&&) noexcept;
  ~PriceTable();

  // The row that prices a call of `model` answered at `at_ms` (UTC milliseconds; none: now):
  // of the patterns that match the model's name or its family, the most specific one (the most
  // characters that are no wildcard); of its rows, the newest whose day has begun by then, else
  // its oldest. nullptr when no pattern matches.
  [[nodiscard]] const PriceRow* find(std::string_view model,
                                     std::optional<std::int64_t> at_ms = std::nullopt) const;

  // The same in two steps, for many calls of one model: the rows of the pattern that prices it,
  // oldest day first (empty when none matches), and of those the one in force at a call's time.
  struct DatedRow {
    const PriceRow* row = nullptr;
    std::int64_t from_ms = 0;  // the start of its day, UTC
  };
  [[nodiscard]] std::vector<DatedRow> rows_for(std::string_view model) const;
  [[nodiscard]] static const PriceRow* in_force(const std::vector<DatedRow>& rows,
                                                std::optional<std::int64_t> at_ms);
  [[nodiscard]] const std::vector<PriceRow>& rows() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one call costs under a row, in USD.
double call_cost(const PriceRow& row, const UsageCounts& tokens);

// The rows of a price file's text; nullopt with `why` set when it is no such file: not YAML,
// no `prices` list, a row without its pattern, a valid day or one of its four prices, a price
// that is no number or below 0.
std::optional<std::vector<PriceRow>> parse_rows(std::string_view text, std::string& why);

// The built-in rows with `file`'s over them: a row of the same pattern and day replaces the
// built-in one, the others are added.
struct Loaded {
  PriceTable table;
  std::optional<std::string> warning;  // one line: why the file was passed over
};
Loaded load(const std::optional<std::filesystem::path>& file);

// `prices.yaml` in the user's configuration folder; none without a home folder.
std::optional<std::filesystem::path> user_file();

// The table of the user's file where it stands now (the home folder and the configuration
// folder as the environment names them): built from the built-in rows and that file once for
// each state of it, and kept for the process. The warning, when the file was passed over, is
// handed out once (to the first who asks).
const PriceTable& user_table();
std::optional<std::string> take_user_table_warning();

}  // namespace velmor::services::price_table
