#include "lib/vault_open.hpp"

#include <string>
#include <system_error>

#include "commands/backup/backup.hpp"
#include "commands/document_leftovers.hpp"
#include "db/database.hpp"
#include "security/core_dumps.hpp"
#include "security/data_folder.hpp"
#include "security/data_folder_lock.hpp"
#include "security/private_folder.hpp"
#include "security/vault_key.hpp"

namespace quorvel {

namespace {

// The database's own failures get the start-up prefix; the file failures carry their own texts.
std::string database_failure_text(const std::string& cause) {
  for (const char* own :
       {"Failed to create app data directory", "Failed to read raw asset for encryption",
        "Failed to write encrypted asset", "Failed to initialize database", "The vault database"}) {
    if (cause.starts_with(own)) return cause;
  }
  return "Failed to initialize database: " + cause;
}

}  // namespace

Result<std::unique_ptr<AppState>> open_vault(const std::filesystem::path& folder) {
  // Every path the vault stores and every sweep of its folders is absolute, wherever it was started.
  std::error_code ec;
  const std::filesystem::path data_dir = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) return fail("Failed to get app data dir: " + ec.message());
  // Before anything is read, swept or written: another program on this folder may be in the middle
  // of an import or a restore. The lock also makes the folder, and refuses one another user owns or
  // can change (it may hold that user's keystore): nothing is read from it or written into it.
  auto folder_lock = security::lock_data_folder(data_dir);
  if (!folder_lock) return folder_lock.failure();
  security::remove_interrupted_key_writes(data_dir);
  if (auto recovered = commands::recover_interrupted_restore(data_dir); !recovered)
    return recovered.failure();
  // The pages are read, written and swept only in a real folder of the user's own.
  if (auto documents = security::check_documents_folder(data_dir); !documents) return documents.failure();
  // From here to the end of the process it holds the key.
  if (auto kept_out = security::keep_key_out_of_core_files(); !kept_out) return kept_out.failure();
  auto key = security::initialize_master_key(data_dir);
  if (!key) return key.failure();
  if (key->size() != security::kKeySize)
    return fail("Failed to unwrap DEK! Ensure you are on the original machine.");
  auto connection = db::init_db(data_dir, security::KeyView(key->data(), security::kKeySize));
  if (!connection) return fail(database_failure_text(connection.error()));
  commands::remove_unrecorded_document_folders(*connection, data_dir);
  auto state = std::make_unique<AppState>(data_dir, std::move(*connection), std::move(*key));
  state->hold_folder_lock(std::move(*folder_lock));
  return state;
}

}  // namespace quorvel
