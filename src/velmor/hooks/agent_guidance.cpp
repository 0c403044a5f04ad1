#include "velmor/hooks/agent_guidance.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/base/log.hpp"
#include "velmor/base/text.hpp"
#include "velmor/base/yaml.hpp"
#include "velmor/repo/context.hpp"

namespace velmor::hooks::agent_guidance {

namespace fs = std::filesystem;

namespace {

constexpr auto& log = velmor::base::log<"velmor_precommit.hooks.agent_guidance">;

const std::string* member_text(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json* member_object(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string non_empty_or(const std::string* text, std::string fallback) {
  if (text != nullptr && !velmor::base::is_blank(*text)) return *text;
  return fallback;
}

std::string skill_description(const Json& skill, const std::string& slug) {
  const Json* metadata = member_object(skill, "metadata");
  for (const std::string* candidate :
       {member_text(skill, "description"), metadata ? member_text(*metadata, "description") : nullptr,
        metadata ? member_text(*metadata, "name") : nullptr, member_text(skill, "name")}) {
    if (candidate != nullptr && !velmor::base::is_blank(*candidate)) {
      return std::string(velmor::base::strip(*candidate));
    }
  }
  return slug;
}

std::string skill_md_text(const Json& skill, const std::string& folder_name, const std::string& slug) {
  Json front = Json::object();
  front["name"] = folder_name;
  front["description"] = skill_description(skill, slug);
  std::string text = "---\n" + velmor::base::dump_yaml(front, velmor::base::YamlKeyOrder::insertion) +
                     "---\n\n" + non_empty_or(member_text(skill, "content"), "");
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

void check_inside_repository(const fs::path& skills_dir, const SkillWriteOptions& options) {
  const auto root =
      options.repo_root ? options.repo_root : velmor::repo::find_repo_root_of(skills_dir);
  if (!root) return;
  const fs::path real_root = fs::canonical(*root);
  const fs::path real_dir = fs::weakly_canonical(skills_dir);
  if (!velmor::base::is_within(real_dir, real_root)) {
    throw std::runtime_error("skills folder resolves outside the repository: " + skills_dir.string());
  }
}

// The skills folder, opened from its repository down without following a link: a link that
// resolves inside the repository could still be turned elsewhere before the write. Without a
// repository the folder is taken as given.
velmor::base::UniqueFd open_skills_dir(const fs::path& skills_dir, const SkillWriteOptions& options) {
  const auto root =
      options.repo_root ? options.repo_root : velmor::repo::find_repo_root_of(skills_dir);
  std::error_code ec;
  if (root) {
    const fs::path dir = fs::absolute(skills_dir, ec).lexically_normal();
    const fs::path top = fs::absolute(*root, ec).lexically_normal();
    const fs::path relative = dir.lexically_relative(top);
    if (!ec && !relative.empty() && *relative.begin() != "..") {
      if (const auto link = velmor::base::first_link_beneath(top, relative)) {
        throw std::runtime_error("refusing to write skills through a symbolic link: " + link->string());
      }
      return velmor::base::open_dir_beneath(top, relative, false);
    }
  }
  velmor::base::UniqueFd fd(::open(skills_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw fs::filesystem_error("cannot open folder", skills_dir, std::error_code(errno, std::generic_category()));
  return fd;
}

// Writes `bytes` to the entry `name` of an opened folder unless a link stands there.
bool write_plain(int dir, const std::string& name, std::string_view bytes, const fs::path& shown) {
  if (velmor::base::entry_kind_at(dir, name) == S_IFLNK) return false;
  velmor::base::atomic_write_at(dir, name, bytes, shown);
  return true;
}

bool write_skill_folder(int skills, const std::string& name, const std::string& text, const fs::path& shown) {
  const std::optional<mode_t> kind = velmor::base::entry_kind_at(skills, name);
  if (kind && *kind != S_IFDIR) return false;  // a link, or a file in its place
  if (!kind && ::mkdirat(skills, name.c_str(), 0777) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create folder", shown, std::error_code(errno, std::generic_category()));
  }
  const velmor::base::UniqueFd folder(::openat(skills, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;  // it became a link (or something else) meanwhile
  if (!write_plain(folder.get(), "SKILL.md", text, shown / "SKILL.md")) return false;
  return write_plain(folder.get(), std::string(MANAGED_MARKER), "", shown / MANAGED_MARKER);
}

bool managed_folder(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return false;  // a link is never ours to remove
  return velmor::base::is_regular_file(folder / MANAGED_MARKER, false);
}

}  // namespace

std::optional<std::string> skill_slug(const Json& skill) {
  const std::string* slug = member_text(skill, "slug");
  if (slug == nullptr || slug->empty()) {
    const Json* metadata = member_object(skill, "metadata");
    slug = metadata ? member_text(*metadata, "slug") : nullptr;
  }
  std::string out;
  if (slug != nullptr && !slug->empty()) {
    out = *slug;
  } else if (const std::string* type = member_text(skill, "contextType");
             type != nullptr && type->starts_with("skill:")) {
    out = type->substr(6);
  } else {
    return std::nullopt;
  }
  if (out.starts_with(SKILL_PREFIX)) out.erase(0, SKILL_PREFIX.size());
  return out;
}

bool is_safe_skill_slug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug.find("..") != std::string_view::npos) return false;
  for (char c : slug) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return !fs::path(std::string(slug)).has_root_name() && !fs::path(std::string(slug)).is_absolute();
}

SkillWriteResult write_skill_files_to_dir(const fs::path& skills_dir, const std::vector<Json>& skills,
                                          const SkillWriteOptions& options) {
  if (options.fmt != "skill_md") throw std::invalid_argument("unknown skill file format: " + options.fmt);
  check_inside_repository(skills_dir, options);
  const velmor::base::UniqueFd dir = open_skills_dir(skills_dir, options);

  SkillWriteResult result;
  for (const Json& skill : skills) {
    const auto slug = skill_slug(skill);
    if (!slug || !is_safe_skill_slug(*slug)) {
      log().debug("skill refused, unusable slug: {}", slug ? velmor::base::quoted_form(*slug) : "none");
      result.refused.push_back(slug.value_or(""));
      continue;
    }
    const std::string name = std::string(SKILL_PREFIX) + *slug;
    const std::string text = skill_md_text(skill, name, *slug);
    const bool ok = options.use_subdirs ? write_skill_folder(dir.get(), name, text, skills_dir / name)
                                        : write_plain(dir.get(), name + ".md", text, skills_dir / (name + ".md"));
    if (!ok) {
      log().debug("skill refused, a link or another file stands in its place: {}", name);
      result.refused.push_back(name);
      continue;
    }
    if (std::find(result.written.begin(), result.written.end(), name) == result.written.end()) {
      result.written.push_back(name);
    }
  }

  if (options.prune && options.use_subdirs) {
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::directory_iterator it(skills_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(SKILL_PREFIX)) continue;
      if (std::find(result.written.begin(), result.written.end(), name) != result.written.end()) continue;
      if (managed_folder(it->path())) stale.push_back(it->path());
    }
    for (const fs::path& folder : stale) {
      fs::remove_all(folder);
      result.pruned.push_back(folder.filename().string());
    }
  }
  return result;
}

std::set<std::string> installed_platform_slugs(const fs::path& repo_root) {
  struct Platform {
    std::string_view folder;
    std::string_view slug;
  };
  static constexpr Platform kPlatforms[] = {
      {".agents/skills", "universal"}, {".claude/skills", "claude-code"},
      {".codex/skills", "codex"},      {".cursor/skills", "cursor"},
      {".gemini/skills", "gemini-cli"}, {".opencode/skills", "opencode"},
  };
  std::set<std::string> out;
  for (const Platform& platform : kPlatforms) {
    const fs::path dir = repo_root / platform.folder;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!it->path().filename().string().starts_with(SKILL_PREFIX)) continue;
      std::error_code entry_ec;
      const bool link = fs::is_symlink(fs::symlink_status(it->path(), entry_ec));
      // A live link is the installer's; a real folder counts unless velmor wrote it.
      const bool counts = link ? fs::is_directory(it->path(), entry_ec)
                               : fs::is_directory(it->path(), entry_ec) &&
                                     velmor::base::is_regular_file(it->path() / "SKILL.md") &&
                                     !managed_folder(it->path());
      if (counts) {
        out.insert(std::string(platform.slug));
        break;
      }
    }
  }
  return out;
}

void ensure_plain_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (std::filesystem::is_symlink(status)) {
    throw std::runtime_error("refusing to write skills through a symbolic link: " + folder.string());
  }
  if (std::filesystem::is_directory(status)) return;
  std::filesystem::create_directory(folder);  // throws when a file stands in the way
}

SkillWriteResult write_agent_skills(const std::filesystem::path& repo_root, std::string_view agent_folder,
                                    const std::vector<Json>& skills, bool prune) {
  const std::filesystem::path agent = repo_root / agent_folder;
  ensure_plain_folder(agent);
  const std::filesystem::path skills_dir = agent / "skills";
  ensure_plain_folder(skills_dir);
  SkillWriteOptions options;
  options.fmt = "skill_md";
  options.use_subdirs = true;
  options.prune = prune;
  options.repo_root = repo_root;
  return write_skill_files_to_dir(skills_dir, skills, options);
}

agents::base::SkillFiles skill_files() {
  agents::base::SkillFiles files;
  files.write = [](const fs::path& repo_root, std::string_view agent_folder,
                   const std::vector<Json>& skills, bool prune) {
    (void)write_agent_skills(repo_root, agent_folder, skills, prune);
  };
  files.npx_installed = [](const fs::path& repo_root) {
    return !installed_platform_slugs(repo_root).empty();
  };
  return files;
}

}  // namespace velmor::hooks::agent_guidance
