#pragma once
// The file a backup archive is written into. It is made under a hidden temporary name in the
// destination folder and takes its final name only once it is whole and flushed, without replacing
// anything there: a crash or a failure never leaves a file under a backup's name that is not a
// whole backup, and never touches a backup that is already in the folder.
#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace quorvel::commands::backup {

// The temporary names: ".quorvel-backup-<seconds>-<random>.partial". Such a file left in a folder
// is an export that was cut short (a crash, a power cut); the next export removes it.
inline constexpr const char* kPartialPrefix = ".quorvel-backup-";
inline constexpr const char* kPartialSuffix = ".partial";

// True for a name of the temporary form, with its 12 lowercase hexadecimal random characters.
bool is_partial_name(const std::string& name);

class ArchiveFile {
 public:
  // Creates the temporary file in `dest_dir`, readable by its owner only: a copy in a shared folder
  // would give other users the archive to guess its password offline. A folder that does not exist
  // or refuses the file fails with "Failed to create backup file: " and the system's description of
  // the cause.
  //
  // With a `record` path (a file in the data folder), the temporary file's path and identity are
  // kept there while it exists, so that one left by an export that was killed is removed by the next
  // one: first of all, create removes the temporary file the record names, when it is still that
  // very file (same device and inode, a temporary name), and then the record.
  static Result<ArchiveFile> create(const std::filesystem::path& dest_dir, std::int64_t seconds,
                                    std::filesystem::path record = {});

  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&&) = delete;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();  // an archive never published is removed

  // Open for writing until publish().
  int fd() const { return fd_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }

  // Flushes the file, gives it the name "quorvel-backup-<seconds>.vault" (or, when that name is
  // taken, "quorvel-backup-<seconds>-2.vault", "-3", ...), flushes the folder and returns the final
  // path. On failure nothing is left under either name.
  Result<std::filesystem::path> publish();

 private:
  ArchiveFile(std::filesystem::path dest_dir, std::filesystem::path temporary, int fd, std::int64_t seconds)
      : dest_dir_(std::move(dest_dir)), temporary_(std::move(temporary)), fd_(fd), seconds_(seconds) {}
  void drop_record();

  std::filesystem::path record_;  // empty when none is kept
  std::filesystem::path dest_dir_;
  std::filesystem::path temporary_;  // empty once published or moved from
  int fd_ = -1;
  std::int64_t seconds_ = 0;
};

}  // namespace quorvel::commands::backup
