#include "commands/backup/staging.hpp"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <thread>

#include "commands/backup/archive_reader.hpp"
#include "commands/backup/archive_writer.hpp"
#include "commands/backup/disk_space.hpp"
#include "commands/backup/flusher.hpp"
#include "commands/backup/foreign_schema.hpp"
#include "commands/backup/layout.hpp"
#include "commands/backup/names.hpp"
#include "commands/backup/page_paths.hpp"
#include "db/database.hpp"
#include "security/data_folder.hpp"
#include "security/keystore.hpp"
#include "security/migration_payload.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingMigration = "Invalid Backup: Missing migration.json. Is this a quorvel vault?";
// The record an export writes is 184 bytes; this leaves room for any whitespace a hand-made one may
// carry, and keeps a hostile one from being read whole into memory.
constexpr std::uint64_t kMaxMigrationSize = 64 * 1024;

Result<security::VaultExportPayload> read_payload(ArchiveReader& reader) {
  auto index = reader.locate("migration.json");
  if (!index) return fail(kMissingMigration);
  if (const std::uint64_t size = reader.entry_size(*index); size > kMaxMigrationSize) {
    return fail("Invalid Backup: migration.json holds " + size_text(size) + ", more than the " +
                size_text(kMaxMigrationSize) + " a key record may take");
  }
  auto entry = reader.open_entry(*index);
  if (!entry) return fail(kMissingMigration);
  auto text = read_entry_text(*entry);
  if (!text) return text.failure();
  auto payload = security::parse_vault_export_payload(*text);
  if (!payload) return fail("Corrupted migration.json payload");
  return payload;
}

// The database entry, when there is one that opens, becomes the staged "documents.db".
Status stage_database_entry(ArchiveReader& reader, const fs::path& staging) {
  auto index = reader.locate("quorvel.sqlite");
  if (!index) return {};
  auto entry = reader.open_entry(*index);
  if (!entry) return {};
  return copy_entry_to_file(*entry, staging / kDatabaseItem);
}

// What writing the archive's entries takes on a disk that allocates in `block`s: each file its
// declared size in whole blocks, each folder a block, each of them an entry in its folder and an
// inode. An entry that declares more than the export can write is refused: a size near 2^64 would
// make the sum wrap and every bound on it meaningless.
struct Needed {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
};

Result<Needed> needed_on_disk(const ArchiveReader& reader, std::uint64_t block) {
  Needed needed;
  for (std::uint64_t i = 0; i < reader.entry_count(); ++i) {
    const std::uint64_t size = reader.entry_size(i);
    if (size > kMaxEntrySize) {
      return fail("Invalid Backup: the entry \"" + reader.entry_name(i) + "\" declares " + size_text(size) +
                  ", more than the " + size_text(kMaxEntrySize) + " a backup entry can hold");
    }
    if (__builtin_add_overflow(needed.bytes, on_disk(size, block) + kEntryOverhead, &needed.bytes)) {
      return fail("Invalid Backup: the sizes its entries declare add up to more than a disk can hold");
    }
    ++needed.inodes;
  }
  return needed;
}

// The archive's entries, as the disk will store them, must fit on the data folder's disk beside the
// vault they replace, with a reserve of space and of inodes.
Status check_free_space(const ArchiveReader& reader, const fs::path& data_dir) {
  auto room = disk_room(data_dir);
  if (!room) return room.failure();
  auto files = needed_on_disk(reader, room->block);
  if (!files) return files.failure();
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(files->bytes, kFreeSpaceReserve, &needed)) needed = UINT64_MAX;
  if (needed > room->bytes) {
    return fail("Not enough free space to restore this backup: it needs " + size_text(needed) +
                " (its files and a reserve of " + size_text(kFreeSpaceReserve) +
                "), and the disk holding the data folder has " + size_text(room->bytes) + " free");
  }
  const std::uint64_t inodes = files->inodes + kFreeInodeReserve;
  if (room->counts_inodes && inodes > room->inodes) {
    return fail("Not enough free space to restore this backup: it holds " + std::to_string(files->inodes) +
                " files and folders, and the disk holding the data folder has room for " +
                std::to_string(room->inodes) + " more (with " + std::to_string(kFreeInodeReserve) +
                " kept free)");
  }
  return {};
}

// Every entry is opened, so a damaged or encrypted one anywhere fails the restore; those whose
// names lie inside "documents" are written.
Status stage_documents(ArchiveReader& reader, const fs::path& staging, BackgroundFlusher& flusher) {
  // Every folder is made private (0700) whatever the umask: the staged documents/ becomes the
  // vault's own, which a start refuses when others can change it. Their entries are flushed with
  // the whole staged tree before the swap, not one by one here.
  constexpr auto later = EntryFlush::Later;
  if (auto made = security::create_data_folder(staging / kDocumentsItem, later); !made) return made;
  const std::uint64_t count = reader.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = reader.open_entry(i);
    if (!entry) return entry.failure();
    if (reader.entry_name_has_nul(i)) continue;
    const std::string name = reader.entry_name(i);
    auto components = documents_entry_components(name);
    if (!components) continue;
    fs::path target = staging;
    for (const std::string& component : *components) target /= component;
    if (names_folder(name)) {
      (void)security::create_data_folder(target, later);
      continue;
    }
    (void)security::create_data_folder(target.parent_path(), later);
    if (auto copied = copy_entry_to_file(*entry, target); !copied) return copied;
    flusher.add(target);
  }
  return {};
}

// Opens the staged database with the archive's key, which also proves that the key fits it, and
// points its page paths into this data folder.
Status prepare_database(const fs::path& staging, const fs::path& data_dir, const SecureBytes& dek) {
  // The archive's own triggers, views and other objects go before any statement writes: a trigger
  // would otherwise run behind the rewrite below and could undo it.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(staging / kDatabaseItem, ec))) {
    auto archived =
        db::open_prepared_db(staging / kDatabaseItem, security::KeyView(dek.data(), security::kKeySize));
    if (!archived) return archived.failure();
    if (auto dropped = drop_foreign_schema(*archived); !dropped) return dropped;
  }
  auto db = db::init_db(staging, security::KeyView(dek.data(), security::kKeySize));
  if (!db) return db.failure();
  // A database kept with a write-ahead log would make side files as soon as it is opened in place;
  // the restored vault keeps its changes in a rollback journal, as a vault made here does.
  if (auto mode = db->execute("PRAGMA journal_mode = DELETE;"); !mode) return mode.failure();
  if (auto relocated = relocate_page_paths(*db, data_dir, staging); !relocated) return relocated;
  return check_page_paths(*db, data_dir, staging);
}

Result<SecureBytes> stage_into(ArchiveReader& reader, const fs::path& staging, const fs::path& data_dir,
                               std::string_view password) {
  auto payload = read_payload(reader);
  if (!payload) return payload.failure();
  auto dek = security::unwrap_migrated_dek(*payload, password);
  if (!dek) return dek.failure();
  if (auto fits = check_free_space(reader, data_dir); !fits) return fits.failure();

  // The key for this machine's keystore costs a key derivation of its own and needs nothing from
  // the archive: it is made while the entries are written.
  Result<Bytes> keystore = fail("The keystore was not sealed");
  const auto seal = [&] {
    keystore = security::seal_keystore(security::KeyView(dek->data(), security::kKeySize), data_dir);
  };
  std::thread sealing;
  try {
    sealing = std::thread(seal);
  } catch (const std::system_error&) {
    seal();
  }
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join_sealing{sealing};

  if (auto made = security::create_data_folder(staging); !made) return made.failure();
  if (auto staged = stage_database_entry(reader, staging); !staged) return staged.failure();
  {
    // The pages are flushed as they are written; the database is prepared while the last of them
    // reach the disk.
    BackgroundFlusher flusher;
    if (auto staged = stage_documents(reader, staging, flusher); !staged) return staged.failure();
    if (auto prepared = prepare_database(staging, data_dir, *dek); !prepared) return prepared.failure();
    if (auto flushed = flusher.finish(); !flushed) return flushed.failure();
  }
  if (sealing.joinable()) sealing.join();
  if (!keystore) return keystore.failure();
  if (!security::write_keystore(staging, *keystore)) return fail("Failed to write local hardware keystore");
  return dek;
}

}  // namespace

Result<SecureBytes> stage_backup(const fs::path& data_dir, const fs::path& archive,
                                 std::string_view password) {
  const fs::path staging = data_dir / kStagingFolder;
  std::error_code ec;
  fs::remove_all(staging, ec);
  auto reader = ArchiveReader::open(archive);
  if (!reader) return reader.failure();
  auto staged = stage_into(*reader, staging, data_dir, password);
  if (!staged) fs::remove_all(staging, ec);
  return staged;
}

}  // namespace quorvel::commands::backup
