// A restore flushes what it wrote before its journal says "committed": a power cut after the commit
// must never leave the restored vault with empty or missing pages while the old one is gone. This
// program counts the calls itself: fsync and rename are taken over here, each call noted (with
// whether the journal read "committed" at that moment) and passed on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "backup_support.hpp"
#include "commands/backup/backup.hpp"
#include "commands/document_queries.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

struct Event {
  bool is_rename = false;
  std::string path;  // the file synced, or the rename's destination
  std::string from;  // the rename's source
  bool committed = false;
};

std::mutex events_mutex;
std::vector<Event>* recording = nullptr;  // set while a test records
fs::path watched_journal;

bool journal_committed() {
  auto content = quorvel::read_file(watched_journal);
  if (!content) return false;
  return std::string(content->begin(), content->end()).find("\"committed\"") != std::string::npos;
}

void note(Event event) {
  std::lock_guard lock(events_mutex);
  if (recording == nullptr) return;
  event.committed = journal_committed();
  recording->push_back(std::move(event));
}

std::string fd_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

// A folder whose flush the disk refuses, as a failing device would (empty: none).
std::string failing_folder;
// Called with the path of every file flushed while set (outside the lock above).
std::function<void(const std::string&)> on_flush;

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  const std::string path = fd_path(fd);
  note({false, path, {}, false});
  {
    std::lock_guard lock(events_mutex);
    if (!failing_folder.empty() && path == failing_folder) {
      errno = EIO;
      return -1;
    }
  }
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(events_mutex);
    observer = on_flush;
  }
  if (observer) observer(path);
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  const int rc = real(from, to);
  if (rc == 0) note({true, to, from, false});
  return rc;
}

namespace quorvel::commands {
namespace {

using testing::BackupVault;
using testing::bytes_of;
using testing::TempDir;

TEST(RestoreFlush, EveryStagedFileAndFolderAndEachRenamedFolderIsFlushedBeforeTheCommit) {
  BackupVault source("quorvel-source");
  source.add_document("first", {bytes_of("page one"), bytes_of("page two")});
  source.add_document("second", {bytes_of("page three")});
  TempDir dest("quorvel-dest");
  auto archive = export_backup(source.state(), dest.path().string(), "pw");
  ASSERT_TRUE(archive) << archive.error();

  BackupVault target("quorvel-target");
  target.add_document("replaced", {bytes_of("old page")});
  const fs::path data_dir = fs::canonical(target.data_dir());
  std::vector<Event> events;
  {
    std::lock_guard lock(events_mutex);
    watched_journal = data_dir / ".restore-journal";
    recording = &events;
  }
  auto restored = import_backup(target.state(), archive->c_str(), "pw");
  {
    std::lock_guard lock(events_mutex);
    recording = nullptr;
  }
  ASSERT_TRUE(restored) << restored.error();

  // Where each restored item was written: the staging folder, before it was renamed into place.
  const std::string staging = (data_dir / ".restore-staging").string();
  std::set<std::string> synced_in_staging;
  std::size_t commit_at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].committed) {
      commit_at = i;
      break;
    }
    if (!events[i].is_rename && events[i].path.starts_with(staging + "/")) {
      synced_in_staging.insert(events[i].path.substr(staging.size() + 1));
    }
  }
  ASSERT_LT(commit_at, events.size()) << "the journal never said committed";

  std::vector<std::string> not_flushed;
  for (const char* item : {".keystore", "documents.db", "documents"}) {
    if (!synced_in_staging.contains(item)) not_flushed.push_back(item);
  }
  for (const auto& entry : fs::recursive_directory_iterator(data_dir / "documents")) {
    const std::string relative = entry.path().lexically_relative(data_dir).string();
    if (!synced_in_staging.contains(relative)) not_flushed.push_back(relative);
  }
  EXPECT_EQ(not_flushed, std::vector<std::string>{}) << "written but not flushed before the commit";

  // After the last rename into the data folder (and out of it), both folders are flushed before
  // the commit.
  std::size_t last_rename = 0;
  for (std::size_t i = 0; i < commit_at; ++i) {
    if (events[i].is_rename && fs::path(events[i].path).parent_path() == data_dir) last_rename = i;
  }
  ASSERT_GT(last_rename, 0u);
  std::set<std::string> folders_synced_after;
  for (std::size_t i = last_rename + 1; i < commit_at; ++i) {
    if (!events[i].is_rename) folders_synced_after.insert(events[i].path);
  }
  for (const fs::path& folder : {data_dir, data_dir / ".restore-previous", data_dir / ".restore-staging"}) {
    EXPECT_TRUE(folders_synced_after.contains(folder.string())) << folder << " not flushed after the renames";
  }
}

// Whether another command could use the database at moments of a restore where the restore must
// not hold its lock: at the first flush for which `at` says yes, a thread lists the documents, and
// the answer must come while the restore waits in that flush.
struct LockProbe {
  explicit LockProbe(std::function<bool(const std::string&)> moment) : at(std::move(moment)) {}
  std::function<bool(const std::string&)> at;
  bool probed = false;
  bool answered_meanwhile = false;
  std::thread reader;
  std::promise<void> listed;
};

void restore_probing(AppState& state, const fs::path& archive, std::vector<LockProbe*> probes) {
  std::mutex probe_mutex;
  {
    std::lock_guard lock(events_mutex);
    on_flush = [&](const std::string& path) {
      std::lock_guard probe_lock(probe_mutex);
      for (LockProbe* probe : probes) {
        if (probe->probed || !probe->at(path)) continue;
        probe->probed = true;
        std::future<void> done = probe->listed.get_future();
        probe->reader = std::thread([&state, probe] {
          (void)get_documents(state);
          probe->listed.set_value();
        });
        probe->answered_meanwhile = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      }
    };
  }
  auto restored = import_backup(state, archive.string(), "pw");
  {
    std::lock_guard lock(events_mutex);
    on_flush = nullptr;
  }
  for (LockProbe* probe : probes) {
    if (probe->reader.joinable()) probe->reader.join();
  }
  ASSERT_TRUE(restored) << restored.error();
}

// Flushing the staged files and removing the replaced vault are the slow parts of a restore and touch
// nothing live: the other commands go on using the database meanwhile. The lock is taken only for
// the swap itself.
TEST(RestoreFlush, TheDatabaseStaysInUseWhileTheRestoreFlushesAndTidiesUp) {
  BackupVault source("quorvel-source");
  source.add_document("first", {bytes_of("page one")});
  TempDir dest("quorvel-dest");
  auto archive = export_backup(source.state(), dest.path().string(), "pw");
  ASSERT_TRUE(archive) << archive.error();
  BackupVault target("quorvel-target");
  target.add_document("replaced", {bytes_of("old page")});
  const fs::path data_dir = fs::canonical(target.data_dir());

  // The staged pages are flushed only when the whole tree is, just before the swap.
  LockProbe staged_flush([&](const std::string& path) {
    return path.starts_with((data_dir / ".restore-staging" / "documents").string() + "/");
  });
  // The data folder is flushed last when the journal goes, after the replaced vault was removed.
  LockProbe tidy_up([&](const std::string& path) {
    return path == data_dir.string() && !fs::exists(data_dir / ".restore-staging") &&
           !fs::exists(data_dir / ".restore-journal");
  });
  restore_probing(target.state(), *archive, {&staged_flush, &tidy_up});
  for (const auto* probe : {&staged_flush, &tidy_up}) {
    ASSERT_TRUE(probe->probed) << (probe == &staged_flush ? "staged flush" : "tidy-up") << " not reached";
  }
  EXPECT_TRUE(staged_flush.answered_meanwhile)
      << "the document list waited for the flush of the staged files";
  EXPECT_TRUE(tidy_up.answered_meanwhile) << "the document list waited for the removal of the replaced vault";
}

// A write whose folder cannot be flushed may not survive a power cut under its new name: it fails,
// for a replaced file and a new one alike.
TEST(FolderFlush, AWriteFailsWhenItsFolderCannotBeFlushed) {
  TempDir dir("quorvel-flush");
  const fs::path folder = fs::canonical(dir.path());
  {
    std::lock_guard lock(events_mutex);
    failing_folder = folder.string();
  }
  auto replaced = write_file_atomic(folder / "replaced", bytes_of("content"));
  auto created = create_file_atomic(folder / "created", bytes_of("content"));
  {
    std::lock_guard lock(events_mutex);
    failing_folder.clear();
  }
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Input/output error");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Input/output error");
  EXPECT_TRUE(write_file_atomic(folder / "replaced", bytes_of("content")));
}

}  // namespace
}  // namespace quorvel::commands
