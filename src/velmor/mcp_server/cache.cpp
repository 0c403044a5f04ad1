#include "velmor/mcp_server/cache.hpp"

#include <exception>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"

namespace velmor::mcp_server::cache {

namespace {

CacheStatus status_of(base::ReadStatus status) {
  switch (status) {
    case base::ReadStatus::ok: return CacheStatus::ok;
    case base::ReadStatus::missing: return CacheStatus::missing;
    case base::ReadStatus::not_regular: return CacheStatus::not_regular;
    case base::ReadStatus::too_large: return CacheStatus::too_large;
    case base::ReadStatus::failed: break;
  }
  return CacheStatus::unreadable;
}

// The file's bytes, unchecked as text.
CacheText read_bytes(const std::filesystem::path& file) {
  base::FileRead read = base::read_regular_file(file, MAX_CACHE_FILE_BYTES);
  CacheText result;
  result.status = status_of(read.status);
  if (result.ok()) result.text = std::move(read.data);
  else result.detail = std::move(read.error);
  return result;
}

}  // namespace

CacheText read_cache_text(const std::filesystem::path& file) {
  CacheText result = read_bytes(file);
  if (result.ok() && !base::is_valid_utf8(result.text)) {
    result.status = CacheStatus::not_utf8;
    result.text.clear();
  }
  return result;
}

std::optional<Json> CacheDocument::mapping() && {
  if (!ok()) return std::nullopt;
  if (value.is_null()) return Json::object();
  if (value.is_object()) return std::move(value);
  return std::nullopt;
}

CacheDocument read_cache_document(const std::filesystem::path& file) noexcept {
  CacheDocument document;
  try {
    CacheText read = read_bytes(file);
    document.status = read.status;
    document.detail = std::move(read.detail);
    if (!read.ok()) return document;
    base::YamlLoad loaded = base::load_yaml(read.text);
    if (loaded.ok()) {
      document.value = std::move(loaded.value);  // the YAML reader accepts UTF-8 only
      return document;
    }
    // Only a failed parse needs to know why.
    if (!base::is_valid_utf8(read.text)) {
      document.status = CacheStatus::not_utf8;
    } else {
      document.status = CacheStatus::not_yaml;
      document.detail = std::move(loaded.message);
    }
  } catch (const std::exception&) {
    document = CacheDocument{};
    document.status = CacheStatus::unreadable;
  }
  return document;
}

std::optional<Json> load_cache_mapping(const std::filesystem::path& file) {
  return read_cache_document(file).mapping();
}

CacheTriple load_cache(const std::filesystem::path& repo_root) {
  const std::filesystem::path folder = paths::platform_dir(repo_root);
  CacheTriple triple;
  triple.state = load_cache_mapping(folder / STATE_FILE);
  triple.map = load_cache_mapping(folder / MAP_FILE);
  triple.rules = load_cache_mapping(folder / RULES_FILE);
  return triple;
}

}  // namespace velmor::mcp_server::cache
