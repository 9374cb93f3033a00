#include "commands/backup/archive_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "commands/backup/central_directory.hpp"
#include "commands/backup/names.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodZstd = 93;

constexpr const char* kInvalidChecksum = "Invalid checksum";
constexpr const char* kPasswordRequired = "unsupported Zip archive: Password required to decrypt file";
constexpr const char* kMethodNotSupported = "unsupported Zip archive: Compression method not supported";

// libzip's texts in the words this reader reports.
std::string reader_error_text(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      // Damaged compressed data is caught by the same integrity check as a checksum mismatch.
      return kInvalidChecksum;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return kPasswordRequired;
    case ZIP_ER_COMPNOTSUPP:
      return kMethodNotSupported;
    case ZIP_ER_NOENT:
      return "specified file not found in archive";
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_MULTIDISK:
      return std::string("invalid Zip archive: ") + zip_error_strerror(error);
    default:
      break;
  }
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return os_error_text(zip_error_code_system(error));
  }
  return zip_error_strerror(error);
}

std::string reader_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = reader_error_text(&error);
  zip_error_fini(&error);
  return text;
}

const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// The library hands names out as C strings and shows a NUL byte of a stored name as a blank (or,
// in other versions, ends the name there), and the name of a Unicode-path extra field in place of
// the stored one: each of these forms matches.
bool same_raw_name(const StoredName& name, const char* raw) {
  const std::string_view shown(raw);
  if (!name.unicode_path.empty() && shown == name.unicode_path) return true;
  const std::string& stored = name.bytes;
  const std::size_t nul = stored.find('\0');
  if (nul == std::string::npos) return shown == stored;
  std::string blanked = stored;
  std::ranges::replace(blanked, '\0', ' ');
  return shown == blanked || shown == std::string_view(stored).substr(0, nul);
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const auto& table = crc_table();
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- entries ----

struct EntryStream::Zstd {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(ZSTD_DStreamInSize());
  ZSTD_inBuffer pending{nullptr, 0, 0};
  bool input_done = false;
  bool frame_complete = true;  // no frame begun, or the last one ended
  std::uint64_t expected_size = 0;
  std::uint32_t expected_crc = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;

  ~Zstd() { ZSTD_freeDCtx(context); }
};

EntryStream::EntryStream(zip_file_t* file, std::uint64_t declared_size)
    : file_(file), declared_size_(declared_size) {}

EntryStream::EntryStream(EntryStream&& other) noexcept
    : file_(other.file_),
      declared_size_(other.declared_size_),
      produced_(other.produced_),
      zstd_(std::move(other.zstd_)) {
  other.file_ = nullptr;
}

EntryStream::~EntryStream() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<std::size_t> EntryStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  // One byte more than is left is asked for, so that content past the declared size shows at once.
  const std::uint64_t left = declared_size_ - produced_;
  if (left < buffer.size()) buffer = buffer.first(static_cast<std::size_t>(left) + 1);
  auto n = zstd_ ? read_zstd(buffer) : read_within_declared_size(buffer);
  if (!n) return n;
  produced_ += *n;
  if (produced_ > declared_size_) {
    return fail("invalid Zip archive: an entry holds more than the " + std::to_string(declared_size_) +
                " bytes it declares");
  }
  if (*n == 0 && produced_ != declared_size_) return fail(kInvalidChecksum);
  return n;
}

Result<std::size_t> EntryStream::read_within_declared_size(std::span<std::uint8_t> buffer) {
  const zip_int64_t n = zip_fread(file_, buffer.data(), buffer.size());
  if (n < 0) return fail(reader_error_text(zip_file_get_error(file_)));
  return static_cast<std::size_t>(n);
}

// libzip of this platform has no Zstandard method: the raw compressed bytes come through libzip,
// are decompressed here, and the content is checked against the entry's size and CRC-32.
Result<std::size_t> EntryStream::read_zstd(std::span<std::uint8_t> buffer) {
  Zstd& z = *zstd_;
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    if (z.pending.pos == z.pending.size && !z.input_done) {
      const zip_int64_t n = zip_fread(file_, z.input.data(), z.input.size());
      if (n < 0) return fail(reader_error_text(zip_file_get_error(file_)));
      if (n == 0) {
        z.input_done = true;
      } else {
        z.pending = ZSTD_inBuffer{z.input.data(), static_cast<std::size_t>(n), 0};
      }
    }
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t consumed_before = z.pending.pos;
    const std::size_t hint = ZSTD_decompressStream(z.context, &out, &z.pending);
    if (ZSTD_isError(hint) != 0) return fail(kInvalidChecksum);
    // A call that moved nothing says only what a next frame would need, not how the last one ended.
    if (out.pos > 0 || z.pending.pos != consumed_before) z.frame_complete = hint == 0;
    if (out.pos > 0) {
      z.produced += out.pos;
      z.crc = crc32_update(z.crc, buffer.first(out.pos));
      return out.pos;
    }
    if (z.input_done && z.pending.pos == z.pending.size) {
      if (!z.frame_complete || z.produced != z.expected_size || z.crc != z.expected_crc) {
        return fail(kInvalidChecksum);
      }
      return std::size_t{0};
    }
  }
}

// ---- archive ----

Result<int> open_archive_file(const std::filesystem::path& path) {
  // Never waits: a FIFO or a device would hold the open, or the first read, for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return fail("Failed to open backup archive: " +
                (errno == ELOOP ? std::string("it is a symbolic link, not the archive itself")
                                : os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Failed to open backup archive: " + os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Failed to open backup archive: it is not a regular file");
  }
  return fd;
}

Result<ArchiveReader> ArchiveReader::open(const std::filesystem::path& path) {
  auto opened = open_archive_file(path);
  if (!opened) return opened.failure();
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    // libzip takes an empty file for an empty archive; it holds no archive at all.
    ::close(fd);
    return fail("Failed to read zip: " + reader_error_text(ZIP_ER_NOZIP));
  }
  // The count is checked before any directory is read: a hostile archive of millions of tiny
  // entries would otherwise cost seconds and a great deal of memory before the password is checked.
  // The library is handed the archive only when every directory it would read is within the cap.
  {
    const auto end = read_directory_end(fd);
    const ParseBound parsed = what_any_reader_may_parse(fd);
    const std::uint64_t listed = std::max(end ? end->largest_count : 0, parsed.entries);
    if (listed > kMaxEntries) {
      ::close(fd);
      return fail("Failed to read zip: the archive lists " + std::to_string(listed) +
                  " entries, more than the " + std::to_string(kMaxEntries) + " a vault backup may hold");
    }
    if (parsed.largest_directory > kMaxScannedDirectory) {
      ::close(fd);
      return fail("Failed to read zip: invalid Zip archive: a central directory it declares is larger than " +
                  std::to_string(kMaxScannedDirectory >> 20) + " MiB");
    }
  }
  auto stored = read_stored_names(fd);
  int error_code = 0;
  zip_t* archive = zip_fdopen(fd, 0, &error_code);
  if (archive == nullptr) {
    ::close(fd);
    return fail("Failed to read zip: " + reader_error_text(error_code));
  }
  if (!stored || stored->size() != static_cast<std::size_t>(zip_get_num_entries(archive, 0))) {
    zip_discard(archive);
    return fail("Failed to read zip: invalid Zip archive: its central directory cannot be read");
  }
  // The library must have read the same directory as this reader: each entry's raw name is
  // compared, so that a second directory (found through a ZIP64 record beside a 32-bit end record,
  // say) cannot show the checks one set of entries and the writes another.
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (raw == nullptr || !same_raw_name((*stored)[i], raw)) {
      zip_discard(archive);
      return fail("Failed to read zip: invalid Zip archive: entry " + std::to_string(i) +
                  " reads differently in its two directory records");
    }
  }
  std::vector<std::string> names;
  std::vector<bool> names_with_nul;
  for (const StoredName& name : *stored) {
    names.push_back(decode_stored_name(name));
    names_with_nul.push_back(name.bytes.find('\0') != std::string::npos);
  }
  return ArchiveReader(archive, std::move(names), std::move(names_with_nul));
}

ArchiveReader::ArchiveReader(ArchiveReader&& other) noexcept
    : archive_(other.archive_),
      names_(std::move(other.names_)),
      names_with_nul_(std::move(other.names_with_nul_)) {
  other.archive_ = nullptr;
}

ArchiveReader::~ArchiveReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::uint64_t ArchiveReader::entry_count() const {
  return static_cast<std::uint64_t>(zip_get_num_entries(archive_, 0));
}

std::string ArchiveReader::entry_name(std::uint64_t index) const {
  return index < names_.size() ? names_[index] : std::string();
}

std::uint64_t ArchiveReader::entry_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
  return st.size;
}

bool ArchiveReader::entry_name_has_nul(std::uint64_t index) const {
  return index < names_with_nul_.size() && names_with_nul_[index];
}

std::optional<std::uint64_t> ArchiveReader::locate(std::string_view name) const {
  for (std::uint64_t index = 0; index < names_.size(); ++index) {
    if (names_[index] == name && !entry_name_has_nul(index)) return index;
  }
  return std::nullopt;
}

Result<EntryStream> ArchiveReader::open_entry(std::uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0) return fail(reader_error_text(zip_get_error(archive_)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
    return fail(kPasswordRequired);
  }
  const auto method = static_cast<std::uint16_t>(st.comp_method);
  const bool zstd = method == kMethodZstd && zip_compression_method_supported(method, 0) == 0;
  if (!zstd && method != kMethodStored && method != kMethodDeflate && method != kMethodBzip2 &&
      method != kMethodZstd) {
    return fail(kMethodNotSupported);
  }
  zip_file_t* file = zip_fopen_index(archive_, index, zstd ? ZIP_FL_COMPRESSED : 0);
  if (file == nullptr) return fail(reader_error_text(zip_get_error(archive_)));
  EntryStream stream(file, (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0);
  if (zstd) {
    stream.zstd_ = std::make_unique<EntryStream::Zstd>();
    if (stream.zstd_->context == nullptr) return fail("Failed to allocate a Zstandard decoder");
    stream.zstd_->expected_size = st.size;
    stream.zstd_->expected_crc = st.crc;
  }
  return stream;
}

// ---- helpers ----

Status copy_entry_to_file(EntryStream& entry, const std::filesystem::path& destination) {
  // The vault's files are the user's alone, whatever the umask.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto n = entry.read(buffer);
    if (!n) {
      ::close(fd);
      return n.failure();
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t written = ::write(fd, buffer.data() + done, *n - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(os_error_text(err));
      }
      done += static_cast<std::size_t>(written);
    }
  }
  // The restore flushes every file before it commits; starting the write-back now lets the disk
  // work while the next entries are decompressed.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::string> read_entry_text(EntryStream& entry) {
  std::string text;
  std::vector<std::uint8_t> buffer(1 << 14);
  for (;;) {
    auto n = entry.read(buffer);
    if (!n) return n.failure();
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quorvel::commands::backup
