#pragma once
// The state shared by the commands and the vault scheme: the one database connection behind its
// lock, and the vault key. Both can be replaced together by a restore, under the database lock.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "db/connection.hpp"
#include "lib/imports_in_flight.hpp"
#include "security/blob.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel {

class AppState {
 public:
  AppState(std::filesystem::path data_dir, db::Connection db, SecureBytes master_key)
      : data_dir_(std::move(data_dir)), db_(std::move(db)), master_key_(std::move(master_key)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Holds the database lock from construction to destruction.
  class Locked {
   public:
    explicit Locked(AppState& state) : lock_(state.db_mutex_), state_(state) {}
    db::Connection& db() { return state_.db_; }
    // The key as it stands while the lock is held.
    security::KeyView master_key() const {
      return security::KeyView(state_.master_key_.data(), security::kKeySize);
    }
    // Takes up another vault (after a restore): the new connection and key replace the old ones.
    void replace(db::Connection db, SecureBytes master_key) {
      std::lock_guard key_lock(state_.key_mutex_);
      state_.db_ = std::move(db);
      state_.master_key_ = std::move(master_key);
    }

   private:
    std::unique_lock<std::mutex> lock_;
    AppState& state_;
  };

  Locked lock() { return Locked(*this); }

  // The document folders (their names under documents/) of imports still running. An export leaves
  // them out: they hold a plain copy of the source and page images not sealed yet.
  void begin_import(const std::string& folder) {
    std::lock_guard lock(imports_mutex_);
    running_imports_.insert(folder);
  }
  void end_import(const std::string& folder) {
    std::lock_guard lock(imports_mutex_);
    running_imports_.erase(folder);
  }
  std::set<std::string> running_imports() const {
    std::lock_guard lock(imports_mutex_);
    return running_imports_;
  }

  // Which of imports and a restore may run (they exclude each other).
  ImportsInFlight& imports_in_flight() { return imports_in_flight_; }

  // The program is ending while a command may still hold the database: the key is overwritten with
  // zeros without waiting for the database lock. Nothing may use the state afterwards.
  void wipe_key_now() {
    std::lock_guard key_lock(key_mutex_);
    secure_wipe(master_key_.data(), master_key_.size());
  }

  // A copy of the key for work that must not wait for the database lock (serving page images).
  SecureBytes master_key_copy() const {
    std::lock_guard key_lock(key_mutex_);
    return master_key_;
  }

 private:
  std::filesystem::path data_dir_;
  std::mutex db_mutex_;
  mutable std::mutex key_mutex_;
  mutable std::mutex imports_mutex_;
  std::set<std::string> running_imports_;
  ImportsInFlight imports_in_flight_;
  db::Connection db_;
  SecureBytes master_key_;
};

}  // namespace quorvel
