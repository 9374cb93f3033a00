#pragma once
// Where the archive writer puts its bytes: the file open for writing, from its start, through one
// buffer of fixed size. A range written earlier can be written again in place (an entry's local
// header, once its data has told the CRC and the sizes), in the buffer while it is still there. A
// failure is the system's description of its cause.
#include <cstdint>
#include <span>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

class ArchiveOutput {
 public:
  // `fd` stays the caller's; the file is emptied first.
  static Result<ArchiveOutput> begin(int fd);

  // Where the next byte goes.
  std::uint64_t position() const { return buffer_at_ + buffer_.size(); }
  Status write(std::span<const std::uint8_t> bytes);
  // Replaces bytes written before at `at` with as many new ones.
  Status rewrite(std::uint64_t at, std::span<const std::uint8_t> bytes);
  // Writes the first `length` bytes of the open file `from` at the end, through the buffer.
  Status copy_from(int from, std::uint64_t length);
  // Writes out what the buffer holds.
  Status flush();

 private:
  explicit ArchiveOutput(int fd);

  int fd_;
  Bytes buffer_;
  std::uint64_t buffer_at_ = 0;  // the file offset of the buffer's first byte
};

}  // namespace quorvel::commands::backup
