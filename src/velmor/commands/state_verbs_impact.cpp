// `state impact`: the elements and rules a change touches, from the working tree, the staged
// changes, a plan file, or live while files change; or the versioned impact record.

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "velmor/agents/claude_link.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/commands/display.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/commands/state_verbs_internal.hpp"
#include "velmor/commands/state_verbs_live.hpp"
#include "velmor/display/json_shape.hpp"
#include "velmor/display/output.hpp"
#include "velmor/paths.hpp"
#include "velmor/repo/map_cmd.hpp"
#include "velmor/services/impact/impact.hpp"
#include "velmor/services/impact/state_views.hpp"

namespace velmor::commands::state_verbs {

namespace fs = std::filesystem;
namespace json_shape = display::json_shape;
namespace output = velmor::display::output;
namespace impact_display = velmor::commands::cache_view;

namespace {

// The modes listed here are the ones `run_impact` dispatches between. The parser does not enforce
// which flags exclude each other; `run_impact` checks that before anything is read.
constexpr const char* kImpactHelp =
    "Show how changes affect project architecture.\n"
    "\n"
    "\b\n"
    "Modes:\n"
    "  velmor state impact                  Uncommitted changes (default)\n"
    "  velmor state impact --staged         Staged changes only\n"
    "  velmor state impact --file plan.md   Analyze a specific plan file\n"
    "  velmor state impact --plan           Analyze latest ~/.claude/plans/ file\n"
    "  velmor state impact --live           Live file watcher\n"
    "  velmor state impact --live --diff    Live watcher, seeded with uncommitted\n"
    "  velmor state impact --live -v        Live watcher with element facts\n"
    "\n"
    "\b\n"
    "Maps changed files to architecture elements and rules using the\n"
    "project map cached in .velmor/.platform/zozidazez.yaml, which\n"
    "`velmor state bootstrap` writes.";

// A plan is read for the paths and words in it; more than this is no plan.
constexpr std::uintmax_t kPlanBytes = 16ull * 1024 * 1024;

// The result of one analysis.
struct Impact {
  // Maps an element dot path to the changed files placed under it.
  services::impact::OrderedIndex<std::set<std::string>> touched;
  // The rules that the changed files trigger.
  services::impact::OrderedIndex<services::impact::RuleRecord> triggered_rules;
  // Changed paths that neither the map nor a suggestion could place.
  std::set<std::string> unmapped;
};

// The engine's impact with the suggestions for unmapped paths merged in.
Impact compute_impact(const std::vector<std::string>& files, const MapCache& cache) {
  // Each file is looked up in the map's file-to-element and file-to-rule indexes; files found in
  // neither end up in `plan.unmapped`.
  services::impact::PlanImpact plan =
      services::impact::analyze_plan_impact(files, cache.file_to_elements, cache.file_to_rules);
  // Suggestions try to place the unmapped files; only the ones left over stay unmapped.
  services::impact::Suggestions suggestions =
      services::impact::suggest_elements_for_unmapped(plan.unmapped, cache.file_to_elements);
  Impact impact{std::move(plan.touched), std::move(plan.triggered_rules), std::move(suggestions.remaining)};
  // A suggested path is inserted into a set, so a file already under that element is not listed
  // twice. `operator[]` creates the element entry when it is new.
  for (const auto& [dot_path, paths] : suggestions.suggested) impact.touched[dot_path].insert(paths.begin(), paths.end());
  return impact;
}

// Tokenizes the text (a plan or a diff) and keeps only the facts of touched elements that match
// those tokens. When the cache has no state data, null is passed.
std::optional<Json> facts_for(const std::string& text, const Impact& impact, const MapCache& cache) {
  std::vector<std::string> dot_paths;
  for (const auto& [dot_path, files] : impact.touched) dot_paths.push_back(dot_path);
  return services::impact::filter_facts_by_tokens(services::impact::tokenize(text), dot_paths,
                                                  cache.state_data ? &*cache.state_data : nullptr);
}

// Reads the plan up to `kPlanBytes`, pulls file paths out of its text, and shows their impact
// under a footer naming the plan.
void run_plan(const std::string& plan_file, const MapCache& cache, bool brief) {
  const std::string plan_name = fs::path(plan_file).filename().string();
  base::FileRead read = base::read_regular_file(plan_file, kPlanBytes);
  // The message names the cause: too large, not a regular file, or the read error itself.
  if (!read) throw cli::CommandError("Cannot read plan file " + plan_file + ": " +
                                     (read.status == base::ReadStatus::too_large ? "too large"
                                      : read.status == base::ReadStatus::not_regular ? "not a regular file"
                                                                                      : read.error));
  // The lossy decode keeps invalid UTF-8 bytes from stopping path extraction.
  const std::string content = base::decode_utf8_lossy(read.data);
  const std::vector<std::string> file_paths =
      services::impact::extract_file_paths_from_plan(content);
  output::Console console = output::make_console();
  const std::string plan_line = "  [dim]plan: " + impact_display::safe_text(plan_name) + "[/dim]";
  // With no paths there is nothing to look up, so the map is never consulted.
  if (file_paths.empty()) {
    output::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [dim]No file paths found in plan.[/dim]");
    return;
  }
  const Impact impact = compute_impact(file_paths, cache);
  // A plan whose every path is unmapped is reported as a mismatch instead of as an empty table.
  // When nothing is touched and nothing is unmapped, rendering goes ahead.
  if (impact.touched.empty() && !impact.unmapped.empty()) {
    console.print();
    output::command_header("state impact", console);
    console.print(plan_line);
    console.print();
    console.print("  [yellow]\u26a0[/yellow] No extracted paths match this project's map");
    console.print("  [dim]This plan may be for a different project.[/dim]");
    console.print();
    return;
  }
  std::optional<Json> facts;
  // Facts are computed only for the verbose view; with `--brief`, `relevant_facts` stays null.
  if (!brief) facts = facts_for(content, impact, cache);
  impact_display::ImpactView view;
  view.header = "velmor state impact";
  // Only the file name is shown, not its folder.
  view.footer_suffix = "plan: " + plan_name;
  view.verbose = !brief;
  view.relevant_facts = facts ? &*facts : nullptr;
  impact_display::render_impact(console, impact.touched, impact.triggered_rules, impact.unmapped,
                                cache.state_data ? &*cache.state_data : nullptr, cache.has_rules, view);
}

// Uses the staged or the uncommitted file statuses. The paths drive the impact; the statuses
// themselves go to the view.
void run_working_tree(const fs::path& root, const MapCache& cache, bool staged, bool brief) {
  const repo::map_cmd::FileStatuses statuses =
      staged ? repo::map_cmd::get_staged_files_with_status(root)
             : repo::map_cmd::get_uncommitted_files_with_status(root);
  std::vector<std::string> changed;
  for (const auto& [path, status] : statuses) changed.push_back(path);
  output::Console console = output::make_console();
  if (changed.empty()) {
    output::command_header("state impact", console);
    console.print(staged ? "  [dim]No staged changes.[/dim]" : "  [dim]No uncommitted changes.[/dim]");
    return;
  }
  const Impact impact = compute_impact(changed, cache);
  std::optional<Json> facts;
  if (!brief) {
    const std::string diff =
        staged ? repo::map_cmd::get_staged_diff(root) : repo::map_cmd::get_uncommitted_diff(root);
    // The diff is fetched only to match facts, and an empty diff leaves `facts` unset.
    if (!diff.empty()) facts = facts_for(base::decode_utf8_lossy(diff), impact, cache);
  }
  impact_display::ImpactView view;
  view.header = staged ? "velmor state impact \u2014 touchpoints of staged changes"
                       : "velmor state impact \u2014 touchpoints of uncommitted changes";
  view.verbose = !brief;
  view.relevant_facts = facts ? &*facts : nullptr;
  // The view holds a pointer to the local `statuses`, which stays alive until `render_impact`
  // returns.
  view.file_statuses = &statuses;
  // Only working-tree mode asks for the attest hint; plan mode never does.
  view.attest_hint = true;
  impact_display::render_impact(console, impact.touched, impact.triggered_rules, impact.unmapped,
                                cache.state_data ? &*cache.state_data : nullptr, cache.has_rules, view);
}

// Flag conflicts are checked before the repository root is looked up. The `--json` branch returns
// before any plan is resolved or the map is loaded through `load_map_or_exit`.
int run_impact(const cli::Context& ctx) {
  std::optional<std::string> plan_file = ctx.text("plan_file");
  const bool plan = ctx.flag("plan");
  const bool staged = ctx.flag("staged");
  const bool live = ctx.flag("live");
  const bool brief = ctx.flag("brief");
  const bool verbose = ctx.flag("verbose");
  if (brief && verbose) throw cli::UsageError("Cannot use --brief with --verbose.");
  if (staged && (plan_file || plan || live)) throw cli::UsageError("Cannot combine --staged with --file, --plan, or --live.");
  const fs::path root = groundwork::get_repo_root();
  if (ctx.flag("as_json")) {
    if (plan_file || plan || live) {
      throw cli::UsageError("--json emits working-tree impact; not combinable with --file/--plan/--live.");
    }
    // No map is an answer of its own (`has_map` false, nothing affected), which tools read;
    // a map that cannot be read counts as none.
    const services::state_views::MapLoad load =
        services::state_views::load_map_cache(paths::platform_dir(root), true);
    // A map whose status is not ok yields an empty `ImpactData`, so tools always get a document.
    json_shape::emit(load.status == services::state_views::MapStatus::ok
                         ? services::impact::working_tree_impact(root, staged, load.cache.map_data,
                                                                 load.cache.file_to_elements)
                         : json_shape::ImpactData{});
    return cli::EXIT_OK;
  }
  if (plan) {
    if (plan_file) throw cli::UsageError("Cannot use --plan with --file.");
    // `--plan` turns into a plan file, so from here on it follows the `--file` path, including the
    // `--live` exclusion below.
    plan_file = resolve_latest_plan(root);
  }
  // Every remaining mode needs the map, so it is loaded only after the plan is resolved; a missing
  // plan is reported first.
  const MapCache cache = load_map_or_exit(paths::platform_dir(root));
  if (plan_file) {
    if (live) throw cli::UsageError("Cannot use --live with --file.");
    run_plan(*plan_file, cache, brief);
    return cli::EXIT_OK;
  }
  if (live) {
    // The fallback 500 matches the declared default; `run_live_watcher` raises small values to its
    // minimum.
    return run_live_watcher(root, cache, ctx.flag("seed_diff"),
                            ctx.integer("debounce").value_or(500), verbose);
  }
  run_working_tree(root, cache, staged, brief);
  return cli::EXIT_OK;
}

// Markdown files directly in `dir`, in listing order; nothing when it is no folder.
void add_plans(const fs::path& dir, std::vector<fs::path>& candidates) {
  // Any error from the folder check or the iteration just ends the scan, and the candidates found
  // so far are kept.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suffix test is case-sensitive, and names shorter than three characters are skipped.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) continue;
    // A link could lead anywhere (out of the home folder, to a FIFO): plans are plain files.
    std::error_code kind_ec;
    // `symlink_status` does not follow the link, and a failed status counts as not regular, so
    // that entry is skipped.
    if (fs::is_regular_file(it->symlink_status(kind_ec))) candidates.push_back(it->path());
  }
}

// Returns seconds on the file clock as a double. An unreadable time gives 0.0, so that file ranks
// oldest but stays a candidate.
double _safe_mtime(const fs::path& p) {
  std::error_code ec;
  const auto time = fs::last_write_time(p, ec);
  if (ec) return 0.0;
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

// Pools the repository's `.claude/plans` with the project folder under home (keyed by
// `project_key`). The global folder is tried only when that pool is empty.
std::string resolve_latest_plan(const std::optional<fs::path>& repo_root) {
  std::vector<fs::path> candidates;
  // Without a home folder the path is empty, and every home-based folder is skipped.
  const fs::path home = base::home_folder().value_or(fs::path());
  if (repo_root) {
    add_plans(*repo_root / ".claude" / "plans", candidates);
    if (!home.empty()) {
      const std::string encoded = agents::claude_link::ClaudeLinkAdapter::project_key(repo_root->string());
      add_plans(home / ".claude" / "projects" / encoded / "plans", candidates);
    }
  }
  if (candidates.empty() && !home.empty()) add_plans(home / ".claude" / "plans", candidates);
  if (candidates.empty()) {
    const std::string repo_dir = repo_root ? (*repo_root / ".claude" / "plans").string() : "(no repo)";
    // The message lists the repository folder and the global folder. With no home folder, the
    // second entry reads as the relative ".claude/plans".
    throw cli::UsageError("No plan files found. Checked:\n  " + repo_dir + "\n  " +
                          (home / ".claude" / "plans").string());
  }
  // A strict `>` keeps the earlier candidate on a tie. For example, a repository plan and a
  // project plan both at time 100 give the repository plan.
  std::size_t best = 0;
  double best_time = _safe_mtime(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double t = _safe_mtime(candidates[i]);
    if (t > best_time) {
      best = i;
      best_time = t;
    }
  }
  return candidates[best].string();
}

// Declares the options only; `run_impact` rejects the invalid combinations.
void declare_impact(cli::Command& group) {
  cli::Command& impact = group.command("impact", kImpactHelp);
  impact.option({"--file", "-f"}, "plan_file")
      .path(cli::PathRule{})
      .help("Analyze a plan/spec file instead of uncommitted changes.");
  impact.flag({"--plan"}, "plan").help("Analyze the latest plan from ~/.claude/plans/.");
  impact.flag({"--staged"}, "staged")
      .help("Analyze only staged changes (git diff --staged) instead of the full working tree.");
  impact.flag({"--live"}, "live").help("Live file watcher mode (updates as files change).");
  impact.flag({"--diff"}, "seed_diff").help("Pre-load uncommitted changes (use with --live).");
  impact.flag({"--brief"}, "brief").help("Hide element facts (show only element names).");
  impact.flag({"--verbose", "-v"}, "verbose").help("Show relevant facts per element (also works with --live).");
  // The option is hidden from help, and its default of 500 ms reaches `run_live_watcher`
  // unchanged.
  impact.option({"--debounce"}, "debounce")
      .integer()
      .default_value(500)
      .hidden()
      .help("Debounce interval in milliseconds for --live mode.");
  // Handled before every other mode, and rejected together with `--file`, `--plan` or `--live`.
  impact.flag({"--json"}, "as_json").help("Emit the versioned working-tree impact contract (for tooling).");
  impact.callback([](cli::Context& ctx) { return run_impact(ctx); });
}

}  // namespace velmor::commands::state_verbs
