#pragma once
// Shared by the commit record's source files; not part of its interface.

#include <filesystem>

namespace velmor::services::commit_record::detail {

// The records whose note git did not take before, written now; never throws.
void write_pending_notes(const std::filesystem::path& repo_root);

}  // namespace velmor::services::commit_record::detail
