#include "commands/backup/flusher.hpp"

#include <system_error>

#include "commands/backup/swap.hpp"

namespace quorvel::commands::backup {

namespace {
// Enough flushes in flight for the disk to take several at once; more only wait in its queue.
constexpr unsigned kFlushThreads = 4;
}  // namespace

BackgroundFlusher::BackgroundFlusher() {
  for (unsigned i = 0; i < kFlushThreads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: finish() flushes what is left itself
    }
  }
}

BackgroundFlusher::~BackgroundFlusher() { (void)finish(); }

void BackgroundFlusher::add(std::filesystem::path file) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(file));
  }
  wake_.notify_one();
}

void BackgroundFlusher::run() {
  for (;;) {
    std::filesystem::path file;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      file = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto synced = sync_path(file); !synced) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = synced.failure();
    }
  }
}

Status BackgroundFlusher::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Without threads of its own (none could be started) the files are flushed here.
  while (!queue_.empty()) {
    if (auto synced = sync_path(queue_.front()); !synced && !failure_) failure_ = synced.failure();
    queue_.pop_front();
  }
  if (failure_) return *failure_;
  return {};
}

}  // namespace quorvel::commands::backup
