#pragma once
// Compresses the entries of a backup archive on every core while the archive is written in entry
// order. An entry up to kWholeLimit bytes is deflated whole (libdeflate, level 6); a larger one is
// cut into pieces of kPieceSize that are deflated side by side as parts of one Deflate stream (zlib,
// level 6: each piece primed with the 32 KiB before it and ended with a sync flush, the last one
// finished). Every piece in flight holds one of a fixed number of buffers, from the moment a worker
// takes it up until the writer has copied it out, so the memory an export uses does not depend on
// the size or the number of its files; an entry is forgotten once the writer has taken it whole.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

inline constexpr std::size_t kPieceSize = std::size_t{1} << 20;
inline constexpr std::size_t kWholeLimit = kPieceSize + (std::size_t{64} << 10);

// Workers beyond this add little speed (the writer copies every piece out on one thread) but a
// buffer and a half of 2.27 MiB each: the memory of an export stays the same on any machine.
inline constexpr unsigned kMaxWorkers = 12;

// The workers a machine with `cores` cores (0: this machine) compresses with: one per core, at most
// kMaxWorkers.
unsigned deflate_workers(unsigned cores = 0);

class DeflatePipeline {
 public:
  // `threads` workers (0: deflate_workers()) and at most `buffers` pieces in flight (0: one and a
  // half per worker).
  explicit DeflatePipeline(unsigned threads = 0, std::size_t buffers = 0);
  ~DeflatePipeline();  // cancels what is outstanding and waits only for the pieces being deflated
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  // Starts the workers. A thread that cannot be started fails it with the system's words.
  Status start();

  // Entries are numbered in the order they are added, from 0.
  std::size_t add(Bytes content);
  // The file's first `size` bytes, read piece by piece as workers take them up; a read failure, or
  // a file that holds fewer bytes, is that entry's failure.
  std::size_t add_file(std::filesystem::path file, std::uint64_t size);
  // The same from a file held open as `fd` (which stays the caller's until the pipeline is gone).
  std::size_t add_open_file(int fd, std::uint64_t size);

  // The next piece of the entry's Deflate stream, waiting for it; empty once the entry is complete.
  // The bytes stay valid until the next call. Entries are read in order, each to its end. The first
  // failure of any piece fails every call from then on, and no further piece is read or deflated.
  Result<std::span<const std::uint8_t>> next(std::size_t index);
  // Once next() has returned the entry's end: the CRC-32 of its content. The pipeline then forgets
  // the entry and those before it, so what it keeps does not grow with the number of entries.
  std::uint32_t end_entry(std::size_t index);

 private:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> input;
    std::unique_ptr<std::uint8_t[]> output;
  };
  struct Entry {
    Bytes content;
    std::filesystem::path file;
    int fd = -1;
    bool from_file = false;
    std::uint64_t size = 0;
    std::size_t pieces = 1;
    std::size_t delivered = 0;  // pieces handed to the writer
    std::uint32_t crc = 0;      // of the pieces delivered
  };
  struct Piece {
    std::size_t entry = 0;
    std::size_t index = 0;
    Buffer* buffer = nullptr;
    bool done = false;
    std::size_t output_size = 0;
    std::uint64_t length = 0;  // of the content it holds
    std::uint32_t crc = 0;
  };
  class Worker;

  std::size_t push(Entry entry);
  void work();
  Buffer* take_buffer();  // under the lock
  void release(Buffer* buffer);
  void fail_all(std::string error);  // under the lock

  unsigned threads_;
  std::size_t max_buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;  // from the entry numbered first_ on
  std::size_t first_ = 0;
  std::deque<Piece> taken_;  // taken by a worker and not yet handed to the writer, in stream order
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<Buffer*> free_;
  Buffer* handed_ = nullptr;  // the piece the writer is copying out
  std::size_t next_entry_ = 0;
  std::size_t next_piece_ = 0;
  std::string failure_;  // the first failure
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quorvel::commands::backup
