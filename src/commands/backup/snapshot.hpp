#pragma once
// What an export reads, fixed in one step under the database lock: a copy of the database file and
// the list of the folders and regular files under documents/, each file hard-linked into a private
// folder inside the data folder. Deleting or replacing a file afterwards does not change the linked
// one, so the export can read it at leisure without the lock. Links are never followed: the export
// reads the vault and nothing outside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands::backup {

// The snapshot folders are named after this, followed by random characters.
inline constexpr const char* kSnapshotPrefix = ".export-snapshot-";

struct SnapshotEntry {
  std::string name;            // the archive entry name; a folder's ends in "/"
  std::filesystem::path file;  // the linked copy of a file; empty for a folder
  std::uint64_t size = 0;
};

class ExportSnapshot {
 public:
  // Call with the database lock held. `running_imports` are document folders to leave out. A
  // folder that cannot be listed, a listed entry that cannot be looked at, and anything that is
  // neither a folder nor a regular file (a link, a socket, ...) are passed over; a file that can be
  // neither linked nor copied fails with the system's description of the cause. A documents folder
  // or database file that is itself a link fails the export.
  static Result<ExportSnapshot> take(const std::filesystem::path& data_dir,
                                     const std::set<std::string>& running_imports);

  ExportSnapshot(ExportSnapshot&& other) noexcept;
  ExportSnapshot& operator=(ExportSnapshot&&) = delete;
  ExportSnapshot(const ExportSnapshot&) = delete;
  ExportSnapshot& operator=(const ExportSnapshot&) = delete;
  ~ExportSnapshot();  // removes the private folder

  // The copy of "documents.db", when the data folder has one.
  const std::optional<std::filesystem::path>& database() const { return database_; }
  // "documents/" and everything under it, in the order of the walk; empty without a documents folder.
  const std::vector<SnapshotEntry>& entries() const { return entries_; }

 private:
  explicit ExportSnapshot(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
  std::optional<std::filesystem::path> database_;
  std::vector<SnapshotEntry> entries_;
};

// Removes the snapshot folders that exports cut short by a crash left in the data folder.
void remove_export_snapshots(const std::filesystem::path& data_dir);

}  // namespace quorvel::commands::backup
