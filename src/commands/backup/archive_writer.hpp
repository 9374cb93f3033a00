#pragma once
// Writes a backup archive into an open file as a stream: each entry's local header, its Deflate data
// and then its CRC and sizes go into the file as the entry is produced, and its central-directory
// record into a spill file beside the archive, so the memory an export takes does not depend on the
// number of its entries. The entries are compressed on every core ahead of the writer.
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/backup/archive_output.hpp"
#include "commands/backup/directory_spill.hpp"
#include "commands/backup/zip_records.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

class DeflatePipeline;

// The largest entry content the archive format takes without the large-file option.
inline constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFFFu;

// The MS-DOS form of a UTC instant (two-second resolution); 1980-01-01 00:00:00 for an instant whose
// year lies outside 1980 to 2107.
DosTimestamp dos_timestamp(std::time_t utc);

class ArchiveWriter {
 public:
  // Begins the archive in the file open for writing as `fd` (which stays the caller's), the file
  // that lies in `folder`. `begun` is the instant every entry carries; `workers` compress (0: as
  // many as deflate_workers() gives).
  static Result<ArchiveWriter> create(int fd, const std::filesystem::path& folder, std::time_t begun,
                                      unsigned workers = 0);

  ArchiveWriter(ArchiveWriter&& other) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) = delete;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // Entry names are UTF-8 text; the writer marks the non-ASCII ones. An entry is written once the
  // few after it are added, so any call may fail with what went wrong in an earlier entry, and every
  // call after a failure fails the same way.
  Status add_bytes(const std::string& name, Bytes content);
  // The file's first `size` bytes (what it held when listed), read while the archive is written.
  Status add_file(const std::string& name, const std::filesystem::path& file, std::uint64_t size);
  // The same from a file held open as `fd` (which stays the caller's until the writer is gone).
  Status add_open_file(const std::string& name, int fd, std::uint64_t size);
  // `name` ends in "/".
  Status add_folder(const std::string& name);
  // Writes the entries still waiting, the central directory and the end records. A file that
  // cannot be read fails it with the system's description of the cause.
  Status finish();

 private:
  struct Pending {
    std::string name;
    std::size_t job = 0;
    std::uint64_t size = 0;
  };

  ArchiveWriter(ArchiveOutput output, DirectorySpill directory, DosTimestamp stamp, unsigned workers);
  Status add_entry(std::string name, std::size_t job, std::uint64_t size);
  Status write_next();
  Status failed(Status status);

  ArchiveOutput output_;
  DirectorySpill directory_;
  DosTimestamp stamp_;
  std::unique_ptr<DeflatePipeline> pipeline_;
  std::deque<Pending> pending_;  // added and not yet written: a few at a time
  std::uint64_t written_ = 0;    // entries written
  Bytes header_;                 // one entry's record, reused
  std::string failure_;          // the first failure, which every later call returns
};

}  // namespace quorvel::commands::backup
