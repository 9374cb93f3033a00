#include "commands/backup/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "commands/backup/backup.hpp"
#include "commands/backup/layout.hpp"
#include "commands/backup/snapshot.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSwapping = "swapping";
// From here on the restored vault stays; until the journal is gone the replaced one may still wait
// in the previous folder for its removal.
constexpr const char* kCommitted = "committed";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Two names of one file (device and inode), links not followed.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool listed(const std::vector<std::string>& items, const char* item) {
  return std::ranges::find(items, item) != items.end();
}

std::string journal_text(const char* state, const std::vector<std::string>& previous,
                         const std::vector<std::string>& incoming) {
  return nlohmann::json{{"state", state}, {"previous", previous}, {"incoming", incoming}}.dump();
}

Status error_status(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

Status remove_tree(const fs::path& path) {
  if (path.filename() == kPreviousFolder && injected_failure("restore.remove_previous"))
    return fail(os_error_text(EACCES));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return error_status(ec);
  return {};
}

Status move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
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
  bool readable = false;
  std::vector<std::string> previous;  // the live items that the swap moves aside
  std::vector<std::string> incoming;  // the staged items that it moves in
};

std::vector<std::string> string_items(const nlohmann::json& parsed, const char* key, bool& found) {
  std::vector<std::string> names;
  auto items = parsed.find(key);
  found = items != parsed.end() && items->is_array();
  if (!found) return names;
  for (const auto& item : *items) {
    // Only the vault's own item names are ever moved, whatever a damaged journal says.
    if (item.is_string() && std::ranges::count(kVaultItems, item.get<std::string>()) > 0)
      names.push_back(item.get<std::string>());
  }
  return names;
}

Journal read_journal(const fs::path& data_dir) {
  Journal journal;
  // A journal names a few items; whatever else is found under its name (a FIFO, a link, a huge
  // file) is no journal of this program and is read as an unreadable one.
  constexpr std::size_t kJournalLimit = 64 * 1024;
  auto content = read_kept_file(data_dir / kJournalFile, kJournalLimit);
  if (!content) return journal;
  auto parsed = nlohmann::json::parse(content->begin(), content->end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return journal;
  if (auto state = parsed.find("state"); state != parsed.end() && state->is_string()) {
    journal.state = state->get<std::string>();
  }
  bool has_previous = false;
  bool has_incoming = false;
  journal.previous = string_items(parsed, "previous", has_previous);
  journal.incoming = string_items(parsed, "incoming", has_incoming);
  // A journal of an earlier version names only what was moved aside; anything else of the vault
  // that is live came in from the staging folder.
  if (has_previous && !has_incoming) journal.incoming.assign(kVaultItems.begin(), kVaultItems.end());
  journal.readable = has_previous;
  return journal;
}

Status remove_journal(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kJournalFile, ec);
  if (ec) return error_status(ec);
  return sync_path(data_dir);
}

// The replaced vault and the staging folder go first; the journal only once both are gone, so a
// clean-up that fails stays pending for the next start or restore.
Status finish_committed(const fs::path& data_dir) {
  for (const char* folder : {kPreviousFolder, kStagingFolder}) {
    if (auto removed = remove_tree(data_dir / folder); !removed) {
      return fail("An earlier restore could not remove the vault it replaced (" +
                  (data_dir / folder).string() + "): " + removed.error() +
                  ". Remove that folder, then restore again");
    }
  }
  return remove_journal(data_dir);
}

bool is_database_side_file(const char* item) {
  return std::string_view(item).starts_with(std::string(kDatabaseItem) + "-");
}

// A journal, log or shared-memory file of the database that lies live but is not the replaced
// vault's own: the restored database made it (or something else did). Left there, the engine would
// apply it to the replaced database once that is back, and destroy it; it goes into the staging
// folder with the restored files. The replaced vault's own is the one the journal lists as live
// that has not been moved aside yet.
Status move_foreign_side_files(const fs::path& data_dir, const Journal& journal) {
  const fs::path staging = data_dir / kStagingFolder;
  for (const char* item : kVaultItems) {
    if (!is_database_side_file(item) || !present(data_dir / item)) continue;
    const bool own = listed(journal.previous, item) && !present(data_dir / kPreviousFolder / item);
    if (own) continue;
    fs::path slot = staging / item;
    for (int n = 2; present(slot); ++n) slot = staging / (std::string(item) + "." + std::to_string(n));
    if (auto aside = move(data_dir / item, slot); !aside) return aside;
  }
  return {};
}

// Takes back an uncommitted swap from what the journal lists, checking each item before it moves:
// a restored item goes back into the staging folder only when its slot there is free, and a
// replaced item comes back only once its live name is free. Nothing live is deleted.
Status roll_back(const fs::path& data_dir, const Journal& journal, bool journal_readable) {
  const fs::path previous = data_dir / kPreviousFolder;
  const fs::path staging = data_dir / kStagingFolder;
  std::error_code ec;
  fs::create_directory(staging, ec);
  // A power cut between the flushes of the two folders a move touched can leave a file under both
  // names: that move did not happen, and the name aside goes.
  for (const char* item : kVaultItems) {
    if (listed(journal.previous, item) && same_file(data_dir / item, previous / item) &&
        ::unlink((previous / item).c_str()) != 0) {
      return fail(os_error_text(errno));
    }
  }
  // Without a readable journal a live journal file may be the replaced database's own, not yet moved
  // aside; only a journal that says what was live can tell the two apart.
  if (journal_readable) {
    if (auto moved = move_foreign_side_files(data_dir, journal); !moved) return moved;
  }
  for (const char* item : kVaultItems) {
    const fs::path live = data_dir / item;
    const fs::path aside = previous / item;
    const bool moved_aside = listed(journal.previous, item) && present(aside);
    const bool moved_in = listed(journal.incoming, item) && present(live) && !present(staging / item) &&
                          (moved_aside || !listed(journal.previous, item));
    if (moved_in) {
      if (auto back = move(live, staging / item); !back) return back;
    }
    if (moved_aside) {
      if (present(live)) {
        return fail("An interrupted restore cannot be taken back: " + live.string() +
                    " is not the file it moved in, and " + aside.string() + " waits to replace it");
      }
      if (injected_failure("restore.roll_back_move")) return fail(os_error_text(EIO));
      if (auto back = move(aside, live); !back) return back;
    }
  }
  if (auto synced = sync_path(data_dir); !synced) return synced;
  for (const char* folder : {kPreviousFolder, kStagingFolder}) {
    if (auto removed = remove_tree(data_dir / folder); !removed) return removed;
  }
  return remove_journal(data_dir);
}

// Restore's own leftovers when no journal is there: no swap moved anything live, so a staging
// folder is scratch, and a previous folder is one a committed swap did not get to remove.
Status remove_unjournaled_leftovers(const fs::path& data_dir) {
  for (const char* folder : {kStagingFolder, kPreviousFolder}) {
    if (!present(data_dir / folder)) continue;
    if (auto removed = remove_tree(data_dir / folder); !removed) {
      return fail("An earlier restore left " + (data_dir / folder).string() +
                  " behind and it cannot be removed: " + removed.error() +
                  ". Remove that folder, then restore again");
    }
  }
  return {};
}

}  // namespace

Status sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

Status sync_tree(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    (it->is_directory(ec) ? folders : files).push_back(it->path());
  }
  if (ec) return error_status(ec);
  // Files and folders are flushed side by side: the disk takes the writes of many at once far faster
  // than one after the other, and the file system commits the folder flushes that arrive together
  // in one journal commit instead of one each.
  files.insert(files.end(), folders.begin(), folders.end());
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::optional<Failure> failure;
  const auto flush_files = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      if (auto synced = sync_path(files[i]); !synced) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = synced.failure();
      }
    }
  };
  std::vector<std::thread> flushers;
  const std::size_t threads =
      std::min<std::size_t>(files.size(), 2 * std::max(1u, std::thread::hardware_concurrency()));
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      flushers.emplace_back(flush_files);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there, and this one, take the rest
    }
  }
  flush_files();
  for (auto& flusher : flushers) flusher.join();
  if (failure) return *failure;
  return sync_path(root);
}

std::vector<SwapStep> plan_swap(const fs::path& data_dir) {
  const fs::path previous = data_dir / kPreviousFolder;
  const fs::path staging = data_dir / kStagingFolder;
  std::vector<std::string> live;
  std::vector<std::string> incoming;
  for (const char* item : kVaultItems) {
    if (present(data_dir / item)) live.emplace_back(item);
    if (present(staging / item)) incoming.emplace_back(item);
  }

  std::vector<SwapStep> steps;
  steps.push_back({SwapStep::Kind::make_previous, {}, previous, {}});
  steps.push_back({SwapStep::Kind::begin_journal, {}, {}, journal_text(kSwapping, live, incoming)});
  for (const std::string& item : live) {
    steps.push_back({SwapStep::Kind::move, data_dir / item, previous / item, {}});
  }
  for (const std::string& item : incoming) {
    steps.push_back({SwapStep::Kind::move, staging / item, data_dir / item, {}});
  }
  steps.push_back({SwapStep::Kind::sync, {}, {}, {}});
  steps.push_back({SwapStep::Kind::commit_journal, {}, {}, journal_text(kCommitted, live, incoming)});
  steps.push_back({SwapStep::Kind::remove_previous, {}, previous, {}});
  steps.push_back({SwapStep::Kind::remove_staging, {}, staging, {}});
  steps.push_back({SwapStep::Kind::end_journal, {}, data_dir / kJournalFile, {}});
  return steps;
}

Status apply_swap_step(const fs::path& data_dir, const SwapStep& step) {
  fault_point("restore.swap_step");
  switch (step.kind) {
    case SwapStep::Kind::begin_journal:
    case SwapStep::Kind::commit_journal:
      return write_file_atomic(data_dir / kJournalFile, as_bytes(step.journal), 0600);
    case SwapStep::Kind::make_previous:
      // Made here, never found: a folder of that name is another swap's and holds nothing of this one.
      if (::mkdir(step.to.c_str(), 0700) != 0) return fail(os_error_text(errno));
      return {};
    case SwapStep::Kind::move:
      if (injected_failure("restore.swap_move")) return fail(os_error_text(EIO));
      return move(step.from, step.to);
    case SwapStep::Kind::sync:
      // Every rename made durable before the journal says "committed": both folders each rename
      // touched. The staged files themselves were flushed before the swap began. The data folder
      // goes last: a cut before its flush finds each replaced file under its live name (and perhaps
      // also aside, which the roll-back takes for not moved), never under neither.
      for (const char* folder : {kPreviousFolder, kStagingFolder}) {
        if (auto synced = sync_path(data_dir / folder); !synced) return synced;
      }
      return sync_path(data_dir);
    case SwapStep::Kind::remove_previous:
    case SwapStep::Kind::remove_staging:
      return remove_tree(step.to);
    case SwapStep::Kind::end_journal:
      return remove_journal(data_dir);
  }
  return {};
}

Status roll_back_swap(const fs::path& data_dir) {
  remove_journal_leftovers(data_dir);
  const Journal journal = read_journal(data_dir);
  if (!present(data_dir / kJournalFile)) return remove_unjournaled_leftovers(data_dir);
  if (!journal.readable) {
    // Without a readable journal only what waits in the previous folder is known to be the
    // replaced vault: exactly those items are put back.
    Journal known;
    for (const char* item : kVaultItems) {
      if (present(data_dir / kPreviousFolder / item)) known.previous.emplace_back(item);
    }
    known.incoming = known.previous;
    return roll_back(data_dir, known, false);
  }
  if (journal.state == kCommitted) return finish_committed(data_dir);
  return roll_back(data_dir, journal, true);
}

Status finish_pending_restore(const fs::path& data_dir) {
  remove_journal_leftovers(data_dir);
  if (!present(data_dir / kJournalFile)) return remove_unjournaled_leftovers(data_dir);
  const Journal journal = read_journal(data_dir);
  if (journal.readable && journal.state == kCommitted) return finish_committed(data_dir);
  return fail("An earlier restore did not finish; restart the application to complete it");
}

Status recover_swap(const fs::path& data_dir) {
  if (!present(data_dir)) return {};
  remove_journal_leftovers(data_dir);
  const Journal journal = read_journal(data_dir);
  if (present(data_dir / kJournalFile) && journal.readable && journal.state == kCommitted) {
    // The restored vault is whole; a replaced one that cannot be removed yet must not stop the start.
    (void)finish_committed(data_dir);
    return {};
  }
  return roll_back_swap(data_dir);
}

}  // namespace quorvel::commands::backup

namespace quorvel::commands {

Status recover_interrupted_restore(const std::filesystem::path& data_dir) {
  backup::remove_export_snapshots(data_dir);
  return backup::recover_swap(data_dir);
}

}  // namespace quorvel::commands
