// Export on a real vault: the archive's exact layout as the zip tools see it, what it leaves out,
// and how it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "backup_support.hpp"
#include "commands/backup/archive_reader.hpp"
#include "commands/backup/backup.hpp"
#include "commands/backup/deflate_pipeline.hpp"
#include "commands/document_delete.hpp"
#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;
using testing::BackupVault;
using testing::bytes_of;
using testing::run;
using testing::shell_quote;
using testing::TempDir;

struct ListedEntry {
  std::string mode, host, type, method, time, name;
  std::uint64_t size = 0;
};

// `zipinfo -l -T`: mode, version, host, size, type, compressed size, method, yyyymmdd.hhmmss, name.
std::vector<ListedEntry> zipinfo(const fs::path& archive) {
  int status = 0;
  std::istringstream lines(run("zipinfo -l -T " + shell_quote(archive.string()), &status));
  EXPECT_EQ(status, 0);
  std::vector<ListedEntry> entries;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("-") && !line.starts_with("d")) continue;
    std::istringstream fields(line);
    ListedEntry e;
    std::string version, compressed;
    fields >> e.mode >> version >> e.host >> e.size >> e.type >> compressed >> e.method >> e.time;
    std::getline(fields >> std::ws, e.name);
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

std::string zip_time(std::time_t when) {
  struct tm parts {};
  gmtime_r(&when, &parts);
  parts.tm_sec -= parts.tm_sec % 2;
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d.%H%M%S", &parts);
  return text;
}

void expect_no_snapshot_left(const fs::path& data_dir) {
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".export-snapshot-")) << entry.path();
  }
}

std::set<std::string> document_names(AppState& state) {
  std::set<std::string> names;
  auto documents = get_documents(state);
  if (documents) {
    for (const auto& d : *documents) names.insert(d.filename);
  }
  return names;
}

TEST(BackupExport, WritesTheVaultInTheArchiveLayout) {
  BackupVault vault;
  SecureBytes key = vault.key();
  const security::KeyView view(key.data(), security::kKeySize);
  // documents/A/{a.jpg, .DS_Store}, documents/B/{b.jpg, notes.txt (not sealed: it goes in all the
  // same)}, documents/C/source.jpg (the plain copy of an import still running: left out)
  for (const char* folder : {"A", "B", "C"}) fs::create_directories(vault.documents_dir() / folder);
  for (const char* file : {"A/a.jpg", "B/b.jpg"}) {
    ASSERT_TRUE(write_file_atomic(vault.documents_dir() / file,
                                  security::encrypt_aesgcm(view, bytes_of(std::string("plain ") + file))));
  }
  ASSERT_TRUE(write_file_atomic(vault.documents_dir() / "A" / ".DS_Store", bytes_of("finder data")));
  ASSERT_TRUE(write_file_atomic(vault.documents_dir() / "B" / "notes.txt", bytes_of("user notes")));
  ASSERT_TRUE(write_file_atomic(vault.documents_dir() / "C" / "source.jpg", bytes_of("plaintext scan")));
  ASSERT_TRUE(vault.state().begin_import("C"));

  TempDir dest("quorvel-dest");
  const std::time_t before = std::time(nullptr);
  auto exported = export_backup(vault.state(), dest.path().string(), "correct horse");
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(exported) << exported.error();

  // The name carries the seconds of the export.
  const fs::path archive = *exported;
  EXPECT_EQ(archive.parent_path(), dest.path());
  const std::string stem = archive.filename().string();
  ASSERT_TRUE(stem.starts_with("quorvel-backup-") && stem.ends_with(".vault")) << stem;
  const long seconds = std::stol(stem.substr(15, stem.size() - 15 - 6));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // Entries of a folder follow one another; sub-folders come after, the one listed last first.
  std::vector<std::string> expected = {"migration.json", "quorvel.sqlite", "documents/"};
  std::vector<std::string> top = listing(vault.documents_dir());
  std::erase(top, "C");
  ASSERT_EQ(top.size(), 2u);
  for (const std::string& folder : top) expected.push_back("documents/" + folder + "/");
  for (auto folder = top.rbegin(); folder != top.rend(); ++folder) {
    for (const std::string& file : listing(vault.documents_dir() / *folder)) {
      expected.push_back("documents/" + *folder + "/" + file);
    }
  }

  const auto entries = zipinfo(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, expected);
  const std::string stamp = entries.empty() ? "" : entries.front().time;
  // One time for every entry, taken while the export ran (which may span several seconds).
  bool stamp_in_window = false;
  for (std::time_t t = before; t <= after && !stamp_in_window; ++t) stamp_in_window = stamp == zip_time(t);
  EXPECT_TRUE(stamp_in_window) << stamp;
  for (const auto& e : entries) {
    EXPECT_EQ(e.mode, "-rw-r--r--") << e.name;
    EXPECT_EQ(e.host, "unx") << e.name;
    EXPECT_EQ(e.method, "defN") << e.name;
    EXPECT_EQ(e.type[1], '-') << e.name << ": no data descriptor, no extra field";
    EXPECT_EQ(e.time, stamp) << e.name;
  }
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 184u);

  // Contents: the payload in key order, the database and the sealed files exactly as on disk.
  for (const auto& [name, content] : testing::archive_entries(archive)) {
    if (name == "migration.json") {
      const std::string text(content.begin(), content.end());
      const auto payload = nlohmann::ordered_json::parse(text);
      EXPECT_EQ(payload.begin().key(), "mek_salt");
      EXPECT_EQ(text.find(' '), std::string::npos);
    } else if (name == "quorvel.sqlite") {
      EXPECT_EQ(content, *read_file(vault.data_dir() / "documents.db"));
    } else if (!name.ends_with("/")) {
      EXPECT_EQ(content, *read_file(vault.data_dir() / name)) << name;
    }
  }
  // Once the import is over, its folder goes in.
  vault.state().end_import("C");
  auto later = export_backup(vault.state(), dest.path().string(), "correct horse");
  ASSERT_TRUE(later) << later.error();
  std::vector<std::string> later_names;
  for (const auto& e : zipinfo(*later)) later_names.push_back(e.name);
  EXPECT_TRUE(std::ranges::count(later_names, "documents/C/source.jpg") == 1);
  expect_no_snapshot_left(vault.data_dir());
}

// The database rows and the files of an archive, read back as the restore would see them: every
// row's pages are in it, with the bytes they had.
void expect_rows_and_pages_agree(const fs::path& archive, const SecureBytes& key,
                                 const std::set<std::string>& expected_rows) {
  TempDir unpacked("quorvel-unpacked");
  std::map<std::string, Bytes> entries;
  for (auto& [name, content] : testing::archive_entries(archive)) entries[name] = content;
  ASSERT_TRUE(entries.contains("quorvel.sqlite"));
  fs::create_directories(unpacked / "vault");
  ASSERT_TRUE(write_file_atomic(unpacked / "vault" / "documents.db", entries["quorvel.sqlite"]));
  auto db = db::init_db(unpacked / "vault", security::KeyView(key.data(), security::kKeySize));
  ASSERT_TRUE(db) << db.error();
  AppState state(unpacked / "vault", std::move(*db),
                 secure_copy(security::KeyView(key.data(), security::kKeySize)));
  auto documents = get_documents(state);
  ASSERT_TRUE(documents) << documents.error();
  std::set<std::string> rows;
  for (const auto& document : *documents) {
    rows.insert(document.filename);
    for (const std::string page : nlohmann::json::parse(document.file_path)) {
      const std::string name = page.substr(page.find("/documents/") + 1);
      ASSERT_TRUE(entries.contains(name)) << document.filename << ": " << name << " is not in the archive";
      EXPECT_TRUE(security::decrypt_aesgcm(security::KeyView(key.data(), security::kKeySize), entries[name]))
          << name;
    }
  }
  EXPECT_EQ(rows, expected_rows);
}

// Deleting a document and importing another while the export reads the files (the lock is not
// held then, so both commands are answered at once) changes nothing in the archive.
TEST(BackupExport, ReadsOneConsistentVaultWhileCommandsGoOn) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("kept page")});
  vault.add_document("deleted", {bytes_of("page one"), bytes_of("page two")});
  auto documents = get_documents(vault.state());
  ASSERT_TRUE(documents && documents->size() == 2);
  const std::int64_t deleted_id =
      (*documents)[1].filename == "deleted" ? (*documents)[1].id : (*documents)[0].id;

  bool changed = false;
  on_test_event([&](std::string_view name) {
    if (name != "export.snapshot_taken") return;
    ASSERT_TRUE(delete_document(vault.state(), deleted_id));
    vault.add_document("added", {bytes_of("added page")});
    changed = true;
  });
  TempDir dest("quorvel-dest");
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  on_test_event({});
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_TRUE(changed);
  expect_rows_and_pages_agree(*exported, vault.key(), {"kept", "deleted"});
  EXPECT_EQ(document_names(vault.state()), (std::set<std::string>{"kept", "added"}));
  expect_no_snapshot_left(vault.data_dir());
}

// A document deleted and another added after the files were pinned, before the database step: the
// archive holds the rows of that step and exactly their pages, no more.
TEST(BackupExport, ChangesBeforeTheDatabaseStepAreTakenUpWhole) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("kept page")});
  vault.add_document("deleted", {bytes_of("page one"), bytes_of("page two")});
  std::int64_t deleted_id = 0;
  const auto documents = get_documents(vault.state());
  ASSERT_TRUE(documents);
  for (const auto& d : *documents) {
    if (d.filename == "deleted") deleted_id = d.id;
  }

  bool changed = false;
  on_test_event([&](std::string_view name) {
    if (name != "export.documents_pinned") return;
    ASSERT_TRUE(delete_document(vault.state(), deleted_id));
    vault.add_document("added", {bytes_of("added page")});
    changed = true;
  });
  TempDir dest("quorvel-dest");
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  on_test_event({});
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_TRUE(changed);
  expect_rows_and_pages_agree(*exported, vault.key(), {"kept", "added"});
  std::set<std::string> folders;
  for (const auto& e : zipinfo(*exported)) {
    if (e.name.starts_with("documents/") && e.name.ends_with("/") && e.name != "documents/")
      folders.insert(e.name);
  }
  EXPECT_EQ(folders.size(), 2u) << "the deleted document's folder went in";
  expect_no_snapshot_left(vault.data_dir());
}

// Pinning the files does not hold the database lock: a command is answered meanwhile. Where no hard
// link can be made (documents/ on another file system), the files are held open, not copied.
TEST(BackupExport, PinsFilesWithoutTheLockAndWithoutCopying) {
  BackupVault vault;
  vault.add_document("first", {bytes_of("page one"), bytes_of("page two")});
  vault.add_document("second", {bytes_of("page three")});
  arm_injected_failure("export.pin_link", 0, -1);

  std::thread command;
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  bool answered_while_pinning = false;
  std::vector<std::string> copies;
  on_test_event([&](std::string_view name) {
    if (name == "export.file_pinned" && !command.joinable()) {
      command = std::thread([&] {
        auto documents = get_documents(vault.state());
        std::lock_guard lock(mutex);
        answered = documents.ok();
        answered_cv.notify_all();
      });
      std::unique_lock lock(mutex);
      answered_while_pinning = answered_cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered; });
    }
    if (name == "export.snapshot_taken") {
      // Everything in the private folder besides the database copy is a copy of a page.
      for (const auto& entry : fs::directory_iterator(vault.data_dir())) {
        if (!entry.path().filename().string().starts_with(".export-snapshot-")) continue;
        for (const auto& pinned : fs::directory_iterator(entry.path()))
          copies.push_back(pinned.path().string());
      }
    }
  });
  TempDir dest("quorvel-dest");
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  on_test_event({});
  clear_injected_failures();
  if (command.joinable()) command.join();
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(answered_while_pinning) << "a command waited for the export's pinning";
  EXPECT_EQ(copies.size(), 1u) << "pages were copied";
  expect_rows_and_pages_agree(*exported, vault.key(), {"first", "second"});
}

// Entries that are neither folders nor regular files (a link to nothing, a socket) are passed over
// and the rest of their folder still goes in; a file that cannot be read fails the export with the
// system's words, and no partial archive is left.
TEST(BackupExport, OddEntriesArePassedOverAndUnreadableFilesFailWithoutAnArchive) {
  BackupVault vault;
  const fs::path folder = vault.documents_dir() / "A";
  fs::create_directories(folder);
  for (const char* name : {"a1.jpg", "a2.jpg", "a3.jpg"})
    ASSERT_TRUE(write_file_atomic(folder / name, bytes_of(name)));
  fs::create_symlink(folder / "missing-target", folder / "broken");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (folder / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  TempDir dest("quorvel-dest");

  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_TRUE(exported) << exported.error();
  std::set<std::string> names;
  for (const auto& e : zipinfo(*exported)) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"migration.json", "quorvel.sqlite", "documents/", "documents/A/",
                                          "documents/A/a1.jpg", "documents/A/a2.jpg", "documents/A/a3.jpg"}));
  fs::remove(*exported);

  arm_injected_failure("export.read_file", 2);
  auto failed = export_backup(vault.state(), dest.path().string(), "pw");
  clear_injected_failures();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error");
  EXPECT_TRUE(fs::is_empty(dest.path())) << "a partial archive was left";
  expect_no_snapshot_left(vault.data_dir());

  // Entries are written while later ones are still added: a file that cannot be read far into a
  // long archive fails it as well, with what is written so far removed.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(write_file_atomic(folder / ("page-" + std::to_string(i)), bytes_of(std::to_string(i))));
  }
  arm_injected_failure("export.read_file", 200);
  failed = export_backup(vault.state(), dest.path().string(), "pw");
  clear_injected_failures();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error");
  EXPECT_TRUE(fs::is_empty(dest.path())) << "a partial archive was left";
  expect_no_snapshot_left(vault.data_dir());
}

// Every file in the folder, by name, with its content.
std::map<std::string, Bytes> folder_files(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = *read_file(entry.path());
  }
  return files;
}

// The names of the files that are new, changed or gone.
std::set<std::string> changed_files(const std::map<std::string, Bytes>& before,
                                    const std::map<std::string, Bytes>& after) {
  std::set<std::string> changed;
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != content) changed.insert(name);
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) changed.insert(name);
  }
  return changed;
}

bool archive_tests_whole(const fs::path& archive) {
  int status = 0;
  run("unzip -tqq " + shell_quote(archive.string()), &status);
  return status == 0;
}

// A backup already in the folder under the name an export would take (made a moment before in the
// same second, or kept by the user) is never written over, and an export that fails leaves the
// folder as it was.
TEST(BackupExport, NeverReplacesABackupOfTheSameName) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("page")});
  TempDir dest("quorvel-dest");
  const std::time_t now = std::time(nullptr);
  for (std::time_t s = now - 1; s <= now + 120; ++s) {
    const std::string name = "quorvel-backup-" + std::to_string(s) + ".vault";
    ASSERT_TRUE(write_file_atomic(dest / name, bytes_of("the backup of second " + std::to_string(s))));
  }
  const auto before = folder_files(dest.path());

  // However the destination's file system names files: with a rename that refuses to replace, with
  // hard links only, or with neither.
  const std::vector<std::vector<const char*>> file_systems = {
      {}, {"export.no_rename_noreplace"}, {"export.no_rename_noreplace", "export.no_hard_links"}};
  for (const auto& refused : file_systems) {
    for (const char* point : refused) arm_injected_failure(point, 0, -1);
    auto exported = export_backup(vault.state(), dest.path().string(), "pw");
    clear_injected_failures();
    ASSERT_TRUE(exported) << exported.error();
    const std::string name = fs::path(*exported).filename().string();
    EXPECT_TRUE(name.starts_with("quorvel-backup-") && name.ends_with("-2.vault")) << name;
    EXPECT_TRUE(archive_tests_whole(*exported));
    EXPECT_EQ(changed_files(before, folder_files(dest.path())), std::set<std::string>{name});
    fs::remove(*exported);
  }

  // A file that cannot be read part-way through fails the export; nothing of it stays.
  arm_injected_failure("export.read_file", 1);
  auto failed = export_backup(vault.state(), dest.path().string(), "pw");
  clear_injected_failures();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error");
  EXPECT_EQ(changed_files(before, folder_files(dest.path())), std::set<std::string>{});
  expect_no_snapshot_left(vault.data_dir());
}

// A backup is readable by its owner only, whatever the umask: in a shared folder, another local
// user could otherwise copy it and guess its password offline.
TEST(BackupExport, ArchivesAreReadableByTheirOwnerOnly) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("page")});
  TempDir dest("quorvel-dest");
  const mode_t old_mask = ::umask(0);
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  ::umask(old_mask);
  ASSERT_TRUE(exported) << exported.error();
  struct stat st {};
  ASSERT_EQ(::stat(exported->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The data folder, any folder inside it, and any other name of one (a link to it) are refused as a
// destination before anything is written: each backup would otherwise hold the one before.
TEST(BackupExport, RefusesADestinationInsideTheDataFolder) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("page")});
  TempDir outside("quorvel-outside");
  fs::create_directories(vault.documents_dir() / "nested" / "deeper");
  fs::create_directory_symlink(vault.documents_dir(), outside / "documents-link");
  const auto before = testing::snapshot(vault.data_dir());
  for (const fs::path& dest :
       {vault.data_dir(), vault.documents_dir(), vault.documents_dir() / "nested" / "deeper",
        outside / "documents-link", vault.documents_dir() / "nested" / ".." / "."}) {
    auto exported = export_backup(vault.state(), dest.string(), "pw");
    ASSERT_FALSE(exported) << dest;
    EXPECT_EQ(exported.error(), "A backup cannot be written inside the vault's data folder (" +
                                    vault.data_dir().string() + "); choose a folder outside it")
        << dest;
    EXPECT_EQ(testing::snapshot(vault.data_dir()), before) << dest;
  }
  // A folder beside the data folder is outside it.
  auto beside = export_backup(vault.state(), vault.data_dir().parent_path().string(), "pw");
  ASSERT_TRUE(beside) << beside.error();
}

// An archive that a restore would refuse for its number of entries is never written: the export is
// refused up front, with a message, and leaves nothing.
TEST(BackupExport, RefusesAVaultTooLargeForARestoreBeforeWritingIt) {
  BackupVault vault;
  const fs::path folder = vault.documents_dir() / "many";
  fs::create_directories(folder);
  // "documents/", "documents/many/", the key record and the database, and these files: one entry
  // more than a restore takes.
  const std::uint64_t files = backup::kMaxEntries - 3;
  for (std::uint64_t i = 0; i < files; ++i) {
    const int fd =
        ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  TempDir dest("quorvel-dest");
  auto refused = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This vault is too large for one backup: it would take at least 500001 entries, "
            "more than the 500000 a backup may hold to be restored. Delete documents, then "
            "export again");
  EXPECT_TRUE(folder_files(dest.path()).empty());
  expect_no_snapshot_left(vault.data_dir());
}

// With documents/ on a disk of its own and more pages than the export may hold open, the rest are
// copied into the data folder while the export reads them: on a small data disk that is refused
// before it eats into the room the live database needs, and the data folder is left as it was. The
// archive's own size is checked against its destination's disk as well.
TEST(BackupExport, CopiesAndTheArchiveAreCheckedAgainstTheDisksTheyGoTo) {
  testing::SmallDisk data_disk("size=80m");
  if (!data_disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  std::optional<BackupVault> vault;
  {
    testing::TemporaryFoldersIn on_disk(data_disk.path());
    vault.emplace("quorvel-vault");
  }
  fs::create_directories(vault->documents_dir());
  testing::SmallDisk documents_disk("size=256m", vault->documents_dir());
  ASSERT_TRUE(documents_disk.mounted());
  Bytes page(1 << 20);
  for (int i = 0; i < 100; ++i) {
    for (std::size_t b = 0; b < page.size(); b += 4096) page[b] = static_cast<std::uint8_t>(i + b / 4096);
    vault->add_document("doc-" + std::to_string(i), {page});
  }
  const auto before = testing::snapshot(vault->data_dir());

  // So few open files that none is held open: every page is copied, 100 MiB into a disk of 80.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dest("quorvel-dest");
  auto refused = export_backup(vault->state(), dest.path().string(), "pw");
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Not enough free space to export: the export copies a file of "))
      << refused.error();
  EXPECT_EQ(testing::snapshot(vault->data_dir()), before);
  EXPECT_TRUE(folder_files(dest.path()).empty());

  // With every page held open, nothing is copied; the archive itself does not fit a 32 MiB disk.
  testing::SmallDisk small_dest("size=32m");
  auto too_big = export_backup(vault->state(), small_dest.path().string(), "pw");
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("Not enough free space to export: the backup needs up to "))
      << too_big.error();
  EXPECT_TRUE(folder_files(small_dest.path()).empty());
  auto exported = export_backup(vault->state(), dest.path().string(), "pw");
  ASSERT_TRUE(exported) << exported.error();
}

// Exports that run at once (in the same second) each write a whole backup of their own.
TEST(BackupExport, ExportsAtOnceEachWriteTheirOwnBackup) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("page one"), bytes_of("page two")});
  TempDir dest("quorvel-dest");
  std::vector<Result<std::string>> results(3, fail("not run"));
  std::vector<std::thread> exports;
  for (auto& result : results) {
    exports.emplace_back([&] { result = export_backup(vault.state(), dest.path().string(), "pw"); });
  }
  for (auto& t : exports) t.join();
  std::set<std::string> paths;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    paths.insert(*result);
    EXPECT_TRUE(archive_tests_whole(*result)) << *result;
  }
  EXPECT_EQ(paths.size(), results.size());
  EXPECT_EQ(folder_files(dest.path()).size(), results.size()) << "something besides the backups was left";
}

// The export reads only the vault: a link inside documents/ to a file or a folder outside it is
// passed over, never followed, and a documents folder that is itself a link is refused.
TEST(BackupExport, NeverFollowsLinksOutOfTheVault) {
  BackupVault vault;
  TempDir outside("quorvel-outside");
  fs::create_directories(outside / "folder");
  ASSERT_TRUE(write_file_atomic(outside / "secret.txt", bytes_of("outside plaintext")));
  ASSERT_TRUE(write_file_atomic(outside / "folder" / "inner.txt", bytes_of("outside folder plaintext")));
  fs::create_directories(vault.documents_dir() / "A");
  ASSERT_TRUE(write_file_atomic(vault.documents_dir() / "A" / "page.png", bytes_of("sealed page")));
  fs::create_symlink(outside / "secret.txt", vault.documents_dir() / "A" / "link");
  fs::create_directory_symlink(outside / "folder", vault.documents_dir() / "B");
  TempDir dest("quorvel-dest");

  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_TRUE(exported) << exported.error();
  std::set<std::string> names;
  for (const auto& [name, content] : testing::archive_entries(*exported)) {
    names.insert(name);
    const std::string text(content.begin(), content.end());
    EXPECT_EQ(text.find("outside"), std::string::npos) << name << " holds a file from outside the vault";
  }
  EXPECT_EQ(names, (std::set<std::string>{"migration.json", "quorvel.sqlite", "documents/", "documents/A/",
                                          "documents/A/page.png"}));
  fs::remove(*exported);

  fs::rename(vault.documents_dir(), outside / "moved");
  fs::create_directory_symlink(outside / "moved", vault.documents_dir());
  auto linked = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(),
            "The vault's documents folder is a link; only the vault's own folder is exported");
  EXPECT_TRUE(fs::is_empty(dest.path()));
  expect_no_snapshot_left(vault.data_dir());
}

// Files larger than one piece go in as one Deflate stream whose pieces were compressed side by
// side; every size around the piece boundaries comes out byte for byte (Python checks each CRC),
// with content that repeats across the boundaries and content that does not.
TEST(BackupExport, LargeFilesComeOutWholeWhateverTheirSize) {
  BackupVault vault;
  const fs::path folder = vault.documents_dir() / "A";
  fs::create_directories(folder);
  const std::vector<std::size_t> sizes = {0, backup::kWholeLimit, backup::kWholeLimit + 1,
                                          2 * backup::kPieceSize, 3 * backup::kPieceSize + 12345};
  std::map<std::string, Bytes> expected;
  std::uint64_t noise = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes content(sizes[i]);
    for (std::size_t at = 0; at < content.size(); ++at) {
      // Runs of text that repeat from piece to piece, between runs of noise.
      noise = noise * 6364136223846793005u + 1442695040888963407u;
      content[at] = (at / 40000) % 2 == 0 ? static_cast<std::uint8_t>("quorvel page text "[at % 18])
                                          : static_cast<std::uint8_t>(noise >> 56);
    }
    const std::string name = "size-" + std::to_string(sizes[i]) + ".bin";
    ASSERT_TRUE(write_file_atomic(folder / name, content));
    expected["documents/A/" + name] = std::move(content);
  }
  TempDir dest("quorvel-dest");

  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(archive_tests_whole(*exported));
  std::map<std::string, Bytes> files;
  for (auto& [name, content] : testing::archive_entries(*exported)) {
    if (name.starts_with("documents/A/size-")) files[name] = std::move(content);
  }
  ASSERT_EQ(files.size(), expected.size());
  for (const auto& [name, content] : expected) {
    EXPECT_TRUE(files[name] == content) << name << " differs";
  }
}

// A compressing thread that cannot be started, or a piece whose work throws (out of memory), fails
// that export with a message of its own; the program goes on and nothing of the export is left.
TEST(BackupExport, CompressionFailuresFailTheExportAndLeaveNothing) {
  BackupVault vault;
  vault.add_document("kept", {bytes_of("page one"), bytes_of("page two")});
  TempDir dest("quorvel-dest");
  struct Case {
    const char* point;
    int skip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"export.thread_start", 1,
       "Failed to start compressing the backup archive: Resource temporarily unavailable"},
      {"export.piece_throws", 2, "Out of memory while compressing the backup archive"},
  };
  for (const auto& c : cases) {
    arm_injected_failure(c.point, c.skip);
    auto failed = export_backup(vault.state(), dest.path().string(), "pw");
    clear_injected_failures();
    ASSERT_FALSE(failed) << c.point;
    EXPECT_EQ(failed.error(), c.error) << c.point;
    EXPECT_TRUE(fs::is_empty(dest.path())) << c.point << ": something was left";
    expect_no_snapshot_left(vault.data_dir());
  }
  auto exported = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_TRUE(archive_tests_whole(*exported));
}

TEST(BackupExport, FailsWithTheCauseAndSkipsLinksBackToAnAncestor) {
  BackupVault vault;
  TempDir dest("quorvel-dest");

  auto nowhere = export_backup(vault.state(), (dest.path() / "missing").string(), "pw");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "Failed to create backup file: No such file or directory");
  EXPECT_TRUE(fs::is_empty(dest.path()));

  // A link inside documents/ that leads back to its own folder would make the walk endless.
  fs::create_directories(vault.documents_dir() / "A");
  fs::create_directory_symlink("..", vault.documents_dir() / "A" / "loop");
  auto looped = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_TRUE(looped) << looped.error();
  std::vector<std::string> names;
  for (const auto& e : zipinfo(*looped)) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"migration.json", "quorvel.sqlite", "documents/", "documents/A/"}));

  // An entry over 4 GiB is refused before it is read (the file is sparse).
  const fs::path big = vault.documents_dir() / "A" / "huge.bin";
  ASSERT_TRUE(write_file_atomic(big, bytes_of("x")));
  ASSERT_EQ(::truncate(big.c_str(), (off_t{1} << 32) + 1), 0);
  auto oversized = export_backup(vault.state(), dest.path().string(), "pw");
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), "Large file option has not been set");
}

}  // namespace
}  // namespace quorvel::commands
