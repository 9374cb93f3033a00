#pragma once
// Keeps imports and restores apart: a restore replaces documents/ and the database under an import
// that is writing into them, and an import started during a restore writes into a vault that is
// being swapped out. Imports count themselves in; a restore closes the door for as long as it
// runs, and only when no import is inside.
#include <mutex>
#include <utility>

#include "support/result.hpp"

namespace quorvel {

class ImportsInFlight {
 public:
  // Held by an import or a restore for as long as it runs; leaving is automatic.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), restore_(other.restore_) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave(restore_);
    }

   private:
    friend class ImportsInFlight;
    Pass(ImportsInFlight* gate, bool restore) : gate_(gate), restore_(restore) {}
    ImportsInFlight* gate_;
    bool restore_;
  };

  // An import comes in unless a restore is running.
  Result<Pass> enter_import() {
    std::lock_guard lock(mutex_);
    if (restoring_) {
      return fail("A backup is being restored; import the file again once the restore has finished");
    }
    ++imports_;
    return Pass(this, false);
  }

  // A restore comes in only when no import is running, and keeps new ones out until it ends.
  Result<Pass> enter_restore() {
    std::lock_guard lock(mutex_);
    if (imports_ > 0) {
      return fail("A document is being imported; restore the backup once the import has finished");
    }
    restoring_ = true;
    return Pass(this, true);
  }

 private:
  void leave(bool restore) {
    std::lock_guard lock(mutex_);
    if (restore) {
      restoring_ = false;
    } else {
      --imports_;
    }
  }

  std::mutex mutex_;
  int imports_ = 0;
  bool restoring_ = false;
};

}  // namespace quorvel
