#include <unistd.h>

#include <optional>
#include <system_error>
#include <utility>

#include "commands/backup/archive_reader.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/layout.hpp"
#include "commands/backup/staging.hpp"
#include "commands/backup/swap.hpp"
#include "db/database.hpp"
#include "support/fault_point.hpp"

namespace quorvel::commands {

namespace fs = std::filesystem;
using backup::SwapStep;

namespace {

// Moves the staged vault in under the database lock, held only for the moves, the reopen and the
// commit, and takes it up in AppState. Until the journal says "committed" every failure puts the replaced
// files, connection and key back.
Status swap_in(AppState& state, SecureBytes dek) {
  const fs::path& data_dir = state.data_dir();
  // The staged files and folders reach the disk before any of them is moved in. That is the slow
  // part, and it touches nothing live: the database lock is taken only once it is done.
  if (auto synced = backup::sync_tree(data_dir / backup::kStagingFolder); !synced) {
    std::error_code ignored;
    fs::remove_all(data_dir / backup::kStagingFolder, ignored);
    return synced.failure();
  }
  std::optional<AppState::Locked> holding(std::in_place, state);
  AppState::Locked& locked = *holding;
  SecureBytes old_key = secure_copy(locked.master_key());
  const std::vector<SwapStep> steps = backup::plan_swap(data_dir);
  locked.db().close();

  std::size_t at = 0;
  const auto put_back = [&](Failure failure) -> Status {
    Status rolled_back;
    if (at == 0) {
      // The previous folder could not be made: nothing live moved, and no journal was written.
      std::error_code ignored;
      fs::remove_all(data_dir / backup::kStagingFolder, ignored);
    } else {
      rolled_back = backup::roll_back_swap(data_dir);
    }
    // Only a database that is back in place is reopened: opening a missing one would make an empty
    // vault that takes the session's writes and then stands in the way of the roll-back.
    Status reopened = rolled_back;
    if (rolled_back) {
      auto db = db::open_prepared_db(data_dir / backup::kDatabaseItem,
                                     security::KeyView(old_key.data(), security::kKeySize));
      if (db) {
        locked.replace(std::move(*db), std::move(old_key));
        return failure;
      }
      reopened = db.failure();
    }
    // The journal stays, and the next start finishes the roll-back from it; until then nothing
    // writes into the data folder.
    const std::string reason = "The restore failed (" + failure.message +
                               ") and the vault it replaced could not be put back (" + reopened.error() +
                               "). Nothing can be changed until the application is started again, "
                               "which puts the vault back";
    state.mark_unusable(reason);
    return fail(reason);
  };

  for (; steps[at].kind != SwapStep::Kind::commit_journal; ++at) {
    if (auto applied = backup::apply_swap_step(data_dir, steps[at]); !applied)
      return put_back(applied.failure());
  }
  // The staged database was prepared and rewritten inside the staging folder; here it is only
  // opened, which writes nothing: a journal of it must never lie live beside the database that a
  // roll-back puts back.
  auto opened = injected_failure("restore.reopen")
                    ? Result<db::Connection>(fail("file is not a database"))
                    : db::open_prepared_db(data_dir / backup::kDatabaseItem,
                                           security::KeyView(dek.data(), security::kKeySize));
  if (!opened) return put_back(opened.failure());
  if (auto committed = backup::apply_swap_step(data_dir, steps[at]); !committed) {
    opened->close();
    return put_back(committed.failure());
  }
  locked.replace(std::move(*opened), std::move(dek));
  holding.reset();
  // What is left only tidies up, outside the database lock: the removal of the replaced vault takes
  // as long as its pages are many. A step that fails leaves the journal saying "committed", and the
  // next start or restore finishes the clean-up.
  for (++at; at < steps.size(); ++at) {
    if (!backup::apply_swap_step(data_dir, steps[at])) break;
  }
  return {};
}

}  // namespace

Status import_backup(AppState& state, const std::string& archive_path, const std::string& password) {
  // Looked at before anything is held: a path that is not a regular file is refused at once instead
  // of leaving imports, exports and restores waiting on it.
  if (auto archive = backup::open_archive_file(archive_path); !archive) {
    return archive.failure();
  } else {
    ::close(*archive);
  }
  std::lock_guard serial(backup::backup_mutex());
  if (auto entered = state.begin_restore(); !entered) return entered.failure();
  struct EndRestore {
    AppState& state;
    ~EndRestore() { state.end_restore(); }
  } const end_restore{state};
  const fs::path& data_dir = state.data_dir();
  if (auto finished = backup::finish_pending_restore(data_dir); !finished) return finished.failure();
  auto dek = backup::stage_backup(data_dir, archive_path, password);
  if (!dek) return dek.failure();
  return swap_in(state, std::move(*dek));
}

}  // namespace quorvel::commands
