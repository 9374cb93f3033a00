// Pure rules of the backup format: which entry names restore where, lossy names, DOS timestamps,
// page-path relocation and the CRC-32 used for Zstandard entries.
#include "commands/backup/names.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "backup_support.hpp"
#include "commands/backup/archive_reader.hpp"
#include "commands/backup/archive_writer.hpp"
#include "commands/backup/page_paths.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands::backup {
namespace {

TEST(EntryNameRule, KeepsOnlyNamesInsideDocuments) {
  struct Case {
    std::string name;
    std::optional<std::string> written;  // components joined by "/"
  };
  const Case cases[] = {
      {"documents/a/p.jpg", "documents/a/p.jpg"},
      {"documents/", "documents"},
      {"documents/x/", "documents/x"},
      {"documents//a///b.jpg", "documents/a/b.jpg"},
      {"documents/a/../b.jpg", "documents/b.jpg"},
      {"documents/../documents/c.jpg", "documents/c.jpg"},
      {"documents/./a/./b.jpg", "documents/a/b.jpg"},
      {"documents/sub\\", "documents/sub\\"},
      {"documents/../.keystore", std::nullopt},
      {"documents/a/../../x", std::nullopt},
      {"documents/../../etc/passwd", std::nullopt},
      {"./documents/d.jpg", std::nullopt},
      {"/documents/abs.jpg", std::nullopt},
      {"Documents/a.jpg", std::nullopt},
      {"documents\\evil\\x.jpg", std::nullopt},
      {"documentsx/a.jpg", std::nullopt},
      {"migration.json", std::nullopt},
      {"quorvel.sqlite", std::nullopt},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
      {std::string("documents/a\0/../../.keystore", 28), std::nullopt},
      {std::string("documents/n\0ul.jpg", 18), std::nullopt},
  };
  for (const Case& c : cases) {
    auto components = documents_entry_components(c.name);
    std::optional<std::string> joined;
    if (components) {
      joined = std::string();
      for (const auto& part : *components) *joined += (joined->empty() ? "" : "/") + part;
    }
    EXPECT_EQ(joined, c.written) << "entry name: " << c.name;
  }
}

TEST(EntryNameRule, FoldersEndInSlashOrBackslash) {
  EXPECT_TRUE(names_folder("documents/x/"));
  EXPECT_TRUE(names_folder("documents/x\\"));
  EXPECT_FALSE(names_folder("documents/x"));
}

TEST(LossyNames, InvalidSequencesBecomeOneReplacementEach) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return ::timegm(&parts);
}

TEST(DosTimestamp, TwoSecondResolutionAndTheRangeOfTheFormat) {
  const struct {
    std::time_t when;
    std::uint16_t date, time;
  } cases[] = {
      {utc(2024, 2, 29, 13, 45, 31), (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 15},
      {utc(1980, 1, 1, 0, 0, 0), (1 << 5) | 1, 0},
      {utc(2107, 12, 31, 23, 59, 59), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {utc(1979, 12, 31, 23, 59, 59), (1 << 5) | 1, 0},
      {utc(2108, 1, 1, 0, 0, 0), (1 << 5) | 1, 0},
      {utc(1970, 1, 1, 0, 0, 0), (1 << 5) | 1, 0},
  };
  for (const auto& c : cases) {
    const DosTimestamp stamp = dos_timestamp(c.when);
    EXPECT_EQ(stamp.date, c.date) << c.when;
    EXPECT_EQ(stamp.time, c.time) << c.when;
  }
}

TEST(PagePathRelocation, PointsForeignPathsIntoThisDataFolder) {
  const std::filesystem::path here = "/home/eve/.local/share/app.quorvel.vault";
  const struct {
    std::string in, out;
  } cases[] = {
      {"/Users/bob/Library/Application Support/app.quorvel.vault/documents/u1/page_0.png",
       "/home/eve/.local/share/app.quorvel.vault/documents/u1/page_0.png"},
      // the exporting folder itself holds "/documents/": the last one is the vault's
      {"/home/bob/documents/vault/documents/u2/p.jpg",
       "/home/eve/.local/share/app.quorvel.vault/documents/u2/p.jpg"},
      {"/home/eve/.local/share/app.quorvel.vault/documents/u3/p.jpg",
       "/home/eve/.local/share/app.quorvel.vault/documents/u3/p.jpg"},
      {"/old/app.quorvel.vault/documents/legacy.jpg",
       "/home/eve/.local/share/app.quorvel.vault/documents/legacy.jpg"},
      {"relative/no-folder.jpg", "relative/no-folder.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(relocate_page_path(c.in, here, here), c.out);
  EXPECT_EQ(relocate_page_path("/x/documents/a.jpg", here / "", here), here.string() + "/documents/a.jpg");
}

// A document folder may itself hold a folder named "documents": the part kept starts at the
// exporting data folder's own "documents/", the one whose remainder the restored tree holds.
TEST(PagePathRelocation, KeepsEverythingAfterTheExportingFoldersOwnDocuments) {
  testing::TempDir restored;
  std::filesystem::create_directories(restored / "documents" / "u4" / "documents");
  ASSERT_TRUE(
      write_file_atomic(restored / "documents" / "u4" / "documents" / "p.jpg", testing::bytes_of("p")));
  std::filesystem::create_directories(restored / "documents" / "u5");
  const std::filesystem::path here = "/home/eve/vault";
  const struct {
    std::string in, out;
  } cases[] = {
      {"/Users/bob/vault/documents/u4/documents/p.jpg", "/home/eve/vault/documents/u4/documents/p.jpg"},
      {"/Users/bob/documents/vault/documents/u5/q.jpg", "/home/eve/vault/documents/u5/q.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(relocate_page_path(c.in, here, restored.path()), c.out) << c.in;
}

TEST(Crc32, MatchesTheZipCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  // Continuing across pieces gives the same value as one pass.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  EXPECT_EQ(crc32_update(crc32_update(0, std::span(bytes, 4)), std::span(bytes + 4, 5)), 0xCBF43926u);
}

}  // namespace
}  // namespace quorvel::commands::backup
