#pragma once
// An adapter's hook rows against the rows the installer should receive and the phase table it
// goes by.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/agents/base.hpp"
#include "velmor/agents/hook_stages.hpp"
#include "velmor/base/json.hpp"

namespace velmor::testing {

// The rows are `expected`, byte for byte as JSON. Each names a declared phase, an untagged row
// with its command still reads as ours, and it lands in `hook_file` of the repository "/r".
// Every call builds new rows: changing one list leaves the next alone.
inline void expect_hook_rows(const agents::base::AgentAdapter& adapter,
                             const std::vector<std::string>& expected,
                             const std::filesystem::path& hook_file) {
  namespace stages = agents::hook_stages;
  auto rows = adapter.get_hook_configs();
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::dump_json(rows[i].to_json()), expected[i]);
    EXPECT_TRUE(stages::is_declared(std::string_view(rows[i].phase)));
    EXPECT_TRUE(stages::row_matches(base::Json(), base::Json(rows[i].command), rows[i].phase));
    EXPECT_EQ(stages::hook_file_for("/r", std::string_view(rows[i].type)), hook_file);
  }
  rows.front().command = "changed";
  EXPECT_EQ(base::dump_json(adapter.get_hook_configs().front().to_json()), expected.front());
}

}  // namespace velmor::testing
