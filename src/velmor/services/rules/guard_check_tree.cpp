// Working-tree checks: required paths, companion files, line limits and paths required
// when a trigger file changes. They only read the file system.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/services/rules/guard_check.hpp"
#include "velmor/services/rules/guard_check_internal.hpp"

namespace velmor::services::guard_check::detail {

namespace fs = std::filesystem;

namespace {

// Cap on the entries a failure message lists through join_first; entries past it are left out
// without a count.
constexpr std::size_t kMaxListed = 5;

// The entries of a list-valued key, each checked for its kind only where it is used (a
// check may end before it reaches a bad entry). A single text is one entry.
std::vector<const Json*> items_of(const Json& value, std::string_view key) {
  // A lone text stands for a one-entry list; an empty mapping counts as no entries rather than a
  // kind error.
  if (value.is_string()) return {&value};
  if (value.is_object() && value.empty()) return {};
  if (!value.is_array()) {
    throw TypeError("'" + std::string(key) + "' must be a list, not " + kind_name(value));
  }
  std::vector<const Json*> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(&item);
  return out;
}

// The components of a "/" path without empty and "." ones; `absolute` when it began at "/".
std::vector<std::string_view> components(std::string_view path, bool& absolute) {
  // ".." is kept as a component, so "a/../b" stays three parts; only empty and "." parts are
  // dropped, e.g. "a//./b/" gives ["a", "b"].
  absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound is `<=` so the text after the last slash is taken as well; a trailing slash then
  // yields an empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_components(bool absolute, const std::vector<std::string_view>& parts) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  // With no parts, a relative path becomes "." and an absolute one stays "/".
  return out.empty() ? "." : out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    // Scanning resumes past the inserted text, so a replacement that contains `from` is not
    // replaced again.
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string join_first(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out;
}

// A path group ("a | b | c") is found when any trimmed alternative exists under the root.
bool group_found(Context& ctx, std::string_view group) {
  // Alternatives are split on every "|" and stripped; an alternative that strips to empty asks
  // exists_under about the root itself.
  std::size_t start = 0;
  while (true) {
    std::size_t end = group.find('|', start);
    std::string_view alternative =
        group.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (ctx.exists_under(base::strip(alternative))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool exceeds(std::size_t count, const Json& limit) {
  // Each JSON number kind is compared in its own type, so a negative integer limit is exceeded by
  // every count and a float limit such as 500.5 is first exceeded at 501; true counts as 1, false
  // as 0.
  switch (limit.type()) {
    case Json::value_t::number_integer:
      return static_cast<std::int64_t>(count) > limit.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return count > limit.get<std::uint64_t>();
    case Json::value_t::number_float:
      return static_cast<double>(count) > limit.get<double>();
    case Json::value_t::boolean:
      return count > (limit.get<bool>() ? 1U : 0U);
    default:
      throw TypeError("'max_lines' must be a number, not " + kind_name(limit));
  }
}

// How many bytes at the end of buf[0, size) start a UTF-8 sequence that is still incomplete.
std::size_t incomplete_tail(const char* buf, std::size_t size) {
  // Walks back at most three bytes: an ASCII byte means nothing is pending, a lead byte tells the
  // sequence length, and continuation bytes keep the walk going; e.g. a buffer ending E2 82
  // returns 2, since the lead E2 needs three bytes.
  for (std::size_t k = 1; k <= 3 && k <= size; ++k) {
    auto byte = static_cast<unsigned char>(buf[size - k]);
    if (byte < 0x80) return 0;
    if (byte >= 0xC0) {
      std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      return need > k ? k : 0;
    }
  }
  return 0;
}

}  // namespace

std::string_view path_name(std::string_view path) {
  // The last component that is neither empty nor ".", found from the end.
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") return part;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return {};
}

// A convenience form that allocates its own buffer on each call.
std::optional<std::size_t> count_file_lines(const fs::path& path) {
  std::string buffer;
  return count_file_lines(path, buffer);
}

std::optional<std::size_t> count_file_lines(const fs::path& path, std::string& buf) {
  // Only regular files: a FIFO among the changed files must not hang the evaluation.
  base::UniqueFd fd = base::open_regular_file(path);
  if (!fd) return std::nullopt;
  constexpr std::size_t kChunk = 64 * 1024;
  // Four spare bytes leave room for the at most three carried bytes in front of a full chunk.
  if (buf.size() < kChunk + 4) buf.resize(kChunk + 4);
  std::size_t carry = 0;  // bytes of an unfinished UTF-8 sequence kept from the last read
  std::size_t lines = 0;
  bool pending_cr = false;
  char last = '\0';
  bool any = false;
  while (true) {
    // New bytes land after the carried ones, so the carried sequence and its continuation are
    // contiguous.
    ssize_t got = ::read(fd.get(), buf.data() + carry, kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    any = true;
    const std::size_t total = carry + static_cast<std::size_t>(got);
    // Every CR and every LF ends a line, except a LF right after a CR (CR LF is one break,
    // counted at the CR). The LF count is one vectorised pass; CRs are rare.
    const char* const begin = buf.data() + carry;
    const char* const end = buf.data() + total;
    // Only the new bytes are counted; carried bytes belong to an unfinished multibyte sequence, so
    // none of them is CR or LF.
    lines += base::byte_scan::count(std::string_view(begin, static_cast<std::size_t>(end - begin)),
                                    '\n');
    // A CR that ended the previous read already counted this break, so the LF opening this read is
    // taken back.
    if (pending_cr && *begin == '\n') --lines;
    // Each CR adds a line and a LF right after it takes back the one counted above; "a\r\nb\rc"
    // gives 1 LF, +1 -1 for the first CR, +1 for the second, then +1 for the unterminated "c": 3.
    for (const char* cr = begin; (cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<std::size_t>(end - cr)))) != nullptr;) {
      ++lines;
      ++cr;
      if (cr < end && *cr == '\n') --lines;
      if (cr == end) break;
    }
    pending_cr = end[-1] == '\r';
    last = buf[total - 1];
    const std::size_t tail = incomplete_tail(buf.data(), total);
    // The validated range starts at the carried bytes, so a sequence split across reads is checked
    // once it is whole; only the still-incomplete tail is held back.
    if (!base::is_valid_utf8(std::string_view(buf.data(), total - tail))) return std::nullopt;
    // The incomplete tail moves to the front to be joined with the next read.
    for (std::size_t i = 0; i < tail; ++i) buf[i] = buf[total - tail + i];
    carry = tail;
  }
  if (carry != 0) return std::nullopt;  // the file ends inside a sequence
  // A last line without a break still counts; an empty file counts 0.
  if (any && last != '\n' && last != '\r') ++lines;
  return lines;
}

Context::Context(std::string_view diff_text, const std::vector<std::string>& changed_files,
                 const fs::path& codebase_path)
    : diff_text_(diff_text), changed_files_(changed_files), root_(codebase_path) {
  // An empty codebase path means the current directory.
  if (root_.empty()) root_ = ".";
}

bool Context::exists_under(std::string_view path) {
  // Answers are cached by the exact text, so "a" and "./a" are asked about separately.
  auto known = exists_.find(std::string(path));
  if (known != exists_.end()) return known->second;
  bool found = false;
  // A name the file system cannot even be asked about does not exist.
  if (path.find('\0') == std::string_view::npos) {
    std::error_code ec;
    // An error from the file system counts as not found instead of throwing; an absolute `path`
    // replaces the root under the library's `/` rules.
    found = fs::exists(path.empty() ? root_ : root_ / fs::path(path), ec) && !ec;
  }
  exists_.emplace(std::string(path), found);
  return found;
}

std::optional<std::size_t> Context::line_count(const std::string& changed_file) {
  auto known = line_counts_.find(changed_file);
  if (known != line_counts_.end()) return known->second;
  std::optional<std::size_t> count;
  // A name with a NUL byte is cached as unmeasured without touching the disk.
  if (changed_file.find('\0') == std::string::npos) {
    // Every measured file reads through the one context buffer.
    count = count_file_lines(root_ / fs::path(changed_file), read_buffer_);
  }
  line_counts_.emplace(changed_file, count);
  return count;
}

CheckOutcome paths_must_exist(Context& ctx, const Json& config) {
  const Json* paths = find_member(config, "paths");
  if (paths != nullptr) {
    // The first group not found ends the check, so later entries are neither looked up nor
    // kind-checked.
    for (const Json* group : items_of(*paths, "paths")) {
      const std::string& text = require_text(*group, "a path group");
      if (!group_found(ctx, text)) return {false, "Required path not found: " + text};
    }
  }
  return {true, "All required paths exist"};
}

CheckOutcome sibling_file_required(Context& ctx, const Json& config) {
  const Json* source_value = find_member(config, "source_pattern");
  const Json* template_value = find_member(config, "sibling_pattern");
  // A missing or falsy value for either pattern passes the check.
  if (source_value == nullptr || !base::truthy(*source_value) || template_value == nullptr ||
      !base::truthy(*template_value)) {
    return {true, "No patterns configured"};
  }
  // Each pattern must be text once it is used, and not before: with nothing changed, or
  // nothing matching, a malformed template is never reached.
  std::vector<std::string> missing;
  const Wildcard* source = nullptr;
  for (const auto& file : ctx.changed_files()) {
    // The source pattern is checked and compiled on the first changed file only, so an empty
    // change list never reaches it.
    if (source == nullptr) source = &ctx.wildcard(require_text(*source_value, "'source_pattern'"));
    if (!source->matches(file)) continue;
    const std::string& templ = require_text(*template_value, "'sibling_pattern'");
    bool absolute = false;
    auto parts = components(file, absolute);
    std::string_view name = parts.empty() ? std::string_view() : parts.back();
    std::string_view suffix;
    const std::size_t dot = name.rfind('.');
    // A dot is a suffix only when it is neither first nor last: ".env" keeps stem ".env" with no
    // extension, "a.tar.gz" gives stem "a.tar" and suffix ".gz", "x." has no suffix.
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) suffix = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - suffix.size());

    std::string expected = templ;
    replace_all(expected, "{name}", stem);
    // {ext} is filled without its dot, or with nothing when the name has no suffix.
    replace_all(expected, "{ext}", suffix.empty() ? suffix : suffix.substr(1));

    // The expected path is resolved from the source file's directory unless the template is
    // absolute; e.g. "src/foo.cpp" with "{name}_test.{ext}" gives "src/foo_test.cpp", and with
    // "../t/{name}.{ext}" gives "src/../t/foo.cpp".
    if (!parts.empty()) parts.pop_back();
    bool expected_absolute = false;
    auto tail = components(expected, expected_absolute);
    if (expected_absolute) {
      parts = std::move(tail);
      absolute = true;
    } else {
      parts.insert(parts.end(), tail.begin(), tail.end());
    }
    const std::string sibling = join_components(absolute, parts);

    // A sibling counts as present when it is on disk or is, by exact text, one of the changed
    // files.
    if (ctx.exists_under(sibling)) continue;
    bool in_change = false;
    for (const auto& other : ctx.changed_files()) {
      if (other == sibling) {
        in_change = true;
        break;
      }
    }
    if (!in_change) missing.push_back(file);
  }
  if (!missing.empty()) return {false, "Missing sibling files for: " + join_first(missing, kMaxListed)};
  return {true, "All source files have siblings"};
}

CheckOutcome max_file_lines(Context& ctx, const Json& config) {
  const Json* max_lines = find_member(config, "max_lines");
  // The limit is 500 when the key is absent; it is kept as JSON so messages show it as configured.
  const Json limit = max_lines != nullptr ? *max_lines : Json(500);
  const Json* file_patterns = find_member(config, "file_patterns");
  const bool filtered = file_patterns != nullptr && base::truthy(*file_patterns);
  std::optional<std::vector<std::string>> patterns;  // read when the first file needs them
  std::vector<const Wildcard*> compiled;

  std::vector<std::string> violations;
  for (const auto& file : ctx.changed_files()) {
    // File patterns are read and compiled on the first changed file, so with no changed files a
    // malformed value is never reported.
    if (filtered && !patterns) {
      patterns = text_list(*file_patterns, "file_patterns");
      for (const auto& pattern : *patterns) compiled.push_back(&ctx.wildcard(pattern));
    }
    if (filtered && std::none_of(compiled.begin(), compiled.end(),
                                 [&](const Wildcard* pattern) { return pattern->matches(file); })) {
      continue;
    }
    // A deleted, unreadable or non-UTF-8 file is not measured.
    const auto count = ctx.line_count(file);
    if (!count) continue;
    if (exceeds(*count, limit)) violations.push_back(file + " (" + std::to_string(*count) + " lines)");
  }
  const std::string limit_text = text_form(limit);
  if (!violations.empty()) {
    return {false, "Files exceed " + limit_text + " lines: " + join_first(violations, kMaxListed)};
  }
  return {true, "All files under " + limit_text + " lines"};
}

CheckOutcome file_must_exist_when(Context& ctx, const Json& config) {
  const Json* trigger_value = find_member(config, "trigger");
  const Json* required_value = find_member(config, "required");
  if (trigger_value == nullptr || !base::truthy(*trigger_value) || required_value == nullptr ||
      !base::truthy(*required_value)) {
    return {true, "No trigger/required configured"};
  }
  // Both lists are kind-checked up front; their entries are checked only when reached.
  const auto triggers = items_of(*trigger_value, "trigger");
  const auto required = items_of(*required_value, "required");
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    bool triggered = false;
    const Wildcard* pattern = nullptr;
    for (const auto& file : ctx.changed_files()) {
      // Each trigger is required to be text only inside the file loop, so with no changed files no
      // trigger is checked.
      const std::string& trigger = require_text(*triggers[i], "a trigger");
      if (pattern == nullptr) pattern = &ctx.wildcard(trigger);
      // A trigger fires on a wildcard match of the full path or on the last path component equal
      // to it, e.g. "package.json" fires for "web/package.json".
      if (pattern->matches(file) || path_name(file) == trigger) {
        triggered = true;
        break;
      }
    }
    if (!triggered) continue;
    // Reaching here means require_text already accepted this entry inside the loop.
    const std::string& trigger = triggers[i]->get_ref<const std::string&>();
    // Triggers and required entries pair up by index; a fired trigger with no partner fails the
    // check.
    if (i >= required.size()) {
      return {false, "Constraint misconfigured: trigger '" + trigger + "' (index " +
                         std::to_string(i) + ") has no corresponding required entry"};
    }
    const std::string& req = require_text(*required[i], "a required entry");
    if (!group_found(ctx, req)) return {false, "Changed " + trigger + " but missing required: " + req};
  }
  return {true, "All trigger conditions met"};
}

CheckOutcome check_paths_must_exist(const Json& config, const fs::path& codebase_path) {
  // Context keeps a reference to the file list, so it must outlive the context; a temporary bound
  // to the constructor's parameter would not.
  static const std::vector<std::string> no_files;
  // No diff text is needed: this check only reads the file system.
  Context ctx({}, no_files, codebase_path);
  return paths_must_exist(ctx, config);
}

CheckOutcome check_sibling_file_required(const Json& config,
                                         const std::vector<std::string>& changed_files,
                                         const fs::path& codebase_path) {
  Context ctx({}, changed_files, codebase_path);
  return sibling_file_required(ctx, config);
}

CheckOutcome check_max_file_lines(const Json& config, const std::vector<std::string>& changed_files,
                                  const fs::path& codebase_path) {
  Context ctx({}, changed_files, codebase_path);
  return max_file_lines(ctx, config);
}

CheckOutcome check_file_must_exist_when(const Json& config,
                                        const std::vector<std::string>& changed_files,
                                        const fs::path& codebase_path) {
  Context ctx({}, changed_files, codebase_path);
  return file_must_exist_when(ctx, config);
}

}  // namespace velmor::services::guard_check::detail
