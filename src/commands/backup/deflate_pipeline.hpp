#pragma once
// Compresses the entries of a backup archive on every core while the archive is written in entry
// order: each entry is read whole and deflated at level 6 (libdeflate) by the next free worker, a
// bounded number of entries ahead of the writer, so memory stays a few entries deep.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

struct DeflatedEntry {
  Bytes data;  // the raw Deflate stream
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // of the content before compression
};

class DeflatePipeline {
 public:
  DeflatePipeline();
  ~DeflatePipeline();
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;

  // Entries are numbered in the order they are added, from 0.
  std::size_t add(Bytes content);
  // The file is read whole when a worker takes it up; a read failure is that entry's failure, told
  // in the system's words.
  std::size_t add_file(std::filesystem::path file);

  // Waits until the entry is compressed. Its data stays until release().
  Result<const DeflatedEntry*> wait(std::size_t index);
  // The writer is done with the entry: its memory goes, and a worker may move on.
  void release(std::size_t index);

 private:
  struct Job {
    Bytes input;
    std::filesystem::path file;
    bool from_file = false;
    bool done = false;
    std::string error;
    DeflatedEntry output;
  };

  std::size_t push(Job job);
  void work();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::size_t next_ = 0;      // the first entry no worker has taken
  std::size_t released_ = 0;  // every entry before this one has been written
  std::size_t window_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quorvel::commands::backup
