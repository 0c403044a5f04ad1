#pragma once
// The rule documents that `local_rules_path` of the project-local configuration names, as an
// agent is given them: a file, or the files directly in a folder (hidden ones aside) in name
// order, inside the repository. Only as much is read as an answer carries, so a document of any
// size costs the same; a document that is not text, or a link leading out of the repository,
// is skipped and named.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::services::rules_local {

inline constexpr std::string_view KEY = "local_rules_path";

// How much of the documents one answer carries: the documents named, and their characters
// (code points) together.
struct Caps {
  std::size_t documents = 0;
  std::size_t characters = 0;
};

struct Document {
  std::string name;  // relative to the repository root, with "/"
  std::string text;  // UTF-8; the first characters the caps left room for
  bool whole = true;
  friend bool operator==(const Document&, const Document&) = default;
};

struct Skipped {
  std::string name;
  std::string why;  // "not text", "leads out of the repository", "cannot be read: ..."
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct LocalRules {
  std::string shown;  // the configured path, relative to the root where it lies inside it
  bool folder = false;
  std::vector<Document> documents;  // in name order
  std::vector<Skipped> skipped;
  std::vector<std::string> left_out;  // documents past the caps, not read
  // Why nothing can be given (the path is missing, outside the repository, holds no document);
  // empty otherwise.
  std::string problem;

  // Whether the caps cut anything.
  bool cut() const;
  friend bool operator==(const LocalRules&, const LocalRules&) = default;
};

// The configured value when it is text and not empty. A configuration that never names the
// key costs one read of its file and no parse.
std::optional<std::string> configured(const std::filesystem::path& repo_root);

// The documents `local_rules_path` names, within `caps`; nullopt when the key is not set.
std::optional<LocalRules> read_local_rules(const std::filesystem::path& repo_root, Caps caps);

}  // namespace velmor::services::rules_local
