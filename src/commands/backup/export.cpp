#include "commands/backup/export.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/backup/archive_file.hpp"
#include "commands/backup/archive_writer.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/layout.hpp"
#include "commands/backup/snapshot.hpp"
#include "security/migration_payload.hpp"
#include "support/fault_point.hpp"

namespace quorvel::commands {

namespace fs = std::filesystem;
using backup::ArchiveFile;
using backup::ArchiveWriter;
using backup::ExportSnapshot;

namespace {

Status write_archive(ArchiveWriter& writer, const std::string& migration, const ExportSnapshot& snapshot) {
  if (auto added = writer.add_bytes("migration.json", Bytes(migration.begin(), migration.end())); !added)
    return added;
  if (const auto& database = snapshot.database()) {
    std::error_code ec;
    const auto size = fs::file_size(*database, ec);
    if (auto added = writer.add_file("quorvel.sqlite", *database, ec ? 0 : size); !added) return added;
  }
  for (const auto& entry : snapshot.entries()) {
    auto added = entry.name.ends_with('/') ? writer.add_folder(entry.name)
                 : entry.fd >= 0           ? writer.add_open_file(entry.name, entry.fd, entry.size)
                                           : writer.add_file(entry.name, entry.file, entry.size);
    if (!added) return added;
  }
  return writer.finish();
}

}  // namespace

Result<std::string> export_backup(AppState& state, const std::string& dest_dir, const std::string& password) {
  std::lock_guard serial(backup::backup_mutex());
  auto payload = security::create_migration_payload(state.data_dir(), password);
  if (!payload) return payload.failure();
  auto archive =
      backup::write_export_archive(state, dest_dir, security::serialize_vault_export_payload(*payload));
  if (!archive) return archive.failure();
  return archive->string();
}

namespace backup {

Result<fs::path> write_export_archive(AppState& state, const std::string& dest_dir,
                                      const std::string& migration) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return fail("The system clock reads earlier than 1970");

  // Written under a temporary name, which a failure removes; named only once whole and flushed.
  auto file = ArchiveFile::create(dest_dir, seconds);
  if (!file) return file.failure();
  // Declared before the writer, whose workers read the pinned files until it is gone.
  std::optional<ExportSnapshot> snapshot;
  auto writer = ArchiveWriter::create(file->fd(), std::chrono::system_clock::to_time_t(now));
  if (!writer) return writer.failure();

  // The files are pinned without the lock; the database copy, and the list of files brought up to
  // that moment, in one short step under it: then no statement is half-way through the file and no
  // deletion or import is half done.
  auto pinned = ExportSnapshot::pin_documents(state.data_dir(), state.running_imports());
  if (!pinned) return pinned.failure();
  snapshot.emplace(std::move(*pinned));
  {
    auto locked = state.lock();
    if (auto settled = snapshot->settle(state.running_imports()); !settled) return settled.failure();
  }
  test_event("export.snapshot_taken");

  if (auto written = write_archive(*writer, migration, *snapshot); !written) return written.failure();
  return file->publish();
}

}  // namespace backup

}  // namespace quorvel::commands
