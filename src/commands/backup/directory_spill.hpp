#pragma once
// The central directory of an archive while its entries are written: the records gather in a small
// buffer that is moved, each time it fills, into a file with no name in the archive's folder (on the
// archive's disk, whose free space the export checked, and never in memory such as a RAM-backed
// /tmp), and are copied behind the entries at the end. The memory it takes does not depend on the
// number of entries.
#include <cstdint>
#include <filesystem>
#include <span>

#include "commands/backup/archive_output.hpp"
#include "support/folder_fd.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

class DirectorySpill {
 public:
  // The file is made in `folder`, readable by its owner only, and has no name from the start where
  // the file system allows it; elsewhere its name is removed at once.
  static Result<DirectorySpill> create(const std::filesystem::path& folder);

  Status add(std::span<const std::uint8_t> record);
  // The bytes added so far.
  std::uint64_t size() const { return spilled_ + buffer_.size(); }
  // Writes the directory as added into `out`, at its position.
  Status copy_into(ArchiveOutput& out);

 private:
  explicit DirectorySpill(Descriptor fd);
  Status spill();

  Descriptor fd_;
  Bytes buffer_;
  std::uint64_t spilled_ = 0;
};

}  // namespace quorvel::commands::backup
