/*
 * Builds a vault in the staging folder from an archive: the database, the documents and a newly
 * sealed keystore. The payload is read and the DEK unwrapped before the folder is made, so a wrong
 * password fails before anything is extracted. A failure in a later step travels up to
 * stage_backup, which removes the folder. On success the folder stays where plan_swap looks for
 * it, and the DEK goes back to the caller.
 */
#include "commands/backup_staging.hpp"

#include <system_error>

#include "commands/backup_archive_reader.hpp"
#include "commands/backup_layout.hpp"
#include "commands/backup_names.hpp"
#include "commands/backup_page_paths.hpp"
#include "db/database.hpp"
#include "security/keystore.hpp"
#include "security/migration_payload.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingMigration = "Invalid Backup: Missing migration.json. Is this a quorvel vault?";

// An entry that is found but cannot be opened gets the same message as a missing one. A failed
// read keeps its own message, while a parse failure is replaced by a general one.
Result<security::VaultExportPayload> read_payload(ArchiveReader& reader) {
  auto index = reader.locate("migration.json");
  if (!index) return fail(kMissingMigration);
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
  // A missing or unopenable entry counts as success at this point; stage_documents opens the
  // entries again and fails on one that does not open.
  auto index = reader.locate("quorvel.sqlite");
  if (!index) return {};
  auto entry = reader.open_entry(*index);
  if (!entry) return {};
  return copy_entry_to_file(*entry, staging / kDatabaseItem);
}

// Every entry is opened, so a damaged or encrypted one anywhere fails the restore; those whose
// names lie inside "documents" are written.
Status stage_documents(ArchiveReader& reader, const fs::path& staging) {
  std::error_code ec;
  // Made even for an archive without documents: the swap moves the live folder out and brings in
  // only what staging holds.
  fs::create_directories(staging / kDocumentsItem, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::uint64_t count = reader.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = reader.open_entry(i);
    if (!entry) return entry.failure();
    // Must come before the name is used: entry_name shows a NUL as a blank, so
    // documents_entry_components could not detect it.
    if (reader.entry_name_has_nul(i)) continue;
    const std::string name = reader.entry_name(i);
    auto components = documents_entry_components(name);
    if (!components) continue;
    // The target is built from the resolved components, not from the raw name: "documents/a/../b"
    // is written to "documents/b" in the staging folder.
    fs::path target = staging;
    for (const std::string& component : *components) target /= component;
    if (names_folder(name)) {
      fs::create_directories(target, ec);
      continue;
    }
    // An archive need not list a folder before the files in it, so the parents are created here.
    fs::create_directories(target.parent_path(), ec);
    if (auto copied = copy_entry_to_file(*entry, target); !copied) return copied;
  }
  return {};
}

// Opens the staged database with the archive's key, which also proves that the key fits it, and
// points its page paths into this data folder.
Status prepare_database(const fs::path& staging, const fs::path& data_dir, const SecureBytes& dek) {
  auto db = db::init_db(staging, security::KeyView(dek.data(), security::kKeySize));
  if (!db) return db.failure();
  return relocate_page_paths(*db, data_dir);
}

Result<SecureBytes> stage_into(ArchiveReader& reader, const fs::path& staging, const fs::path& data_dir,
                               std::string_view password) {
  auto payload = read_payload(reader);
  if (!payload) return payload.failure();
  auto dek = security::unwrap_migrated_dek(*payload, password);
  if (!dek) return dek.failure();

  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (auto staged = stage_database_entry(reader, staging); !staged) return staged.failure();
  if (auto staged = stage_documents(reader, staging); !staged) return staged.failure();
  if (auto prepared = prepare_database(staging, data_dir, *dek); !prepared) return prepared.failure();

  // Comes last, so a staged keystore means that the database has opened with this key and its page
  // paths have been rewritten.
  const Bytes keystore =
      security::seal_keystore(security::KeyView(dek->data(), security::kKeySize), data_dir);
  if (!security::write_keystore(staging, keystore)) return fail("Failed to write local hardware keystore");
  return dek;
}

}  // namespace

Result<SecureBytes> stage_backup(const fs::path& data_dir, const fs::path& archive,
                                 std::string_view password) {
  const fs::path staging = data_dir / kStagingFolder;
  std::error_code ec;
  // Clears what an earlier run left, so that its files cannot mix with those of this archive.
  fs::remove_all(staging, ec);
  auto reader = ArchiveReader::open(archive);
  if (!reader) return reader.failure();
  auto staged = stage_into(*reader, staging, data_dir, password);
  // The outcome of the cleanup is not reported; the caller gets the error that stopped the
  // staging.
  if (!staged) fs::remove_all(staging, ec);
  return staged;
}

}  // namespace quorvel::commands::backup
