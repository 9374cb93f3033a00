#pragma once
// A minimal look at an archive's central directory for what the ZIP library hides: the name as it
// is stored (the library shows a NUL as a blank, and puts the name of a Unicode-path extra field in
// place of the stored one) and the general-purpose flags that say how to read it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::commands::backup {

struct StoredName {
  std::string bytes;  // as stored, NUL bytes included
  std::uint16_t flags = 0;
  // The name of a Unicode-path extra field (0x7075) the entry carries, which the ZIP library shows
  // in place of the stored one; empty when there is none.
  std::string unicode_path;
};

// Where the end records put the central directory, as this reader takes them.
struct DirectoryEnd {
  std::uint64_t count = 0;          // entries in the directory this reader reads
  std::uint64_t largest_count = 0;  // the largest count any end record declares
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
};

// The end records, read without touching the directory itself; nothing when they cannot be read.
std::optional<DirectoryEnd> read_directory_end(int fd);

// Central directories larger than this are not read; such an archive is refused.
inline constexpr std::uint64_t kMaxScannedDirectory = 256u << 20;

// What the ZIP library may parse when it opens the archive: it reads the directory of every end
// record in the archive's tail, not only the one this reader takes.
struct ParseBound {
  std::uint64_t entries = 0;            // summed over every end record
  std::uint64_t largest_directory = 0;  // in bytes, read into memory whole
};
// Reads 64 KiB and one ZIP64 record per end record found.
ParseBound what_any_reader_may_parse(int fd);

// Each central-directory entry's stored name, in order; nothing when the directory cannot be read
// this way.
std::optional<std::vector<StoredName>> read_stored_names(int fd);

// The name as UTF-8: the bytes as they are when bit 11 of the flags is set or they are plain ASCII,
// else decoded from code page 437.
std::string decode_stored_name(const StoredName& name);

}  // namespace quorvel::commands::backup
