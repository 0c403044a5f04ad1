// The agents set-up serves: the question, its answer stored, and their guidance written.

#include "velmor/commands/setup_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "velmor/agents/known_agents.hpp"
#include "velmor/base/failure.hpp"
#include "velmor/base/json.hpp"
#include "velmor/base/text.hpp"
#include "velmor/cli/terminal.hpp"
#include "velmor/commands/groundwork.hpp"
#include "velmor/display/output.hpp"
#include "velmor/hooks/agent_guidance.hpp"

namespace velmor::commands::setup {

namespace fs = std::filesystem;
namespace output = display::output;
namespace guidance = hooks::agent_guidance;
using base::Json;

namespace {

std::string label_of(std::string_view agent) {
  const agents::known_agents::KnownAgent* known = agents::known_agents::find_known_agent(agent);
  return std::string(known != nullptr ? known->label : agent);
}

std::string file_of(std::string_view agent) {
  return std::string(guidance::agent_file_for(agent).value_or(""));
}

// Whether anyone will answer the question: a terminal, or input that holds an answer (a pipe
// or a file). Such input is peeked at and left as it was; with nothing in it the menu would be
// printed for no one.
bool someone_to_ask() {
  std::FILE* in = cli::current_io().in;
  const int fd = ::fileno(in);
  if (fd >= 0 && ::isatty(fd) == 1) return true;
  const int next = std::fgetc(in);
  if (next == EOF) return false;
  (void)std::ungetc(next, in);
  return true;
}

}  // namespace

std::vector<std::string> configured_agents(const fs::path& root) {
  std::vector<std::string> agents;
  const Json config = groundwork::load_local_config(root);
  const Json* list = base::find_member(config, "agents");
  if (list == nullptr || !list->is_array()) return agents;
  for (const Json& entry : *list) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
      agents.push_back(entry.get<std::string>());
  }
  return agents;
}

// Asks which coding agents the repository serves (or, with `yes`, takes the detected ones).
// Writes nothing: set-up asks before it writes, so an answer never given leaves nothing behind.
AgentAnswer ask_agents(const fs::path& repo_root, bool yes) {
  std::vector<std::string> offered;
  for (const auto& entry : agents::known_agents::KNOWN_AGENTS) offered.emplace_back(entry.id);
  const std::vector<std::string> detected = guidance::detect_agents(repo_root);
  const std::vector<std::string> defaults =
      detected.empty() ? guidance::detect_agents_global() : detected;

  AgentAnswer answer;
  std::vector<std::string>& choice = answer.choice;
  if (yes) {
    // The agents an earlier set-up stored count as found, so a second run takes what the first
    // one chose.
    const std::vector<std::string> stored = configured_agents(repo_root);
    for (const std::string& agent : offered) {
      if (contains(detected, agent) || contains(stored, agent)) choice.push_back(agent);
    }
    if (choice.empty()) choice = defaults.empty() ? offered : defaults;
    return answer;
  }
  if (!someone_to_ask()) {
    throw base::Failure(
        "velmor setup needs a terminal to ask which agents you use; run velmor setup --yes to "
        "set up with the agents found here and the defaults");
  }
  output::Console& console = output::console();
  console.print();
  console.print("[bold]Agent instruction files[/bold]");
  console.print(
      "Select which coding agents you use \u2014 velmor writes its guidance into the file shown "
      "for each.");
  console.print();
  std::vector<std::string> default_numbers;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const std::string& agent = offered[i];
    const std::string marker = contains(detected, agent) ? " [dim](detected)[/dim]" : "";
    console.print("  " + std::to_string(i + 1) + ". " + output::escape(label_of(agent)) + marker +
                  "  \u2192  " + output::escape(file_of(agent)));
    if (contains(defaults, agent)) default_numbers.push_back(std::to_string(i + 1));
  }
  console.print();
  const std::string default_answer =
      default_numbers.empty() ? "none" : base::join(default_numbers, ",");
  const std::string reply =
      cli::prompt("Which agents? (comma-separated numbers, or 'none' to skip)", default_answer);
  if (base::lower(base::strip(reply)) == "none") {
    answer.nothing_chosen =
        "No agents selected \u2014 you can add them later in .velmor/.platform/config.yaml";
    return answer;
  }
  std::string_view rest = reply;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = base::strip(rest.substr(0, comma));
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      const auto n = base::parse_int(part);
      if (n && *n >= 1 && static_cast<std::size_t>(*n) <= offered.size())
        choice.push_back(offered[*n - 1]);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (choice.empty()) answer.nothing_chosen = "No valid agents selected";
  return answer;
}

// Stores the agents chosen under `agents` and writes their guidance; returns them. An answer
// that chose none is said and leaves the configuration as it was.
std::vector<std::string> select_agents(const fs::path& repo_root, const AgentAnswer& answer) {
  if (answer.choice.empty()) {
    output::info(answer.nothing_chosen);
    return {};
  }
  const std::vector<std::string>& choice = answer.choice;
  // One locked load-change-save, so a concurrent writer's keys survive.
  groundwork::update_local_config(repo_root, [&](Json& local) {
    if (!local.is_object()) local = Json::object();
    local["agents"] = choice;
  });
  for (const std::string& agent : choice) {
    output::info("Agent registered: " + output::escape(label_of(agent)) + " \u2192 " +
                 output::escape(file_of(agent)));
  }
  // Linked or not, the guidance comes from here: nothing fetches it from the platform.
  std::vector<std::string> unchanged;
  std::vector<std::string> written;
  for (std::string& name : guidance::seed_agents(repo_root, choice, &unchanged)) {
    if (!contains(unchanged, name)) written.push_back(std::move(name));
  }
  if (!written.empty())
    output::success("Agent guidance installed: " + output::escape(base::join(written, ", ")));
  if (!unchanged.empty())
    output::success("Agent guidance unchanged: " + output::escape(base::join(unchanged, ", ")));
  return choice;
}

}  // namespace velmor::commands::setup
