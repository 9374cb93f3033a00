// Export on a real vault: the archive's exact layout as the zip tools see it, what it leaves out,
// and how it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backup_support.hpp"
#include "commands/backup.hpp"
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

TEST(BackupExport, WritesTheVaultInTheArchiveLayout) {
  BackupVault vault;
  SecureBytes key = vault.key();
  const security::KeyView view(key.data(), security::kKeySize);
  // documents/A/{a.jpg, .DS_Store}, documents/B/{b.jpg, source.jpg (plain: an import still running)}
  for (const char* folder : {"A", "B"}) fs::create_directories(vault.documents_dir() / folder);
  for (const char* file : {"A/a.jpg", "A/.DS_Store", "B/b.jpg"}) {
    ASSERT_TRUE(write_file_atomic(vault.documents_dir() / file,
                                  security::encrypt_aesgcm(view, bytes_of(std::string("plain ") + file))));
  }
  ASSERT_TRUE(write_file_atomic(vault.documents_dir() / "B" / "source.jpg", bytes_of("plaintext scan")));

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
  const std::vector<std::string> top = listing(vault.documents_dir());
  ASSERT_EQ(top.size(), 2u);
  for (const std::string& folder : top) expected.push_back("documents/" + folder + "/");
  for (auto folder = top.rbegin(); folder != top.rend(); ++folder) {
    for (const std::string& file : listing(vault.documents_dir() / *folder)) {
      if (file != "source.jpg") expected.push_back("documents/" + *folder + "/" + file);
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
      EXPECT_FALSE(security::decrypt_aesgcm(security::KeyView(SecureBytes(32).data(), 32), content));
    }
  }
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
