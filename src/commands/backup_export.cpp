#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/backup.hpp"
#include "commands/backup_archive_writer.hpp"
#include "commands/backup_layout.hpp"
#include "commands/backup_names.hpp"
#include "db/database.hpp"
#include "security/migration_payload.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands {

namespace fs = std::filesystem;
using backup::ArchiveWriter;

namespace {

struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

struct PendingFolder {
  fs::path path;
  std::vector<FolderId> lineage;  // the folder and its ancestors, to stop at links that loop back
};

std::string archive_name(const fs::path& path, const fs::path& data_dir) {
  return utf8_lossy(path.lexically_relative(data_dir).generic_string());
}

// One file under documents/: written when it is a sealed file of this vault. Anything else (the
// plain copy or page image of an import that has not sealed them yet) would put plaintext into the
// archive, so it is left out.
Status add_document_file(ArchiveWriter& writer, const fs::path& file, const fs::path& data_dir,
                         security::KeyView key, std::uint64_t size) {
  if (size > backup::kMaxEntrySize) return fail("Large file option has not been set");
  auto content = read_file(file);
  if (!content) return content.failure();
  if (!security::decrypt_aesgcm(key, *content)) return {};
  return writer.add_file(archive_name(file, data_dir), file, content->size());
}

// Folders are taken last in, first out; each folder's listing is written in the order the file
// system gives it, and links are followed.
Status add_documents_tree(ArchiveWriter& writer, const fs::path& data_dir, security::KeyView key) {
  const fs::path documents = data_dir / backup::kDocumentsItem;
  struct stat st {};
  if (::stat(documents.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (auto added = writer.add_folder("documents/"); !added) return added;

  std::vector<PendingFolder> pending{{documents, {FolderId{st.st_dev, st.st_ino}}}};
  while (!pending.empty()) {
    PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      struct stat entry {};
      if (::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
        const FolderId id{entry.st_dev, entry.st_ino};
        if (std::find(folder.lineage.begin(), folder.lineage.end(), id) != folder.lineage.end()) continue;
        if (auto added = writer.add_folder(archive_name(path, data_dir) + "/"); !added) return added;
        std::vector<FolderId> lineage = folder.lineage;
        lineage.push_back(id);
        pending.push_back({path, std::move(lineage)});
        continue;
      }
      const auto size = static_cast<std::uint64_t>(entry.st_size);
      if (auto added = add_document_file(writer, path, data_dir, key, size); !added) return added;
    }
  }
  return {};
}

}  // namespace

Result<std::string> export_backup(AppState& state, const std::string& dest_dir, const std::string& password) {
  std::lock_guard serial(backup::backup_mutex());
  const fs::path& data_dir = state.data_dir();

  auto payload = security::create_migration_payload(data_dir, password);
  if (!payload) return payload.failure();
  const std::string migration = security::serialize_vault_export_payload(*payload);

  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return fail("The system clock reads earlier than 1970");
  const fs::path archive = fs::path(dest_dir) / ("quorvel-backup-" + std::to_string(seconds) + ".vault");

  auto writer = ArchiveWriter::create(archive, std::chrono::system_clock::to_time_t(now));
  if (!writer) return writer.failure();
  if (auto added = writer->add_bytes("migration.json", Bytes(migration.begin(), migration.end())); !added) {
    return added.failure();
  }

  SecureBytes key;
  {
    // Under the database lock no statement is half-way through the file, so the copy is whole.
    auto locked = state.lock();
    key = secure_copy(locked.master_key());
    const fs::path database = data_dir / db::kDatabaseFileName;
    std::error_code ec;
    if (fs::exists(database, ec)) {
      auto content = read_file(database);
      if (!content) return content.failure();
      if (auto added = writer->add_bytes("quorvel.sqlite", std::move(*content)); !added)
        return added.failure();
    }
  }

  if (auto added = add_documents_tree(*writer, data_dir, security::KeyView(key.data(), security::kKeySize));
      !added) {
    return added.failure();
  }
  if (auto finished = writer->finish(); !finished) return finished.failure();
  return archive.string();
}

}  // namespace quorvel::commands
