#pragma once
// What a disk has room for, counted as file systems spend it: whole blocks per file, one inode per
// file or folder. Export and restore both keep a reserve free on the disk of the data folder, so
// that the live database can still grow its journal and the keystore be rewritten.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace quorvel::commands::backup {

// Kept free beside the vault on the disk of the data folder.
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;
inline constexpr std::uint64_t kFreeInodeReserve = 1024;
// What one more file or folder costs besides its blocks: its entry in the folder above it.
inline constexpr std::uint64_t kEntryOverhead = 256;

struct DiskRoom {
  std::uint64_t bytes = 0;   // free to an unprivileged writer
  std::uint64_t inodes = 0;  // likewise; meaningful only when counts_inodes
  bool counts_inodes = false;
  std::uint64_t block = 4096;  // the unit the disk allocates in
};

// The free room on the disk holding `folder`, or the system's description of why it is unknown.
Result<DiskRoom> disk_room(const std::filesystem::path& folder);

// `size` bytes as the disk stores them: whole blocks, and at least one for a folder or an empty file.
std::uint64_t on_disk(std::uint64_t size, std::uint64_t block);

// "12 bytes", or "1.5 MiB (1572864 bytes)".
std::string size_text(std::uint64_t bytes);

}  // namespace quorvel::commands::backup
