// The archive is written by hand rather than through libzip, which reads archives everywhere else:
// libzip keeps every entry it is given (its directory record, its name and its data source) in
// memory until the archive is closed, and writes nothing before, so an export's memory grew with
// the number of files in the vault. Written as a stream, each entry costs nothing once it is in the
// file; the records are the few of the ZIP format the backup archive uses (zip_records).
#include "commands/backup/archive_writer.hpp"

#include <utility>

#include "commands/backup/deflate_pipeline.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr const char* kLargeFile = "Large file option has not been set";

// Enough entries added ahead of the one being written that every worker has one to compress.
constexpr std::size_t kLookahead = 4 * kMaxWorkers;

// A name's length is a 16-bit field.
constexpr std::size_t kMaxNameSize = 0xFFFF;

// A failure to write the central directory or its end, as against an entry, is told as such.
Status directory_failure(Status status) {
  if (status) return status;
  return fail("Failed to finalize backup archive: " + status.error());
}

}  // namespace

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

Result<ArchiveWriter> ArchiveWriter::create(int fd, const std::filesystem::path& folder, std::time_t begun,
                                            unsigned workers) {
  auto output = ArchiveOutput::begin(fd);
  if (!output) return output.failure();
  auto directory = DirectorySpill::create(folder);
  if (!directory) return directory.failure();
  ArchiveWriter writer(std::move(*output), std::move(*directory), dos_timestamp(begun), workers);
  if (auto started = writer.pipeline_->start(); !started) return started.failure();
  return writer;
}

ArchiveWriter::ArchiveWriter(ArchiveOutput output, DirectorySpill directory, DosTimestamp stamp,
                             unsigned workers)
    : output_(std::move(output)),
      directory_(std::move(directory)),
      stamp_(stamp),
      pipeline_(std::make_unique<DeflatePipeline>(workers)) {}

ArchiveWriter::ArchiveWriter(ArchiveWriter&& other) noexcept = default;

ArchiveWriter::~ArchiveWriter() = default;

Status ArchiveWriter::failed(Status status) {
  if (!status && failure_.empty()) failure_ = status.error();
  return status;
}

Status ArchiveWriter::add_entry(std::string name, std::size_t job, std::uint64_t size) {
  if (!failure_.empty()) return fail(failure_);
  if (name.size() > kMaxNameSize)
    return failed(fail("An entry name of the backup archive is longer than 65535 bytes"));
  pending_.push_back({std::move(name), job, size});
  while (pending_.size() > kLookahead) {
    if (auto written = write_next(); !written) return failed(written);
  }
  return {};
}

// The local header goes first with the CRC and sizes unknown, then the data as the pipeline hands
// it over, then the header again in place with them; the directory record goes to the spill.
Status ArchiveWriter::write_next() {
  const Pending entry = std::move(pending_.front());
  pending_.pop_front();
  EntryRecord record{entry.name, stamp_, 0, 0, entry.size, output_.position()};
  header_.clear();
  append_local_header(header_, record);
  if (auto written = output_.write(header_); !written) return written;
  for (;;) {
    auto piece = pipeline_->next(entry.job);
    if (!piece) return piece.failure();
    if (piece->empty()) break;
    record.compressed += piece->size();
    // The local header holds the compressed size in 32 bits, with no ZIP64 field.
    if (record.compressed >= kZip32Limit) return fail(kLargeFile);
    if (auto written = output_.write(*piece); !written) return written;
  }
  record.crc = pipeline_->end_entry(entry.job);
  header_.clear();
  append_local_header(header_, record);
  if (auto rewritten = output_.rewrite(record.offset, header_); !rewritten) return rewritten;
  header_.clear();
  append_central_record(header_, record);
  if (auto added = directory_failure(directory_.add(header_)); !added) return added;
  ++written_;
  return {};
}

Status ArchiveWriter::add_bytes(const std::string& name, Bytes content) {
  if (content.size() > kMaxEntrySize) return fail(kLargeFile);
  const std::uint64_t size = content.size();
  return add_entry(name, pipeline_->add(std::move(content)), size);
}

Status ArchiveWriter::add_file(const std::string& name, const std::filesystem::path& file,
                               std::uint64_t size) {
  if (size > kMaxEntrySize) return fail(kLargeFile);
  return add_entry(name, pipeline_->add_file(file, size), size);
}

Status ArchiveWriter::add_open_file(const std::string& name, int fd, std::uint64_t size) {
  if (size > kMaxEntrySize) return fail(kLargeFile);
  return add_entry(name, pipeline_->add_open_file(fd, size), size);
}

Status ArchiveWriter::add_folder(const std::string& name) { return add_entry(name, pipeline_->add({}), 0); }

Status ArchiveWriter::finish() {
  if (!failure_.empty()) return fail(failure_);
  while (!pending_.empty()) {
    if (auto written = write_next(); !written) return failed(written);
  }
  const std::uint64_t directory_at = output_.position();
  const std::uint64_t directory_size = directory_.size();
  if (auto copied = directory_.copy_into(output_); !copied) return failed(directory_failure(copied));
  header_.clear();
  append_directory_end(header_, written_, directory_size, directory_at);
  if (auto written = output_.write(header_); !written) return failed(directory_failure(written));
  return failed(directory_failure(output_.flush()));
}

}  // namespace quorvel::commands::backup
