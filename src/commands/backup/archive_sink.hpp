#pragma once
// Where libzip writes a new archive: straight into a file that is already open, through a buffer.
// libzip's own file output writes a temporary file beside the archive and renames it over the
// archive's name; this one makes no file and no name of its own, so the caller decides both.
#include <cstdint>

#include "support/secure_bytes.hpp"

struct zip_source;
struct zip_error;

namespace quorvel::commands::backup {

class ArchiveSink {
 public:
  explicit ArchiveSink(int fd);
  ArchiveSink(const ArchiveSink&) = delete;
  ArchiveSink& operator=(const ArchiveSink&) = delete;
  ~ArchiveSink();

  // A libzip source over this sink, for zip_open_from_source (which then owns it). The sink must
  // outlive the archive.
  zip_source* make_source(zip_error* error);

  // One command of libzip's source protocol (zip_source_cmd_t).
  std::int64_t handle_command(void* data, std::uint64_t length, int command);

 private:
  bool write(const std::uint8_t* data, std::uint64_t length);
  bool flush();
  std::int64_t failed(int zip_code, int system_code);

  int fd_;
  Bytes buffer_;
  std::uint64_t buffer_at_ = 0;  // the file offset of the buffer's first byte
  std::uint64_t position_ = 0;   // where the next write goes
  std::uint64_t end_ = 0;        // the length of what was written
  zip_error* error_;
};

}  // namespace quorvel::commands::backup
