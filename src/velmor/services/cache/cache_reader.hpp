#pragma once
// The project cache as the commands read it: the one reader of the cache files in a
// repository's cache folder (`.velmor/.platform/`), and the state, map and rules files read
// together, afresh on every call.
//
// Every cache file is read the same way: a symbolic link in the file's place is followed while
// it stays inside the repository (one leading out reads as missing), a cache folder reached
// through a link (a linked `.velmor` or `.velmor/.platform`) reads as missing, and only a
// regular file
// of at most MAX_CACHE_FILE_BYTES is read (a folder or a FIFO never is, so a reader cannot
// hang or run out of memory), and it must be UTF-8 text holding one YAML document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/base/json.hpp"

namespace velmor::services::cache_reader {

using base::Json;

// The cache files, directly in the cache folder.
inline constexpr const char* STATE_FILE = "velmorstate.yaml";
inline constexpr const char* MAP_FILE = "zozidazez.yaml";
inline constexpr const char* RULES_FILE = "ruzizorezed.yaml";

// Largest cache file read; a larger one counts as unusable.
inline constexpr std::uintmax_t MAX_CACHE_FILE_BYTES = 64ull * 1024 * 1024;

enum class CacheStatus {
  ok,
  missing,      // no such file (a dangling link, a link out of the repository, a linked folder)
  not_regular,  // a folder, FIFO, device or socket
  too_large,    // over MAX_CACHE_FILE_BYTES
  unreadable,   // any other read error
  not_utf8,
  not_yaml,  // not one valid YAML document
};

struct CacheText {
  CacheStatus status = CacheStatus::missing;
  std::string text;    // the whole file when ok
  std::string detail;  // the system's words when unreadable
  bool ok() const { return status == CacheStatus::ok; }
};

// True when an entry stands in the cache file's place (a dangling or broken link too) that
// the reader would try: not one leading out of the repository. Views use it to tell "none
// cached" from "cached but unusable".
bool cache_file_present(const std::filesystem::path& file);

// The UTF-8 text of a cache file. Never throws but for memory.
CacheText read_cache_text(const std::filesystem::path& file);

// read_cache_text's bytes, not checked as UTF-8 (never not_utf8): for a reader that checks
// them itself, as the YAML reader does. Never throws but for memory.
CacheText read_cache_bytes(const std::filesystem::path& file);

// Hands `use` the cache file's bytes, not checked as UTF-8, for one pass over them, and says
// whether it could (ok) or why not, as read_cache_bytes would. The bytes are the file's own
// pages where it can be mapped: no copy and no fresh memory. Should the file be cut shorter
// meanwhile, `use` is handed the bytes again as read afresh, so what it makes of them must
// depend on the bytes alone. Throws what `use` throws, else only for memory.
CacheStatus pass_over_cache_bytes(const std::filesystem::path& file,
                                  const std::function<void(std::string_view)>& use);

struct CacheDocument {
  CacheStatus status = CacheStatus::missing;
  Json value;          // the document when ok: null for an empty one, else of any kind
  std::string detail;  // the system's words when unreadable, the YAML reader's when not_yaml
  bool ok() const { return status == CacheStatus::ok; }
  // The document as a mapping (an empty document is an empty one); nullopt when it could not
  // be read or holds another kind.
  std::optional<Json> mapping() &&;
};

// A cache file parsed. Never throws.
CacheDocument read_cache_document(const std::filesystem::path& file) noexcept;

// read_cache_document(file).mapping().
std::optional<Json> load_cache_mapping(const std::filesystem::path& file);

// The member `key` of load_cache_mapping(file), the other members left unbuilt; nullopt
// where that mapping is nullopt or lacks the key.
std::optional<Json> load_cache_member(const std::filesystem::path& file, std::string_view key);

// The parsed cache files, each a mapping (empty for an empty file) or nullopt when the file
// is missing or cannot be read as a YAML mapping.
struct CacheTriple {
  std::optional<Json> state;  // velmorstate.yaml
  std::optional<Json> map;    // zozidazez.yaml
  std::optional<Json> rules;  // ruzizorezed.yaml
};

// Reads the three cache files of `repo_root`. Never throws for a missing or broken file.
CacheTriple load_cache(const std::filesystem::path& repo_root);

}  // namespace velmor::services::cache_reader
