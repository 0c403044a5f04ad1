#pragma once
// Shared by the commit record's source files; not part of its interface.

#include <cstddef>
#include <filesystem>

namespace velmor::services::commit_record::detail {

// The records whose note git did not take before, written now (unless git's lock of the notes
// ref is still in the way); how many. Never throws.
std::size_t write_pending_notes(const std::filesystem::path& repo_root);

}  // namespace velmor::services::commit_record::detail
