#pragma once
// Real vaults, archive fixtures and folder snapshots for the backup tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_state.hpp"
#include "support/secure_bytes.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

// A vault as start-up makes it: its key from ".keystore" (initialize_master_key) and its database
// through init_db, in a data folder named "app.quorvel.vault" inside a temporary folder.
class BackupVault {
 public:
  explicit BackupVault(const std::string& prefix = "quorvel-backup");
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path documents_dir() const { return data_dir_ / "documents"; }
  AppState& state() { return *state_; }
  SecureBytes key() { return state_->master_key_copy(); }

  // A document folder with the pages sealed under the vault key, one row and one block; returns
  // the pages' absolute paths.
  std::vector<std::filesystem::path> add_document(const std::string& filename,
                                                  const std::vector<Bytes>& pages);
  // file_path of every row, by filename.
  std::map<std::string, std::string> document_paths();

 private:
  TempDir dir_;
  std::filesystem::path data_dir_;
  std::unique_ptr<AppState> state_;
};

// A small file system of its own (tmpfs with `options`, "size=96m" say) at `at`, or at a fresh
// temporary folder; unmounted when it goes. Mounting needs root: mounted() says whether it worked.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& options, const std::filesystem::path& at = {});
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<TempDir> own_;
  std::filesystem::path path_;
  bool mounted_ = false;
};

// Makes temporary folders (TempDir, BackupVault) under `folder` while it lives.
class TemporaryFoldersIn {
 public:
  explicit TemporaryFoldersIn(const std::filesystem::path& folder);
  ~TemporaryFoldersIn();
  TemporaryFoldersIn(const TemporaryFoldersIn&) = delete;
  TemporaryFoldersIn& operator=(const TemporaryFoldersIn&) = delete;

 private:
  std::string previous_;
  bool had_previous_ = false;
};

Bytes bytes_of(const std::string& text);
Bytes sample_page(const std::string& name);  // a fixture scan's bytes

// Every file and folder under `root`: relative path -> content ("<folder>" for folders).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Shell commands (zip tools, zstd, python) with their standard output.
std::string run(const std::string& command, int* status = nullptr);
std::string shell_quote(const std::string& text);

// ---- archives written entry by entry, headers and all ----

struct RawEntry {
  std::string name;  // raw bytes, NUL allowed
  Bytes data;        // as stored: already compressed for methods other than 0
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  Bytes extra;  // extra fields, in the local header and the central directory alike
};

RawEntry stored_entry(const std::string& name, const Bytes& content);
// Compressed by the zstd command-line tool.
RawEntry zstd_entry(const std::string& name, const Bytes& content);
// Compressed with method 0 (stored), 8 (Deflate, by Python's zlib), 12 (bzip2) or 93 (Zstandard).
RawEntry compressed_entry(const std::string& name, const Bytes& content, std::uint16_t method);
// A stored entry named `name` that carries a Unicode-path extra field naming `unicode_path`.
RawEntry entry_with_unicode_path(const std::string& name, const std::string& unicode_path,
                                 const Bytes& content);
void write_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries);

// Name and content of every entry, in central-directory order (read with Python's zipfile).
std::vector<std::pair<std::string, Bytes>> archive_entries(const std::filesystem::path& archive);

}  // namespace quorvel::testing
