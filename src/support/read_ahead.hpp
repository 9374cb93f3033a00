#pragma once
// Reads a stretch of an open file into memory with plain reads while its first bytes are already
// being worked on: the stretch is cut into slices, and one helper thread shared by the whole program
// reads slices ahead of the caller while the caller works on the ones it has. The copy out of the
// page cache then overlaps the caller's work instead of coming before it.
//
// The caller never waits for the helper to wake up: a slice nobody has taken yet is read by the
// caller itself, so with the helper busy elsewhere (or not running at all) this is a plain sequence
// of reads. A short file or a read error is an ordinary failure, never a signal.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorvel {

class ReadAhead {
 public:
  // The slice is the unit of reading and of the caller's work.
  static constexpr std::size_t kSlice = std::size_t{128} << 10;

  // Reads `length` bytes of `fd` from `offset` into `out`. The file descriptor and the buffer must
  // stay valid until this object is gone; its destructor waits until the helper no longer touches
  // either.
  ReadAhead(int fd, std::uint8_t* out, std::size_t length, off_t offset);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Waits until the first `end` bytes (at most `length`) are in the buffer, reading those nobody has
  // taken yet itself. False once any read failed or the file ended sooner.
  bool wait_for(std::size_t end);

  // Used by the helper thread.
  struct Job;

 private:
  std::unique_ptr<Job> job_;
  bool offered_ = false;
};

}  // namespace quorvel
