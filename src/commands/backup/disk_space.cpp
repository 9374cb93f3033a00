/*
 * Turns what statvfs reports into free bytes and inodes, rounds file sizes up to whole blocks, and
 * words sizes for messages. Sums too large for 64 bits become UINT64_MAX instead of wrapping to a
 * small number.
 */
#include "commands/backup/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "support/files.hpp"

namespace quorvel::commands::backup {

Result<DiskRoom> disk_room(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return fail(os_error_text(errno));
  DiskRoom room;
  // f_bavail counts in units of f_frsize; the other values are fallbacks for a file system that
  // reports it as zero.
  room.block = disk.f_frsize != 0 ? disk.f_frsize : (disk.f_bsize != 0 ? disk.f_bsize : 4096);
  std::uint64_t bytes = 0;
  room.bytes = __builtin_mul_overflow(static_cast<std::uint64_t>(disk.f_bavail), room.block, &bytes)
                   ? UINT64_MAX
                   : bytes;
  // A file system that keeps no inode count (some report none at all) is not limited by one.
  room.counts_inodes = disk.f_files != 0;
  room.inodes = disk.f_favail;
  return room;
}

// With 4096-byte blocks, 4097 bytes take 8192 and 0 bytes take 4096. A zero block size counts as
// 4096, which avoids dividing by zero.
std::uint64_t on_disk(std::uint64_t size, std::uint64_t block) {
  if (block == 0) block = 4096;
  const std::uint64_t blocks = size / block + (size % block != 0 ? 1 : 0);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks == 0 ? 1 : blocks, block, &bytes)) return UINT64_MAX;
  return bytes;
}

std::string size_text(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so huge values stay in PiB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s (%llu bytes)", value, units[unit],
                  static_cast<unsigned long long>(bytes));
  }
  return text;
}

}  // namespace quorvel::commands::backup
