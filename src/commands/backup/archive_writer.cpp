#include "commands/backup/archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "commands/backup/archive_sink.hpp"
#include "commands/backup/deflate_pipeline.hpp"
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

// What libzip reads an entry from: the pipeline's Deflate stream, piece by piece, announced as
// already compressed so that libzip copies it instead of compressing it again. libzip writes the
// entry's header again after its data, with the CRC and the compressed size it then learns here.
struct ArchiveWriter::Source {
  ArchiveWriter* writer = nullptr;
  std::size_t job = 0;
  std::uint64_t size = 0;
  std::span<const std::uint8_t> piece;
  std::size_t offset = 0;  // into the piece
  bool ended = false;
  std::uint32_t crc = 0;
  zip_error_t error{};

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    // Nothing may be thrown through libzip.
    auto* source = static_cast<Source*>(self);
    try {
      return source->handle(data, length, command);
    } catch (const std::bad_alloc&) {
      zip_error_set(&source->error, ZIP_ER_MEMORY, 0);
    } catch (...) {
      zip_error_set(&source->error, ZIP_ER_INTERNAL, 0);
    }
    return -1;
  }

  zip_int64_t read(std::uint8_t* out, zip_uint64_t length) {
    while (offset == piece.size()) {
      if (ended) return 0;
      auto next = writer->pipeline_->next(job);
      if (!next) {
        if (writer->read_failure_.empty()) writer->read_failure_ = next.error();
        zip_error_set(&error, ZIP_ER_READ, EIO);
        return -1;
      }
      piece = *next;
      offset = 0;
      if (piece.empty()) {
        ended = true;
        crc = writer->pipeline_->crc(job);
      }
    }
    const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(piece.size() - offset, length));
    std::memcpy(out, piece.data() + offset, n);
    offset += n;
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t handle(void* out, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | (ended ? ZIP_STAT_CRC : 0);
        st->size = size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = crc;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        return 0;
      case ZIP_SOURCE_READ:
        return read(static_cast<std::uint8_t*>(out), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, out, length);
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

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

Result<ArchiveWriter> ArchiveWriter::create(int fd, std::time_t begun, unsigned workers) {
  auto sink = std::make_unique<ArchiveSink>(fd);
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = nullptr;
  if (zip_source_t* source = sink->make_source(&error)) {
    archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) zip_source_free(source);
  }
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Failed to create backup file: " + text);
  }
  zip_error_fini(&error);
  ArchiveWriter writer(std::move(sink), archive, dos_timestamp(begun), workers);
  if (auto started = writer.pipeline_->start(); !started) return started.failure();
  return writer;
}

ArchiveWriter::ArchiveWriter(std::unique_ptr<ArchiveSink> sink, zip* archive, DosTimestamp stamp,
                             unsigned workers)
    : sink_(std::move(sink)),
      archive_(archive),
      stamp_(stamp),
      pipeline_(std::make_unique<DeflatePipeline>(workers)) {}

// The sources point back at their writer, so a move takes them along only before any was added.
ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept
    : sink_(std::move(other.sink_)),
      archive_(other.archive_),
      stamp_(other.stamp_),
      pipeline_(std::move(other.pipeline_)) {
  other.archive_ = nullptr;
}

ArchiveWriter::~ArchiveWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

Status ArchiveWriter::add_entry(const std::string& name, std::size_t job, std::uint64_t size) {
  Source& state = sources_.emplace_back();
  state.writer = this;
  state.job = job;
  state.size = size;
  zip_error_init(&state.error);
  zip_source_t* source = zip_source_function(archive_, &Source::callback, &state);
  if (source == nullptr) return fail(writer_error_text(archive_));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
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
  const std::uint64_t size = content.size();
  return add_entry(name, pipeline_->add(std::move(content)), size);
}

Status ArchiveWriter::add_file(const std::string& name, const std::filesystem::path& file,
                               std::uint64_t size) {
  if (size > kMaxEntrySize) return fail("Large file option has not been set");
  return add_entry(name, pipeline_->add_file(file, size), size);
}

Status ArchiveWriter::add_open_file(const std::string& name, int fd, std::uint64_t size) {
  if (size > kMaxEntrySize) return fail("Large file option has not been set");
  return add_entry(name, pipeline_->add_open_file(fd, size), size);
}

Status ArchiveWriter::add_folder(const std::string& name) { return add_entry(name, pipeline_->add({}), 0); }

Status ArchiveWriter::finish() {
  zip_t* archive = archive_;
  archive_ = nullptr;
  if (zip_close(archive) != 0) {
    std::string text = writer_error_text(archive);
    zip_discard(archive);
    if (!read_failure_.empty()) return fail(read_failure_);
    return fail("Failed to finalize backup archive: " + text);
  }
  return {};
}

}  // namespace quorvel::commands::backup
