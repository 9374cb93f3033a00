#pragma once
// A real vault for document-library tests: a temporary data folder, a fresh random key, the
// encrypted database opened through the production init_db, and OCR adapter folders made from a
// script (the stand-in in tests/fixtures, or the real adapter) with Debian's python as interpreter.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "lib/app_state.hpp"
#include "security/blob.hpp"
#include "support/adapter_folder.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

class DocumentVault {
 public:
  DocumentVault() : dir_("quorvel-docs") {
    SecureBytes key(security::kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) ADD_FAILURE() << "no random bytes";
    key_ = key;
    auto db = db::init_db(data_dir(), this->key());
    if (!db) {
      ADD_FAILURE() << "init_db: " << db.error();
      return;
    }
    state_ = std::make_unique<AppState>(data_dir(), std::move(*db), std::move(key));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "app.quorvel.vault"; }
  std::filesystem::path documents_dir() const { return data_dir() / "documents"; }
  AppState& state() { return *state_; }
  security::KeyView key() const { return security::KeyView(key_.data(), security::kKeySize); }

  // A folder laid out as an installed adapter: venv_arm64/bin/python and ocr_adapter.py.
  std::filesystem::path make_adapter(const std::string& name, const std::filesystem::path& script) const {
    const std::filesystem::path adapter = dir_.path() / name;
    if (std::filesystem::exists(adapter)) return adapter;
    return make_adapter_folder(adapter, script);
  }
  std::filesystem::path stand_in_adapter() const {
    return make_adapter("stand-in-adapter", stand_in_adapter_script());
  }

 private:
  TempDir dir_;
  SecureBytes key_;
  std::unique_ptr<AppState> state_;
};

}  // namespace quorvel::testing
