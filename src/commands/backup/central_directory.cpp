#include "commands/backup/central_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "commands/backup/zip_records.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr std::size_t kEndSize = 22;
constexpr std::uint64_t kUnicodePathField = 0x7075;
constexpr std::size_t kEntryFixedSize = 46;

// Code page 437 as the ZIP standard reads it, the graphic forms of the control codes included.
constexpr std::uint16_t kCodePage437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640,
    0x266a, 0x266b, 0x263c, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d,
    0x004e, 0x004f, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a,
    0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302, 0x00c7, 0x00fc,
    0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4,
    0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2,
    0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf,
    0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c,
    0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584,
    0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398,
    0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7,
    0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

std::uint64_t little_endian(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  return read_exactly_at(fd, out, size, static_cast<off_t>(offset));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// What the ZIP library may parse for one end record found at `at` in `tail` (which starts at
// `tail_offset` of the file). It takes a ZIP64 record when a locator lies right before the end
// record in its tail buffer and then reads exactly the count that record declares; otherwise it
// reads the 32-bit record, and, as some writers store the count modulo 65536, goes on reading
// entries as long as the directory has bytes left. Either way it reads the whole directory into
// memory first. A record it refuses at once costs nothing.
ParseBound parse_bound_for(int fd, const std::vector<std::uint8_t>& tail, std::uint64_t tail_offset,
                           std::size_t at) {
  constexpr std::size_t kLocatorSize = 20;
  if (at >= kLocatorSize && little_endian(&tail[at - kLocatorSize], 4) == kZip64LocatorSignature) {
    const std::uint8_t* locator = &tail[at - kLocatorSize];
    std::uint8_t record[56];
    if (!read_at(fd, little_endian(locator + 8, 8), record, sizeof record) ||
        little_endian(record, 4) != kZip64EndSignature) {
      return {};
    }
    return {std::max(little_endian(record + 24, 8), little_endian(record + 32, 8)),
            little_endian(record + 40, 8)};
  }
  const std::uint64_t count = std::max(little_endian(&tail[at + 8], 2), little_endian(&tail[at + 10], 2));
  const std::uint64_t size = little_endian(&tail[at + 12], 4);
  const std::uint64_t offset = little_endian(&tail[at + 16], 4);
  if (offset + size > tail_offset + at) return {};  // a directory past its end record is refused
  return {std::max(count, size / kEntryFixedSize), size};
}

}  // namespace

std::optional<DirectoryEnd> read_directory_end(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  // The end record lies within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + kEndSize);
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (!read_at(fd, tail_offset, tail.data(), tail.size())) return std::nullopt;
  std::size_t end_at = tail.size() - kEndSize + 1;
  bool found = false;
  while (end_at-- > 0) {
    if (little_endian(&tail[end_at], 4) == kEndSignature) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  DirectoryEnd end;
  end.count = little_endian(&tail[end_at + 10], 2);
  end.size = little_endian(&tail[end_at + 12], 4);
  end.offset = little_endian(&tail[end_at + 16], 4);
  end.file_size = file_size;

  // A ZIP64 locator right before the end record: its record counts too, even where the 32-bit
  // fields do not call for it, since other readers take it when it is there.
  const std::uint64_t end_offset = tail_offset + end_at;
  std::uint8_t locator[20];
  const bool has_locator = end_offset >= sizeof locator &&
                           read_at(fd, end_offset - sizeof locator, locator, sizeof locator) &&
                           little_endian(locator, 4) == kZip64LocatorSignature;
  const bool needs_zip64 = end.count == 0xFFFF || end.size == 0xFFFFFFFF || end.offset == 0xFFFFFFFF;
  if (needs_zip64 && !has_locator) return std::nullopt;
  if (has_locator) {
    std::uint8_t record[56];
    if (!read_at(fd, little_endian(locator + 8, 8), record, sizeof record) ||
        little_endian(record, 4) != kZip64EndSignature) {
      return std::nullopt;
    }
    const std::uint64_t count64 = little_endian(record + 32, 8);
    end.largest_count = std::max(end.count, count64);
    if (needs_zip64) {
      end.count = count64;
      end.size = little_endian(record + 40, 8);
      end.offset = little_endian(record + 48, 8);
    }
  }
  end.largest_count = std::max(end.largest_count, end.count);
  return end;
}

ParseBound what_any_reader_may_parse(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return {};
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The ZIP library reads the last 64 KiB + 22 bytes, and 20 more for a ZIP64 locator, scans them
  // forward and parses the directory of every end record it finds there, keeping the one that looks
  // most whole. A full tail leaves room for a locator before the first record it looks at.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 65535 + kEndSize + 20);
  const std::uint64_t tail_offset = file_size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (!read_at(fd, tail_offset, tail.data(), tail.size())) return {UINT64_MAX, UINT64_MAX};
  ParseBound total;
  for (std::size_t at = tail_size == file_size ? 0 : 20; at + kEndSize <= tail.size(); ++at) {
    if (little_endian(&tail[at], 4) != kEndSignature) continue;
    const ParseBound one = parse_bound_for(fd, tail, tail_offset, at);
    total.entries = saturating_add(total.entries, one.entries);
    total.largest_directory = std::max(total.largest_directory, one.largest_directory);
  }
  return total;
}

std::optional<std::vector<StoredName>> read_stored_names(int fd) {
  auto end = read_directory_end(fd);
  if (!end) return std::nullopt;
  const std::uint64_t count = end->count;
  const std::uint64_t directory_size = end->size;
  const std::uint64_t directory_offset = end->offset;
  const std::uint64_t file_size = end->file_size;
  if (directory_size > kMaxScannedDirectory || directory_offset + directory_size > file_size)
    return std::nullopt;

  std::vector<std::uint8_t> directory(directory_size);
  if (!read_at(fd, directory_offset, directory.data(), directory.size())) return std::nullopt;
  std::vector<StoredName> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kEntryFixedSize > directory.size() || little_endian(&directory[at], 4) != kCentralSignature) {
      return std::nullopt;
    }
    const auto flags = static_cast<std::uint16_t>(little_endian(&directory[at + 8], 2));
    const std::size_t name_length = little_endian(&directory[at + 28], 2);
    const std::size_t extra_length = little_endian(&directory[at + 30], 2);
    const std::size_t comment_length = little_endian(&directory[at + 32], 2);
    const std::size_t name_at = at + kEntryFixedSize;
    if (name_at + name_length > directory.size()) return std::nullopt;
    StoredName name{
        std::string(reinterpret_cast<const char*>(directory.data() + name_at), name_length), flags, {}};
    const std::size_t extra_at = name_at + name_length;
    if (extra_at + extra_length <= directory.size()) {
      for (std::size_t field = extra_at; field + 4 <= extra_at + extra_length;) {
        const std::uint64_t id = little_endian(&directory[field], 2);
        const std::size_t length = little_endian(&directory[field + 2], 2);
        if (field + 4 + length > extra_at + extra_length) break;
        // version (1 byte), CRC-32 of the stored name (4 bytes), then the name
        if (id == kUnicodePathField && length > 5) {
          name.unicode_path.assign(reinterpret_cast<const char*>(&directory[field + 9]), length - 5);
        }
        field += 4 + length;
      }
    }
    names.push_back(std::move(name));
    at = extra_at + extra_length + comment_length;
  }
  return names;
}

std::string decode_stored_name(const StoredName& name) {
  constexpr std::uint16_t kUtf8Flag = 1u << 11;
  const auto plain = [](unsigned char c) {
    return (c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t';
  };
  if ((name.flags & kUtf8Flag) != 0 || std::ranges::all_of(name.bytes, plain)) return name.bytes;
  std::string out;
  for (unsigned char c : name.bytes) {
    const std::uint16_t code = kCodePage437[c];
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace quorvel::commands::backup
