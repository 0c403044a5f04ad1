#include "velmor/services/cache/cache_reader.hpp"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/mapped_file.hpp"
#include "velmor/base/utf8.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/paths.hpp"
#include "velmor/tools/io_utils.hpp"

namespace velmor::services::cache_reader {

namespace fs = std::filesystem;
namespace io_utils = tools::io_utils;

namespace {

constexpr auto& log = base::log<"velmor_precommit.services.cache_reader">;

// The repository a cache file belongs to: the one whose cache folder holds it, else (a file
// elsewhere) its own folder.
fs::path repository_of(const fs::path& file) {
  const fs::path folder = file.parent_path();
  const fs::path root = folder.parent_path().parent_path();
  return paths::platform_dir(root) == folder ? root : folder;
}

// A link in a cache file's place may point anywhere inside the repository, never out of it:
// what lies outside is not the project's to show or hand to an agent.
bool link_leads_out(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return false;
  try {
    const fs::path absolute = fs::absolute(file);
    return !io_utils::is_within(io_utils::resolve_fully(absolute),
                                io_utils::resolve_fully(repository_of(absolute)));
  } catch (const fs::filesystem_error&) {
    return true;  // a link loop or an over-long path
  }
}

// The cache folder is written without following a link on the way from the root; what a link
// there leads to is not the project's cache, so it is not read either.
bool folder_reached_through_link(const fs::path& file) {
  const fs::path folder = file.parent_path();
  const fs::path root = repository_of(file);
  if (root == folder) return false;
  return base::first_link_beneath(root, paths::platform_dir(fs::path())).has_value();
}

// A cache file the reader leaves alone: behind a linked cache folder, or a link out of the
// repository.
bool out_of_bounds(const fs::path& file) {
  if (folder_reached_through_link(file)) {
    log().debug("{} ignored: its folder is reached through a symbolic link", file.string());
    return true;
  }
  if (link_leads_out(file)) {
    log().debug("{} ignored: it is a symbolic link out of the repository", file.string());
    return true;
  }
  return false;
}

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

// The file's bytes, unchecked as text, once it is known to be within bounds.
CacheText read_bytes_within(const std::filesystem::path& file) {
  base::FileRead read = base::read_regular_file(file, MAX_CACHE_FILE_BYTES);
  CacheText result;
  result.status = status_of(read.status);
  if (result.ok())
    result.text = std::move(read.data);
  else
    result.detail = std::move(read.error);
  return result;
}

// The file's bytes, unchecked as text.
CacheText read_bytes(const std::filesystem::path& file) {
  if (out_of_bounds(file)) return CacheText{};
  return read_bytes_within(file);
}

}  // namespace

bool cache_file_present(const std::filesystem::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec)) && !folder_reached_through_link(file) &&
         !link_leads_out(file);
}

CacheText read_cache_text(const std::filesystem::path& file) {
  CacheText result = read_bytes(file);
  if (result.ok() && !base::is_valid_utf8(result.text)) {
    result.status = CacheStatus::not_utf8;
    result.text.clear();
  }
  return result;
}

CacheText read_cache_bytes(const std::filesystem::path& file) { return read_bytes(file); }

CacheStatus pass_over_cache_bytes(const std::filesystem::path& file,
                                  const std::function<void(std::string_view)>& use) {
  if (out_of_bounds(file)) return CacheStatus::missing;
  // Looked at before it is opened, as a read does: only a regular file within the cap is
  // mapped. Mapped, its bytes cost no fresh memory, which a hook pays for by the page.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) <= MAX_CACHE_FILE_BYTES) {
    base::MappedFile::Status status = base::MappedFile::Status::ok;
    const base::MappedFile mapped = base::MappedFile::open(file, MAX_CACHE_FILE_BYTES, status);
    if (status == base::MappedFile::Status::ok && !mapped.bytes().empty()) {
      use(mapped.bytes());
      if (!mapped.changed()) return CacheStatus::ok;
      // Cut shorter while it was read: its lost end read as zeros, so it is read again.
      log().debug("{} changed while it was read; read again", file.string());
    }
  }
  const CacheText read = read_bytes_within(file);
  if (read.ok()) use(read.text);
  return read.status;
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

std::optional<Json> load_cache_member(const std::filesystem::path& file, std::string_view key) {
  try {
    std::optional<Json> member;
    pass_over_cache_bytes(
        file, [&](std::string_view bytes) { member = base::load_yaml_member(bytes, key); });
    return member;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CacheTriple load_cache(const std::filesystem::path& repo_root) {
  const std::filesystem::path folder = paths::platform_dir(repo_root);
  CacheTriple triple;
  triple.state = load_cache_mapping(folder / STATE_FILE);
  triple.map = load_cache_mapping(folder / MAP_FILE);
  triple.rules = load_cache_mapping(folder / RULES_FILE);
  return triple;
}

}  // namespace velmor::services::cache_reader
