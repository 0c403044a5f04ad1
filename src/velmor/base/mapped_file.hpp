#pragma once
// A regular file mapped read-only, for one pass over a big file without copying it out of the
// page cache.
//
// A mapped file that another process cuts shorter would end this one at the next read past
// its new end (SIGBUS). Here such pages read as zeros instead, and changed() tells the reader,
// which then reads the file again the ordinary way.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmor::base {

class MappedFile {
 public:
  enum class Status {
    ok,
    open_failed,  // missing, no permission, ...
    not_regular,  // a folder, FIFO or device: never mapped
    too_large,    // larger than the cap given to open
    map_failed,   // the system would not map it (read it instead)
  };

  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // How the pages come in: all at once, or as read (for one pass over a big file, with
  // read_ahead and let_go below).
  enum class Pages { whole, as_read };

  // Maps the regular file at `path` whole, as large as it is now; a file above `max_bytes`
  // (0: no cap) is refused. `status` says what happened; the result is empty unless ok.
  static MappedFile open(const std::filesystem::path& path, std::uint64_t max_bytes, Status& status,
                         Pages pages = Pages::whole);

  std::string_view bytes() const { return {data_, size_}; }
  // The pages of bytes()[from, to) mapped in one go, ahead of reading them.
  void read_ahead(std::size_t from, std::size_t to) const;
  // The pages wholly before bytes()[to] given back once read: they stay readable (from the page
  // cache again), but a pass over a big file keeps only a piece of it resident.
  void let_go(std::size_t to) const;
  // True once a page was lost to the file being cut shorter: what bytes() held from there on
  // read as zeros.
  bool changed() const;

 private:
  void release();

  const char* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_ = -1;  // the slot that watches this mapping, or -1 for an empty file
};

}  // namespace velmor::base
