#pragma once
// What git hands its pre-push hook: the refs the push updates, one line each on the hook's
// standard input ("<local ref> <sha> <remote ref> <sha>").

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::repo::pre_push {

// The hook's standard input as git has written it within `wait`, copied out of the pipe without
// taking it (the rest of the hook file may read it after us). Empty where it is no pipe.
std::string peek_pushed_refs(std::chrono::milliseconds wait);

// Whether the lines name `remote_ref` as a ref the push updates on the remote.
bool names_remote_ref(std::string_view pushed, std::string_view remote_ref);

// The lines of the push that runs this hook: git's (half a second at most), else the one the
// pre-commit framework says in its PRE_COMMIT_* variables.
std::string pushed_refs();

// The commits the lines' push sends: each line's local id, none for a ref it deletes.
std::vector<std::string> local_commits(std::string_view pushed);

}  // namespace velmor::repo::pre_push
