#pragma once
// Names that export and restore share inside the data folder.
#include <array>
#include <mutex>

namespace quorvel::commands::backup {

// Where a restore lays out the archive's vault before anything live changes.
inline constexpr const char* kStagingFolder = ".restore-staging";
// Where the replaced vault waits while the restored one is moved in.
inline constexpr const char* kPreviousFolder = ".restore-previous";
// Records how far the swap got, so that start-up can finish it or take it back.
inline constexpr const char* kJournalFile = ".restore-journal";

// Names the temporary archive an export is writing, wherever it is, so that the next export can
// remove one that a crash left behind.
inline constexpr const char* kPartialRecord = ".export-partial";

inline constexpr const char* kKeystoreItem = ".keystore";
inline constexpr const char* kDatabaseItem = "documents.db";
inline constexpr const char* kDocumentsItem = "documents";

// The files of one vault that a restore replaces, in the order they are moved. The database's own
// side files go with it: a journal left beside another database would be applied to it.
inline constexpr std::array<const char*, 6> kVaultItems = {kKeystoreItem,          kDatabaseItem,
                                                           "documents.db-journal", "documents.db-wal",
                                                           "documents.db-shm",     kDocumentsItem};

// Export and restore run one at a time, so an export never reads a vault half swapped and two
// restores never share the staging folder.
inline std::mutex& backup_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace quorvel::commands::backup
