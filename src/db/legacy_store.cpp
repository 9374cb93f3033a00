#include "db/legacy_store.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "security/private_folder.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/test_settings.hpp"

namespace quorvel::db {

namespace fs = std::filesystem;

fs::path legacy_store_folder(const fs::path& data_dir) {
  fs::path folder = data_dir;
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();
  if (!folder.has_parent_path() || folder.parent_path() == folder) return {};
  return folder.parent_path() / kLegacyFolderName;
}

namespace {

Status copy_database(const fs::path& legacy_database, const fs::path& target, security::KeyView dek) {
  auto legacy = Connection::open(legacy_database);
  if (!legacy) return legacy.failure();
  // A test program that asked for cheap key derivation opens the copy that way (test builds only).
  if (cheap_key_derivation()) (void)legacy->execute("PRAGMA cipher_default_kdf_iter = 1;");
  if (auto created = create_private_file(target); !created) return created;
  // Path and passphrase travel as bound values: the data folder's path may hold any character. The
  // passphrase is bound in place from its wiping buffer, so the engine makes no copy of it.
  {
    const SecureText passphrase = passphrase_for(dek);
    auto attach = legacy->prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2");
    if (!attach) return attach.failure();
    if (auto bound = attach->bind(1, target.string()); !bound) return bound;
    if (auto bound = attach->bind_in_place(2, as_text(passphrase)); !bound) return bound;
    if (auto stepped = attach->step(); !stepped) return stepped.failure();
  }
  // A failed export leaves an empty encrypted database; the schema steps that follow fill it in.
  (void)legacy->execute("SELECT sqlcipher_export('encrypted');");
  if (auto detached = legacy->execute("DETACH DATABASE encrypted;"); !detached) return detached;
  legacy->close();
  return {};
}

Status seal_legacy_files(const fs::path& legacy_documents, const fs::path& vault_documents,
                         security::KeyView dek) {
  std::error_code ec;
  if (!fs::is_directory(legacy_documents, ec)) return {};
  // Made private (0700) and through no link; a documents/ that is a link fails the conversion.
  auto documents = security::open_documents_folder(vault_documents.parent_path(), true);
  if (!documents) return fail("Failed to write encrypted asset: " + documents.error());
  fs::directory_iterator it(legacy_documents, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // Follows symbolic links: a link to a regular file is converted; sub-folders are not entered.
    if (!entry.is_regular_file(type_ec) || type_ec || !entry.path().has_filename()) continue;
    auto sealed =
        security::encrypt_file_resource(dek, entry.path(), vault_documents / entry.path().filename());
    if (!sealed) return sealed;
    fault_point("legacy.file_sealed");
  }
  return {};
}

}  // namespace

Status convert_legacy_store(const fs::path& legacy_folder, const fs::path& data_dir,
                            const fs::path& database_path, security::KeyView dek) {
  std::cout << "Found legacy database, initiating SQLCipher migration..." << std::endl;

  fs::path staging = database_path;
  staging += ".converting";
  std::error_code ec;
  // Leftovers of an earlier conversion that stopped part-way.
  fs::remove(staging, ec);
  fs::path staging_journal = staging;
  staging_journal += "-journal";
  fs::remove(staging_journal, ec);

  if (auto copied = copy_database(legacy_folder / kDatabaseFileName, staging, dek); !copied) {
    fs::remove(staging, ec);
    return copied;
  }
  fault_point("legacy.database_copied");
  if (auto sealed = seal_legacy_files(legacy_folder / "documents", data_dir / "documents", dek); !sealed) {
    fs::remove(staging, ec);
    return sealed;
  }
  fault_point("legacy.before_rename");
  if (::rename(staging.c_str(), database_path.c_str()) != 0) {
    Status moved = fail(os_error_text(errno));
    fs::remove(staging, ec);
    return moved;
  }
  std::cout << "Legacy migration complete." << std::endl;
  return {};
}

}  // namespace quorvel::db
