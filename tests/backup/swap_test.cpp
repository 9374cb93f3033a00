// The swap of a restored vault into the data folder, interrupted after every step: start-up's
// recovery must leave the old vault or the new one, whole, never a mix and never neither.
#include <gtest/gtest.h>

#include "backup_support.hpp"
#include "commands/backup.hpp"
#include "commands/backup_staging.hpp"
#include "commands/backup_swap.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "security/vault_key.hpp"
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

std::vector<std::string> open_like_start_up(const fs::path& data_dir) {
  auto key = security::initialize_master_key(data_dir);
  if (!key) return {"key: " + key.error()};
  auto db = db::init_db(data_dir, security::KeyView(key->data(), security::kKeySize));
  if (!db) return {"db: " + db.error()};
  AppState state(data_dir, std::move(*db), std::move(*key));
  auto documents = get_documents(state);
  if (!documents) return {"list: " + documents.error()};
  std::vector<std::string> names;
  for (const auto& d : *documents) names.push_back(d.filename);
  return names;
}

TEST(RestoreSwap, AnInterruptionAtAnyStepLeavesOneWholeVault) {
  BackupVault incoming("quorvel-incoming");
  incoming.add_document("incoming", {bytes_of("incoming page")});
  TempDir dest("quorvel-dest");
  auto archive = export_backup(incoming.state(), dest.path().string(), "pw");
  ASSERT_TRUE(archive) << archive.error();

  BackupVault current("quorvel-current");
  current.add_document("current", {bytes_of("current page")});
  const fs::path data_dir = current.data_dir();
  auto staged = backup::stage_backup(data_dir, *archive, "pw");
  ASSERT_TRUE(staged) << staged.error();
  current.state().lock().db().close();  // as the swap does before it moves the files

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

}  // namespace
}  // namespace quorvel::commands
