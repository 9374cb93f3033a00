#pragma once
// A small fixed pool of worker threads for the asynchronous commands.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Runs every task still queued (none after `close`), then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task, which answers its caller itself, errors included (the dispatcher wraps every
  // body); an exception that leaves it all the same is dropped, never ending the program. After
  // `close` the task is dropped without running.
  void post(std::function<void()> task);

  // The program is ending: the queued tasks are dropped unrun, and so is every later one. Tasks that
  // are running go on to their end.
  void close();

  // No task is running or queued.
  bool idle();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
