#pragma once
// What an export reads, fixed in two steps so that the database lock is held only for the short
// one. First, without the lock, the folders and regular files under documents/ are listed and each
// file is pinned: hard-linked into a private folder inside the data folder, or, where the file
// system refuses a link (documents/ on another file system), held open. Then, under the lock, the
// database file is copied and the list is brought up to that moment: document folders that went
// since are dropped, and those that appeared (imports that finished) are pinned then. Deleting or
// replacing a file afterwards does not change the pinned one, so the export reads it at leisure
// without the lock. Links are never followed: the export reads the vault and nothing outside it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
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
  std::filesystem::path file;  // the pinned file's link or copy; empty for a folder or an open file
  int fd = -1;                 // the pinned file held open (owned by the snapshot)
  std::uint64_t size = 0;
};

class ExportSnapshot {
 public:
  // Without the database lock: lists and pins everything under documents/ but the folders of
  // `running_imports`. A folder that cannot be listed, a listed entry that cannot be looked at, and
  // anything that is neither a folder nor a regular file (a link, a socket, ...) are passed over; a
  // file that cannot be pinned fails with the system's description of the cause. A documents
  // folder that is itself a link fails the export.
  static Result<ExportSnapshot> pin_documents(const std::filesystem::path& data_dir,
                                              const std::set<std::string>& running_imports);

  // With the database lock held: copies "documents.db" and brings the documents up to this moment
  // (`running_imports` as they stand now). Short: only what changed since is pinned here.
  Status settle(const std::set<std::string>& running_imports);

  ExportSnapshot(ExportSnapshot&& other) noexcept;
  ExportSnapshot& operator=(ExportSnapshot&&) = delete;
  ExportSnapshot(const ExportSnapshot&) = delete;
  ExportSnapshot& operator=(const ExportSnapshot&) = delete;
  ~ExportSnapshot();  // closes what it holds open and removes the private folder

  // The copy of "documents.db", when the data folder has one.
  const std::optional<std::filesystem::path>& database() const { return database_; }
  // "documents/" and everything under it, in the order of the walk; empty without a documents
  // folder. Complete once settled.
  const std::vector<SnapshotEntry>& entries() const { return entries_; }

 private:
  struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
  };
  // One item directly under documents/ (a document's folder, as a rule) and what lies below it.
  struct Item {
    FolderId id;
    bool folder = false;
    SnapshotEntry head;               // its own entry
    std::vector<SnapshotEntry> body;  // the entries below it, in the order of the walk
  };

  ExportSnapshot(std::filesystem::path data_dir, std::filesystem::path folder);

  Status open_documents();
  Status pin_item(const std::string& name, Item& item);
  Result<SnapshotEntry> pin_file(int dir, const std::string& name, std::string archive_name);
  Status copy_database();
  std::filesystem::path next_pin();

  std::filesystem::path data_dir_;
  std::filesystem::path folder_;  // the private folder
  std::size_t pinned_ = 0;
  std::uint64_t listed_ = 0;     // entries listed by pin_documents, to stop as soon as they are too many
  std::size_t open_budget_ = 0;  // files that may still be held open
  std::vector<int> held_;
  int documents_ = -1;
  FolderId documents_id_;
  std::map<std::string, Item> items_;
  std::optional<std::filesystem::path> database_;
  std::vector<SnapshotEntry> entries_;
};

// The refusal of an export whose archive would list `entries` entries, more than a restore takes
// (kMaxEntries): "This vault is too large for one backup: ...".
Failure vault_too_large(std::uint64_t entries);

// Removes the snapshot folders that exports cut short by a crash left in the data folder.
void remove_export_snapshots(const std::filesystem::path& data_dir);

}  // namespace quorvel::commands::backup
