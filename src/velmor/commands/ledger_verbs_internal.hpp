#pragma once
// Between the files of the ledger group: what its verbs share, and each verb's declaration on
// the group.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/cli/command_line.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::commands::ledger_verbs {

// "[<slug>]" for a markup line; the brackets are ours, the slug prints literally.
std::string slug_badge(std::string_view slug);

// Resolution for an interactive invocation that may not create a change.
services::loop_engine::ResolveOptions without_minting(
    const std::optional<std::string>& explicit_slug);

// A change `process` and `show` read.
struct Change {
  std::filesystem::path repo_root;
  std::string slug;
};

// The change that `--slug`, the binding or the single change in flight names; never mints.
// Without one: the error line naming what is in flight, and status 1.
Change resolve_change(const std::optional<std::string>& explicit_slug, std::string_view verb);

// A line of `process` and `show`, after the glint.
std::string glint_line(std::string_view rendered_text);

inline constexpr const char* kSlugHelp =
    "Change slug (default: the change this shell's session is bound to, else the only change in "
    "flight).";

// Each verb's declaration on the group (ledger_verbs_<verb>.cpp).
void add_mark(cli::Command& group);
void add_process(cli::Command& group);
void add_show(cli::Command& group);

}  // namespace velmor::commands::ledger_verbs
