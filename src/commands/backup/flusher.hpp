#pragma once
// Flushes written files to disk on a few threads of its own while the writer goes on with the next
// ones, so that the wait for the disk overlaps the decompression instead of following it.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands::backup {

class BackgroundFlusher {
 public:
  BackgroundFlusher();
  ~BackgroundFlusher();  // waits for the files handed in so far
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // Queues one written file for its fsync.
  void add(std::filesystem::path file);
  // Waits until every queued file is flushed; the first failure, if any.
  Status finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::filesystem::path> queue_;
  bool closing_ = false;
  std::optional<Failure> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::commands::backup
