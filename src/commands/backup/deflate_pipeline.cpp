/*
 * Worker threads claim pieces of the queued entries in stream order, read and deflate them outside
 * the lock, then mark them done; the writer collects them through next() in that same order,
 * whichever finishes first. One mutex guards the queues, the buffer lists and the failure text,
 * and one condition variable wakes workers and writer alike. start() must have succeeded before
 * next() is called; each entry is then drained until next() returns an empty span, and end_entry()
 * gives its checksum. The first failure stops the workers, and next() reports it from then on.
 */
#include "commands/backup/deflate_pipeline.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr int kDeflateLevel = 6;
// What Deflate may refer back to: a piece is primed with this much of the content before it.
constexpr std::size_t kWindow = std::size_t{32} << 10;
// Room for either case: a whole entry of up to 1,114,112 bytes, or a 1,048,576-byte piece with its
// 32,768-byte primer in front (1,081,344).
constexpr std::size_t kInputCapacity = std::max(kWholeLimit, kPieceSize + kWindow);
// Above what either compressor writes for incompressible input of that size.
constexpr std::size_t kOutputCapacity = kInputCapacity + kInputCapacity / 8 + 4096;

constexpr const char* kCompressFailure = "Failed to compress an entry of the backup archive";

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Reads `length` bytes from `offset` of the open file.
Status read_at(int fd, std::uint64_t offset, std::size_t length, std::uint8_t* into) {
  // pread takes an explicit offset and leaves the descriptor's own position alone, so several
  // workers can read pieces through one shared descriptor. Short reads are continued until
  // `length` bytes are in.
  if (injected_failure("export.read_file")) return fail(os_error_text(EIO));
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno == EAGAIN ? EIO : errno));
    if (n == 0) return fail("A file of the vault became shorter while the backup was written");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The same from the named file, opened never through a link.
Status read_range(const std::filesystem::path& file, std::uint64_t offset, std::size_t length,
                  std::uint8_t* into) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return fail(os_error_text(errno));
  Status read = read_at(fd, offset, length, into);
  ::close(fd);
  return read;
}

}  // namespace

// What one worker thread compresses with: made when first needed, kept for every piece it takes.
class DeflatePipeline::Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    if (stream_ready_) deflateEnd(&stream_);
  }

  // Reads and deflates one piece of the entry into the buffer; fills in the piece's results.
  Status run(const Entry& entry, Piece& piece, Buffer& buffer) {
    // A 2.5 MiB entry has three pieces: the last starts at 2,097,152, holds 524,288 bytes and is
    // primed with the 32,768 bytes before it. The first piece starts at 0 and so gets no primer.
    const bool whole = entry.pieces == 1;
    const std::uint64_t start = whole ? 0 : piece.index * std::uint64_t{kPieceSize};
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(whole ? entry.size : kPieceSize, entry.size - std::min(entry.size, start)));
    const std::size_t primer = whole ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(start, kWindow));
    std::uint8_t* input = buffer.input.get();
    if (entry.from_file) {
      auto read = entry.fd >= 0 ? read_at(entry.fd, start - primer, primer + length, input)
                                : read_range(entry.file, start - primer, primer + length, input);
      if (!read) return read;
    } else if (primer + length > 0) {
      std::memcpy(input, entry.content.data() + (start - primer), primer + length);
    }
    // Thrown rather than returned, so that it takes the path through the catch blocks in work().
    if (injected_failure("export.piece_throws")) throw std::bad_alloc();

    // These fields are written without the lock. The writer looks at them only after work() has
    // set `done` under it.
    piece.length = length;
    piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input + primer, length));
    auto written =
        whole ? deflate_whole(input, length, buffer.output.get())
              : deflate_piece(input, primer, length, piece.index + 1 == entry.pieces, buffer.output.get());
    if (!written) return written.failure();
    piece.output_size = *written;
    return {};
  }

 private:
  Result<std::size_t> deflate_whole(const std::uint8_t* input, std::size_t length, std::uint8_t* output) {
    if (!whole_) whole_.reset(libdeflate_alloc_compressor(kDeflateLevel));
    if (!whole_) return fail("Out of memory while compressing the backup archive");
    const std::size_t written =
        libdeflate_deflate_compress(whole_.get(), input, length, output, kOutputCapacity);
    if (written == 0) return fail(kCompressFailure);
    return written;
  }

  // One piece of a stream: a sync flush leaves it on a byte boundary, so the next piece's output
  // follows it directly; the last piece finishes the stream.
  Result<std::size_t> deflate_piece(std::uint8_t* input, std::size_t primer, std::size_t length, bool last,
                                    std::uint8_t* output) {
    if (!stream_ready_) {
      stream_ = z_stream{};
      // The negative window size asks for raw Deflate with a 32 KiB window and no zlib header or
      // trailer, which would otherwise sit between the joined pieces.
      const int rc = deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      if (rc == Z_MEM_ERROR) return fail("Out of memory while compressing the backup archive");
      if (rc != Z_OK) return fail(kCompressFailure);
      stream_ready_ = true;
    } else if (deflateReset(&stream_) != Z_OK) {
      return fail(kCompressFailure);
    }
    if (primer > 0 && deflateSetDictionary(&stream_, input, static_cast<uInt>(primer)) != Z_OK) {
      return fail(kCompressFailure);
    }
    stream_.next_in = input + primer;
    stream_.avail_in = static_cast<uInt>(length);
    stream_.next_out = output;
    stream_.avail_out = static_cast<uInt>(kOutputCapacity);
    const int rc = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A sync flush that fills the output exactly may have more to write, so it counts as complete
    // only with room left over.
    const bool complete =
        last ? rc == Z_STREAM_END : (rc == Z_OK && stream_.avail_in == 0 && stream_.avail_out > 0);
    if (!complete) return fail(kCompressFailure);
    return kOutputCapacity - stream_.avail_out;
  }

  Compressor whole_;
  // zlib's internal state points back at this struct, so it must stay at one address once
  // initialised; the deleted copy operations also rule out moving a Worker.
  z_stream stream_{};
  bool stream_ready_ = false;
};

// hardware_concurrency() may return 0 when the count is unknown, and the clamp turns that into one
// worker; 32 cores give 12.
unsigned deflate_workers(unsigned cores) {
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxWorkers);
}

// threads_ is declared before max_buffers_ and so is already set when the default is worked out: 8
// threads get 12 buffers, 1 thread gets 2.
DeflatePipeline::DeflatePipeline(unsigned threads, std::size_t buffers)
    : threads_(threads != 0 ? threads : deflate_workers()),
      max_buffers_(buffers != 0 ? buffers : std::max<std::size_t>(2, threads_ + threads_ / 2)) {}

// The flag is set under the lock so that a worker between testing its condition and going to sleep
// cannot miss the wake-up.
DeflatePipeline::~DeflatePipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

// If a thread fails to start, those already running are stopped and joined before returning,
// because destroying a joinable std::thread ends the process. Clearing workers_ leaves the
// destructor nothing to join twice.
Status DeflatePipeline::start() {
  std::string failure;
  try {
    workers_.reserve(threads_);
    for (unsigned i = 0; i < threads_; ++i) {
      if (injected_failure("export.thread_start")) throw std::system_error(EAGAIN, std::generic_category());
      workers_.emplace_back([this] { work(); });
    }
    return {};
  } catch (const std::system_error& e) {
    failure = "Failed to start compressing the backup archive: " + e.code().message();
  } catch (const std::bad_alloc&) {
    failure = "Out of memory while compressing the backup archive";
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  return fail(failure);
}

// Rounds up to whole pieces: an entry of 1,114,113 bytes, one above the limit, becomes two.
// Smaller entries, empty ones included, keep the default of one piece.
std::size_t DeflatePipeline::push(Entry entry) {
  if (entry.size > kWholeLimit)
    entry.pieces = static_cast<std::size_t>((entry.size + kPieceSize - 1) / kPieceSize);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    // Entry numbers keep counting after older entries are forgotten: with first_ at 5 and three
    // entries held, the newest is number 7.
    index = first_ + entries_.size() - 1;
  }
  changed_.notify_all();
  return index;
}

std::size_t DeflatePipeline::add(Bytes content) {
  Entry entry;
  entry.size = content.size();
  entry.content = std::move(content);
  return push(std::move(entry));
}

std::size_t DeflatePipeline::add_file(std::filesystem::path file, std::uint64_t size) {
  Entry entry;
  entry.file = std::move(file);
  entry.from_file = true;
  entry.size = size;
  return push(std::move(entry));
}

std::size_t DeflatePipeline::add_open_file(int fd, std::uint64_t size) {
  Entry entry;
  entry.fd = fd;
  entry.from_file = true;
  entry.size = size;
  return push(std::move(entry));
}

// Call only when a buffer is free or fewer than max_buffers_ exist, as the wait in work() ensures;
// the limit is not checked here. buffers_ owns the memory for the pipeline's lifetime, while free_
// only points into it.
DeflatePipeline::Buffer* DeflatePipeline::take_buffer() {
  if (!free_.empty()) {
    Buffer* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  auto buffer = std::make_unique<Buffer>();
  buffer->input.reset(new std::uint8_t[kInputCapacity]);
  buffer->output.reset(new std::uint8_t[kOutputCapacity]);
  buffers_.push_back(std::move(buffer));
  return buffers_.back().get();
}

void DeflatePipeline::release(Buffer* buffer) {
  free_.push_back(buffer);
  changed_.notify_all();
}

void DeflatePipeline::fail_all(std::string error) {
  // The text doubles as the stop signal: the workers' wait and next() test whether it is empty, so
  // `error` must not be.
  if (failure_.empty()) failure_ = std::move(error);
  changed_.notify_all();
}

void DeflatePipeline::work() {
  Worker worker;
  for (;;) {
    std::string failure;
    try {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || !failure_.empty() ||
               (next_entry_ < first_ + entries_.size() && (!free_.empty() || buffers_.size() < max_buffers_));
      });
      if (stopping_ || !failure_.empty()) return;
      Buffer* buffer = take_buffer();
      // A deque keeps its elements in place as it grows and as entries before this one go.
      const Entry& entry = entries_[next_entry_ - first_];
      // Claiming a piece and appending it to taken_ happen under one lock, which keeps taken_ in
      // stream order however long each piece takes to compress.
      Piece& piece = taken_.emplace_back();
      piece.entry = next_entry_;
      piece.index = next_piece_;
      piece.buffer = buffer;
      if (++next_piece_ == entry.pieces) {
        ++next_entry_;
        next_piece_ = 0;
      }
      // The worker goes on using `entry` and `piece` unlocked. That holds because next() takes a
      // piece only once it is done, and releases an entry's content only after its last piece.
      lock.unlock();

      const Status done = worker.run(entry, piece, *buffer);

      lock.lock();
      if (!done) {
        fail_all(done.error());
        return;
      }
      piece.done = true;
      lock.unlock();
      changed_.notify_all();
      continue;
    } catch (const std::bad_alloc&) {
      failure = "Out of memory while compressing the backup archive";
    } catch (const std::exception& e) {
      failure = std::string(kCompressFailure) + ": " + e.what();
    } catch (...) {
      failure = kCompressFailure;
    }
    // Unwinding has already destroyed the lock taken inside the try block, so locking again here
    // cannot deadlock.
    std::lock_guard lock(mutex_);
    fail_all(std::move(failure));
    return;
  }
}

Result<std::span<const std::uint8_t>> DeflatePipeline::next(std::size_t index) {
  std::unique_lock lock(mutex_);
  // The previous piece's buffer goes back before any waiting, since a worker may need it to
  // produce the very piece asked for.
  if (handed_ != nullptr) release(std::exchange(handed_, nullptr));
  if (!failure_.empty()) return fail(failure_);
  if (index < first_ || index >= first_ + entries_.size()) return fail("No such entry in the backup archive");
  Entry& entry = entries_[index - first_];
  if (entry.delivered == entry.pieces) return std::span<const std::uint8_t>{};
  for (;;) {
    // Pieces of entries before this one that the writer left unread are dropped.
    while (!taken_.empty() && taken_.front().entry < index && taken_.front().done) {
      release(taken_.front().buffer);
      taken_.pop_front();
    }
    if (!failure_.empty()) return fail(failure_);
    // Without workers nothing would ever signal, so this fails instead of waiting forever.
    if (stopping_ || workers_.empty()) return fail("The backup archive's compression has stopped");
    // Only the front piece will do. As pieces are claimed in stream order, it got its buffer
    // before any later piece, so finished later ones cannot starve it.
    if (!taken_.empty() && taken_.front().entry == index && taken_.front().done) break;
    changed_.wait(lock);
  }
  const Piece piece = taken_.front();
  taken_.pop_front();
  // Joins the checksums without rereading content; the length must be that of the uncompressed
  // piece, not of its output.
  entry.crc = entry.delivered == 0 ? piece.crc
                                   : static_cast<std::uint32_t>(crc32_combine(
                                         entry.crc, piece.crc, static_cast<z_off_t>(piece.length)));
  // Swapping with an empty temporary gives up the storage at once, where clear() could keep its
  // capacity.
  if (++entry.delivered == entry.pieces) Bytes().swap(entry.content);
  handed_ = piece.buffer;
  return std::span<const std::uint8_t>(piece.buffer->output.get(), piece.output_size);
}

// Returns 0 for an entry that is unknown or already forgotten. The checksum is copied out first
// because the loop below removes the entry.
std::uint32_t DeflatePipeline::end_entry(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index < first_ || index >= first_ + entries_.size()) return 0;
  const std::uint32_t crc = entries_[index - first_].crc;
  // Every piece of a whole entry was taken and handed over: no worker refers to it any more.
  while (first_ <= index && entries_.front().delivered == entries_.front().pieces) {
    entries_.pop_front();
    ++first_;
  }
  return crc;
}

}  // namespace quorvel::commands::backup
