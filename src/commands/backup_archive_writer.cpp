/*
 * Writes a backup archive through libzip. create makes the file and opens the archive, the add
 * methods queue entries that share one timestamp, and finish has libzip read the sources and write
 * everything out. Buffers and source files must therefore stay in place until finish returns.
 * finish is the last call on a writer; one destroyed without it discards what was queued.
 */
#include "commands/backup_archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr std::uint32_t kEntryMode = 0100644u;
constexpr int kDeflateLevel = 6;

// An input/output failure is told in the system's words, anything else in the writer's.
std::string writer_error_text(zip_t* archive) {
  zip_error_t* error = zip_get_error(archive);
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return os_error_text(zip_error_code_system(error));
  }
  return zip_error_strerror(error);
}

}  // namespace

// Packs UTC time into the two DOS fields, with seconds halved to fit 5 bits. 2024-03-05 14:30:41
// gives time 29652 and date 22629. The year has 7 bits counted from 1980, so a time outside 1980
// to 2107 becomes midnight on 1 January 1980.
DosTimestamp dos_timestamp(std::time_t utc) {
  struct tm parts {};
  if (::gmtime_r(&utc, &parts) == nullptr) return DosTimestamp{0, (1 << 5) | 1};
  const int year = parts.tm_year + 1900;
  if (year < 1980 || year > 2107) return DosTimestamp{0, (1 << 5) | 1};
  DosTimestamp stamp;
  stamp.time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  stamp.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  return stamp;
}

Result<ArchiveWriter> ArchiveWriter::create(const std::filesystem::path& path, std::time_t begun) {
  // Create the file here so that a missing folder or a refused permission is reported with the
  // system's own words, and a new file gets 0666 less the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Failed to create backup file: " + os_error_text(errno));
  ::close(fd);

  int error_code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    // Copied before zip_error_fini, which may free the text.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Failed to create backup file: " + text);
  }
  return ArchiveWriter(archive, dos_timestamp(begun));
}

ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept
    : archive_(other.archive_), stamp_(other.stamp_), contents_(std::move(other.contents_)) {
  // Leaves one owner; otherwise both destructors would discard the same archive.
  other.archive_ = nullptr;
}

ArchiveWriter::~ArchiveWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ArchiveWriter::add_entry(const std::string& name, zip_source_t* source) {
  if (source == nullptr) return fail(writer_error_text(archive_));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes over the source only when the add succeeds, so it is freed here and must not be
    // freed on the later failure path.
    zip_source_free(source);
    return fail(writer_error_text(archive_));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0 ||
      zip_file_set_dostime(archive_, at, stamp_.time, stamp_.date, 0) != 0) {
    return fail(writer_error_text(archive_));
  }
  return {};
}

Status ArchiveWriter::add_bytes(const std::string& name, Bytes content) {
  if (content.size() > kMaxEntrySize) return fail("Large file option has not been set");
  // With a free flag of 0 libzip neither copies nor frees the buffer, so contents_ keeps it alive
  // until the archive is closed.
  const Bytes& kept = contents_.emplace_back(std::move(content));
  return add_entry(name, zip_source_buffer(archive_, kept.data(), kept.size(), 0));
}

Status ArchiveWriter::add_file(const std::string& name, const std::filesystem::path& file,
                               std::uint64_t size) {
  if (size > kMaxEntrySize) return fail("Large file option has not been set");
  return add_entry(name, zip_source_file(archive_, file.c_str(), 0, static_cast<zip_int64_t>(size)));
}

Status ArchiveWriter::add_folder(const std::string& name) {
  // The name is passed on unchanged, so a trailing slash that marks a folder has to come from the
  // caller.
  return add_entry(name, zip_source_buffer(archive_, nullptr, 0, 0));
}

Status ArchiveWriter::finish() {
  zip_t* archive = archive_;
  // Cleared first so that the destructor does nothing after either outcome. zip_close frees the
  // archive only on success; on failure the error text is read before the discard releases it.
  archive_ = nullptr;
  if (zip_close(archive) != 0) {
    std::string text = writer_error_text(archive);
    zip_discard(archive);
    return fail("Failed to finalize backup archive: " + text);
  }
  return {};
}

}  // namespace quorvel::commands::backup
