#include "support/read_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "support/files.hpp"

namespace quorvel {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

struct ReadAhead::Job {
  int fd;
  std::uint8_t* out;
  std::size_t length;
  off_t offset;
  std::size_t slices;
  // The first slice nobody has taken yet; whoever moves it past a slice reads that slice.
  std::atomic<std::size_t> next{0};
  // Per slice: 1 once its read ended, whether it succeeded or not.
  std::unique_ptr<std::atomic<std::uint32_t>[]> done;
  std::atomic<bool> failed{false};

  Job(int fd_, std::uint8_t* out_, std::size_t length_, off_t offset_)
      : fd(fd_),
        out(out_),
        length(length_),
        offset(offset_),
        slices((length_ + kSlice - 1) / kSlice),
        done(new std::atomic<std::uint32_t>[slices]) {
    for (std::size_t i = 0; i < slices; ++i) done[i].store(0, std::memory_order_relaxed);
  }

  void read_slice(std::size_t i) {
    const std::size_t begin = i * kSlice;
    const std::size_t size = std::min(kSlice, length - begin);
    if (!read_exactly_at(fd, out + begin, size, offset + static_cast<off_t>(begin))) {
      failed.store(true, std::memory_order_release);
    }
    done[i].store(1, std::memory_order_release);
    done[i].notify_all();
  }

  // Takes and reads the next slice nobody has taken; false when none is left or a read failed.
  bool read_next() {
    if (failed.load(std::memory_order_acquire)) return false;
    const std::size_t i = next.fetch_add(1, std::memory_order_acq_rel);
    if (i >= slices) return false;
    read_slice(i);
    return true;
  }

  // Waits for a slice another thread is reading: a read of one slice out of the page cache takes
  // microseconds, so a short spin first, then a sleep for reads that wait on the disk.
  void wait_done(std::size_t i) const {
    for (int spin = 0; spin < 1000; ++spin) {
      if (done[i].load(std::memory_order_acquire) != 0) return;
      cpu_relax();
    }
    while (done[i].load(std::memory_order_acquire) == 0) done[i].wait(0, std::memory_order_acquire);
  }
};

namespace {

// The one helper thread: it takes the job on offer, reads slices until none is left, and tells the
// job's owner when it no longer touches the job. Started on first use and kept for the program's
// life (never destroyed, so nothing waits for it at exit).
class Helper {
 public:
  static Helper& get() {
    static Helper* const helper = new Helper;
    return *helper;
  }

  // Offers a job; false when the helper is not running or already has one on offer, in which case
  // the owner simply reads everything itself.
  bool offer(ReadAhead::Job* job) {
    {
      const std::lock_guard lock(mutex_);
      if (!running_ || offered_ != nullptr) return false;
      offered_ = job;
    }
    offered_changed_.notify_one();
    return true;
  }

  // After this the helper neither holds the job nor will take it.
  void withdraw(ReadAhead::Job* job) {
    std::unique_lock lock(mutex_);
    if (offered_ == job) offered_ = nullptr;
    released_.wait(lock, [&] { return working_on_ != job; });
  }

 private:
  Helper() {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;  // no thread to spare: every read happens on the caller's thread
    }
  }

  [[noreturn]] void run() {
    for (;;) {
      ReadAhead::Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        offered_changed_.wait(lock, [&] { return offered_ != nullptr; });
        job = std::exchange(offered_, nullptr);
        working_on_ = job;
      }
      while (job->read_next()) {
      }
      {
        const std::lock_guard lock(mutex_);
        working_on_ = nullptr;
      }
      released_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable offered_changed_;
  std::condition_variable released_;
  ReadAhead::Job* offered_ = nullptr;
  ReadAhead::Job* working_on_ = nullptr;
  bool running_ = false;
};

}  // namespace

ReadAhead::ReadAhead(int fd, std::uint8_t* out, std::size_t length, off_t offset)
    : job_(std::make_unique<Job>(fd, out, length, offset)) {
  // One slice is read on the caller's thread anyway; a helper pays off only from the second.
  if (job_->slices > 1) offered_ = Helper::get().offer(job_.get());
}

ReadAhead::~ReadAhead() {
  // No slice is taken from here on, and the helper lets go of the job before the buffer goes.
  job_->next.store(job_->slices, std::memory_order_release);
  if (offered_) Helper::get().withdraw(job_.get());
}

bool ReadAhead::wait_for(std::size_t end) {
  Job& job = *job_;
  const std::size_t needed = (std::min(end, job.length) + kSlice - 1) / kSlice;
  for (std::size_t i = 0; i < needed; ++i) {
    while (job.done[i].load(std::memory_order_acquire) == 0) {
      std::size_t next = job.next.load(std::memory_order_acquire);
      if (next > i) {
        job.wait_done(i);  // the helper has it
        break;
      }
      if (job.next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) job.read_slice(next);
    }
    if (job.failed.load(std::memory_order_acquire)) return false;
  }
  return true;
}

}  // namespace quorvel
