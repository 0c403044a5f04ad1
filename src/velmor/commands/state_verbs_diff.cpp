#include "velmor/commands/state_verbs_diff.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/commands/verb_common.hpp"
#include "velmor/display/output.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/utils/state_diff.hpp"

namespace velmor::commands::state_verbs {

namespace output = display::output;
using base::Json;
using verb_common::safe_text;

namespace {

constexpr const char* kDiffHelp =
    "Show diff between two .velmorstate versions.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    velmor state diff                          # HEAD~1 vs HEAD\n"
    "    velmor state diff --from main --to HEAD    # branch comparison\n"
    "    velmor state diff --format json            # JSON output";

// What one revision gave for one path.
struct Shown {
  enum class Kind { text, none, too_large } kind = Kind::none;
  std::string text;
};

// Line ends folded to LF, as a text reader would see them.
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// `git show <ref>:<path>` in the working directory. The ref goes after --end-of-options, so
// one starting with "-" is a revision, never an option. Any failure of git (an unknown
// revision, a path not in it, no repository) is "none".
Shown git_show(const std::string& ref, std::string_view path) {
  const repo::GitResult result =
      repo::run_git({.args = {"show", "--end-of-options", ref + ":" + std::string(path)},
                     .limit = MAX_STATE_BYTES});
  if (!result.started) {
    throw cli::CommandError("git could not be started: " + result.start_error);
  }
  if (!result.ok()) return {};
  if (result.cut) return {Shown::Kind::too_large, {}};
  return {Shown::Kind::text, normalise_newlines(base::decode_utf8_lossy(result.out))};
}

// The state file of a revision: `.velmorstate`, or the older cache path when that gives no text.
Shown read_state(const std::string& ref) {
  Shown shown = git_show(ref, ".velmorstate");
  if (shown.kind == Shown::Kind::too_large) return shown;
  if (shown.kind == Shown::Kind::none || shown.text.empty()) shown = git_show(ref, ".velmor/cache/state.yaml");
  return shown;
}

// Whether the revision gave something to compare (an oversized file is reported when parsed).
bool present(const Shown& shown) {
  return shown.kind == Shown::Kind::too_large || (shown.kind == Shown::Kind::text && !shown.text.empty());
}

// The parsed state, or the message of why it is not one.
std::optional<std::string> parse_state(const Shown& shown, const std::string& ref, Json& state) {
  if (shown.kind == Shown::Kind::too_large) {
    return "State at ref '" + safe_text(ref) + "' is too large to compare (over " +
           std::to_string(MAX_STATE_BYTES / (1024 * 1024)) + " MiB).";
  }
  base::YamlLoad load = base::load_yaml(shown.text);
  if (!load.ok()) {
    return "Invalid state at ref '" + safe_text(ref) + "': not valid YAML (" +
           output::escape(base::blank_controls(load.message)) + ")";
  }
  state = std::move(load.value);
  return std::nullopt;
}

}  // namespace

int diff_cmd(const std::string& from_ref, const std::string& to_ref, const std::string& fmt) {
  // Old side first at every step: both are read before either is tested, and a fault of the
  // old one is the one reported.
  const std::string* const refs[2] = {&from_ref, &to_ref};
  const Shown shown[2] = {read_state(from_ref), read_state(to_ref)};
  for (int side = 0; side < 2; ++side) {
    if (!present(shown[side])) {
      output::error("No .velmorstate found at ref '" + safe_text(*refs[side]) + "'");
      return EXIT_FAILURE;
    }
  }
  Json states[2];
  for (int side = 0; side < 2; ++side) {
    if (auto problem = parse_state(shown[side], *refs[side], states[side])) {
      output::error(*problem);
      return EXIT_FAILURE;
    }
  }
  for (int side = 0; side < 2; ++side) {
    if (!states[side].is_object()) {
      output::error("Invalid state at ref '" + safe_text(*refs[side]) + "': expected YAML mapping, got " +
                    base::yaml_kind_name(states[side]));
      return EXIT_FAILURE;
    }
  }

  const Json result = utils::state_diff::compute_state_diff(states[0], states[1]);
  if (!base::truthy(result)) {
    output::info("No differences found.");
    return cli::EXIT_OK;
  }
  if (fmt == "json") {
    cli::echo(base::dump_json_strict(result, base::JsonStyle::indented));
  } else {
    cli::echo(base::dump_yaml(result, base::YamlKeyOrder::sorted));
  }
  return cli::EXIT_OK;
}

void add_diff_command(cli::Command& group) {
  cli::Command& diff = group.command("diff", kDiffHelp);
  diff.option({"--from"}, "from_ref").default_value("HEAD~1").help("Git ref for the old state (default: HEAD~1)");
  diff.option({"--to"}, "to_ref").default_value("HEAD").help("Git ref for the new state (default: HEAD)");
  diff.option({"--format"}, "fmt").choice({"yaml", "json"}).default_value("yaml").help("Output format");
  diff.callback([](cli::Context& ctx) {
    return diff_cmd(ctx.text("from_ref").value_or("HEAD~1"), ctx.text("to_ref").value_or("HEAD"),
                    ctx.text("fmt").value_or("yaml"));
  });
}

}  // namespace velmor::commands::state_verbs
