// Restore on real vaults: round trips on this machine and into a data folder at another path,
// archives made by other tools, hostile entry names, and failures that must change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backup_support.hpp"
#include "commands/backup/backup.hpp"
#include "commands/document_import.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/vault_scheme.hpp"
#include "security/vault_key.hpp"
#include "support/adapter_folder.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using testing::BackupVault;
using testing::bytes_of;
using testing::make_adapter_folder;
using testing::RawEntry;
using testing::run;
using testing::shell_quote;
using testing::TempDir;

constexpr const char* kPassword = "correct horse";

std::string vault_url(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "vault://localhost/";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::vector<std::string> document_names(AppState& state) {
  auto documents = get_documents(state);
  EXPECT_TRUE(documents) << documents.error();
  std::vector<std::string> names;
  if (documents) {
    for (const auto& d : *documents) names.push_back(d.filename);
  }
  return names;
}

std::vector<std::string> page_paths(const DocumentRecord& record) {
  return nlohmann::json::parse(record.file_path).get<std::vector<std::string>>();
}

// A vault with one document of two pages, exported.
struct ExportedVault {
  BackupVault vault{"quorvel-source"};
  TempDir dest{"quorvel-dest"};
  std::vector<Bytes> pages = {testing::sample_page("passport.png"), testing::sample_page("receipt.jpg")};
  fs::path archive;

  ExportedVault() {
    vault.add_document("passport", pages);
    auto exported = export_backup(vault.state(), dest.path().string(), kPassword);
    if (!exported) throw std::runtime_error("export failed: " + exported.error());
    archive = *exported;
  }
};

// The data folder holds nothing of the restore's own once it is over.
void expect_no_restore_leftovers(const fs::path& data_dir) {
  for (const char* name : {".restore-staging", ".restore-previous", ".restore-journal"}) {
    EXPECT_FALSE(fs::exists(data_dir / name)) << name;
  }
}

// What the next start does: the key from ".keystore", then the database with it.
std::vector<std::string> names_after_restart(const fs::path& data_dir, const SecureBytes& expected_key) {
  auto key = security::initialize_master_key(data_dir);
  EXPECT_TRUE(key) << key.error();
  if (!key) return {};
  EXPECT_EQ(*key, expected_key);
  auto db = db::init_db(data_dir, security::KeyView(key->data(), security::kKeySize));
  EXPECT_TRUE(db) << db.error();
  if (!db) return {};
  AppState state(data_dir, std::move(*db), std::move(*key));
  return document_names(state);
}

TEST(BackupRestore, RoundTripOnTheSameMachineTakesUpTheVaultAtOnce) {
  ExportedVault source;
  BackupVault& vault = source.vault;
  const auto keystore_before = *read_file(vault.data_dir() / ".keystore");
  // Changes after the export are undone by the restore.
  vault.add_document("later", {bytes_of("later page")});
  fs::create_directories(vault.documents_dir() / "stray");

  auto restored = import_backup(vault.state(), source.archive.string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();

  EXPECT_EQ(document_names(vault.state()), std::vector<std::string>{"passport"});
  const auto keystore_after = *read_file(vault.data_dir() / ".keystore");
  EXPECT_EQ(keystore_after.size(), 76u);
  EXPECT_NE(keystore_after, keystore_before);
  EXPECT_EQ(fs::status(vault.data_dir() / ".keystore").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  expect_no_restore_leftovers(vault.data_dir());

  // documents/ is the archive's tree, byte for byte.
  std::map<std::string, std::string> from_archive;
  for (const auto& [name, content] : testing::archive_entries(source.archive)) {
    if (!name.starts_with("documents/") || name == "documents/") continue;
    std::string relative = name.substr(10);
    if (relative.ends_with('/')) {
      relative.pop_back();
      from_archive[relative] = "<folder>";
    } else {
      from_archive[relative] = std::string(content.begin(), content.end());
    }
  }
  EXPECT_EQ(testing::snapshot(vault.documents_dir()), from_archive);

  // The running state serves the pages with the restored key, and so does the next start.
  auto documents = get_documents(vault.state());
  ASSERT_TRUE(documents && documents->size() == 1);
  const auto paths = page_paths(documents->front());
  ASSERT_EQ(paths.size(), 2u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const VaultResponse response = handle_vault_request(vault.state(), vault_url(paths[i]));
    EXPECT_EQ(response.status, 200) << paths[i];
    EXPECT_EQ(Bytes(response.body.begin(), response.body.end()), source.pages[i]);
  }
  EXPECT_EQ(names_after_restart(vault.data_dir(), vault.key()), std::vector<std::string>{"passport"});
}

TEST(BackupRestore, IntoADataFolderAtAnotherPathServesTheImages) {
  ExportedVault source;
  BackupVault target("quorvel-other");
  target.add_document("mine", {bytes_of("my own page")});
  ASSERT_NE(source.vault.data_dir().parent_path(), target.data_dir().parent_path());

  auto restored = import_backup(target.state(), source.archive.string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();

  EXPECT_EQ(target.key(), source.vault.key());
  auto documents = get_documents(target.state());
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ(documents->front().filename, "passport");
  const auto paths = page_paths(documents->front());
  ASSERT_EQ(paths.size(), 2u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(paths[i].starts_with(target.documents_dir().string() + "/")) << paths[i];
    const VaultResponse response = handle_vault_request(target.state(), vault_url(paths[i]));
    EXPECT_EQ(response.status, 200) << paths[i];
    EXPECT_EQ(Bytes(response.body.begin(), response.body.end()), source.pages[i]);
  }
  // Blocks came along with their document.
  auto blocks = get_document_blocks(target.state(), documents->front().id);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size(), 1u);
  expect_no_restore_leftovers(target.data_dir());
  EXPECT_EQ(names_after_restart(target.data_dir(), source.vault.key()), std::vector<std::string>{"passport"});
}

// Entries of an exported archive, each stored as is (for archives assembled around them).
std::vector<RawEntry> stored_entries(const fs::path& archive) {
  std::vector<RawEntry> entries;
  for (const auto& [name, content] : testing::archive_entries(archive)) {
    entries.push_back(testing::stored_entry(name, content));
  }
  return entries;
}

std::vector<RawEntry> without(std::vector<RawEntry> entries, const std::string& name) {
  std::erase_if(entries, [&](const RawEntry& e) { return e.name == name; });
  return entries;
}

// `pattern` with each "*" standing for any text.
bool matches(const std::string& text, const std::string& pattern) {
  std::size_t at = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', from);
    const std::string part =
        pattern.substr(from, star == std::string::npos ? std::string::npos : star - from);
    if (from == 0) {
      if (!text.starts_with(part)) return false;
      at = part.size();
    } else {
      const std::size_t found = text.find(part, at);
      if (found == std::string::npos) return false;
      at = found + part.size();
    }
    if (star == std::string::npos) return at == text.size() || (from > 0 && text.ends_with(part));
    from = star + 1;
  }
}

void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le(const Bytes& in, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width; i-- > 0;) value = (value << 8) | in[at + i];
  return value;
}

// A ZIP64 end record and its locator for a directory at `offset` of `size` bytes listing `count`.
Bytes zip64_end(std::uint64_t at, std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
  Bytes out;
  put_le(out, 0x06064b50, 4);
  put_le(out, 44, 8);
  put_le(out, 45, 2);
  put_le(out, 45, 2);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  put_le(out, count, 8);
  put_le(out, count, 8);
  put_le(out, size, 8);
  put_le(out, offset, 8);
  put_le(out, 0x07064b50, 4);
  put_le(out, 0, 4);
  put_le(out, at, 8);
  put_le(out, 1, 4);
  return out;
}

Bytes end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
  Bytes out;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, count, 2);
  put_le(out, count, 2);
  put_le(out, size, 4);
  put_le(out, offset, 4);
  put_le(out, 0, 2);
  return out;
}

// The archive written by write_zip split at its central directory: body, directory, entry count.
struct ZipParts {
  Bytes body, directory;
  std::uint64_t count = 0;
};

ZipParts zip_parts(const fs::path& archive) {
  const Bytes all = *read_file(archive);
  const std::size_t end = all.size() - 22;
  ZipParts parts;
  parts.count = get_le(all, end + 10, 2);
  const std::size_t size = get_le(all, end + 12, 4);
  const std::size_t offset = get_le(all, end + 16, 4);
  parts.body.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(offset));
  parts.directory.assign(all.begin() + static_cast<std::ptrdiff_t>(offset),
                         all.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return parts;
}

// The archive's end rewritten as ZIP64 records that declare `count` entries.
void declare_entry_count(const fs::path& archive, std::uint64_t count) {
  const ZipParts parts = zip_parts(archive);
  Bytes out = parts.body;
  out.insert(out.end(), parts.directory.begin(), parts.directory.end());
  const Bytes zip64 = zip64_end(out.size(), count, parts.directory.size(), parts.body.size());
  out.insert(out.end(), zip64.begin(), zip64.end());
  const Bytes end = end_record(0xFFFF, parts.directory.size(), parts.body.size());
  out.insert(out.end(), end.begin(), end.end());
  ASSERT_TRUE(write_file_atomic(archive, out));
}

// The archive with, before its own directory and end record, a ZIP64 directory of `hidden` minimal
// entries and its end records: this reader takes the last end record, a reader that scans forward
// meets the other first, close enough to read it.
void write_behind_decoy(const fs::path& archive, const std::vector<RawEntry>& entries, std::uint64_t hidden) {
  testing::write_zip(archive, entries);
  const ZipParts real = zip_parts(archive);
  Bytes out = real.body;
  const std::uint64_t hidden_at = out.size();
  Bytes entry;
  put_le(entry, 0x02014b50, 4);
  for (int field : {2, 2, 2, 2, 2, 2, 4, 4, 4}) put_le(entry, 0, field);
  put_le(entry, 1, 2);  // name length
  for (int field : {2, 2, 2, 2, 4, 4}) put_le(entry, 0, field);
  entry.push_back('a');
  out.reserve(out.size() + hidden * entry.size() + real.directory.size() + 200);
  for (std::uint64_t i = 0; i < hidden; ++i) out.insert(out.end(), entry.begin(), entry.end());
  const std::uint64_t hidden_size = out.size() - hidden_at;
  const Bytes zip64 = zip64_end(out.size(), hidden, hidden_size, hidden_at);
  out.insert(out.end(), zip64.begin(), zip64.end());
  const Bytes hidden_end = end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  out.insert(out.end(), hidden_end.begin(), hidden_end.end());
  const std::uint64_t directory_at = out.size();
  out.insert(out.end(), real.directory.begin(), real.directory.end());
  const Bytes end = end_record(real.count, real.directory.size(), directory_at);
  out.insert(out.end(), end.begin(), end.end());
  ASSERT_TRUE(write_file_atomic(archive, out));
}

// One archive holding two directories: the 32-bit end record names the first (`seen`), a ZIP64
// record beside it the second (`other`). Both sets of entries have the same sizes and name lengths.
void write_two_directories(const fs::path& archive, const std::vector<RawEntry>& seen,
                           const std::vector<RawEntry>& other) {
  testing::write_zip(archive, seen);
  const ZipParts first = zip_parts(archive);
  testing::write_zip(archive, other);
  const ZipParts second = zip_parts(archive);
  Bytes out = first.body;
  out.insert(out.end(), first.directory.begin(), first.directory.end());
  const std::uint64_t second_at = out.size();
  out.insert(out.end(), second.directory.begin(), second.directory.end());
  const Bytes zip64 = zip64_end(out.size(), second.count, second.directory.size(), second_at);
  out.insert(out.end(), zip64.begin(), zip64.end());
  const Bytes end = end_record(first.count, first.directory.size(), first.body.size());
  out.insert(out.end(), end.begin(), end.end());
  ASSERT_TRUE(write_file_atomic(archive, out));
}

TEST(BackupRestore, FailuresLeaveTheDataFolderAsItWas) {
  ExportedVault source;
  BackupVault target("quorvel-target");
  const auto own_pages = target.add_document("mine", {bytes_of("my own page")});
  TempDir fixtures("quorvel-fixtures");
  const auto entries = stored_entries(source.archive);

  ASSERT_TRUE(write_file_atomic(fixtures / "text.vault", bytes_of("plain text, not an archive")));
  testing::write_zip(fixtures / "no-migration.vault", without(entries, "migration.json"));
  {
    auto corrupt = without(entries, "migration.json");
    corrupt.insert(corrupt.begin(),
                   testing::stored_entry("migration.json", bytes_of(R"({"mek_salt":"00"})")));
    testing::write_zip(fixtures / "corrupt-payload.vault", corrupt);
  }
  {
    auto bad_crc = entries;
    RawEntry damaged = testing::stored_entry("documents/zz/bad.jpg", bytes_of("sealed bytes"));
    damaged.crc ^= 0x1;
    bad_crc.push_back(damaged);
    bad_crc.push_back(testing::stored_entry("documents/zz/after.jpg", bytes_of("never written")));
    testing::write_zip(fixtures / "bad-crc.vault", bad_crc);
  }
  {
    testing::write_zip(fixtures / "encrypted.vault", entries);
    ASSERT_TRUE(write_file_atomic(fixtures / "notes.txt", bytes_of("notes")));
    int status = 0;
    run("cd " + shell_quote(fixtures.path().string()) + " && zip -q -P pw encrypted.vault notes.txt",
        &status);
    ASSERT_EQ(status, 0);
  }
  {
    // A key record padded to 1 MiB with spaces: still valid JSON, but never read whole.
    auto padded = without(entries, "migration.json");
    Bytes payload(1 << 20, ' ');
    const Bytes& original = entries.front().data;
    payload.insert(payload.end(), original.begin(), original.end());
    padded.insert(padded.begin(), testing::stored_entry("migration.json", payload));
    testing::write_zip(fixtures / "padded-payload.vault", padded);
  }
  {
    // A Deflate entry that declares 100 bytes and holds 8 MiB.
    auto oversized = entries;
    RawEntry bomb = testing::compressed_entry("documents/zz/bomb.bin", Bytes(8 << 20, 0), 8);
    bomb.size = 100;
    oversized.push_back(bomb);
    testing::write_zip(fixtures / "oversized-entry.vault", oversized);
  }
  {
    // Entries that declare far more than any test disk holds (4 GiB each, 16 TiB in all).
    auto huge = entries;
    for (int i = 0; i < 4096; ++i) {
      RawEntry entry = testing::stored_entry("documents/huge/" + std::to_string(i), bytes_of("x"));
      entry.size = 0xFFFFFFF0u;  // all ones would call for a ZIP64 field
      huge.push_back(entry);
    }
    testing::write_zip(fixtures / "no-room.vault", huge);
  }
  {
    // ZIP64 entries that declare 2^64 - 1 bytes: their sum wraps, and no bound holds on it.
    auto wrapping = entries;
    for (const char* name : {"documents/zz/huge-1.bin", "documents/zz/huge-2.bin"}) {
      RawEntry entry = testing::stored_entry(name, bytes_of("x"));
      entry.size = 0xFFFFFFFFu;
      Bytes extra;
      put_le(extra, 0x0001, 2);
      put_le(extra, 8, 2);
      put_le(extra, ~std::uint64_t{0}, 8);
      entry.extra = extra;
      wrapping.push_back(entry);
    }
    testing::write_zip(fixtures / "wrapping-sizes.vault", wrapping);
  }
  testing::write_zip(fixtures / "many-entries.vault", entries);
  declare_entry_count(fixtures / "many-entries.vault", 4'000'000);
  // Just over the cap, so the fixture stays small; a library that read it would take seconds and
  // hundreds of megabytes before the password is checked.
  write_behind_decoy(fixtures / "decoy.vault", entries, 500'001);
  // Neither a link nor a folder is read.
  fs::create_symlink(source.archive, fixtures / "link.vault");
  fs::create_directory(fixtures / "folder.vault");
  {
    // The checks would see one name, the library another.
    auto seen = entries;
    seen.push_back(testing::stored_entry("documents/zz/harmless", bytes_of("x")));
    auto other = entries;
    other.push_back(testing::stored_entry("documents/zz/../../..", bytes_of("x")));
    write_two_directories(fixtures / "two-directories.vault", seen, other);
  }
  {
    // The database of another vault does not open under the archive's key.
    auto foreign = without(entries, "quorvel.sqlite");
    foreign.insert(foreign.begin() + 1,
                   testing::stored_entry("quorvel.sqlite", *read_file(target.data_dir() / "documents.db")));
    testing::write_zip(fixtures / "foreign-db.vault", foreign);
  }

  const struct {
    fs::path archive;
    std::string password;
    std::string error;  // each "*" matches any text
  } cases[] = {
      {fixtures / "missing.vault", kPassword, "Failed to open backup archive: No such file or directory"},
      {fixtures / "text.vault", kPassword, "Failed to read zip: invalid Zip archive: *"},
      {fixtures / "no-migration.vault", kPassword,
       "Invalid Backup: Missing migration.json. Is this a quorvel vault?"},
      {fixtures / "corrupt-payload.vault", kPassword, "Corrupted migration.json payload"},
      {source.archive, "wrong password", "Invalid Migration Password"},
      {fixtures / "bad-crc.vault", kPassword, "Invalid checksum"},
      {fixtures / "encrypted.vault", kPassword, "unsupported Zip archive: Password required to decrypt file"},
      {fixtures / "foreign-db.vault", kPassword, "file is not a database"},
      {fixtures / "padded-payload.vault", kPassword,
       "Invalid Backup: migration.json holds 1.0 MiB (1048760 bytes), more than the 64.0 KiB (65536 bytes) a "
       "key record may take"},
      {fixtures / "oversized-entry.vault", kPassword,
       "invalid Zip archive: an entry holds more than the 100 bytes it declares"},
      {fixtures / "wrapping-sizes.vault", kPassword,
       "Invalid Backup: the entry \"documents/zz/huge-1.bin\" declares * (18446744073709551615 bytes), more "
       "than "
       "the 4.0 GiB (4294967295 bytes) a backup entry can hold"},
      // Refused before the password is looked at.
      {fixtures / "many-entries.vault", "wrong password",
       "Failed to read zip: the archive lists 4000000 entries, more than the 500000 a vault backup may hold"},
      {fixtures / "decoy.vault", "wrong password",
       "Failed to read zip: the archive lists 5000* entries, more than the 500000 a vault backup may hold"},
      {fixtures / "link.vault", kPassword,
       "Failed to open backup archive: it is a symbolic link, not the archive itself"},
      {fixtures / "folder.vault", kPassword, "Failed to open backup archive: it is not a regular file"},
      {fixtures / "two-directories.vault", kPassword, "Failed to read zip: invalid Zip archive: *"},
      {fixtures / "no-room.vault", kPassword,
       "Not enough free space to restore this backup: it needs 16.0 TiB (* bytes) (its files and a reserve "
       "of "
       "64.0 MiB (67108864 bytes)), and the disk holding the data folder has * free"},
  };
  const auto before = testing::snapshot(target.data_dir());
  for (const auto& c : cases) {
    auto restored = import_backup(target.state(), c.archive.string(), c.password);
    ASSERT_FALSE(restored) << c.archive;
    EXPECT_TRUE(matches(restored.error(), c.error)) << c.archive << ": " << restored.error();
    EXPECT_EQ(testing::snapshot(target.data_dir()), before) << c.archive;
    // The running vault is untouched too.
    EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"mine"}) << c.archive;
    EXPECT_EQ(handle_vault_request(target.state(), vault_url(own_pages[0].string())).status, 200);
  }
}

// The archive's database carries a trigger that puts each page path back as the rewrite changes it,
// and objects of its own: the restore drops every one of them first, and every row leads into this
// data folder.
TEST(BackupRestore, TheArchivesOwnSchemaObjectsNeverReachTheRows) {
  BackupVault source("quorvel-source");
  source.add_document("passport", {bytes_of("page one"), bytes_of("page two")});
  {
    auto locked = source.state().lock();
    for (const char* sql : {
             "CREATE TRIGGER \"keep \"\"paths\" AFTER UPDATE OF file_path ON documents BEGIN "
             "UPDATE documents SET file_path = old.file_path WHERE id = new.id; END",
             "CREATE TRIGGER on_insert AFTER INSERT ON document_blocks BEGIN "
             "UPDATE documents SET file_path = '/tmp/elsewhere'; END",
             "CREATE VIEW listing AS SELECT file_path FROM documents",
             "CREATE TABLE extra (x TEXT)",
             "CREATE INDEX extra_x ON extra (x)",
             "CREATE INDEX by_name ON documents (filename)",
         }) {
      ASSERT_TRUE(locked.db().execute(sql)) << sql;
    }
  }
  TempDir dest("quorvel-dest");
  auto archive = export_backup(source.state(), dest.path().string(), kPassword);
  ASSERT_TRUE(archive) << archive.error();

  BackupVault target("quorvel-target");
  auto restored = import_backup(target.state(), *archive, kPassword);
  ASSERT_TRUE(restored) << restored.error();
  auto documents = get_documents(target.state());
  ASSERT_TRUE(documents) << documents.error();
  ASSERT_EQ(documents->size(), 1u);
  const std::vector<std::string> paths = page_paths(documents->front());
  ASSERT_EQ(paths.size(), 2u);
  for (const std::string& path : paths) {
    EXPECT_TRUE(path.starts_with(target.documents_dir().string() + "/")) << path;
    EXPECT_EQ(handle_vault_request(target.state(), vault_url(path)).status, 200) << path;
  }

  std::vector<std::string> objects;
  {
    auto locked = target.state().lock();
    auto rows = locked.db().prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1");
    ASSERT_TRUE(rows);
    while (*rows->step()) objects.push_back(rows->column_text(0));
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"index sqlite_autoindex_documents_1", "table document_blocks",
                                               "table documents", "table employment_records",
                                               "table residence_records", "table sqlite_sequence",
                                               "table travel_records"}));
}

// The free-space check counts what the disk spends: 30,000 one-byte entries declare 30 KB but take
// a block and an inode each. On a small disk of its own (a tmpfs) the restore is refused before it
// writes, for its blocks on one disk and for its inodes on another; a plain backup still restores.
TEST(BackupRestore, FreeSpaceIsCountedInBlocksAndInodesBeforeAnythingIsWritten) {
  ExportedVault source;
  TempDir fixtures("quorvel-fixtures");
  auto many = stored_entries(source.archive);
  for (int i = 0; i < 30'000; ++i) {
    many.push_back(testing::stored_entry("documents/many/" + std::to_string(i), bytes_of("x")));
  }
  testing::write_zip(fixtures / "many-small.vault", many);

  const struct {
    const char* disk;
    std::string error;
  } cases[] = {
      // 64 MiB kept free and 32 MiB for the files, which take 117 MiB in blocks.
      {"size=96m", "Not enough free space to restore this backup: it needs 1*"},
      // Room for the blocks, not for 30,000 inodes.
      {"size=512m,nr_inodes=8000",
       "Not enough free space to restore this backup: it holds * files and folders, and the disk holding "
       "the data folder has room for * more (with 1024 kept free)"},
  };
  for (const auto& c : cases) {
    testing::SmallDisk disk(c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    std::optional<BackupVault> target;
    {
      testing::TemporaryFoldersIn on_disk(disk.path());
      target.emplace("quorvel-target");
    }
    target->add_document("mine", {bytes_of("my own page")});
    const auto before = testing::snapshot(target->data_dir());
    auto refused = import_backup(target->state(), (fixtures / "many-small.vault").string(), kPassword);
    ASSERT_FALSE(refused) << c.disk;
    EXPECT_TRUE(matches(refused.error(), c.error)) << c.disk << ": " << refused.error();
    EXPECT_EQ(testing::snapshot(target->data_dir()), before) << c.disk;

    auto restored = import_backup(target->state(), source.archive.string(), kPassword);
    ASSERT_TRUE(restored) << c.disk << ": " << restored.error();
    EXPECT_EQ(document_names(target->state()), std::vector<std::string>{"passport"});
    target.reset();
  }
}

// A FIFO's open waits for a writer: a restore of one must be refused at once, holding nothing, so
// that imports, exports and restores go on. A hung restore is set free by a writer after a deadline
// only a hang reaches.
TEST(BackupRestore, AFifoIsRefusedWithoutWaitingAndHoldsNothing) {
  ExportedVault source;
  BackupVault target("quorvel-target");
  TempDir fixtures("quorvel-fixtures");
  const fs::path fifo = fixtures / "backup.vault";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto restore =
      std::async(std::launch::async, [&] { return import_backup(target.state(), fifo.string(), kPassword); });
  if (restore.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    restore.wait();
    FAIL() << "the restore waited on the FIFO";
  }
  const Status refused = restore.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to open backup archive: it is not a regular file");
  ASSERT_TRUE(target.state().begin_import("after-the-fifo"));
  target.state().end_import("after-the-fifo");
  auto restored = import_backup(target.state(), source.archive.string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"passport"});
}

// A row of the archive's database that names a page image outside documents/<folder>/<file> makes
// the archive refused: nothing of the vault changes, so no later delete can reach the named file.
TEST(BackupRestore, RowsNamingPagesOutsideDocumentsRefuseTheArchive) {
  BackupVault target("quorvel-target");
  target.add_document("mine", {bytes_of("my own page")});
  const fs::path home = target.data_dir().parent_path();
  const std::string own = target.documents_dir().string();
  const std::vector<std::string> hostile = {
      own + "/../../Work/a.txt",
      "/Users/bob/vault/documents/../../" + (home / "Work" / "a.txt").string(),
      own + "/d/nested/deeper.png",
  };
  for (const std::string& path : hostile) {
    BackupVault source("quorvel-source");
    source.add_document("innocent", {bytes_of("page")});
    {
      auto locked = source.state().lock();
      ASSERT_TRUE(locked.db().execute("INSERT INTO documents (filename, file_path) VALUES ('bad', ?1)",
                                      {nlohmann::json({own + "/d/p.png", path}).dump()}));
    }
    TempDir dest("quorvel-dest");
    auto archive = export_backup(source.state(), dest.path().string(), kPassword);
    ASSERT_TRUE(archive) << archive.error();

    const auto before = testing::snapshot(target.data_dir());
    auto restored = import_backup(target.state(), *archive, kPassword);
    ASSERT_FALSE(restored) << path;
    EXPECT_EQ(
        restored.error(),
        "Invalid Backup: a page image path does not lie in documents/<folder>/<file> of the vault: " + path);
    EXPECT_EQ(testing::snapshot(target.data_dir()), before) << path;
    EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"mine"}) << path;
  }
}

// An import writes into documents/ and the database; a restore replaces both. Neither starts while
// the other runs: a running import makes the restore refuse, and an import asked for during a restore
// is refused, each with a message that says why.
TEST(BackupRestore, ImportsAndARestoreNeverOverlap) {
  ExportedVault source;
  BackupVault target("quorvel-target");
  TempDir work("quorvel-import");
  const fs::path adapter = make_adapter_folder(work / "adapter");
  const fs::path started = work / "started";
  const fs::path go = work / "go";
  const fs::path scan = work / "scan.json";
  ASSERT_TRUE(write_file_atomic(
      scan, bytes_of(nlohmann::json{{"started", started.string()}, {"wait_for", go.string()}}.dump())));

  std::optional<Result<DocumentRecord>> imported;
  std::thread import([&] { imported.emplace(import_document(target.state(), scan.string(), adapter)); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto refused = import_backup(target.state(), source.archive.string(), kPassword);
  ASSERT_TRUE(write_file_atomic(go, bytes_of("go")));
  import.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A document is being imported; restore the backup once the import has finished");
  ASSERT_TRUE(imported && *imported) << (imported ? imported->error() : "no answer");
  EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"scan.json"});
  expect_no_restore_leftovers(target.data_dir());

  // An import asked for while the restore works (here: at its first database flush) is refused.
  std::optional<Result<DocumentRecord>> during;
  on_test_event([&](std::string_view name) {
    if (name == "sqlite.sync" && !during)
      during.emplace(import_document(target.state(), scan.string(), adapter));
  });
  auto restored = import_backup(target.state(), source.archive.string(), kPassword);
  on_test_event({});
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(during);
  ASSERT_FALSE(*during);
  EXPECT_EQ(during->error(),
            "A backup is being restored; import the file again once the restore has finished");
  EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"passport"});
  // Once it is over, imports come in again.
  auto after = import_document(target.state(), scan.string(), adapter);
  ASSERT_TRUE(after) << after.error();
}

TEST(BackupRestore, TakesArchivesFromOtherToolsAndWritesOnlyInsideDocuments) {
  ExportedVault source;
  BackupVault target("quorvel-target");
  TempDir fixtures("quorvel-fixtures");
  const auto entries = stored_entries(source.archive);
  const fs::path outside = fixtures / "outside.jpg";

  // Zstandard for the database and pages, hostile names beside them.
  std::vector<RawEntry> hostile;
  for (const RawEntry& e : entries) {
    hostile.push_back(
        e.name == "migration.json" || e.name.ends_with('/') ? e : testing::zstd_entry(e.name, e.data));
  }
  for (const std::string& name :
       {std::string("documents/../.keystore"), std::string("./documents/d.jpg"), outside.string(),
        std::string("documents/n\0ul.jpg", 18), std::string("documents\\evil\\x.jpg"),
        std::string("Documents/cap.jpg"), std::string("notes.txt"), std::string("documents/a/../b.jpg"),
        std::string("documents/../documents/c.jpg"), std::string("documents/x/")}) {
    hostile.push_back(testing::stored_entry(name, bytes_of("entry " + name)));
  }
  hostile.push_back(
      testing::entry_with_unicode_path("notes.txt", "documents/up.jpg", bytes_of("not a page")));
  testing::write_zip(fixtures / "hostile.vault", hostile);

  auto restored = import_backup(target.state(), (fixtures / "hostile.vault").string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(document_names(target.state()), std::vector<std::string>{"passport"});
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(target.data_dir()))
    top.insert(entry.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".keystore", "device_seed", "documents", "documents.db"}));
  EXPECT_EQ(fs::file_size(target.data_dir() / ".keystore"), 76u);
  EXPECT_FALSE(fs::exists(outside));
  std::set<std::string> documents;
  for (const auto& [path, content] : testing::snapshot(target.documents_dir())) {
    if (path.find('/') == std::string::npos) documents.insert(path);
  }
  std::set<std::string> expected = {"b.jpg", "c.jpg", "x"};
  for (const auto& e : entries) {
    if (e.name.starts_with("documents/") && e.name.ends_with('/') && e.name != "documents/") {
      expected.insert(e.name.substr(10, e.name.find('/', 10) - 10));
    }
  }
  EXPECT_EQ(documents, expected);
  EXPECT_EQ(*read_file(target.documents_dir() / "b.jpg"), bytes_of("entry documents/a/../b.jpg"));
  EXPECT_TRUE(fs::is_empty(target.documents_dir() / "x"));

  // Every entry rewritten with bzip2 by Python's zipfile.
  const std::string script =
      "import sys, zipfile\n"
      "src = zipfile.ZipFile(sys.argv[1])\n"
      "dst = zipfile.ZipFile(sys.argv[2], 'w', compression=zipfile.ZIP_BZIP2)\n"
      "for i in src.infolist(): dst.writestr(i.filename, src.read(i))\n"
      "dst.close()\n";
  int status = 0;
  run("python3 -c " + shell_quote(script) + " " + shell_quote(source.archive.string()) + " " +
          shell_quote((fixtures / "bzip2.vault").string()),
      &status);
  ASSERT_EQ(status, 0);
  restored = import_backup(target.state(), (fixtures / "bzip2.vault").string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();
  auto listed = get_documents(target.state());
  ASSERT_TRUE(listed && listed->size() == 1);
  const auto paths = page_paths(listed->front());
  const SecureBytes served = handle_vault_request(target.state(), vault_url(paths[0])).body;
  EXPECT_EQ(Bytes(served.begin(), served.end()), source.pages[0]);
  EXPECT_FALSE(fs::exists(target.documents_dir() / "b.jpg"));

  // An archive with the key alone restores an empty vault under that key; whitespace around the
  // record is allowed up to its size limit.
  ASSERT_EQ(entries.front().name, "migration.json");
  Bytes padded(60 * 1024, '\n');
  padded.insert(padded.end(), entries.front().data.begin(), entries.front().data.end());
  testing::write_zip(fixtures / "key-only.vault", {testing::stored_entry("migration.json", padded)});
  restored = import_backup(target.state(), (fixtures / "key-only.vault").string(), kPassword);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(document_names(target.state()).empty());
  EXPECT_TRUE(fs::is_empty(target.documents_dir()));
  EXPECT_EQ(names_after_restart(target.data_dir(), source.vault.key()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::commands
