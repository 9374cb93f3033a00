#pragma once
// Removes a file or folder when the work that made it does not finish: whatever ends the scope
// early (an error returned, an exception) leaves nothing half-written behind.
#include <filesystem>
#include <system_error>
#include <utility>

namespace quorvel {

class RemovalGuard {
 public:
  explicit RemovalGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovalGuard() {
    if (kept_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;

  // The work finished: the path stays.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace quorvel
