#pragma once
// Between the files of the loop group: the steps its verbs share, and each verb's command.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/base/json.hpp"
#include "velmor/base/log.hpp"
#include "velmor/cli/command_line.hpp"
#include "velmor/commands/hook/hook_common.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/services/loop/ledger_engine.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::commands::loop_cmd {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = display::output;
namespace loop_engine = services::loop_engine;
namespace ledger_engine = services::ledger_engine;
using base::Json;

inline constexpr auto& log = base::log<"velmor_precommit.commands.loop_cmd">;

// Who runs the command (its agent and session), found once for the repository.
services::loop_engine::FoundIdentity caller(
    const std::filesystem::path& repo_root, const std::optional<std::string>& agent,
    const std::optional<std::string>& session = std::nullopt);

// Runs a command typed by hand: every ordinary failure is one error line and exit status 1.
int by_hand(std::string_view what, const std::function<int()>& body);

base::Json text_or_null(const std::optional<std::string>& text);

// The change a command works on: the slug given, else the binding of the caller or the single
// change in flight; never a new one. Fails with one line naming what is in flight and how the
// command (`verb`: "status") picks one.
std::string resolve_existing(const std::filesystem::path& repo_root,
                             const std::optional<std::string>& slug, std::string_view verb,
                             const std::optional<std::string>& agent = std::nullopt);

// What a command reads or writes of a change comes after what a crash or a commit made with
// git's hooks off left is settled. True when the change `slug` names was sealed now.
bool settle_first(const std::filesystem::path& repo_root, std::string_view slug);

// From a hook row, the change `session` is bound to once a seal ended the one it was bound to:
// the session resolved again, in place.
std::function<std::optional<ledger_engine::Slug>()> rebound(
    const std::filesystem::path& repo_root, const std::optional<base::Json>& payload,
    const std::optional<std::string>& agent_option, hook_common::HookSession& session);

// The verbs, each built only when it runs (or help lists it): the hooks run `status` and `gate`
// on every session start and stop.
cli::Command start_command();
cli::Command advance_command();
cli::Command status_command();
cli::Command report_command();
cli::Command abandon_command();
cli::Command gate_command();

}  // namespace velmor::commands::loop_cmd
