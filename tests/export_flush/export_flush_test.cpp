// An export reports success only once its archive is on disk to stay: the file's data is flushed
// before it takes its final name, and the folder is flushed after, so that a power cut after the
// answer cannot leave an empty or missing backup. fsync and the renames are taken over here, each
// call noted and passed on to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "backup_support.hpp"
#include "commands/backup/backup.hpp"

namespace {

namespace fs = std::filesystem;

struct Event {
  std::string kind;  // "fsync" or "rename"
  std::string path;  // the file or folder flushed, or the rename's destination
  std::string from;  // the rename's source
};

std::mutex events_mutex;
std::vector<Event>* recording = nullptr;  // set while a test records

void note(Event event) {
  std::lock_guard lock(events_mutex);
  if (recording != nullptr) recording->push_back(std::move(event));
}

std::string fd_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  note({"fsync", fd_path(fd), {}});
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  note({"fsync", fd_path(fd), {}});
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  const int rc = real(from, to);
  if (rc == 0) note({"rename", to, from});
  return rc;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(dlsym(RTLD_NEXT, "renameat2"));
  const int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0) note({"rename", to, from});
  return rc;
}

namespace quorvel::commands {
namespace {

using testing::BackupVault;
using testing::bytes_of;
using testing::TempDir;

TEST(ExportFlush, TheArchiveIsFlushedBeforeItIsNamedAndTheFolderAfter) {
  BackupVault vault;
  vault.add_document("first", {bytes_of("page one"), bytes_of("page two")});
  TempDir dest("quorvel-dest");
  const fs::path folder = fs::canonical(dest.path());

  std::vector<Event> events;
  {
    std::lock_guard lock(events_mutex);
    recording = &events;
  }
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  {
    std::lock_guard lock(events_mutex);
    recording = nullptr;
  }
  ASSERT_TRUE(exported) << exported.error();
  const fs::path archive = fs::canonical(*exported);

  // The rename that gave the archive its name, from a file in the same folder.
  std::size_t named = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == "rename" && fs::path(events[i].path) == archive) named = i;
  }
  ASSERT_LT(named, events.size()) << "the archive was not renamed into place";
  const fs::path temporary = events[named].from;
  EXPECT_EQ(temporary.parent_path(), folder);

  bool data_flushed = false;
  for (std::size_t i = 0; i < named; ++i) {
    data_flushed = data_flushed || (events[i].kind == "fsync" && fs::path(events[i].path) == temporary);
  }
  EXPECT_TRUE(data_flushed) << "the archive was named before its data was flushed";

  bool folder_flushed = false;
  for (std::size_t i = named + 1; i < events.size(); ++i) {
    folder_flushed = folder_flushed || (events[i].kind == "fsync" && fs::path(events[i].path) == folder);
  }
  EXPECT_TRUE(folder_flushed) << "the export answered before the folder was flushed";
}

}  // namespace
}  // namespace quorvel::commands
