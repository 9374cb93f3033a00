/*
 * Replaces the live vault with the staged one by renames inside the data folder, with a journal
 * that lets an interrupted run be completed or undone. plan_swap lists the steps from the files as
 * they lie, and apply_swap_step carries out one step per call, so the steps must be run in the
 * listed order and stopped at the first failure. After an interruption recover_swap reads the
 * journal and either clears the leftovers or puts the old files back. Both ways remove the journal
 * last, so a recovery that is itself interrupted can be run again.
 */
#include "commands/backup_swap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "commands/backup.hpp"
#include "commands/backup_layout.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSwapping = "swapping";
constexpr const char* kCommitted = "committed";

// Does not follow links, so a dangling link also counts as present and is moved or removed like
// other items.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// With one live item the text is {"previous":["documents.db"],"state":"swapping"}.
std::string journal_text(const char* state, const std::vector<std::string>& previous) {
  return nlohmann::json{{"state", state}, {"previous", previous}}.dump();
}

Status error_status(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

// A rename changes the folder's entries rather than the file, so it is the folder that needs the
// fsync.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Takes single files as well as folders, and a missing path is no error, so a repeated cleanup
// passes.
Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return error_status(ec);
  return {};
}

// A journal write cut short leaves only its temporary file behind.
void remove_journal_leftovers(const fs::path& data_dir) {
  std::error_code ec;
  const std::string prefix = std::string(kJournalFile) + ".tmp-";
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) fs::remove(it->path(), ec);
  }
}

struct Journal {
  std::string state;
  std::optional<std::vector<std::string>> previous;  // nothing when the journal cannot be read
};

// A journal that cannot be read or parsed gives an empty state, which counts as uncommitted. An
// unset `previous` differs from an empty list: the empty list says that the live vault had no
// items.
Journal read_journal(const fs::path& data_dir) {
  Journal journal;
  auto content = read_file(data_dir / kJournalFile);
  if (!content) return journal;
  // The last argument turns exceptions off, so broken text comes back as a discarded value.
  auto parsed = nlohmann::json::parse(content->begin(), content->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return journal;
  if (auto state = parsed.find("state"); state != parsed.end() && state->is_string()) {
    journal.state = state->get<std::string>();
  }
  if (auto items = parsed.find("previous"); items != parsed.end() && items->is_array()) {
    std::vector<std::string> names;
    for (const auto& item : *items) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
    journal.previous = std::move(names);
  }
  return journal;
}

// Also the last part of a rollback, once the old files are back. The journal must go after the two
// folders: without it, recover_swap clears only the staging folder, and the previous folder would
// be left behind.
Status finish_committed(const fs::path& data_dir) {
  for (const char* folder : {kPreviousFolder, kStagingFolder}) {
    if (auto removed = remove_tree(data_dir / folder); !removed) return removed;
  }
  std::error_code ec;
  fs::remove(data_dir / kJournalFile, ec);
  if (ec) return error_status(ec);
  sync_folder(data_dir);
  return {};
}

}  // namespace

// Only looks at the folders and changes nothing. Staging must be complete by now, because an item
// added later gets no move step. Two live and three staged items give twelve steps.
std::vector<SwapStep> plan_swap(const fs::path& data_dir) {
  const fs::path previous = data_dir / kPreviousFolder;
  const fs::path staging = data_dir / kStagingFolder;
  std::vector<std::string> live;
  for (const char* item : kVaultItems) {
    if (present(data_dir / item)) live.emplace_back(item);
  }

  std::vector<SwapStep> steps;
  steps.push_back({SwapStep::Kind::begin_journal, {}, {}, journal_text(kSwapping, live)});
  steps.push_back({SwapStep::Kind::make_previous, {}, previous, {}});
  // Live items are moved out before the staged ones come in, because both use the same names. An
  // item without a staged counterpart is moved out too, so the old and the new vault do not mix.
  for (const std::string& item : live) {
    steps.push_back({SwapStep::Kind::move, data_dir / item, previous / item, {}});
  }
  for (const char* item : kVaultItems) {
    if (present(staging / item)) steps.push_back({SwapStep::Kind::move, staging / item, data_dir / item, {}});
  }
  // Recovery deletes the previous folder once it reads "committed", so the renames have to be on
  // disk before that word is.
  steps.push_back({SwapStep::Kind::sync, {}, {}, {}});
  steps.push_back({SwapStep::Kind::commit_journal, {}, {}, journal_text(kCommitted, live)});
  steps.push_back({SwapStep::Kind::remove_previous, {}, previous, {}});
  steps.push_back({SwapStep::Kind::remove_staging, {}, staging, {}});
  steps.push_back({SwapStep::Kind::end_journal, {}, data_dir / kJournalFile, {}});
  return steps;
}

Status apply_swap_step(const fs::path& data_dir, const SwapStep& step) {
  fault_point("restore.swap_step");
  std::error_code ec;
  switch (step.kind) {
    case SwapStep::Kind::begin_journal:
    case SwapStep::Kind::commit_journal:
      // The commit replaces the first journal in one step, so a reader finds either the old text
      // or the new one.
      return write_file_atomic(data_dir / kJournalFile, as_bytes(step.journal), 0600);
    case SwapStep::Kind::make_previous:
      // A folder left by an earlier swap that was finished by hand holds nothing of this vault.
      if (auto cleared = remove_tree(step.to); !cleared) return cleared;
      fs::create_directory(step.to, ec);
      break;
    case SwapStep::Kind::move:
      fs::rename(step.from, step.to, ec);
      break;
    case SwapStep::Kind::sync:
      sync_folder(data_dir / kPreviousFolder);
      sync_folder(data_dir);
      break;
    case SwapStep::Kind::remove_previous:
    case SwapStep::Kind::remove_staging:
      return remove_tree(step.to);
    case SwapStep::Kind::end_journal:
      fs::remove(step.to, ec);
      if (!ec) sync_folder(data_dir);
      break;
  }
  if (ec) return error_status(ec);
  return {};
}

Status roll_back_swap(const fs::path& data_dir) {
  const Journal journal = read_journal(data_dir);
  const fs::path previous = data_dir / kPreviousFolder;
  for (const char* item : kVaultItems) {
    const fs::path live = data_dir / item;
    const fs::path kept = previous / item;
    const bool kept_present = present(kept);
    // Without a readable journal only what waits in the previous folder is known to be old.
    const bool was_live = journal.previous ? std::ranges::count(*journal.previous, item) > 0 : kept_present;
    // A listed item that is not in the previous folder was never moved out, or an earlier rollback
    // has already returned it, so the live one is left alone. If it is there, whatever took its
    // place is removed first; when the interruption came between the two moves, that place is
    // empty and the removal does nothing.
    if (was_live && kept_present) {
      if (auto removed = remove_tree(live); !removed) return removed;
      std::error_code ec;
      fs::rename(kept, live, ec);
      if (ec) return error_status(ec);
    } else if (!was_live && journal.previous) {
      // Not part of the replaced vault: it came from the staging folder.
      if (auto removed = remove_tree(live); !removed) return removed;
    }
  }
  // The files moved back must be durable before the journal that describes them is deleted.
  sync_folder(data_dir);
  return finish_committed(data_dir);
}

Status recover_swap(const fs::path& data_dir) {
  remove_journal_leftovers(data_dir);
  if (!present(data_dir / kJournalFile)) {
    // A restore that stopped before the swap changed nothing live; only its staging is left.
    return remove_tree(data_dir / kStagingFolder);
  }
  // An empty or unknown state falls through to the rollback, which keeps the old vault in doubt.
  if (read_journal(data_dir).state == kCommitted) return finish_committed(data_dir);
  return roll_back_swap(data_dir);
}

}  // namespace quorvel::commands::backup

namespace quorvel::commands {

// Succeeds without changes when no restore left anything behind. It must not run during a restore,
// since it would delete the staging folder in use or undo the swap.
Status recover_interrupted_restore(const std::filesystem::path& data_dir) {
  return backup::recover_swap(data_dir);
}

}  // namespace quorvel::commands
