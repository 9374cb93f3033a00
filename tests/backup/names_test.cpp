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

// The first component must be exactly "documents" as written, and only then are "." and ".."
// resolved. So "./documents/d.jpg" is refused although it would resolve to a path inside, while
// "documents/../documents/c.jpg" is accepted because it climbs out and comes back.
TEST(EntryNameRule, KeepsOnlyNamesInsideDocuments) {
  struct Case {
    std::string name;
    // std::nullopt stands for a refused name.
    std::optional<std::string> written;  // components joined by "/"
  };
  // The two names holding a NUL are built with an explicit length, since a plain literal would end
  // at the NUL and test a shorter name. The counts, 28 and 18, include the NUL and must follow any
  // change to the text.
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
      // The separator goes before each part except the first. Starting from an empty string keeps
      // an accepted name without components distinct from a refusal.
      for (const auto& part : *components) *joined += (joined->empty() ? "" : "/") + part;
    }
    EXPECT_EQ(joined, c.written) << "entry name: " << c.name;
  }
}

// A trailing backslash marks a folder here, yet the case "documents/sub\" above shows that it
// stays part of the component and is not treated as a separator.
TEST(EntryNameRule, FoldersEndInSlashOrBackslash) {
  EXPECT_TRUE(names_folder("documents/x/"));
  EXPECT_TRUE(names_folder("documents/x\\"));
  EXPECT_FALSE(names_folder("documents/x"));
}

// EF BF BD is U+FFFD in UTF-8. A cut-off but so far valid sequence gives one replacement, whereas
// bytes that can never form a character give one each: three for the surrogate, two for the
// overlong slash.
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
    // An input comes back unchanged exactly when it was valid, so the same table checks the
    // validator as well.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// timegm reads the fields as UTC, which keeps the expected values independent of the machine's
// time zone. struct tm counts years from 1900 and months from 0.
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

// The date packs year - 1980, month and day as 7, 4 and 5 bits; the time packs hour, minute and
// halved seconds as 5, 6 and 5. For 2024 the year field is 44, and 31 seconds become 15. Times
// outside 1980 to 2107 all become midnight on 1 January 1980.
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

// The result is spelled with the data folder `here`, which this test never creates, while links
// are looked for in the separate restored tree.
TEST(PagePathRelocation, PointsPagesIntoThisDataFolderOrRefusesThem) {
  testing::TempDir restored;
  std::filesystem::create_directories(restored / "documents" / "u1");
  std::filesystem::create_directories(restored / "elsewhere");
  std::filesystem::create_symlink(restored / "elsewhere", restored / "documents" / "linked");
  // The target of this link does not exist, so the refusal has to come from the link itself, not
  // from what it leads to.
  std::filesystem::create_symlink(restored / "elsewhere" / "x", restored / "documents" / "u1" / "link.png");
  const std::filesystem::path here = "/home/eve/.local/share/app.quorvel.vault";
  const std::string own = here.string() + "/documents/";
  // Marks a case that must fail. It cannot be mistaken for a real result, since the accepted paths
  // start with `own`.
  const std::string refused = "refused";
  const struct {
    std::string in;
    // True allows a file directly in documents/, as the legacy.jpg pair shows; climbing out is
    // refused either way.
    bool plain_row;
    std::string out;
  } cases[] = {
      {"/Users/bob/Library/Application Support/app.quorvel.vault/documents/u1/page_0.png", false,
       own + "u1/page_0.png"},
      // the exporting folder itself holds "/documents/": the one the page lies in counts
      {"/home/bob/documents/vault/documents/u2/p.jpg", false, own + "u2/p.jpg"},
      {own + "u3/p.jpg", false, own + "u3/p.jpg"},
      {"/old/documents/u4/./p.jpg", false, own + "u4/p.jpg"},
      {own + "u5/../u6/p.jpg", false, own + "u6/p.jpg"},
      // a row converted from the older store names a file directly in documents/
      {"/old/app.quorvel.vault/documents/legacy.jpg", true, own + "legacy.jpg"},
      {"/old/app.quorvel.vault/documents/legacy.jpg", false, refused},
      // a row that climbs out of documents/, even through this data folder's own
      {own + "../../Work/a.txt", false, refused},
      {"/old/documents/../../home/eve/Work/a.txt", false, refused},
      {own + "u1/../../.keystore", true, refused},
      {"/old/documents/u1/nested/documents/p.jpg", false, refused},
      {"/old/documents/u1/deeper/p.jpg", false, refused},
      {"/old/documents/u1", false, refused},
      {"/old/documents/", true, refused},
      {"relative/documents/u1/p.jpg", false, refused},
      {"/", true, refused},
      {"", true, refused},
      {std::string("/old/documents/u1/p\0.jpg", 24), false, refused},
      // a link in the restored tree on the way, or as the page itself
      {"/old/documents/linked/p.jpg", false, refused},
      {"/old/documents/u1/link.png", false, refused},
  };
  for (const auto& c : cases) {
    auto relocated = relocate_page_path(c.in, here, restored.path(), c.plain_row);
    if (c.out == refused) {
      ASSERT_FALSE(relocated) << c.in;
      // The message must repeat the stored path in full, including the one with a NUL inside.
      EXPECT_EQ(relocated.error(),
                "Invalid Backup: a page image path does not lie in documents/<folder>/<file> of the vault: " +
                    c.in);
    } else {
      ASSERT_TRUE(relocated) << c.in << ": " << relocated.error();
      EXPECT_EQ(*relocated, c.out) << c.in;
    }
  }
  // Appending an empty path gives the data folder a trailing slash, which must not show up doubled
  // in the result.
  auto with_slash = relocate_page_path("/x/documents/a/b.jpg", here / "", restored.path(), false);
  ASSERT_TRUE(with_slash);
  EXPECT_EQ(*with_slash, own + "a/b.jpg");
}

TEST(Crc32, MatchesTheZipCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32_update(0, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  // Continuing across pieces gives the same value as one pass.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check.data());
  // The value for "1234" is passed in as the start for "56789", so a returned checksum can be
  // continued directly, and 0 starts a new one.
  EXPECT_EQ(crc32_update(crc32_update(0, std::span(bytes, 4)), std::span(bytes + 4, 5)), 0xCBF43926u);
}

}  // namespace
}  // namespace quorvel::commands::backup
