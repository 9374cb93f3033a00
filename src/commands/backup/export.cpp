#include "commands/backup/export.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/backup/archive_file.hpp"
#include "commands/backup/archive_reader.hpp"
#include "commands/backup/archive_writer.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/deflate_pipeline.hpp"
#include "commands/backup/disk_space.hpp"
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
  for (std::size_t i = 0; i < snapshot.entry_count(); ++i) {
    const auto entry = snapshot.entry(i);
    const std::string name(entry.name);
    auto added = name.ends_with('/') ? writer.add_folder(name)
                 : entry.fd >= 0     ? writer.add_open_file(name, entry.fd, entry.size)
                                     : writer.add_file(name, entry.file, entry.size);
    if (!added) return added;
  }
  return writer.finish();
}

// A destination inside the data folder would put each backup into the next one (and a restore
// would bring them all back): the folder and each folder above it are compared with the data folder
// by device and inode, so no other name of it (a link, a bind mount) passes either.
Status refuse_destination_inside(const fs::path& dest_dir, const fs::path& data_dir) {
  struct stat vault {};
  if (::stat(data_dir.c_str(), &vault) != 0) return {};
  std::error_code ec;
  fs::path folder = fs::canonical(dest_dir, ec);
  if (ec) return {};  // creating the archive says what is wrong with it
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_dev == vault.st_dev && st.st_ino == vault.st_ino) {
      return fail("A backup cannot be written inside the vault's data folder (" + data_dir.string() +
                  "); choose a folder outside it");
    }
    if (!folder.has_relative_path()) return {};
    folder = folder.parent_path();
  }
}

// The archive is at most about as large as what it holds: the page images are sealed, and sealed
// bytes do not compress. That, with each entry's two headers and its directory record once more
// (the directory is kept in a file beside the archive until it is copied in at the end), must fit
// on the destination's disk before anything is written; on the disk of the data folder, with the
// reserve the live database needs besides.
Status room_for_archive(int archive_fd, const fs::path& dest_dir, const fs::path& data_dir,
                        const ExportSnapshot& snapshot, std::size_t migration_size) {
  std::uint64_t content = migration_size;
  std::uint64_t headers = 0;
  const auto add = [&](std::string_view name, std::uint64_t size) {
    content = content + size < content ? UINT64_MAX : content + size;
    headers += 3 * (100 + name.size());
  };
  if (const auto& database = snapshot.database()) {
    std::error_code ec;
    const auto size = fs::file_size(*database, ec);
    add("quorvel.sqlite", ec ? 0 : size);
  }
  for (std::size_t i = 0; i < snapshot.entry_count(); ++i) {
    const auto entry = snapshot.entry(i);
    add(entry.name, entry.size);
  }
  auto room = backup::disk_room(dest_dir);
  if (!room) return room.failure();
  std::uint64_t needed = backup::on_disk(content + headers, room->block);
  struct stat archive {};
  struct stat vault {};
  const bool vault_disk = ::fstat(archive_fd, &archive) == 0 && ::stat(data_dir.c_str(), &vault) == 0 &&
                          archive.st_dev == vault.st_dev;
  if (vault_disk)
    needed = needed + backup::kFreeSpaceReserve < needed ? UINT64_MAX : needed + backup::kFreeSpaceReserve;
  if (needed <= room->bytes) return {};
  return fail("Not enough free space to export: the backup needs up to " + backup::size_text(needed) +
              (vault_disk ? " (with " + backup::size_text(backup::kFreeSpaceReserve) +
                                " kept free for the vault on the same disk)"
                          : std::string()) +
              ", and the destination's disk has " + backup::size_text(room->bytes) + " free");
}

}  // namespace

Result<std::string> export_backup(AppState& state, const std::string& dest_dir, const std::string& password) {
  std::lock_guard serial(backup::backup_mutex());
  if (auto reason = state.unusable()) return fail(*reason);
  auto payload = security::create_migration_payload(state.data_dir(), password);
  if (!payload) return payload.failure();
  auto archive =
      backup::write_export_archive(state, dest_dir, security::serialize_vault_export_payload(*payload));
  if (!archive) return archive.failure();
  return archive->string();
}

namespace backup {

Result<fs::path> write_export_archive(AppState& state, const std::string& dest_dir,
                                      const std::string& migration, unsigned cores) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return fail("The system clock reads earlier than 1970");

  if (auto outside = refuse_destination_inside(dest_dir, state.data_dir()); !outside)
    return outside.failure();
  // Written under a temporary name, which a failure removes; named only once whole and flushed.
  auto file = ArchiveFile::create(dest_dir, seconds, state.data_dir() / kPartialRecord);
  if (!file) return file.failure();
  // Declared before the writer, whose workers read the pinned files until it is gone.
  std::optional<ExportSnapshot> snapshot;
  auto writer = ArchiveWriter::create(file->fd(), dest_dir, std::chrono::system_clock::to_time_t(now),
                                      deflate_workers(cores));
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
  // Every archive written here must restore: one the reader would refuse is not written at all.
  const std::size_t entries = 1 + (snapshot->database() ? 1 : 0) + snapshot->entry_count();
  if (entries > kMaxEntries) return vault_too_large(entries);
  if (auto room = room_for_archive(file->fd(), dest_dir, state.data_dir(), *snapshot, migration.size());
      !room)
    return room.failure();

  if (auto written = write_archive(*writer, migration, *snapshot); !written) return written.failure();
  return file->publish();
}

}  // namespace backup

}  // namespace quorvel::commands
