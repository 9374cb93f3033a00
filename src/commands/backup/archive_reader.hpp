#pragma once
// Reads backup archives: entries stored or compressed with Deflate, bzip2 or Zstandard, each
// checked against its CRC-32; encrypted entries are refused. Failure texts are the archive
// reader's ("invalid Zip archive: ...", "unsupported Zip archive: ...", "Invalid checksum") or the
// system's description of an input/output failure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

struct zip;
struct zip_file;

namespace quorvel::commands::backup {

class EntryStream {
 public:
  EntryStream(EntryStream&& other) noexcept;
  EntryStream& operator=(EntryStream&&) = delete;
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream();

  // Up to buffer.size() bytes of the entry's content; 0 once all of it has been read and it matched
  // its checksum. Content beyond the size the entry declares is refused, whatever the method.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  friend class ArchiveReader;
  struct Zstd;
  EntryStream(zip_file* file, std::uint64_t declared_size);

  Result<std::size_t> read_zstd(std::span<std::uint8_t> buffer);
  Result<std::size_t> read_within_declared_size(std::span<std::uint8_t> buffer);

  zip_file* file_ = nullptr;
  std::uint64_t declared_size_ = 0;
  std::uint64_t produced_ = 0;
  std::unique_ptr<Zstd> zstd_;  // set for Zstandard entries, which are decompressed here
};

// The most entries an archive may list. A vault's backup holds one per document folder and one per
// page image; this allows 100,000 documents of four pages, far beyond any library seen.
inline constexpr std::uint64_t kMaxEntries = 500'000;

// The archive opened for reading without following a link and without waiting: anything but a
// regular file (a FIFO, a device, a folder) is refused. "Failed to open backup archive: " and the
// cause.
Result<int> open_archive_file(const std::filesystem::path& path);

class ArchiveReader {
 public:
  // "Failed to open backup archive: " or "Failed to read zip: " followed by the cause.
  static Result<ArchiveReader> open(const std::filesystem::path& path);

  ArchiveReader(ArchiveReader&& other) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) = delete;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  std::uint64_t entry_count() const;
  // The entry's stored name as UTF-8: taken as UTF-8 when its flag says so, else decoded from code
  // page 437. A Unicode-path extra field never stands in for it.
  std::string entry_name(std::uint64_t index) const;
  // The uncompressed size the entry declares.
  std::uint64_t entry_size(std::uint64_t index) const;
  // True when the stored name holds a NUL byte (which the library would show as a blank).
  bool entry_name_has_nul(std::uint64_t index) const;
  std::optional<std::uint64_t> locate(std::string_view name) const;
  Result<EntryStream> open_entry(std::uint64_t index);

 private:
  ArchiveReader(zip* archive, std::vector<std::string> names, std::vector<bool> names_with_nul)
      : archive_(archive), names_(std::move(names)), names_with_nul_(std::move(names_with_nul)) {}

  zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::vector<bool> names_with_nul_;
};

// Copies the entry's content into a new file (truncating one that is there, mode 0600 whatever the
// umask). On failure the part written stays.
Status copy_entry_to_file(EntryStream& entry, const std::filesystem::path& destination);
// The whole content as UTF-8 text ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_entry_text(EntryStream& entry);

// CRC-32 (ISO-HDLC, as ZIP uses it), continued from `crc`.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace quorvel::commands::backup
