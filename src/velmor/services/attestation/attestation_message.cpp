#include "velmor/services/attestation/attestation_message.hpp"

#include <unicode/ucnv.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/process.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/hooks/installer.hpp"
#include "velmor/hooks/precommit_framework.hpp"
#include "velmor/repo/git.hpp"
#include "velmor/services/attestation/attestation_draft.hpp"
#include "velmor/services/loop/loop_engine.hpp"

namespace velmor::services::attestation_message {

namespace fs = std::filesystem;
namespace draft_service = services::attestation_draft;
namespace installer = hooks::installer;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.attestation_message">;

// A commit message is text; a larger file is not read whole.
constexpr std::uintmax_t kMessageCap = 16 * 1024 * 1024;

// How far up the process tree the git command that runs the hook is looked for: the hook's
// shell, the script, the pre-commit framework and its shell stand between.
constexpr int kAncestorsLooked = 8;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && base::is_ascii_space(line.back())) line.remove_suffix(1);
  return line;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_utf8_name(std::string_view encoding) {
  const std::string name = ascii_lower(encoding);
  return name.empty() || name == "utf-8" || name == "utf8";
}

// The message in UTF-8 from the encoding git keeps it in; bytes no converter knows are kept
// as the lossy reading of UTF-8.
std::string to_utf8(std::string_view bytes, const std::string& encoding) {
  if (is_utf8_name(encoding)) return base::decode_utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  const auto size = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 4));
  const int32_t needed =
      ucnv_convert("UTF-8", encoding.c_str(), nullptr, 0, bytes.data(), size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    log().debug("message not converted from {}: {}", encoding, u_errorName(status));
    return base::decode_utf8_lossy(bytes);
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  ucnv_convert("UTF-8", encoding.c_str(), out.data(), needed, bytes.data(), size, &status);
  if (U_FAILURE(status)) return base::decode_utf8_lossy(bytes);
  return out;
}

// The lines git keeps of a message, by its cleanup rule (strbuf_stripspace and the scissors).
std::vector<std::string_view> kept_lines(std::string_view message, Cleanup cleanup,
                                         std::string_view comment) {
  std::vector<std::string_view> lines = lines_of(message);
  if (cleanup == Cleanup::verbatim) return lines;
  const std::string scissors =
      std::string(comment) + " ------------------------ >8 ------------------------";
  std::vector<std::string_view> kept;
  for (std::string_view line : lines) {
    if (trim_end(line) == scissors) break;
    if (cleanup == Cleanup::strip && !comment.empty() && line.starts_with(comment)) continue;
    kept.push_back(trim_end(line));
  }
  return kept;
}

// The first line with text, without the white space around it.
std::string_view first_text(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (!base::is_blank(line)) return base::strip(line);
  }
  return {};
}

// The value of the last `Velmor-Type:` trailer in the message's last paragraph (not its
// subject's).
std::optional<std::string> type_trailer(const std::vector<std::string_view>& lines) {
  std::size_t end = lines.size();
  while (end > 0 && base::is_blank(lines[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !base::is_blank(lines[begin - 1])) --begin;
  std::size_t first = 0;
  while (first < lines.size() && base::is_blank(lines[first])) ++first;
  if (begin <= first) return std::nullopt;
  std::optional<std::string> value;
  constexpr std::string_view kKey = "velmor-type";
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(base::strip(line.substr(0, colon))) != kKey) continue;
    value = std::string(base::strip(line.substr(colon + 1)));
  }
  return value;
}

// ---- the git command that runs the hook -------------------------------------------------

std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t end = raw.find('\0', at);
    argv.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return argv;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent) || parent <= 1) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// The arguments from `commit` or `merge` on of the nearest git ancestor running one of them;
// nullopt when there is none (or /proc tells nothing).
std::optional<std::vector<std::string>> committing_git() {
  std::optional<pid_t> pid = ::getppid();
  for (int i = 0; i < kAncestorsLooked && pid; ++i, pid = parent_of(*pid)) {
    const std::vector<std::string> argv = command_line_of(*pid);
    if (argv.empty() || fs::path(argv[0]).filename() != "git") continue;
    std::size_t at = 1;
    while (at < argv.size() && argv[at].starts_with("-")) {
      const std::string& option = argv[at];
      at += option == "-c" || option == "-C" ? 2 : 1;
    }
    if (at >= argv.size()) return std::nullopt;
    if (argv[at] != "commit" && argv[at] != "merge") return std::nullopt;
    return std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end());
  }
  return std::nullopt;
}

struct CommandFacts {
  std::optional<std::string> cleanup;
  std::optional<bool> editor;  // whether the editor ran, where the options tell
};

CommandFacts facts_of(const std::vector<std::string>& args) {
  CommandFacts facts;
  bool message = false;
  std::optional<bool> edit;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--cleanup=")) {
      facts.cleanup = a.substr(10);
    } else if (a == "--cleanup" && i + 1 < args.size()) {
      facts.cleanup = args[++i];
    } else if (a == "--message" || a == "--file" || a == "--reuse-message") {
      message = true;
      ++i;
    } else if (a.starts_with("--message=") || a.starts_with("--file=") ||
               a.starts_with("--reuse-message=") || a.starts_with("--fixup")) {
      message = true;
    } else if (a == "--edit") {
      edit = true;
    } else if (a == "--no-edit") {
      edit = false;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // A bundle of short options; those that take a value end it.
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (c == 'e') edit = true;
        if (c == 'm' || c == 'F' || c == 'C') message = true;
        if (c == 'm' || c == 'F' || c == 'C' || c == 'c' || c == 't') {
          if (k + 1 == a.size()) ++i;
          break;
        }
      }
    }
  }
  // `git commit` opens the editor unless the message is given; `git merge` also asks whether
  // standard input is a terminal, which the hook cannot tell.
  if (edit) {
    facts.editor = *edit;
  } else if (message) {
    facts.editor = false;
  } else if (!args.empty() && args.front() == "commit") {
    facts.editor = true;
  }
  return facts;
}

// ---- whose commit ------------------------------------------------------------------------

// The pending attestation's text; nullopt when there is none (or none that can be read).
std::optional<std::string> pending_text(const fs::path& repo_root) {
  base::FileRead read = base::read_regular_file(repo_root / attestation::PENDING_ATTESTATION,
                                                attestation::PENDING_ATTESTATION_CAP, false);
  if (read.status == base::ReadStatus::missing) return std::nullopt;
  return std::move(read.data);
}

// A person's commit with no attestation of their own and no change of their own in flight.
bool person_commit(const fs::path& repo_root) {
  if (const std::optional<std::string> pending = pending_text(repo_root);
      pending && !is_from_message(*pending)) {
    return false;
  }
  const loop_engine::FoundIdentity found = loop_engine::find_identity({.workspace = repo_root});
  if (found.agent) return false;
  return !loop_engine::read_pointer(repo_root, "default").has_value();
}

bool runs_message_check(std::string_view text) {
  return text.find(installer::VELMOR_COMMIT_MSG_MARKER) != std::string_view::npos &&
         text.find(installer::COMMIT_MSG_OPTION) != std::string_view::npos;
}

// Whether git reaches velmor's commit-msg check: its lines in the hook, or the pre-commit
// framework's hook with velmor's item at that stage (or its lines in the hook it runs first).
bool message_hook_in_place(const fs::path& repo_root) {
  namespace framework = hooks::precommit_framework;
  const fs::path hooks_dir = installer::resolve_hooks_dir(repo_root);
  const std::string name(installer::COMMIT_MSG_HOOK);
  const base::FileRead hook = base::read_regular_file(hooks_dir / name, 4 * 1024 * 1024, false);
  if (!hook || ::access((hooks_dir / name).c_str(), X_OK) != 0) return false;
  if (runs_message_check(hook.data)) return true;
  const std::optional<std::string> config = framework::generated_hook_config(hook.data);
  if (!config) return false;
  const base::FileRead legacy =
      base::read_regular_file(hooks_dir / (name + ".legacy"), 4 * 1024 * 1024, false);
  if (legacy && runs_message_check(legacy.data)) return true;
  const base::FileRead read = base::read_regular_file(repo_root / *config, 4 * 1024 * 1024, false);
  if (!read) return false;
  const base::YamlLoad load = base::load_yaml(read.data);
  const std::string command = std::string(installer::ATTESTATION_CHECK_SCRIPT) + " " +
                              std::string(installer::COMMIT_MSG_OPTION);
  return load.ok() && framework::runs_at(load.value, installer::COMMIT_MSG_HOOK, {command},
                                         installer::published_framework_hooks());
}

// The message file git names to the hook; without it (the pre-commit framework passes none),
// the one git wrote last: COMMIT_EDITMSG, or MERGE_MSG for `git merge`.
std::optional<fs::path> message_path(const fs::path& repo_root,
                                     const std::optional<fs::path>& given) {
  if (given && !given->empty()) return *given;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const char* name : {"COMMIT_EDITMSG", "MERGE_MSG"}) {
    const repo::GitResult path =
        repo::run_git({.args = {"rev-parse", "--path-format=absolute", "--git-path", name},
                       .cwd = repo_root,
                       .timeout = std::chrono::seconds(10)});
    if (!path.ok()) continue;
    const fs::path file(std::string(base::strip(path.out)));
    std::error_code ec;
    const fs::file_time_type at = fs::last_write_time(file, ec);
    if (ec || (newest && at <= newest_time)) continue;
    newest = file;
    newest_time = at;
  }
  return newest;
}

}  // namespace

std::string task_type_of(std::string_view subject) {
  std::string_view rest = base::strip(subject);
  for (bool looked = true; looked;) {
    looked = false;
    for (std::string_view prefix : {"fixup!", "squash!", "amend!"}) {
      if (rest.starts_with(prefix)) {
        rest = base::strip(rest.substr(prefix.size()));
        looked = true;
      }
    }
  }
  std::size_t end = 0;
  while (end < rest.size() &&
         ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= 'A' && rest[end] <= 'Z'))) {
    ++end;
  }
  std::size_t at = end;
  if (at < rest.size() && rest[at] == '(') {
    const std::size_t close = rest.find(')', at);
    if (close == std::string_view::npos) return "chore";
    at = close + 1;
  }
  if (at < rest.size() && rest[at] == '!') ++at;
  if (end == 0 || at >= rest.size() || rest[at] != ':') return "chore";
  const std::string type = ascii_lower(rest.substr(0, end));
  if (type == "feat") return "feature";
  if (type == "fix") return "bug-fix";
  if (type == "docs") return "docs";
  if (type == "refactor" || type == "perf") return "refactor";
  if (type == "test") return "test";
  return "chore";
}

Subject subject_of(std::string_view message, const MessageRules& rules) {
  const std::string text = to_utf8(message, rules.encoding);
  std::vector<std::string_view> lines = kept_lines(text, rules.cleanup, rules.comment);
  // With the editor, git strips comment lines; a message given on the command line keeps them.
  if (rules.cleanup == Cleanup::strip && rules.cleanup_guessed && first_text(lines).empty())
    lines = kept_lines(text, Cleanup::whitespace, rules.comment);
  Subject subject;
  subject.summary = std::string(first_text(lines));
  if (subject.summary.empty()) return subject;
  const std::optional<std::string> trailer = type_trailer(lines);
  subject.task_type = trailer && !trailer->empty() ? *trailer : task_type_of(subject.summary);
  return subject;
}

namespace {

// The settings a message is kept by, and the person's git name and e-mail, from one run of git.
std::string message_settings(const fs::path& repo_root) {
  return repo::run_git({.args = {"config", "-z", "--get-regexp",
                                 "^(commit\\.cleanup|core\\.commentchar|core\\.commentstring|"
                                 "i18n\\.commitencoding|user\\.name|user\\.email)$"},
                        .cwd = repo_root,
                        .timeout = std::chrono::seconds(10)})
      .out;
}

MessageRules rules_from(const std::string& settings) {
  MessageRules rules;
  std::optional<std::string> cleanup;
  for (const auto& [key, value] : repo::config_entries(settings)) {
    if (key == "commit.cleanup") cleanup = ascii_lower(value);
    if ((key == "core.commentchar" || key == "core.commentstring") && !value.empty() &&
        value != "auto") {
      rules.comment = value;
    }
    if (key == "i18n.commitencoding" && !value.empty()) rules.encoding = value;
  }
  CommandFacts facts;
  if (const std::optional<std::vector<std::string>> args = committing_git())
    facts = facts_of(*args);
  if (facts.cleanup) cleanup = ascii_lower(*facts.cleanup);
  if (cleanup == "verbatim") {
    rules.cleanup = Cleanup::verbatim;
  } else if (cleanup == "whitespace") {
    rules.cleanup = Cleanup::whitespace;
  } else if (cleanup == "scissors") {
    rules.cleanup = facts.editor.value_or(true) ? Cleanup::scissors : Cleanup::whitespace;
  } else if (cleanup == "strip") {
    rules.cleanup = Cleanup::strip;
  } else {
    rules.cleanup = facts.editor.value_or(true) ? Cleanup::strip : Cleanup::whitespace;
  }
  rules.cleanup_guessed = (!cleanup || *cleanup == "default") && !facts.editor;
  return rules;
}

}  // namespace

MessageRules rules_of(const fs::path& repo_root) { return rules_from(message_settings(repo_root)); }

bool is_from_message(std::string_view text) {
  return text.starts_with(draft_service::FROM_MESSAGE_HEADER);
}

bool left_to_message(const fs::path& repo_root) {
  try {
    return person_commit(repo_root) && message_hook_in_place(repo_root);
  } catch (const std::exception& e) {
    log().debug("not left to the commit-msg hook: {}", e.what());
    return false;
  }
}

FromMessage attest_from_message(const fs::path& repo_root,
                                const std::optional<fs::path>& message_file) {
  FromMessage out;
  if (!person_commit(repo_root)) return out;
  const std::optional<fs::path> file = message_path(repo_root, message_file);
  if (!file) return out;
  const base::FileRead read = base::read_regular_file(*file, kMessageCap, false);
  if (!read) {
    log().debug("commit message {} not read: {}", file->string(), read.error);
    return out;
  }
  const std::string settings = message_settings(repo_root);
  const Subject subject = subject_of(read.data, rules_from(settings));
  // An empty message is git's own to refuse.
  if (subject.summary.empty()) return out;
  out.attested = true;
  // The staged diff is read once: the attestation states its hash, the check compares it.
  const std::optional<attestation::DiffPrint> staged =
      attestation::diff_print(repo_root, {"--staged"}, std::nullopt);
  draft_service::Request request;
  request.summary = subject.summary;
  request.task_type = subject.task_type;
  request.from_message = true;
  if (staged) request.diff_hash = staged->hash;
  request.git_author = repo::git_author_from(settings).value_or(base::Json());
  try {
    draft_service::Draft draft = draft_service::draft(repo_root, request);
    draft_service::write(repo_root, draft, true);
    if (draft.left_in_flight) out.notes.push_back(*draft.left_in_flight);
  } catch (const draft_service::Refused& refused) {
    out.refusals = refused.lines();
    return out;
  }
  out.report = attestation::check_attestation(repo_root, {}, staged);
  if (out.report.problems.empty()) {
    attestation::record_check_pass(repo_root, out.report.patch_id);
  } else {
    // The next try attests its own message afresh.
    std::error_code ec;
    fs::remove(repo_root / attestation::PENDING_ATTESTATION, ec);
  }
  return out;
}

std::optional<std::string> attestation_of_made(const fs::path& repo_root, const std::string& commit,
                                               const std::string& diff_hash) {
  if (!person_commit(repo_root) || !message_hook_in_place(repo_root)) return std::nullopt;
  const repo::GitResult shown =
      repo::run_git({.args = {"show", "-s", "--format=%B", "--end-of-options", commit},
                     .cwd = repo_root,
                     .timeout = std::chrono::seconds(10)});
  if (!shown.ok()) throw repo::GitFailedError("git show " + commit + " failed");
  // The message as git kept it: cleaned up already, in UTF-8 as git shows it.
  const Subject subject =
      subject_of(shown.out, {.cleanup = Cleanup::verbatim, .cleanup_guessed = false});
  if (subject.summary.empty()) return std::nullopt;
  draft_service::Request request;
  request.summary = subject.summary;
  request.task_type = subject.task_type;
  request.from_message = true;
  request.diff_hash = diff_hash;
  try {
    return draft_service::draft(repo_root, request).text;
  } catch (const draft_service::Refused& refused) {
    log().debug("commit {} not attested from its message: {}", commit, refused.what());
    return std::nullopt;
  }
}

}  // namespace velmor::services::attestation_message
