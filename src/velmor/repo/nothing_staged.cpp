#include "velmor/repo/nothing_staged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velmor/base/files.hpp"
#include "velmor/base/hex.hpp"

namespace velmor::repo {

namespace fs = std::filesystem;
namespace zlib = boost::beast::zlib;

namespace {

// Each makes git read another index, object store or set of refs than the ones found from the
// work tree; commit hooks run with GIT_INDEX_FILE naming a temporary index.
constexpr std::array kRedirecting = {
    "GIT_DIR",        "GIT_INDEX_FILE",       "GIT_WORK_TREE",
    "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",  "GIT_REPLACE_REF_BASE"};

constexpr std::uintmax_t kSmallFile = 4096;  // a .git file, commondir, HEAD, a loose ref
// git reads the same index and then HEAD's trees, so reading it here is the cheaper way at any
// size (40 000 entries, 4 MiB: 1.4 ms against git's 50 ms); the cap keeps what it takes in
// memory small beside a session's walk, which the index would otherwise add to.
constexpr std::uintmax_t kIndexCap = 4u << 20;
constexpr std::uintmax_t kPackedRefsCap = 4u << 20;
// Compressed bytes read of an object: its first line (and a deflate block's code tables before
// it) lies well inside.
constexpr std::size_t kObjectPrefix = 4096;
constexpr std::size_t kIndexHeader = 12;  // "DIRC", version, entry count

struct GitDirs {
  fs::path own;     // HEAD and the index
  fs::path common;  // refs and objects (a linked work tree shares its main one's)
};

struct Head {
  bool unborn = false;
  std::string id;  // the commit's raw id: 20 bytes for SHA-1, 32 for SHA-256
};

std::string_view trim_end(std::string_view text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The big-endian number in the `width` bytes at `at` (the caller has checked they are there).
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width = 4) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The raw id written as 40 (SHA-1) or 64 (SHA-256) hex digits.
std::optional<std::string> raw_id(std::string_view hex) {
  if (hex.size() != 40 && hex.size() != 64) return std::nullopt;
  return base::bytes_of_hex(hex);
}

// Up to `n` bytes of an open file from `offset`, fewer at its end.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, bytes.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

bool is_dir(const fs::path& path) {
  return base::examine(path).kind == base::PathEntry::Kind::directory;
}

bool absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A path written in a git file on a line of its own, relative to `base`.
std::optional<fs::path> path_in(std::string_view text, const fs::path& base) {
  text = trim_end(text);
  if (text.empty() || text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
    return std::nullopt;
  fs::path named{std::string(text)};
  return named.is_absolute() ? named : base / named;
}

std::optional<GitDirs> locate(const fs::path& repo_root) {
  const fs::path dot_git = repo_root / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  GitDirs dirs;
  if (S_ISDIR(st.st_mode)) {
    dirs.own = dot_git;
  } else {
    // A linked work tree's or a submodule's: "gitdir: <folder>".
    const base::FileRead file = base::read_regular_file(dot_git, kSmallFile, false);
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!file || !file.data.starts_with(kPrefix)) return std::nullopt;
    const std::optional<fs::path> own = path_in(file.data.substr(kPrefix.size()), repo_root);
    if (!own) return std::nullopt;
    dirs.own = *own;
  }
  dirs.common = dirs.own;
  const base::FileRead common = base::read_regular_file(dirs.own / "commondir", kSmallFile, false);
  if (common) {
    const std::optional<fs::path> path = path_in(common.data, dirs.own);
    if (!path) return std::nullopt;
    dirs.common = *path;
  } else if (common.status != base::ReadStatus::missing) {
    return std::nullopt;
  }
  // Without these git takes the folder for no repository and looks further up; refs kept in a
  // reftable are not read here.
  if (!is_dir(dirs.common / "objects") || !is_dir(dirs.common / "refs") ||
      !absent(dirs.common / "reftable"))
    return std::nullopt;
  return dirs;
}

// A branch name git itself would accept, and that stays below refs/heads/.
bool plain_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size() || ref.ends_with("/") ||
      ref.ends_with(".") || ref.ends_with(".lock") || ref.find("..") != std::string_view::npos ||
      ref.find("//") != std::string_view::npos || ref.find("/.") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos)
    return false;
  for (const char c : ref) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f ||
        std::string_view("~^:?*[\\").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<Head> packed_ref(std::string_view packed, std::string_view ref) {
  while (!packed.empty()) {
    const std::size_t end = packed.find('\n');
    const std::string_view line = packed.substr(0, end);
    packed.remove_prefix(end == std::string_view::npos ? packed.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;  // the header, peeled tags
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (line.substr(space + 1) != ref) continue;
    std::optional<std::string> id = raw_id(line.substr(0, space));
    if (!id) return std::nullopt;
    return Head{.unborn = false, .id = std::move(*id)};
  }
  return Head{.unborn = true, .id = {}};
}

// HEAD's commit: from HEAD itself when detached, else from its branch, loose or among the
// packed refs (`packed`, empty when there are none).
std::optional<Head> read_head(const GitDirs& dirs, std::string_view packed) {
  const base::FileRead head = base::read_regular_file(dirs.own / "HEAD", kSmallFile, false);
  if (!head) return std::nullopt;
  std::string_view text = trim_end(head.data);
  if (!text.starts_with("ref:")) {  // detached
    std::optional<std::string> id = raw_id(text);
    if (!id) return std::nullopt;
    return Head{.unborn = false, .id = std::move(*id)};
  }
  text.remove_prefix(4);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!plain_branch(text)) return std::nullopt;
  const base::FileRead loose = base::read_regular_file(dirs.common / text, kSmallFile, false);
  if (loose) {
    std::optional<std::string> id = raw_id(trim_end(loose.data));
    if (!id) return std::nullopt;  // a symbolic ref among them
    return Head{.unborn = false, .id = std::move(*id)};
  }
  if (loose.status != base::ReadStatus::missing) return std::nullopt;
  return packed_ref(packed, text);
}

// The index's cached root tree (its raw id) when the index reads soundly to its end and the
// root is valid: git keeps it only while the index matches that tree.
std::optional<std::string> cached_root_tree(std::string_view index, std::size_t id_size) {
  if (index.size() < kIndexHeader + id_size || !index.starts_with("DIRC")) return std::nullopt;
  const std::uint32_t version = big_endian(index, 4);
  const std::uint32_t count = big_endian(index, 8);
  if (version < 2 || version > 4) return std::nullopt;
  const std::size_t end = index.size() - id_size;  // the checksum follows
  std::size_t at = kIndexHeader;
  // An entry: 40 bytes of file facts, the id, 16 bits of flags, then its name.
  const std::size_t fixed = 40 + id_size + 2;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - at < fixed) return std::nullopt;
    const std::uint32_t flags = big_endian(index, at + fixed - 2, 2);
    std::size_t name = at + fixed;
    if ((flags & 0x4000) != 0) {  // 16 more bits of flags
      if (version < 3 || end - name < 2) return std::nullopt;
      name += 2;
    }
    if (version == 4) {
      // How much of the previous name to drop (a varint), then the rest, NUL-ended, unpadded.
      std::size_t varint = 0;
      while (true) {
        if (name >= end || ++varint > 10) return std::nullopt;
        if ((static_cast<unsigned char>(index[name++]) & 0x80) == 0) break;
      }
      const std::size_t nul = index.find('\0', name);
      if (nul >= end) return std::nullopt;
      at = nul + 1;
    } else {
      std::size_t length = flags & 0xfff;
      if (length == 0xfff) {  // too long for the flags: up to the NUL
        const std::size_t nul = index.find('\0', name);
        if (nul >= end) return std::nullopt;
        length = nul - name;
      }
      // One to eight NULs pad the entry to a multiple of eight bytes.
      const std::size_t size = (name - at + length + 8) & ~std::size_t{7};
      if (end - at < size || index[name + length] != '\0') return std::nullopt;
      at += size;
    }
  }
  std::optional<std::string> root;
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::string_view signature = index.substr(at, 4);
    const std::size_t length = big_endian(index, at + 4);
    if (end - at - 8 < length) return std::nullopt;
    const std::string_view body = index.substr(at + 8, length);
    at += 8 + length;
    if (signature == "TREE") {
      // The root comes first: an empty path, "<entries> <subtrees>\n", then its id unless
      // the entry count is negative (invalidated).
      if (body.empty() || body[0] != '\0') return std::nullopt;
      std::size_t p = 1;
      const auto digits = [&] {
        const std::size_t from = p;
        while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p;
        return p > from;
      };
      if (!digits() || p >= body.size() || body[p++] != ' ' || !digits() || p >= body.size() ||
          body[p++] != '\n' || body.size() - p < id_size)
        return std::nullopt;
      root = std::string(body.substr(p, id_size));
    } else if (signature[0] < 'A' || signature[0] > 'Z') {
      // Required to understand the index (a split or sparse index among them).
      return std::nullopt;
    }
  }
  return root;
}

// The first up to `want` bytes a zlib stream inflates to.
std::optional<std::string> inflate_start(std::string_view stream, std::size_t want) {
  // zlib's header: deflate, a window of at most 32 KiB, no preset dictionary, its check.
  if (stream.size() < 2) return std::nullopt;
  const unsigned method = static_cast<unsigned char>(stream[0]);
  const unsigned flags = static_cast<unsigned char>(stream[1]);
  if ((method & 0x0f) != 8 || (method >> 4) > 7 || (flags & 0x20) != 0 ||
      (method * 256 + flags) % 31 != 0)
    return std::nullopt;
  std::string out(want, '\0');
  zlib::inflate_stream inflater;
  zlib::z_params params;
  params.next_in = stream.data() + 2;
  params.avail_in = stream.size() - 2;
  params.next_out = out.data();
  params.avail_out = out.size();
  while (params.avail_out > 0) {
    const std::size_t in_before = params.avail_in;
    const std::size_t out_before = params.avail_out;
    boost::beast::error_code ec;
    inflater.write(params, zlib::Flush::sync, ec);
    if (ec == zlib::error::end_of_stream || ec == zlib::error::need_buffers) break;
    if (ec) return std::nullopt;
    if (params.avail_in == in_before && params.avail_out == out_before) break;
  }
  out.resize(out.size() - params.avail_out);
  return out;
}

// "tree <hex id>\n" at the start of a commit's text.
std::optional<std::string> tree_of(std::string_view commit, std::size_t id_size) {
  constexpr std::string_view kTree = "tree ";
  const std::size_t hex = 2 * id_size;
  if (!commit.starts_with(kTree) || commit.size() < kTree.size() + hex + 1 ||
      commit[kTree.size() + hex] != '\n')
    return std::nullopt;
  return raw_id(commit.substr(kTree.size(), hex));
}

// Where the object `id` starts in the pack of this pack index (version 2).
std::optional<std::uint64_t> offset_in_pack_index(const fs::path& idx, std::string_view id) {
  const base::UniqueFd fd = base::open_regular_file(idx);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::size_t kFanout = 8 + 256 * 4;  // magic, version, counts by first byte
  const std::optional<std::string> head = read_at(fd.get(), 0, kFanout);
  if (!head || head->size() != kFanout || !head->starts_with("\xfftOc") ||
      big_endian(*head, 4) != 2)
    return std::nullopt;
  const auto first = static_cast<unsigned char>(id[0]);
  const std::uint32_t count = big_endian(*head, 8 + 255 * 4);
  std::uint32_t low = first == 0 ? 0 : big_endian(*head, 8 + (first - 1) * 4);
  std::uint32_t high = big_endian(*head, 8 + first * 4);
  // The sorted ids, their checksums, their 32-bit offsets, the 64-bit offsets, two checksums.
  const std::uint64_t offsets = kFanout + std::uint64_t{count} * (id.size() + 4);
  const std::uint64_t large = offsets + std::uint64_t{count} * 4;
  if (low > high || high > count || size < large + 2 * id.size()) return std::nullopt;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const std::optional<std::string> name =
        read_at(fd.get(), kFanout + std::uint64_t{mid} * id.size(), id.size());
    if (!name || name->size() != id.size()) return std::nullopt;
    const int order = std::string_view(*name).compare(id);
    if (order < 0) {
      low = mid + 1;
    } else if (order > 0) {
      high = mid;
    } else {
      const std::optional<std::string> small =
          read_at(fd.get(), offsets + std::uint64_t{mid} * 4, 4);
      if (!small || small->size() != 4) return std::nullopt;
      const std::uint32_t value = big_endian(*small, 0);
      if ((value & 0x80000000u) == 0) return value;
      const std::uint64_t slot = large + std::uint64_t{value & 0x7fffffffu} * 8;
      if (slot + 8 > size - 2 * id.size()) return std::nullopt;
      const std::optional<std::string> big = read_at(fd.get(), slot, 8);
      if (!big || big->size() != 8) return std::nullopt;
      return (std::uint64_t{big_endian(*big, 0)} << 32) | big_endian(*big, 4);
    }
  }
  return std::nullopt;
}

// The tree of the commit stored whole at `offset` of a pack; a delta is left to git.
std::optional<std::string> packed_commit_tree(const fs::path& pack, std::uint64_t offset,
                                              std::size_t id_size) {
  const base::UniqueFd fd = base::open_regular_file(pack);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::optional<std::string> head = read_at(fd.get(), 0, 8);
  if (!head || head->size() != 8 || !head->starts_with("PACK") || big_endian(*head, 4) < 2 ||
      big_endian(*head, 4) > 3 || size < kIndexHeader + id_size || offset < kIndexHeader ||
      offset >= size - id_size)
    return std::nullopt;
  const std::optional<std::string> entry = read_at(
      fd.get(), offset,
      static_cast<std::size_t>(std::min<std::uint64_t>(kObjectPrefix, size - id_size - offset)));
  if (!entry || entry->empty()) return std::nullopt;
  // Its type in bits 4-6 of the first byte, its size in the rest and in the bytes that follow.
  constexpr unsigned kCommit = 1;
  if (((static_cast<unsigned char>((*entry)[0]) >> 4) & 7) != kCommit) return std::nullopt;
  std::size_t p = 0;
  while ((static_cast<unsigned char>((*entry)[p]) & 0x80) != 0) {
    if (++p >= entry->size() || p > 10) return std::nullopt;
  }
  const std::optional<std::string> text =
      inflate_start(std::string_view(*entry).substr(p + 1), 8 + 2 * id_size);
  return text ? tree_of(*text, id_size) : std::nullopt;
}

std::optional<std::string> commit_tree(const fs::path& objects, std::string_view id) {
  const std::string hex = base::hex_of(id);
  base::ReadStatus status = base::ReadStatus::failed;
  const base::UniqueFd loose =
      base::open_regular_file(objects / hex.substr(0, 2) / hex.substr(2), true, &status);
  if (loose) {
    const std::optional<std::string> compressed = read_at(loose.get(), 0, kObjectPrefix);
    if (!compressed) return std::nullopt;
    // "commit <size>\0" before the text.
    const std::optional<std::string> text = inflate_start(*compressed, 40 + 2 * id.size());
    constexpr std::string_view kCommit = "commit ";
    if (!text || !text->starts_with(kCommit)) return std::nullopt;
    const std::size_t nul = text->find('\0');
    if (nul == std::string::npos || nul == kCommit.size() ||
        text->find_first_not_of("0123456789", kCommit.size()) != nul)
      return std::nullopt;
    return tree_of(std::string_view(*text).substr(nul + 1), id.size());
  }
  if (status != base::ReadStatus::missing) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path path = it->path();
    if (path.extension() != ".idx") continue;
    if (const std::optional<std::uint64_t> offset = offset_in_pack_index(path, id))
      return packed_commit_tree(path.replace_extension(".pack"), *offset, id.size());
  }
  return std::nullopt;  // elsewhere (an alternate store), or unreadable
}

// The index before the first commit: absent, or a header that counts no entries followed by
// nothing but its checksum (SHA-1 or SHA-256). Any extension, such as a split index's link to
// the file that holds its entries, leaves the answer to git.
bool index_is_empty(const fs::path& index) {
  base::ReadStatus status = base::ReadStatus::failed;
  const base::UniqueFd fd = base::open_regular_file(index, false, &status);
  if (!fd) return status == base::ReadStatus::missing;
  const std::optional<std::string> bytes = read_at(fd.get(), 0, kIndexHeader + 32 + 1);
  if (!bytes || (bytes->size() != kIndexHeader + 20 && bytes->size() != kIndexHeader + 32) ||
      !bytes->starts_with("DIRC"))
    return false;
  const std::uint32_t version = big_endian(*bytes, 4);
  return version >= 2 && version <= 4 && big_endian(*bytes, 8) == 0;
}

bool sure_nothing_staged(const fs::path& repo_root) {
  for (const char* name : kRedirecting) {
    if (std::getenv(name) != nullptr) return false;
  }
  const std::optional<GitDirs> dirs = locate(repo_root);
  if (!dirs) return false;
  const base::FileRead packed =
      base::read_regular_file(dirs->common / "packed-refs", kPackedRefsCap, false);
  if (!packed && packed.status != base::ReadStatus::missing) return false;
  const std::optional<Head> head = read_head(*dirs, packed.data);
  if (!head) return false;
  // Before the first commit git compares the index with the empty tree.
  if (head->unborn) return index_is_empty(dirs->own / "index");
  // A replace ref would have git read another commit, and tree, in HEAD's place.
  if (!absent(dirs->common / "refs" / "replace") ||
      packed.data.find(" refs/replace/") != std::string::npos)
    return false;
  const base::FileRead index = base::read_regular_file(dirs->own / "index", kIndexCap, false);
  if (!index) return false;
  const std::optional<std::string> cached = cached_root_tree(index.data, head->id.size());
  if (!cached) return false;
  const std::optional<std::string> tree = commit_tree(dirs->common / "objects", head->id);
  return tree && *tree == *cached;
}

}  // namespace

bool nothing_staged(const fs::path& repo_root) {
  try {
    return sure_nothing_staged(repo_root);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmor::repo
