/*
 * Finds an archive's central directory through a file descriptor and walks it to note, entry by
 * entry, whether the stored name holds a NUL byte. The directory's place and entry count come from
 * the end record near the end of the file or, when a field there is saturated, from the ZIP64 end
 * record that a locator points to. A structure that fails a check gives an empty vector rather
 * than a partial one, so a result that is not empty has one element for each entry the end record
 * counts.
 */
#include "commands/backup_central_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel::commands::backup {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEntryFixedSize = 46;
// Central directories larger than this are not scanned; names then pass as the library shows them.
constexpr std::uint64_t kMaxScannedDirectory = 256u << 20;

// Starts at the highest byte and shifts down to the first: 50 4B 05 06 with width 4 gives
// 0x06054b50.
std::uint64_t little_endian(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

// pread may return fewer bytes than asked for, so the loop goes on until the range is full; an
// error or the end of the file fails the whole read.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<bool> scan_names_for_nul(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return {};
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  // The end record lies within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + kEndSize);
  std::vector<std::uint8_t> tail(tail_size);
  if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return {};
  // One past the last offset where a whole end record fits, because the loop decrements before it
  // reads: a 100-byte tail gives 79, and 78 is tried first. The file size check above keeps the
  // subtraction from wrapping.
  std::size_t end_at = tail.size() - kEndSize + 1;
  bool found = false;
  while (end_at-- > 0) {
    if (little_endian(&tail[end_at], 4) == kEndSignature) {
      found = true;
      break;
    }
  }
  if (!found) return {};
  std::uint64_t count = little_endian(&tail[end_at + 10], 2);
  std::uint64_t directory_size = little_endian(&tail[end_at + 12], 4);
  std::uint64_t directory_offset = little_endian(&tail[end_at + 16], 4);

  const std::uint64_t end_offset = file_size - tail_size + end_at;
  // A field with all bits set means that the real value stands in the ZIP64 end record. Its
  // 20-byte locator lies directly before the end record and holds that record's file offset at
  // byte 8.
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    std::uint8_t locator[20];
    if (end_offset < sizeof locator || !read_at(fd, end_offset - sizeof locator, locator, sizeof locator) ||
        little_endian(locator, 4) != kZip64LocatorSignature) {
      return {};
    }
    std::uint8_t record[56];
    if (!read_at(fd, little_endian(locator + 8, 8), record, sizeof record) ||
        little_endian(record, 4) != kZip64EndSignature) {
      return {};
    }
    count = little_endian(record + 32, 8);
    directory_size = little_endian(record + 40, 8);
    directory_offset = little_endian(record + 48, 8);
  }
  if (directory_size > kMaxScannedDirectory || directory_offset + directory_size > file_size) return {};

  std::vector<std::uint8_t> directory(directory_size);
  if (!read_at(fd, directory_offset, directory.data(), directory.size())) return {};
  std::vector<bool> with_nul;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count comes from the file, so each round checks that a whole fixed header is left before
    // reading the lengths in it.
    if (at + kEntryFixedSize > directory.size() || little_endian(&directory[at], 4) != kEntrySignature) {
      return {};
    }
    const std::size_t name_length = little_endian(&directory[at + 28], 2);
    const std::size_t extra_length = little_endian(&directory[at + 30], 2);
    const std::size_t comment_length = little_endian(&directory[at + 32], 2);
    const std::size_t name_at = at + kEntryFixedSize;
    if (name_at + name_length > directory.size()) return {};
    with_nul.push_back(std::memchr(directory.data() + name_at, 0, name_length) != nullptr);
    // Extra field and comment are skipped unread; a skip past the end is caught by the check at
    // the top of the next round.
    at = name_at + name_length + extra_length + comment_length;
  }
  return with_nul;
}

}  // namespace quorvel::commands::backup
