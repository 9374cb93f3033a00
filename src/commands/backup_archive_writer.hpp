#pragma once
// Writes a backup archive: every entry Deflate level 6, Unix mode 0100644, one DOS timestamp.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <list>
#include <string>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

struct zip;
struct zip_source;

namespace quorvel::commands::backup {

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
  // Creates (or truncates) the archive file, then begins the archive in it. `begun` is the instant
  // every entry carries.
  static Result<ArchiveWriter> create(const std::filesystem::path& path, std::time_t begun);

  ArchiveWriter(ArchiveWriter&& other) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) = delete;
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter();

  // Entry names are UTF-8 text; the writer marks the non-ASCII ones.
  Status add_bytes(const std::string& name, Bytes content);
  // The file's first `size` bytes, read when the archive is finished.
  Status add_file(const std::string& name, const std::filesystem::path& file, std::uint64_t size);
  // `name` ends in "/".
  Status add_folder(const std::string& name);
  // Writes the data, the central directory and the end records.
  Status finish();

 private:
  ArchiveWriter(zip* archive, DosTimestamp stamp) : archive_(archive), stamp_(stamp) {}
  Status add_entry(const std::string& name, zip_source* source);

  zip* archive_ = nullptr;
  DosTimestamp stamp_;
  // Contents handed over by add_bytes, kept until the archive is written.
  std::list<Bytes> contents_;
};

}  // namespace quorvel::commands::backup
