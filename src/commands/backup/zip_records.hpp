#pragma once
// The records of a backup archive, byte for byte: each entry's local header and central-directory
// record, and the end records. Every entry is Deflate, made on Unix with mode 0100644, and carries one
// DOS timestamp; a name that is not plain ASCII carries the UTF-8 flag. The local header holds the
// sizes with no ZIP64 extra field; the central directory and its end take the ZIP64 fields exactly
// where a 32-bit field cannot hold the value.
#include <cstdint>
#include <string_view>

#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

struct DosTimestamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

struct EntryRecord {
  std::string_view name;
  DosTimestamp stamp;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header in the archive
};

// The signatures that begin each record.
inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;

// The largest value a 32-bit field holds; it is also the mark that the value stands in a ZIP64 field.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;

// The local header, appended to `out`. Its length depends on the name alone, so the header written
// before the data is rewritten in place once the CRC and the sizes are known.
void append_local_header(Bytes& out, const EntryRecord& entry);
// The entry's central-directory record, appended to `out`.
void append_central_record(Bytes& out, const EntryRecord& entry);
// The end records of a central directory of `count` records and `size` bytes at `offset`.
void append_directory_end(Bytes& out, std::uint64_t count, std::uint64_t size, std::uint64_t offset);

}  // namespace quorvel::commands::backup
