#include "commands/backup/archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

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

// What libzip reads an entry from: the pipeline's Deflate stream, announced as already compressed
// so that libzip copies it instead of compressing it again.
struct ArchiveWriter::Source {
  ArchiveWriter* writer = nullptr;
  std::size_t job = 0;
  bool compressed = false;  // the pipeline has delivered the entry
  const Bytes* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint64_t position = 0;
  zip_error_t error{};

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<Source*>(self)->handle(data, length, command);
  }

  bool fetch() {
    if (compressed) return true;
    auto done = writer->pipeline_->wait(job);
    if (!done) {
      if (writer->read_failure_.empty()) writer->read_failure_ = done.error();
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return false;
    }
    compressed = true;
    data = &(*done)->data;
    size = (*done)->size;
    compressed_size = data->size();
    crc = (*done)->crc;
    return true;
  }

  zip_int64_t handle(void* out, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_STAT: {
        if (!fetch()) return -1;
        auto* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = size;
        st->comp_size = compressed_size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = crc;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        if (!fetch()) return -1;
        position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (data == nullptr) {
          zip_error_set(&error, ZIP_ER_INTERNAL, 0);
          return -1;
        }
        const std::uint64_t n = std::min<std::uint64_t>(data->size() - position, length);
        std::memcpy(out, data->data() + position, n);
        position += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        // Written: the compressed data is not needed again.
        data = nullptr;
        writer->pipeline_->release(job);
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

Result<ArchiveWriter> ArchiveWriter::create(int fd, std::time_t begun) {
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
  return ArchiveWriter(std::move(sink), archive, dos_timestamp(begun));
}

ArchiveWriter::ArchiveWriter(std::unique_ptr<ArchiveSink> sink, zip* archive, DosTimestamp stamp)
    : sink_(std::move(sink)),
      archive_(archive),
      stamp_(stamp),
      pipeline_(std::make_unique<DeflatePipeline>()) {}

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

Status ArchiveWriter::add_entry(const std::string& name, std::size_t job) {
  Source& state = sources_.emplace_back();
  state.writer = this;
  state.job = job;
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
  return add_entry(name, pipeline_->add(std::move(content)));
}

Status ArchiveWriter::add_file(const std::string& name, const std::filesystem::path& file,
                               std::uint64_t size) {
  if (size > kMaxEntrySize) return fail("Large file option has not been set");
  return add_entry(name, pipeline_->add_file(file));
}

Status ArchiveWriter::add_folder(const std::string& name) { return add_entry(name, pipeline_->add({})); }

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
