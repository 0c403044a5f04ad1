#pragma once
// Shared by the commit record's source files; not part of its interface.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmor/services/record/commit_record.hpp"

namespace velmor::services::commit_record::detail {

// The records whose note git did not take before, found among `names` (the commit records'
// folder as listed), written now (unless git's lock of the notes ref is still in the way); how
// many.
std::size_t write_pending_notes(const std::filesystem::path& repo_root,
                                const std::vector<std::string>& names);

// Remembers the judgements whose records this clone is about to write (`commits/noted`, the
// latest thousand or so): a line of one of them is this clone's own, so that a judgement cut short
// before its commit was marked judged, and made again, replaces the line it wrote (and no
// teammate's line of the commit).
void remember_judgements(const std::filesystem::path& repo_root,
                         const std::vector<Record>& records);

// The `judged_at` of each judgement of `commit` whose record this clone wrote lately.
std::vector<std::string> judged_here(const std::filesystem::path& repo_root,
                                     const std::string& commit);

// Tests only: `step` runs whenever a writer has made its notes commit on the tip it read and is
// about to move refs/notes/velmor there (another writer moving the ref meanwhile); none: nothing.
void on_swap(std::function<void()> step);

// git's lock of the notes ref, when one is there: a git that was killed while it wrote the ref
// leaves it, and git writes no note until it is gone.
std::optional<std::filesystem::path> git_lock(const std::filesystem::path& repo_root);

}  // namespace velmor::services::commit_record::detail
