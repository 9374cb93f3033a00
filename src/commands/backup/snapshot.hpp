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
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/backup/name_store.hpp"
#include "support/result.hpp"

namespace quorvel::commands::backup {

// The snapshot folders are named after this, followed by random characters.
inline constexpr const char* kSnapshotPrefix = ".export-snapshot-";

struct SnapshotEntry {
  std::string_view name;       // the archive entry name; a folder's ends in "/"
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
  // "documents/" and everything under it, in the order of the walk; none without a documents
  // folder. Complete once settled. An entry's name is valid while the snapshot lives.
  std::size_t entry_count() const { return order_.size(); }
  SnapshotEntry entry(std::size_t index) const;

 private:
  struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // One entry of the list, kept small: a vault may have hundreds of thousands.
  struct Listed {
    NameStore::Ref name;
    std::uint32_t pin = kNone;  // the number of its link or copy in the private folder
    int fd = -1;                // held open (one of held_)
    std::uint64_t size = 0;
  };
  // One item directly under documents/ (a document's folder, as a rule) and what lies below it:
  // its own entry, then those below it, one after the other in listed_.
  struct Item {
    NameStore::Ref name;  // as listed in documents/
    FolderId id;
    bool folder = false;
    std::uint32_t head = kNone;  // none for what is not in the archive
    std::uint32_t body_begin = 0;
    std::uint32_t body_end = 0;
  };

  ExportSnapshot(std::filesystem::path data_dir, std::filesystem::path folder);

  Status open_documents();
  Status pin_item(const std::string& name, Item& item);
  Result<Listed> pin_file(int dir, const std::string& name);
  static std::uint64_t count_entries(int dir, const std::vector<std::string>& names,
                                     const std::vector<FolderId>& lineage);
  std::uint32_t add_listed(Listed entry);
  Status copy_database();
  std::uint32_t next_pin();

  std::filesystem::path data_dir_;
  std::filesystem::path folder_;  // the private folder
  std::uint32_t pinned_ = 0;
  std::uint64_t counted_ = 0;    // entries listed by pin_documents, to stop as soon as they are too many
  std::size_t open_budget_ = 0;  // files that may still be held open
  std::vector<int> held_;
  int documents_ = -1;
  FolderId documents_id_;
  NameStore names_;
  std::deque<Listed> listed_;         // every entry pinned, in the order it was
  std::vector<Item> items_;           // in the order of the listing
  std::vector<std::uint32_t> order_;  // the entries of the archive, in listed_
  std::optional<std::filesystem::path> database_;
};

// The refusal of an export whose archive would list `entries` entries, more than a restore takes
// (kMaxEntries): "This vault is too large for one backup: ...".
Failure vault_too_large(std::uint64_t entries);

// Removes the snapshot folders that exports cut short by a crash left in the data folder.
void remove_export_snapshots(const std::filesystem::path& data_dir);

}  // namespace quorvel::commands::backup
