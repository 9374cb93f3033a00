/*
 * Lays out ZIP records by appending little-endian fields to a caller's buffer; no file is touched
 * and no state is kept between calls. One EntryRecord feeds both the local header and the central
 * record, and only the latter stores the offset. append_directory_end then needs the count, byte
 * size and offset of the finished central records. The order of the put calls is the layout
 * itself, so moving or resizing one shifts the fields after it.
 */
#include "commands/backup/zip_records.hpp"

#include <algorithm>

namespace quorvel::commands::backup {

namespace {

constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kUtf8Flag = 1u << 11;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Version 2.0 (Deflate) to read an entry, 4.5 when it takes ZIP64 fields.
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// Made on Unix (3), to version 6.3 of the format.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 63u;
constexpr std::uint32_t kEntryMode = 0100644u;
constexpr std::uint64_t kZip16Limit = 0xFFFFu;

// Bits above the low 16 are dropped without an error, so a value that may be larger must be
// clamped first. 0x0102 goes out as 02 01.
void put16(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put64(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_name(Bytes& out, std::string_view name) { out.insert(out.end(), name.begin(), name.end()); }

std::uint16_t name_flags(std::string_view name) {
  // Where char is signed, a byte such as 0xC3 is negative and would pass as ASCII without the
  // cast.
  const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : kUtf8Flag;
}

}  // namespace

void append_local_header(Bytes& out, const EntryRecord& entry) {
  put32(out, kLocalSignature);
  put16(out, kVersionDeflate);
  put16(out, name_flags(entry.name));
  put16(out, kDeflate);
  put16(out, entry.stamp.time);
  put16(out, entry.stamp.date);
  put32(out, entry.crc);
  put32(out, entry.compressed);
  put32(out, entry.size);
  put16(out, entry.name.size());
  // No extra field, which makes the header 30 bytes plus the name.
  put16(out, 0);
  put_name(out, entry.name);
}

void append_central_record(Bytes& out, const EntryRecord& entry) {
  // The ZIP64 field holds, in this order, each value its 32-bit field cannot.
  Bytes zip64;
  if (entry.size >= kZip32Limit) put64(zip64, entry.size);
  if (entry.compressed >= kZip32Limit) put64(zip64, entry.compressed);
  if (entry.offset >= kZip32Limit) put64(zip64, entry.offset);
  // The 4 bytes are the field's id and length. With only the size too large, 8 bytes of value give
  // an extra length of 12.
  const std::size_t extra = zip64.empty() ? 0 : 4 + zip64.size();

  put32(out, kCentralSignature);
  put16(out, kVersionMadeBy);
  put16(out, zip64.empty() ? kVersionDeflate : kVersionZip64);
  put16(out, name_flags(entry.name));
  put16(out, kDeflate);
  put16(out, entry.stamp.time);
  put16(out, entry.stamp.date);
  put32(out, entry.crc);
  // The clamp yields the 0xFFFFFFFF mark for exactly the values stored above, because both use the
  // same limit.
  put32(out, std::min(entry.compressed, kZip32Limit));
  put32(out, std::min(entry.size, kZip32Limit));
  put16(out, entry.name.size());
  put16(out, extra);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  // The Unix mode sits in the upper half of the external attributes: 0x81A40000.
  put32(out, kEntryMode << 16);
  put32(out, std::min(entry.offset, kZip32Limit));
  put_name(out, entry.name);
  if (!zip64.empty()) {
    put16(out, kZip64ExtraId);
    put16(out, zip64.size());
    out.insert(out.end(), zip64.begin(), zip64.end());
  }
}

void append_directory_end(Bytes& out, std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
  // A field at its limit reads as "see the ZIP64 record", so the limit itself calls for one.
  if (count >= kZip16Limit || size >= kZip32Limit || offset >= kZip32Limit) {
    // Holds only if these bytes directly follow the directory: one of 200 bytes at 1000 puts the
    // record at 1200.
    const std::uint64_t record_at = offset + size;
    put32(out, kZip64EndSignature);
    // Two versions, two disk numbers and four 64-bit values: 4 + 8 + 32.
    put64(out, 44);  // the record's size after this field
    put16(out, kVersionMadeBy);
    put16(out, kVersionZip64);
    put32(out, 0);  // this disk
    put32(out, 0);  // the directory's disk
    put64(out, count);
    put64(out, count);
    put64(out, size);
    put64(out, offset);
    put32(out, kZip64LocatorSignature);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);  // disks in all
  }
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, kZip16Limit));
  put16(out, std::min(count, kZip16Limit));
  put32(out, std::min(size, kZip32Limit));
  put32(out, std::min(offset, kZip32Limit));
  put16(out, 0);  // comment
}

}  // namespace quorvel::commands::backup
