#include "commands/backup/deflate_pipeline.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace {

constexpr int kDeflateLevel = 6;
// The largest entry content the archive takes without the large-file option.
constexpr std::uint64_t kMaxContent = 0xFFFFFFFFu;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// The whole file, never through a link; a file that is no regular file reads as what it gives at
// once.
Result<Bytes> read_whole(const std::filesystem::path& file) {
  if (injected_failure("export.read_file")) return fail(os_error_text(EIO));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return fail(os_error_text(errno));
  Bytes content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxContent) {
      ::close(fd);
      return fail("Large file option has not been set");
    }
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err == EAGAIN ? EIO : err));
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
    if (content.size() > kMaxContent) {
      ::close(fd);
      return fail("Large file option has not been set");
    }
  }
  ::close(fd);
  return content;
}

Result<DeflatedEntry> deflate(libdeflate_compressor* compressor, const Bytes& content) {
  DeflatedEntry entry;
  entry.size = content.size();
  entry.crc = libdeflate_crc32(0, content.data(), content.size());
  entry.data.resize(libdeflate_deflate_compress_bound(compressor, content.size()));
  const std::size_t written = libdeflate_deflate_compress(compressor, content.data(), content.size(),
                                                          entry.data.data(), entry.data.size());
  if (written == 0) return fail("Failed to compress an entry of the backup archive");
  entry.data.resize(written);
  entry.data.shrink_to_fit();
  return entry;
}

}  // namespace

DeflatePipeline::DeflatePipeline() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  window_ = 2 * static_cast<std::size_t>(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

DeflatePipeline::~DeflatePipeline() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::size_t DeflatePipeline::push(Job job) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    index = jobs_.size() - 1;
  }
  changed_.notify_all();
  return index;
}

std::size_t DeflatePipeline::add(Bytes content) {
  Job job;
  job.input = std::move(content);
  return push(std::move(job));
}

std::size_t DeflatePipeline::add_file(std::filesystem::path file) {
  Job job;
  job.file = std::move(file);
  job.from_file = true;
  return push(std::move(job));
}

void DeflatePipeline::work() {
  Compressor compressor(libdeflate_alloc_compressor(kDeflateLevel));
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || (next_ < jobs_.size() && next_ < released_ + window_); });
    if (stopping_) return;
    Job& job = jobs_[next_++];  // a deque keeps its elements in place as it grows at the back
    lock.unlock();

    Result<DeflatedEntry> result = fail("Failed to allocate a Deflate compressor");
    if (compressor) {
      if (job.from_file) {
        auto content = read_whole(job.file);
        result = content ? deflate(compressor.get(), *content) : Result<DeflatedEntry>(content.failure());
      } else {
        result = deflate(compressor.get(), job.input);
        Bytes().swap(job.input);
      }
    }

    lock.lock();
    if (result) {
      job.output = std::move(*result);
    } else {
      job.error = result.error();
    }
    job.done = true;
    lock.unlock();
    changed_.notify_all();
  }
}

Result<const DeflatedEntry*> DeflatePipeline::wait(std::size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= jobs_.size()) return fail("No such entry in the backup archive");
  changed_.wait(lock, [&] { return jobs_[index].done; });
  const Job& job = jobs_[index];
  if (!job.error.empty()) return fail(job.error);
  return &job.output;
}

void DeflatePipeline::release(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    if (index < jobs_.size()) Bytes().swap(jobs_[index].output.data);
    released_ = std::max(released_, index + 1);
  }
  changed_.notify_all();
}

}  // namespace quorvel::commands::backup
