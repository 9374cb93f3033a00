#pragma once
// Writes a backup archive into an open file: every entry Deflate level 6, Unix mode 0100644, one
// DOS timestamp. The entries are compressed on every core ahead of the writer, and libzip copies the
// compressed data into place as it is.
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

struct zip;
struct zip_source;

namespace quorvel::commands::backup {

class ArchiveSink;
class DeflatePipeline;

// The largest entry content the archive format takes without the large-file option.
inline constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFu;

struct DosTimestamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The MS-DOS form of a UTC instant (two-second resolution); 1980-01-01 00:00:00 for an instant whose
// year lies outside 1980 to 2107.
DosTimestamp dos_timestamp(std::time_t utc);

class ArchiveWriter {
 public:
  // Begins the archive in the file open for writing as `fd` (which stays the caller's). `begun` is
  // the instant every entry carries; `workers` compress (0: as many as deflate_workers() gives).
  static Result<ArchiveWriter> create(int fd, std::time_t begun, unsigned workers = 0);

  ArchiveWriter(ArchiveWriter&& other) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) = delete;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // Entry names are UTF-8 text; the writer marks the non-ASCII ones.
  Status add_bytes(const std::string& name, Bytes content);
  // The file's first `size` bytes (what it held when listed), read while the archive is written.
  Status add_file(const std::string& name, const std::filesystem::path& file, std::uint64_t size);
  // The same from a file held open as `fd` (which stays the caller's until the writer is gone).
  Status add_open_file(const std::string& name, int fd, std::uint64_t size);
  // `name` ends in "/".
  Status add_folder(const std::string& name);
  // Writes the data, the central directory and the end records. A file that cannot be read fails
  // it with the system's description of the cause.
  Status finish();

  struct Source;

 private:
  ArchiveWriter(std::unique_ptr<ArchiveSink> sink, zip* archive, DosTimestamp stamp, unsigned workers);
  Status add_entry(const std::string& name, std::size_t job, std::uint64_t size);

  std::unique_ptr<ArchiveSink> sink_;  // outlives the archive
  zip* archive_ = nullptr;
  DosTimestamp stamp_;
  std::unique_ptr<DeflatePipeline> pipeline_;
  std::deque<Source> sources_;  // one per entry, handed to libzip
  std::string read_failure_;    // the first entry whose content could not be read
};

}  // namespace quorvel::commands::backup
