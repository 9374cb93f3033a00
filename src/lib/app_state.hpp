#pragma once
// The state shared by the commands and the vault scheme: the one database connection behind its
// lock, and the vault key. Both can be replaced together by a restore, under the database lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "db/connection.hpp"
#include "security/blob.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel {

class AppState {
 public:
  // The data folder is kept absolute: the page paths stored in the database are absolute, and
  // every sweep of the folder compares its entries with them.
  AppState(const std::filesystem::path& data_dir, db::Connection db, SecureBytes master_key)
      : data_dir_(absolute_folder(data_dir)), db_(std::move(db)), master_key_(std::move(master_key)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Keeps the lock on the data folder for as long as the state lives (the life of the program).
  void hold_folder_lock(std::shared_ptr<const void> lock) { folder_lock_ = std::move(lock); }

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
  // them out: they hold a plain copy of the source and page images not sealed yet. Imports and a
  // restore keep apart: a restore replaces documents/ and the database under an import writing into
  // them, and an import started during a restore would write into a vault being swapped out.
  Status begin_import(const std::string& folder) {
    std::lock_guard lock(imports_mutex_);
    if (unusable_) return fail(*unusable_);
    if (restoring_) {
      return fail("A backup is being restored; import the file again once the restore has finished");
    }
    running_imports_.insert(folder);
    return {};
  }
  void end_import(const std::string& folder) {
    std::lock_guard lock(imports_mutex_);
    running_imports_.erase(folder);
  }
  std::set<std::string> running_imports() const {
    std::lock_guard lock(imports_mutex_);
    return running_imports_;
  }
  // A restore begins only when no import is running, and keeps new ones out until it ends.
  Status begin_restore() {
    std::lock_guard lock(imports_mutex_);
    if (unusable_) return fail(*unusable_);
    if (!running_imports_.empty()) {
      return fail("A document is being imported; restore the backup once the import has finished");
    }
    restoring_ = true;
    return {};
  }
  void end_restore() {
    std::lock_guard lock(imports_mutex_);
    restoring_ = false;
  }

  // A restore failed and its files could not all be put back: the data folder holds neither vault
  // whole, so nothing may write to it until the next start finishes the roll-back from the journal.
  // Every command that needs the vault answers `reason` from then on.
  void mark_unusable(std::string reason) {
    std::lock_guard lock(imports_mutex_);
    unusable_ = std::move(reason);
  }
  std::optional<std::string> unusable() const {
    std::lock_guard lock(imports_mutex_);
    return unusable_;
  }

  // The program has begun to end: from here on no command starts writing to the database (an import
  // cut short now leaves only its folder, which the next start removes).
  void begin_quitting() { quitting_.store(true); }
  bool quitting() const { return quitting_.load(); }

  // The program is ending while a command may still hold the database: the key is overwritten with
  // zeros without waiting for the database lock, and so is every copy the sealing jobs still hold
  // (the process ends right after; what a job sealed from then on is never named by a row, as the
  // rows are written only before the quit began). Nothing may use the state afterwards.
  void wipe_key_now() {
    begin_quitting();
    std::lock_guard key_lock(key_mutex_);
    secure_wipe(master_key_.data(), master_key_.size());
    for (SecureBytes* copy : key_copies_) secure_wipe(copy->data(), copy->size());
    key_wiped_ = true;
  }

  // A copy of the key held by one job; wiped with the key by wipe_key_now while the job holds it.
  // Empty when the key was not to be had. The state must outlive it.
  class KeyCopy {
   public:
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    ~KeyCopy() {
      if (!state_) return;
      std::lock_guard key_lock(state_->key_mutex_);
      state_->key_copies_.erase(&key_);
    }
    explicit operator bool() const { return state_ != nullptr; }
    const SecureBytes* operator->() const { return &key_; }
    const SecureBytes& operator*() const { return key_; }

   private:
    friend class AppState;
    KeyCopy() = default;
    // Called with the key lock held.
    explicit KeyCopy(const AppState& state) : state_(&state), key_(state.master_key_) {
      state.key_copies_.insert(&key_);
    }
    const AppState* state_ = nullptr;
    SecureBytes key_;
  };

  // A copy of the key for one sealing job, taken without the database lock; none once the program
  // has begun to end. The job checks under the lock that the key is still the vault's before it
  // writes rows naming what it sealed (a restore may have replaced it meanwhile).
  KeyCopy sealing_key() const {
    std::lock_guard key_lock(key_mutex_);
    if (key_wiped_ || quitting()) return KeyCopy();
    return KeyCopy(*this);
  }

  // A copy of the key for work that must not wait for the database lock (serving page images), read
  // under the lock the wipe takes; an empty buffer once the program has begun to end, so that nothing
  // is decrypted any more while the process goes.
  SecureBytes master_key_copy() const {
    std::lock_guard key_lock(key_mutex_);
    if (key_wiped_ || quitting()) return {};
    return master_key_;
  }

 private:
  static std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.lexically_normal();
  }

  std::shared_ptr<const void> folder_lock_;  // first, so it is let go last
  std::filesystem::path data_dir_;
  std::mutex db_mutex_;
  mutable std::mutex key_mutex_;
  mutable std::mutex imports_mutex_;
  std::atomic<bool> quitting_{false};
  bool key_wiped_ = false;
  mutable std::set<SecureBytes*> key_copies_;  // under key_mutex_
  std::set<std::string> running_imports_;
  bool restoring_ = false;
  std::optional<std::string> unusable_;
  db::Connection db_;
  SecureBytes master_key_;
};

}  // namespace quorvel
