// The swap of a restored vault into the data folder, interrupted after every step: start-up's
// recovery must leave the old vault or the new one, whole, never a mix and never neither.
#include "commands/backup/swap.hpp"

#include <gtest/gtest.h>

#include "backup_support.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/staging.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/vault_scheme.hpp"
#include "security/vault_key.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using backup::SwapStep;
using testing::BackupVault;
using testing::bytes_of;
using testing::TempDir;

using Snapshot = std::map<std::string, std::string>;

// The snapshot without what lives under the given top-level folder.
Snapshot without_folder(Snapshot files, const std::string& folder) {
  std::erase_if(
      files, [&](const auto& item) { return item.first == folder || item.first.starts_with(folder + "/"); });
  return files;
}

// The file names of the documents the vault lists, or the listing's error.
std::vector<std::string> document_names(AppState& state) {
  auto documents = get_documents(state);
  if (!documents) return {"list: " + documents.error()};
  std::vector<std::string> names;
  for (const auto& d : *documents) names.push_back(d.filename);
  return names;
}

std::vector<std::string> open_like_start_up(const fs::path& data_dir) {
  auto key = security::initialize_master_key(data_dir);
  if (!key) return {"key: " + key.error()};
  auto db = db::init_db(data_dir, security::KeyView(key->data(), security::kKeySize));
  if (!db) return {"db: " + db.error()};
  AppState state(data_dir, std::move(*db), std::move(*key));
  return document_names(state);
}

// The first path whose presence or content differs, empty when the two are equal.
std::string difference(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end()) return path + " is gone";
    if (it->second != content) return path + " changed";
  }
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) return path + " appeared";
  }
  return {};
}

// A vault with the document "current" and, staged beside it, a restored vault with "incoming";
// the database closed, as the swap closes it before it moves the files.
class StagedVaults {
 public:
  StagedVaults() {
    incoming_.add_document("incoming", {bytes_of("incoming page")});
    auto archive = export_backup(incoming_.state(), dest_.path().string(), "pw");
    if (!archive) throw std::runtime_error(archive.error());
    current_.add_document("current", {bytes_of("current page")});
    auto staged = backup::stage_backup(current_.data_dir(), *archive, "pw");
    if (!staged) throw std::runtime_error(staged.error());
    current_.state().lock().db().close();
  }
  const fs::path& data_dir() const { return current_.data_dir(); }

 private:
  BackupVault incoming_{"quorvel-incoming"};
  TempDir dest_{"quorvel-dest"};
  BackupVault current_{"quorvel-current"};
};

TEST(RestoreSwap, AnInterruptionAtAnyStepLeavesOneWholeVault) {
  StagedVaults vaults;
  const fs::path data_dir = vaults.data_dir();

  // The two vaults that may result: the current one, or the staged one in its place.
  const Snapshot laid_out = testing::snapshot(data_dir);
  const Snapshot old_vault = without_folder(laid_out, ".restore-staging");
  Snapshot new_vault = old_vault;
  for (const char* item : {".keystore", "documents.db", "documents"})
    new_vault = without_folder(new_vault, item);
  for (const auto& [path, content] : laid_out) {
    if (path.starts_with(".restore-staging/")) new_vault[path.substr(17)] = content;
  }
  ASSERT_NE(old_vault, new_vault);

  const std::size_t step_count = backup::plan_swap(data_dir).size();
  std::size_t commit_at = 0;
  for (const SwapStep& step : backup::plan_swap(data_dir)) {
    if (step.kind == SwapStep::Kind::commit_journal) break;
    ++commit_at;
  }
  for (std::size_t done = 0; done <= step_count; ++done) {
    TempDir copy("quorvel-interrupted");
    const fs::path interrupted = copy.path() / "app.quorvel.vault";
    fs::copy(data_dir, interrupted, fs::copy_options::recursive);
    const std::vector<SwapStep> steps = backup::plan_swap(interrupted);
    for (std::size_t i = 0; i < done; ++i) ASSERT_TRUE(backup::apply_swap_step(interrupted, steps[i])) << i;

    ASSERT_TRUE(recover_interrupted_restore(interrupted)) << "after " << done << " steps";
    const bool committed = done > commit_at;
    EXPECT_EQ(testing::snapshot(interrupted), committed ? new_vault : old_vault)
        << "after " << done << " steps";

    // A real start on both sides of the commit point.
    if (done == commit_at || done == commit_at + 1) {
      EXPECT_EQ(open_like_start_up(interrupted),
                std::vector<std::string>{committed ? "incoming" : "current"});
    }
  }
}

// A power cut after every move but before the data folder's flush: the previous folder's flush kept
// the replaced files there while the data folder still names them too (one file under two names),
// and the staging folder still names what was moved in. The replaced vault is in place: the
// roll-back takes each such file for not moved and goes on, to the replaced vault whole.
TEST(RestoreSwap, RollBackTakesAFileUnderItsLiveAndItsSetAsideNameForNotMoved) {
  StagedVaults vaults;
  const fs::path data_dir = vaults.data_dir();
  const Snapshot old_vault = without_folder(testing::snapshot(data_dir), ".restore-staging");

  const fs::path previous = data_dir / ".restore-previous";
  const fs::path staging = data_dir / ".restore-staging";
  const std::vector<SwapStep> steps = backup::plan_swap(data_dir);
  for (const SwapStep& step : steps) {
    if (step.kind == SwapStep::Kind::sync) break;
    ASSERT_TRUE(backup::apply_swap_step(data_dir, step));
  }
  // What the disk holds after the cut: the moved-in items under their staging names only, the
  // replaced files under both names (the folder, which cannot have two names, only aside).
  for (const char* item : {".keystore", "documents.db", "documents"}) {
    fs::rename(data_dir / item, staging / item);
    if (fs::is_regular_file(previous / item)) fs::create_hard_link(previous / item, data_dir / item);
  }

  auto recovered = recover_interrupted_restore(data_dir);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(difference(old_vault, testing::snapshot(data_dir)), "");
  EXPECT_EQ(open_like_start_up(data_dir), std::vector<std::string>{"current"});
}

TEST(RestoreSwap, RecoveryWithoutAReadableJournalOnlyPutsBackWhatWaitsAside) {
  TempDir dir;
  const fs::path data_dir = dir / "vault";
  fs::create_directories(data_dir / ".restore-previous" / "documents" / "d");
  fs::create_directories(data_dir / ".restore-staging");
  fs::create_directories(data_dir / "documents");
  ASSERT_TRUE(write_file_atomic(data_dir / ".restore-previous" / ".keystore", bytes_of("old key")));
  ASSERT_TRUE(
      write_file_atomic(data_dir / ".restore-previous" / "documents" / "d" / "p", bytes_of("old page")));
  ASSERT_TRUE(write_file_atomic(data_dir / ".keystore", bytes_of("new key")));
  ASSERT_TRUE(write_file_atomic(data_dir / "documents.db", bytes_of("old db, never moved")));
  ASSERT_TRUE(write_file_atomic(data_dir / ".restore-journal", bytes_of("{\"state\":\"swa")));  // cut short
  ASSERT_TRUE(write_file_atomic(data_dir / ".restore-journal.tmp-123", bytes_of("partial")));

  ASSERT_TRUE(recover_interrupted_restore(data_dir));
  EXPECT_EQ(testing::snapshot(data_dir), (Snapshot{{".keystore", "old key"},
                                                   {"documents", "<folder>"},
                                                   {"documents/d", "<folder>"},
                                                   {"documents/d/p", "old page"},
                                                   {"documents.db", "old db, never moved"}}));

  // With no journal at all nothing live was touched: only a staging folder is left to remove.
  fs::create_directories(data_dir / ".restore-staging" / "documents");
  ASSERT_TRUE(recover_interrupted_restore(data_dir));
  EXPECT_FALSE(fs::exists(data_dir / ".restore-staging"));
  EXPECT_EQ(*read_file(data_dir / ".keystore"), bytes_of("old key"));

  // The first start of all runs it before the data folder exists.
  EXPECT_TRUE(recover_interrupted_restore(dir / "not-created-yet"));
  EXPECT_FALSE(fs::exists(dir / "not-created-yet"));
}

// A staged restore over a vault with one document, the swap applied up to (not including) the
// step that commits it: the live files are the restored vault's, the old ones wait aside.
struct SwapUpToCommit {
  BackupVault incoming{"quorvel-incoming"};
  TempDir dest{"quorvel-dest"};
  BackupVault current{"quorvel-current"};
  SecureBytes restored_key;

  SwapUpToCommit() {
    incoming.add_document("incoming", {bytes_of("incoming page")});
    auto archive = export_backup(incoming.state(), dest.path().string(), "pw");
    if (!archive) throw std::runtime_error(archive.error());
    current.add_document("current", {bytes_of("current page")});
    auto staged = backup::stage_backup(current.data_dir(), *archive, "pw");
    if (!staged) throw std::runtime_error(staged.error());
    restored_key = std::move(*staged);
    current.state().lock().db().close();
    for (const SwapStep& step : backup::plan_swap(current.data_dir())) {
      if (step.kind == SwapStep::Kind::commit_journal) break;
      if (auto applied = backup::apply_swap_step(current.data_dir(), step); !applied)
        throw std::runtime_error(applied.error());
    }
  }
};

// The journal of a commit of the live (restored) database, taken while it is hot: after it was
// flushed with its header and before the engine deleted it.
Bytes hot_journal_of_live_database(const fs::path& data_dir, const SecureBytes& key) {
  const fs::path journal = data_dir / "documents.db-journal";
  Bytes taken;
  on_test_event([&](std::string_view name) {
    if (name != "sqlite.sync") return;
    if (auto content = read_file(journal); content && !content->empty() && content->front() != 0) {
      taken = std::move(*content);
    }
  });
  {
    auto db =
        db::open_prepared_db(data_dir / "documents.db", security::KeyView(key.data(), security::kKeySize));
    if (!db) throw std::runtime_error(db.error());
    if (auto updated = db->execute("UPDATE documents SET filename = filename || ' (changed)'"); !updated)
      throw std::runtime_error(updated.error());
  }
  on_test_event({});
  return taken;
}

// A hot journal of the restored database lies live when the swap is cut short before its commit
// (a reopen or commit of that database was killed). Recovery must not let the engine apply it to
// the old database it puts back: the next start opens the old vault whole.
TEST(RestoreSwap, AHotJournalOfTheRestoredDatabaseNeverReachesTheOldOne) {
  SwapUpToCommit swap;
  const fs::path data_dir = swap.current.data_dir();
  const Bytes old_database = *read_file(data_dir / ".restore-previous" / "documents.db");
  const Bytes journal = hot_journal_of_live_database(data_dir, swap.restored_key);
  ASSERT_GT(journal.size(), 512u) << "no hot journal was taken";
  ASSERT_TRUE(write_file_atomic(data_dir / "documents.db-journal", journal));

  ASSERT_TRUE(recover_interrupted_restore(data_dir));
  EXPECT_FALSE(fs::exists(data_dir / "documents.db-journal"));
  EXPECT_EQ(*read_file(data_dir / "documents.db"), old_database);
  EXPECT_EQ(open_like_start_up(data_dir), std::vector<std::string>{"current"});
  for (const char* name : {".restore-staging", ".restore-previous", ".restore-journal"}) {
    EXPECT_FALSE(fs::exists(data_dir / name)) << name;
  }
}

// While the swap is uncommitted the engine writes nothing at all: the restored database was
// prepared inside the staging folder, and its reopen in place only reads.
TEST(RestoreSwap, NoDatabaseIsWrittenWhileTheSwapIsUncommitted) {
  BackupVault incoming("quorvel-incoming");
  incoming.add_document("incoming", {bytes_of("incoming page")});
  TempDir dest("quorvel-dest");
  auto archive = export_backup(incoming.state(), dest.path().string(), "pw");
  ASSERT_TRUE(archive) << archive.error();
  BackupVault current("quorvel-current");
  current.add_document("current", {bytes_of("current page")});
  const fs::path journal = current.data_dir() / ".restore-journal";

  int flushes = 0;
  int flushes_while_swapping = 0;
  on_test_event([&](std::string_view name) {
    if (name != "sqlite.sync") return;
    ++flushes;
    auto text = read_file(journal);
    if (text && std::string(text->begin(), text->end()).find("swapping") != std::string::npos)
      ++flushes_while_swapping;
  });
  auto restored = import_backup(current.state(), archive->c_str(), "pw");
  on_test_event({});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_GT(flushes, 0) << "the engine's flushes were not seen";
  EXPECT_EQ(flushes_while_swapping, 0);
  EXPECT_EQ(document_names(current.state()), std::vector<std::string>{"incoming"});
}

// The replaced vault's own journal (a commit of it that a crash cut short before the restore began)
// is not a stranger: it goes aside with its database and comes back with it, wherever the swap
// stopped, and the engine then finishes that old commit's roll-back.
TEST(RestoreSwap, TheReplacedDatabasesOwnJournalComesBackWithIt) {
  BackupVault incoming("quorvel-incoming");
  incoming.add_document("incoming", {bytes_of("incoming page")});
  TempDir dest("quorvel-dest");
  auto archive = export_backup(incoming.state(), dest.path().string(), "pw");
  ASSERT_TRUE(archive) << archive.error();
  BackupVault current("quorvel-current");
  current.add_document("current", {bytes_of("current page")});
  const fs::path data_dir = current.data_dir();
  // The old vault's own hot journal, of a change that never committed.
  const Bytes own_journal = hot_journal_of_live_database(data_dir, current.key());
  ASSERT_GT(own_journal.size(), 512u);
  current.state().lock().db().close();
  ASSERT_TRUE(write_file_atomic(data_dir / "documents.db-journal", own_journal));
  ASSERT_TRUE(backup::stage_backup(data_dir, *archive, "pw"));

  const std::vector<SwapStep> plan = backup::plan_swap(data_dir);
  for (std::size_t done = 0; plan[done].kind != SwapStep::Kind::commit_journal; ++done) {
    TempDir copy("quorvel-interrupted");
    const fs::path interrupted = copy.path() / "app.quorvel.vault";
    fs::copy(data_dir, interrupted, fs::copy_options::recursive);
    const std::vector<SwapStep> steps = backup::plan_swap(interrupted);
    for (std::size_t i = 0; i < done; ++i) ASSERT_TRUE(backup::apply_swap_step(interrupted, steps[i])) << i;
    ASSERT_TRUE(recover_interrupted_restore(interrupted)) << "after " << done << " steps";
    EXPECT_EQ(*read_file(interrupted / "documents.db-journal"), own_journal) << "after " << done << " steps";
    // The unfinished change is rolled back: the name carries no " (changed)".
    EXPECT_EQ(open_like_start_up(interrupted), std::vector<std::string>{"current"}) << "after " << done;
  }
}

// The folder that takes the replaced files is made by this swap or not at all: one that is there
// already holds another swap's files, which the roll-back would take for this one's.
TEST(RestoreSwap, TheFolderForTheReplacedVaultMustBeNew) {
  TempDir dir;
  const fs::path data_dir = dir / "vault";
  fs::create_directories(data_dir / ".restore-staging");
  ASSERT_TRUE(write_file_atomic(data_dir / ".restore-staging" / ".keystore", bytes_of("new key")));
  ASSERT_TRUE(write_file_atomic(data_dir / ".keystore", bytes_of("live key")));
  fs::create_directories(data_dir / ".restore-previous");
  ASSERT_TRUE(write_file_atomic(data_dir / ".restore-previous" / ".keystore", bytes_of("stale key")));
  const Snapshot before = testing::snapshot(data_dir);

  const std::vector<SwapStep> steps = backup::plan_swap(data_dir);
  ASSERT_EQ(steps.front().kind, SwapStep::Kind::make_previous);
  auto made = backup::apply_swap_step(data_dir, steps.front());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists");
  EXPECT_EQ(testing::snapshot(data_dir), before);
}

// Roll-back meets a live item that is not the one the swap moved in, while the replaced one waits
// aside for that name: it refuses and leaves both, whatever the case, rather than delete either.
TEST(RestoreSwap, RollBackRefusesRatherThanReplaceALiveItem) {
  const struct {
    const char* name;
    const char* journal;
    bool staging_slot_taken;  // the restored item already went back to staging
  } cases[] = {
      {"not listed as moved in", R"({"state":"swapping","previous":[".keystore","documents"],"incoming":[]})",
       false},
      {"its staging slot is taken",
       R"({"state":"swapping","previous":[".keystore","documents"],"incoming":[".keystore","documents"]})",
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data_dir = dir / "vault";
    fs::create_directories(data_dir / ".restore-previous" / "documents");
    fs::create_directories(data_dir / ".restore-staging");
    fs::create_directories(data_dir / "documents" / "made-meanwhile");
    ASSERT_TRUE(write_file_atomic(data_dir / ".restore-previous" / ".keystore", bytes_of("old key")));
    ASSERT_TRUE(write_file_atomic(data_dir / ".keystore", bytes_of("someone else's key")));
    ASSERT_TRUE(write_file_atomic(data_dir / "documents" / "made-meanwhile" / "p", bytes_of("page")));
    if (c.staging_slot_taken) {
      ASSERT_TRUE(write_file_atomic(data_dir / ".restore-staging" / ".keystore", bytes_of("restored key")));
      fs::create_directories(data_dir / ".restore-staging" / "documents");
    }
    ASSERT_TRUE(write_file_atomic(data_dir / ".restore-journal", bytes_of(c.journal)));
    const Snapshot before = testing::snapshot(data_dir);

    auto recovered = recover_interrupted_restore(data_dir);
    ASSERT_FALSE(recovered) << c.name;
    EXPECT_NE(recovered.error().find("cannot be taken back"), std::string::npos)
        << c.name << ": " << recovered.error();
    EXPECT_EQ(difference(before, testing::snapshot(data_dir)), "") << c.name;
  }
}

// Every test below arms injected failures; none may leak into the next.
class RestoreSwapFailure : public ::testing::Test {
 protected:
  void TearDown() override { clear_injected_failures(); }

  static fs::path export_vault_with(const std::string& document, const fs::path& dest) {
    BackupVault source("quorvel-source");
    source.add_document(document, {bytes_of(document + " page")});
    auto archive = export_backup(source.state(), dest.string(), "pw");
    if (!archive) throw std::runtime_error(archive.error());
    // One archive per second would share a name; keep each under its own.
    const fs::path kept = dest / (document + ".vault");
    fs::rename(*archive, kept);
    return kept;
  }
};

// The replaced vault cannot be removed after a successful restore (a read-only folder inside
// documents/ does that for a user without root rights). Its clean-up stays pending; the next restore
// must refuse rather than take that stale vault for the one its own swap moved aside.
TEST_F(RestoreSwapFailure, AStaleReplacedVaultIsNeverTakenForTheSwapsOwn) {
  TempDir dest("quorvel-dest");
  const fs::path first = export_vault_with("first", dest.path());
  const fs::path second = export_vault_with("second", dest.path());
  BackupVault live("quorvel-live");
  live.add_document("original", {bytes_of("original page")});
  const fs::path data_dir = live.data_dir();

  arm_injected_failure("restore.remove_previous", 0, -1);
  auto restored = import_backup(live.state(), first.string(), "pw");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(document_names(live.state()), std::vector<std::string>{"first"});
  ASSERT_TRUE(fs::exists(data_dir / ".restore-previous"));
  EXPECT_TRUE(fs::exists(data_dir / ".restore-journal")) << "the pending clean-up is forgotten";

  const Snapshot pending = testing::snapshot(data_dir);
  auto refused = import_backup(live.state(), second.string(), "pw");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(".restore-previous"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("Permission denied"), std::string::npos) << refused.error();
  EXPECT_EQ(difference(pending, testing::snapshot(data_dir)), "")
      << "a refused restore changed the data folder";
  EXPECT_EQ(document_names(live.state()), std::vector<std::string>{"first"});

  // A start while the clean-up still fails keeps the restored vault.
  ASSERT_TRUE(recover_interrupted_restore(data_dir));
  EXPECT_EQ(open_like_start_up(data_dir), std::vector<std::string>{"first"});
  // Once the folder can go, the next restore finishes the clean-up first and goes through.
  clear_injected_failures();
  restored = import_backup(live.state(), second.string(), "pw");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(document_names(live.state()), std::vector<std::string>{"second"});
  for (const char* name : {".restore-staging", ".restore-previous", ".restore-journal"}) {
    EXPECT_FALSE(fs::exists(data_dir / name)) << name;
  }
  EXPECT_EQ(open_like_start_up(data_dir), std::vector<std::string>{"second"});
}

// A rename of the swap fails, or the restored database does not reopen, in the running app: the old
// files, key and connection come back and the app goes on serving the old vault.
TEST_F(RestoreSwapFailure, AFailureInsideTheRunningSwapPutsTheOldVaultBack) {
  TempDir dest("quorvel-dest");
  const fs::path incoming = export_vault_with("incoming", dest.path());
  BackupVault live("quorvel-live");
  const auto pages = live.add_document("current", {bytes_of("current page")});
  const fs::path data_dir = live.data_dir();
  const SecureBytes old_key = live.key();
  // The database file is compared by its rows: closing and reopening it may rewrite its pages.
  const auto files = [&] {
    Snapshot all = testing::snapshot(data_dir);
    all.erase("documents.db");
    return all;
  };
  const Snapshot before = files();

  const auto expect_old_vault_serving = [&](const std::string& when) {
    EXPECT_EQ(difference(before, files()), "") << when;
    EXPECT_EQ(live.key(), old_key) << when;
    EXPECT_EQ(document_names(live.state()), std::vector<std::string>{"current"}) << when;
    std::string url = "vault://localhost/";
    for (char c : pages[0].string()) url += c == '/' ? std::string("%2F") : std::string(1, c);
    const VaultResponse page = handle_vault_request(live.state(), url);
    EXPECT_EQ(page.status, 200) << when;
    EXPECT_EQ(Bytes(page.body.begin(), page.body.end()), bytes_of("current page")) << when;
  };

  arm_injected_failure("restore.reopen");
  auto failed = import_backup(live.state(), incoming.string(), "pw");
  ASSERT_FALSE(failed);
  expect_old_vault_serving("reopen failed");

  int failed_moves = 0;
  for (int skip = 0;; ++skip) {
    ASSERT_LT(skip, 20) << "the restore never got through";
    arm_injected_failure("restore.swap_move", skip, 1);
    auto result = import_backup(live.state(), incoming.string(), "pw");
    clear_injected_failures();
    if (result) break;
    EXPECT_EQ(result.error(), "Input/output error");
    expect_old_vault_serving("move " + std::to_string(skip) + " failed");
    ++failed_moves;
  }
  // Three items moved aside and three moved in.
  EXPECT_EQ(failed_moves, 6);
  EXPECT_EQ(document_names(live.state()), std::vector<std::string>{"incoming"});
}

// The swap fails and then the roll-back's own rename fails, leaving the replaced database aside: no
// empty database may appear in its place, nothing may write until the next start, and that start
// puts the old vault back from the journal.
TEST_F(RestoreSwapFailure, AFailedRollBackStopsWritesAndTheNextStartFinishesIt) {
  TempDir dest("quorvel-dest");
  const fs::path incoming = export_vault_with("incoming", dest.path());
  BackupVault live("quorvel-live");
  live.add_document("current", {bytes_of("current page")});
  const fs::path data_dir = live.data_dir();

  // The second item moved aside (the database) fails to move, then its way back fails too.
  arm_injected_failure("restore.swap_move", 2, 1);
  arm_injected_failure("restore.roll_back_move", 1, -1);
  auto failed = import_backup(live.state(), incoming.string(), "pw");
  clear_injected_failures();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("could not be put back"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("started again"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(data_dir / "documents.db")) << "an empty database was made in its place";
  EXPECT_TRUE(fs::exists(data_dir / ".restore-journal"));

  // Every command that would write answers why; none makes a file in the data folder.
  const auto refused = [&](const Status& status, const std::string& what) {
    ASSERT_FALSE(status) << what;
    EXPECT_EQ(status.error(), failed.error()) << what;
  };
  refused(live.state().begin_import("new-folder"), "import");
  refused(import_backup(live.state(), incoming.string(), "pw"), "restore");
  auto exported = export_backup(live.state(), dest.path().string(), "pw");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), failed.error());
  EXPECT_FALSE(get_documents(live.state()));
  EXPECT_FALSE(fs::exists(data_dir / "documents.db"));

  ASSERT_TRUE(recover_interrupted_restore(data_dir));
  EXPECT_EQ(open_like_start_up(data_dir), std::vector<std::string>{"current"});
  for (const char* name : {".restore-staging", ".restore-previous", ".restore-journal"}) {
    EXPECT_FALSE(fs::exists(data_dir / name)) << name;
  }
}

}  // namespace
}  // namespace quorvel::commands
