#pragma once
// Shared by the commit record's source files; not part of its interface.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velmor::services::commit_record::detail {

// The records whose note git did not take before, found among `names` (the commit records'
// folder as listed), written now (unless git's lock of the notes ref is still in the way); how
// many.
std::size_t write_pending_notes(const std::filesystem::path& repo_root,
                                const std::vector<std::string>& names);

}  // namespace velmor::services::commit_record::detail
