// read_file and read_file_chunked, and the text decoding every reading tool shares.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "velmor/base/byte_scan.hpp"
#include "velmor/base/files.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/bootstrap/tool_runner.hpp"
#include "velmor/bootstrap/tool_runner_internal.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::bootstrap::tool_runner {

namespace fs = std::filesystem;
namespace io = velmor::tools::io_utils;

namespace detail {

void decode_text(std::string& bytes) {
  // One pass for what is looked for below: plain ASCII text with LF line ends (most source
  // files) costs no more.
  if (base::byte_scan::ascii_end(bytes, 0, '\r') == bytes.size()) return;
  if (!base::is_valid_utf8(bytes)) bytes = base::decode_utf8_lossy(bytes);
  std::size_t cr = bytes.find('\r');
  if (cr == std::string::npos) return;
  // Fold CR LF and lone CR into LF, compacting in place a stretch between CRs at a time.
  char* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t out = cr;
  std::size_t in = cr;
  while (in < size) {
    // data[in] is a CR.
    data[out++] = '\n';
    ++in;
    if (in < size && data[in] == '\n') ++in;
    const void* next = std::memchr(data + in, '\r', size - in);
    const std::size_t end = next != nullptr ? static_cast<std::size_t>(static_cast<const char*>(next) - data) : size;
    if (out != in) std::memmove(data + out, data + in, end - in);
    out += end - in;
    in = end;
  }
  bytes.resize(out);
}

}  // namespace detail

namespace {

const std::string kRule(50, '=');

// The checks both reading tools run first; an empty result means "go on".
struct Checked {
  std::string error;
  fs::path abs_path;
  std::uintmax_t size = 0;
};

Checked common_checks(const ToolRunner& runner, std::string_view file_path,
                      std::uintmax_t limit, const char* too_large_tail) {
  Checked c;
  const std::string shown(file_path);
  c.abs_path = runner.resolve_path(file_path);
  struct stat st {};
  if (::stat(c.abs_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      c.error = "Error: File '" + shown + "' does not exist";
      return c;
    }
    // The system's words only: local absolute paths stay out of the agent's texts.
    throw std::runtime_error(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    c.error = "Error: '" + shown + "' is not a file";
    return c;
  }
  const std::optional<std::string> rel = io::relative_text(c.abs_path, runner.repo_root());
  if (rel && runner.is_ignored(*rel)) {
    c.error = "Error: File '" + shown +
              "' is excluded by .gitignore/.velmorignore or exclude patterns";
    return c;
  }
  if (is_binary(c.abs_path)) {
    c.error = "Error: File '" + shown + "' is a binary file and cannot be read as text";
    return c;
  }
  c.size = static_cast<std::uintmax_t>(st.st_size);
  if (c.size > limit) {
    c.error = "Error: File '" + shown + "' is too large (" + std::to_string(c.size) +
              " bytes, max: " + std::to_string(limit) + ")" + too_large_tail;
  }
  return c;
}

// The whole file as the tools read it; throws with the system's words when it cannot.
std::string read_text(const fs::path& path, std::uintmax_t limit) {
  base::FileRead read = base::read_regular_file(path, limit);
  if (!read) {
    switch (read.status) {
      case base::ReadStatus::missing:
        throw std::runtime_error("No such file or directory");
      case base::ReadStatus::not_regular:
        throw std::runtime_error("not a regular file");
      case base::ReadStatus::too_large:
        throw std::runtime_error("the file grew past " + std::to_string(limit) + " bytes");
      default:
        throw std::runtime_error(read.error);
    }
  }
  detail::decode_text(read.data);
  return std::move(read.data);
}

}  // namespace

std::string ToolRunner::read_file(std::string_view file_path) const {
  const std::string shown(file_path);
  try {
    Checked c = common_checks(*this, file_path, MAX_FILE_BYTES,
                              ". Use read_file_chunked instead.");
    if (!c.error.empty()) return c.error;
    std::string content = read_text(c.abs_path, MAX_FILE_BYTES);
    const std::int64_t tokens = count_tokens_estimate(content);
    if (tokens > LARGE_FILE_TOKENS) {
      return "Warning: File '" + shown + "' is large (~" + std::to_string(tokens) +
             " tokens). Consider using read_file_chunked.\n\n" + content;
    }
    return content;
  } catch (const std::invalid_argument& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error reading file '" + shown + "': " + e.what();
  }
}

std::string ToolRunner::read_file_chunked(std::string_view file_path, std::int64_t start_line,
                                          std::int64_t max_lines) const {
  return read_chunk(file_path, [&] { return std::make_pair(max_lines, start_line); });
}

std::string ToolRunner::read_chunk(std::string_view file_path, const ChunkWindow& window) const {
  const std::string shown(file_path);
  try {
    Checked c = common_checks(*this, file_path, MAX_CHUNKED_FILE_BYTES,
                              " even for chunked reading.");
    if (!c.error.empty()) return c.error;
    const std::string text = read_text(c.abs_path, MAX_CHUNKED_FILE_BYTES);
    auto [max_lines, start_line] = window();
    max_lines = std::min(max_lines, MAX_CHUNK_LINES);  // no lower bound, as the agent knows it
    // The text split at every LF (a final LF leaves an empty last line). Only the window's
    // byte range is located: a file of nothing but line ends holds tens of millions of lines.
    const auto total = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (start_line < 1) start_line = 1;
    if (start_line > total) {
      return "Error: start_line " + std::to_string(start_line) + " is beyond file length (" +
             std::to_string(total) + " lines)";
    }
    // start_line >= 1 and max_lines <= 1000, so the sum stays in range.
    const std::int64_t end_line = std::min(start_line + max_lines - 1, total);
    std::string_view chunk;
    if (end_line >= start_line) {
      // Offset of the start of line `n` (1-based), scanning on from line `from` at `pos`.
      auto line_start = [&](std::int64_t n, std::int64_t from, std::size_t pos) {
        for (; from < n; ++from) pos = text.find('\n', pos) + 1;
        return pos;
      };
      const std::size_t begin = line_start(start_line, 1, 0);
      const std::size_t stop = end_line < total ? line_start(end_line + 1, start_line, begin) - 1
                                                : text.size();
      chunk = std::string_view(text).substr(begin, stop - begin);
    }
    std::string out = "File: " + shown + "\nLines: " + std::to_string(start_line) + "-" +
                      std::to_string(end_line) + " of " + std::to_string(total) +
                      "\nToken estimate: ~" + std::to_string(count_tokens_estimate(chunk)) +
                      "\n" + kRule + "\n";
    out += chunk;
    out += "\n" + kRule + "\n";
    if (start_line > 1) {
      // start_line - max_lines, exact also for a max_lines far below zero.
      const std::string previous =
          max_lines >= 0
              ? std::to_string(std::max<std::int64_t>(start_line - max_lines, 1))
              : std::to_string(static_cast<std::uint64_t>(start_line) +
                               (std::uint64_t{0} - static_cast<std::uint64_t>(max_lines)));
      out += "Previous chunk: read_file_chunked('" + shown + "', " + previous + ", " +
             std::to_string(max_lines) + ")\n";
    }
    if (end_line < total) {
      out += "Next chunk: read_file_chunked('" + shown + "', " + std::to_string(end_line + 1) +
             ", " + std::to_string(max_lines) + ")\n";
    }
    return out;
  } catch (const std::invalid_argument& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return "Error reading file chunk '" + shown + "': " + e.what();
  }
}

}  // namespace velmor::bootstrap::tool_runner
