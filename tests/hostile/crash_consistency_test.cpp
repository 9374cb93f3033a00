// The vault survives a crash at any step of its writes. Each case starts an operation in a child
// process that is killed with SIGKILL at a named fault point, then opens the vault as the next
// start would and checks: it opens with the key it had (or, for a restore that got past its
// commit, the restored one), every document row's page images open under that key, and nothing
// committed before the operation is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "db/connection.hpp"
#include "hostile_support.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> filenames(AppState& state) {
  std::set<std::string> names;
  for (const auto& row : document_rows(state)) names.insert(row.filename);
  return names;
}

void expect_no_restore_leftovers(const fs::path& data_dir) {
  for (const char* name : {".restore-staging", ".restore-previous", ".restore-journal"}) {
    EXPECT_FALSE(fs::exists(data_dir / name)) << name << " left behind";
  }
}

// A vault with one committed document, made by the driver as the application would make it.
class CrashVault {
 public:
  CrashVault() : root_("quorvel-crash") { adapter_ = make_adapter_folder(root_.path() / "adapter"); }

  fs::path root() const { return root_.path(); }
  fs::path data_dir() const { return root_.path() / "app.quorvel.vault"; }
  const fs::path& adapter() const { return adapter_; }

  DriverRun run(const std::vector<std::string>& args, const std::string& fault = {}) {
    return run_driver(args, fault, adapter_, root_.path() / "runs");
  }

  // First start and one import of "first-scan.png" (one page, one block). Returns the vault key.
  SecureBytes prepare() {
    const fs::path source = root_.path() / "first-scan.png";
    write_text(source, "first document");
    auto imported = run({data_dir().string(), "import", source.string()});
    EXPECT_TRUE(imported.exited && imported.exit_code == 0) << imported.err;
    auto vault = open_like_start_up(data_dir());
    EXPECT_EQ(vault.error, "");
    return vault.key;
  }

  // prepare(), once: later calls put the vault back as the first one left it (rows name their pages
  // by their paths, so the vault is copied back into the same place rather than elsewhere).
  SecureBytes prepare_again() {
    const fs::path kept = root_.path() / "prepared";
    if (prepared_key_.empty()) {
      prepared_key_ = prepare();
      copy_folder(data_dir(), kept);
    } else {
      copy_folder(kept, data_dir());
    }
    return prepared_key_;
  }

 private:
  TempDir root_;
  fs::path adapter_;
  SecureBytes prepared_key_;
};

// --- import ----------------------------------------------------------------------------------

// A large import (three pages, 600 blocks) ended at each step, by SIGKILL and by a user's quit
// (SIGTERM): before the commit, inside SQLite's commit (after the journal's flush, after the
// database's flush, once the journal is gone) and after it. The next start finds the document either
// absent or whole: every page opening under the vault's key and every block there.
constexpr int kLargeImportPages = 3;
constexpr int kLargeImportBlocks = 600;

struct ImportEnd {
  const char* point;
  bool quit;  // SIGTERM at the point (the process goes on to its quit path); else SIGKILL there
};

void PrintTo(const ImportEnd& end, std::ostream* out) {
  *out << (end.quit ? "SIGTERM at " : "SIGKILL at ") << end.point;
}

std::string import_end_name(const ::testing::TestParamInfo<ImportEnd>& param) {
  std::string name = std::string(param.param.quit ? "quit_at_" : "kill_at_") + param.param.point;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The vault is made once for all the cases a test program runs; each case starts from a copy.
class ImportCrash : public ::testing::TestWithParam<ImportEnd> {
 protected:
  static void SetUpTestSuite() { vault_ = new CrashVault; }
  static void TearDownTestSuite() { delete vault_; }
  static CrashVault* vault_;
};
CrashVault* ImportCrash::vault_ = nullptr;

TEST_P(ImportCrash, LeavesTheDocumentAbsentOrWholeAndKeepsEveryCommittedOne) {
  CrashVault& vault = *vault_;
  const SecureBytes key = vault.prepare_again();
  ASSERT_EQ(key.size(), 32u);
  nlohmann::json blocks = nlohmann::json::array();
  for (int n = 0; n < kLargeImportBlocks; ++n) {
    blocks.push_back({{"text", "block " + std::to_string(n)},
                      {"bbox", {{0, 0}, {10, 0}, {10, 5}, {0, 5}}},
                      {"confidence", 0.5},
                      {"page", n % kLargeImportPages}});
  }
  const fs::path large = vault.root() / "large.json";
  write_text(large, nlohmann::json({{"pages", kLargeImportPages}, {"blocks", blocks}}).dump());

  const ImportEnd end = GetParam();
  DriverExtras extras;
  if (end.quit) extras.env["QUORVEL_FAULT_SIGNAL"] = "TERM";
  // How soon a quit ends the process is measured by the bench (quit_during_import), not here: a
  // quit that hangs is killed at the limit and fails the case.
  extras.limit = std::chrono::seconds(300);
  auto run = run_driver({vault.data_dir().string(), "import", large.string()}, end.point, vault.adapter(),
                        vault.root() / "runs", extras);
  ASSERT_FALSE(run.timed_out) << "the import's process did not end: " << run.err;
  if (end.quit) {
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << ": " << run.err;
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.exit_code << ": " << run.err;
  } else {
    ASSERT_TRUE(run.killed_at_fault())
        << "fault point not reached; exit " << run.exit_code << ": " << run.err;
  }

  auto reopened = open_like_start_up(vault.data_dir());
  ASSERT_EQ(reopened.error, "");
  EXPECT_EQ(reopened.key, key) << "the vault key changed";
  const auto rows = document_rows(*reopened.state);
  ASSERT_GE(rows.size(), 1u);
  ASSERT_LE(rows.size(), 2u);
  EXPECT_EQ(rows[0].filename, "first-scan.png");
  EXPECT_EQ(rows[0].blocks, 1);
  if (rows.size() == 2) {
    EXPECT_EQ(rows[1].filename, "large.json");
    EXPECT_EQ(rows[1].blocks, kLargeImportBlocks) << "the document was stored in part";
    EXPECT_EQ(rows[1].pages.size(), static_cast<std::size_t>(kLargeImportPages));
  }
  EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{});

  // The cut-short import's folder (its plain source copy and unsealed pages) is gone; every folder
  // left is one a row names, and holds nothing but its pages.
  std::set<fs::path> recorded;
  std::set<fs::path> pages;
  for (const auto& row : rows) {
    for (const auto& page : row.pages) {
      recorded.insert(fs::path(page).parent_path());
      pages.insert(page);
    }
  }
  for (const auto& entry : fs::directory_iterator(vault.data_dir() / "documents")) {
    EXPECT_TRUE(recorded.count(entry.path()) == 1) << "left behind: " << entry.path();
    for (const auto& file : fs::recursive_directory_iterator(entry.path())) {
      EXPECT_TRUE(pages.count(file.path()) == 1) << "left behind: " << file.path();
    }
  }
}

constexpr const char* kImportEndPoints[] = {
    "import.copied",
    "import.adapter_done",
    "import.seal_written@1",
    "import.page_sealed@1",
    "import.page_sealed@3",
    "import.copy_removed",
    "import.document_row",
    "import.block_row@1",
    "import.block_row@300",
    "import.before_commit",
    "import.commit.sync@1",
    "import.commit.sync@2",
    "import.commit.journal_deleted",
    "import.committed",
};

std::vector<ImportEnd> import_ends() {
  std::vector<ImportEnd> ends;
  for (bool quit : {false, true}) {
    for (const char* point : kImportEndPoints) ends.push_back({point, quit});
  }
  return ends;
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, ImportCrash, ::testing::ValuesIn(import_ends()), import_end_name);

// --- keystore ----------------------------------------------------------------------------------

TEST(KeystoreCrash, FirstStartKilledInsideTheKeystoreWriteStartsCleanlyNextTime) {
  CrashVault vault;
  auto run = vault.run({vault.data_dir().string(), "start"}, "write_file_atomic.before_rename@1");
  ASSERT_TRUE(run.killed_at_fault()) << run.err;
  EXPECT_FALSE(fs::exists(vault.data_dir() / ".keystore")) << "a keystore appeared before its rename";

  auto reopened = open_like_start_up(vault.data_dir());
  ASSERT_EQ(reopened.error, "");
  EXPECT_EQ(fs::file_size(vault.data_dir() / ".keystore"), 76u);
  EXPECT_TRUE(document_rows(*reopened.state).empty());
}

// --- conversion of the older store -------------------------------------------------------------

class LegacyConversionCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(LegacyConversionCrash, FinishesAtTheNextStartWithEveryRowAndFile) {
  CrashVault vault;
  const fs::path legacy = vault.root() / "com.dembrasol.document_manager";
  fs::create_directories(legacy / "documents");
  write_text(legacy / "documents" / "a.png", "legacy page A");
  write_text(legacy / "documents" / "b.png", "legacy page B");
  {
    auto db = db::Connection::open(legacy / "documents.db");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(
        db->execute("CREATE TABLE documents (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, "
                    "file_path TEXT NOT NULL UNIQUE, imported_at DATETIME DEFAULT CURRENT_TIMESTAMP)")
            .ok());
    ASSERT_TRUE(
        db->execute("CREATE TABLE document_blocks (id INTEGER PRIMARY KEY AUTOINCREMENT, document_id "
                    "INTEGER NOT NULL, text TEXT NOT NULL, box_coords TEXT NOT NULL, confidence REAL NOT "
                    "NULL, FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE)")
            .ok());
    for (const char* name : {"a.png", "b.png"}) {
      ASSERT_TRUE(db->execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                              {std::string(name), (legacy / "documents" / name).string()})
                      .ok());
      ASSERT_TRUE(
          db->execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES "
                      "(last_insert_rowid(), 'text', '[[0,0]]', 0.5)")
              .ok());
    }
  }

  auto run = vault.run({vault.data_dir().string(), "start"}, GetParam());
  ASSERT_TRUE(run.killed_at_fault()) << "fault point not reached; exit " << run.exit_code << ": " << run.err;

  auto reopened = open_like_start_up(vault.data_dir());
  ASSERT_EQ(reopened.error, "");
  const auto rows = document_rows(*reopened.state);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.blocks, 1) << row.filename;
    ASSERT_EQ(row.pages.size(), 1u);
    EXPECT_EQ(row.pages[0], (vault.data_dir() / "documents" / row.filename).string());
  }
  EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{});
  EXPECT_EQ(read_text(legacy / "documents" / "a.png"), "legacy page A") << "the older store was changed";
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, LegacyConversionCrash,
                         ::testing::Values("legacy.database_copied", "write_file_atomic.before_rename@2",
                                           "legacy.file_sealed@1", "legacy.file_sealed@2",
                                           "legacy.before_rename"),
                         fault_point_test_name);

// --- restore -----------------------------------------------------------------------------------

// The vault to restore over (one document, "first-scan.png") and an archive of another vault (one
// document, "source-scan.png") with its own key: made once for all the tests a test program runs,
// and every run restores over a fresh copy of the vault.
struct RestoreSetting {
  CrashVault vault;
  SecureBytes old_key, new_key;
  std::string archive;
  std::string error;  // why it could not be made
};

class RestoreCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setting_ = new RestoreSetting;
    CrashVault& vault = setting_->vault;
    setting_->old_key = vault.prepare();
    copy_folder(vault.data_dir(), vault.root() / "template");

    const fs::path source_dir = vault.root() / "source" / "app.quorvel.vault";
    const fs::path source_file = vault.root() / "source-scan.png";
    write_text(source_file, "document of the other vault");
    auto imported = vault.run({source_dir.string(), "import", source_file.string()});
    fs::create_directories(vault.root() / "archives");
    auto exported =
        vault.run({source_dir.string(), "export", (vault.root() / "archives").string(), kPassword});
    const std::string prefix = "export_backup: ";
    if (imported.exit_code != 0 || exported.exit_code != 0 || !exported.out.starts_with(prefix)) {
      setting_->error = imported.err + exported.err + exported.out;
      return;
    }
    setting_->archive = nlohmann::json::parse(exported.out.substr(prefix.size())).get<std::string>();
    setting_->new_key = open_like_start_up(source_dir).key;
  }
  static void TearDownTestSuite() { delete setting_; }

  void SetUp() override {
    ASSERT_EQ(setting_->error, "") << "the vault and archive to restore could not be made";
    ASSERT_EQ(setting_->new_key.size(), 32u);
  }

  // Restores over a fresh copy of the vault, killed at `fault`. Returns whether the fault was reached.
  bool restore_killed_at(const std::string& fault) {
    copy_folder(vault_.root() / "template", vault_.data_dir());
    auto run = vault_.run({vault_.data_dir().string(), "restore", archive_, kPassword}, fault);
    if (!run.killed_at_fault()) {
      EXPECT_TRUE(run.exited && run.exit_code == 0) << fault << ": " << run.err;
      return false;
    }
    return true;
  }

  // The vault as the next start finds it is one whole vault, the old one or the restored one.
  // Returns true for the restored one.
  bool check_whole_vault(const std::string& fault) {
    auto reopened = open_like_start_up(vault_.data_dir());
    EXPECT_EQ(reopened.error, "") << fault;
    if (!reopened.state) return false;
    const bool restored = reopened.key == new_key_;
    EXPECT_TRUE(restored || reopened.key == old_key_) << fault << ": the vault has a third key";
    const std::set<std::string> expected = {restored ? "source-scan.png" : "first-scan.png"};
    EXPECT_EQ(filenames(*reopened.state), expected) << fault;
    EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{}) << fault;
    expect_no_restore_leftovers(vault_.data_dir());
    return restored;
  }

  // Kills the restore at the 1st, 2nd, ... time `point` is reached until a run gets through.
  void kill_at_every_occurrence_of(const std::string& point) {
    int killed = 0;
    std::set<bool> outcomes;
    for (int n = 1; n <= 60; ++n) {
      const std::string fault = point + "@" + std::to_string(n);
      const bool reached = restore_killed_at(fault);
      outcomes.insert(check_whole_vault(fault));
      if (!reached) break;
      ++killed;
    }
    EXPECT_GT(killed, 1) << point << " was reached too rarely to test anything";
    EXPECT_TRUE(outcomes.contains(true)) << "no run ended with the restored vault";
  }

  static constexpr const char* kPassword = "restore password";
  static RestoreSetting* setting_;
  CrashVault& vault_ = setting_->vault;
  const SecureBytes& old_key_ = setting_->old_key;
  const SecureBytes& new_key_ = setting_->new_key;
  const std::string& archive_ = setting_->archive;
};
RestoreSetting* RestoreCrash::setting_ = nullptr;

TEST_F(RestoreCrash, KilledAtEachSwapStepLeavesOneWholeVault) {
  kill_at_every_occurrence_of("restore.swap_step");
}

TEST_F(RestoreCrash, KilledInsideEachFileWriteLeavesOneWholeVault) {
  kill_at_every_occurrence_of("write_file_atomic.before_rename");
}

// Inside every flush the database engine makes while the driver starts and restores: the start's
// own commit, the staged database's preparation and, before the swap commits, any write of the
// reopened restored database. A hot journal that a kill leaves must only ever meet its own database.
TEST_F(RestoreCrash, KilledInsideEachDatabaseCommitLeavesOneWholeVault) {
  kill_at_every_occurrence_of("sqlite.sync");
}

}  // namespace
}  // namespace quorvel::testing
