// Creating a file that must never replace another one (the keystore, the device seed), on file
// systems with and without unnamed files, the no-replace rename and hard links.
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fault_point.hpp"
#include "support/temp_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Dot files
// are listed too, which lets a leftover hidden temporary file show.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each row runs the same two creations with other operations refused, so every fallback has to
// give the same result: created, then left alone.
TEST(CreateFileAtomic, CreatesOnceAndNeverReplacesWhateverTheFileSystemLacks) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;  // operations the file system refuses
  };
  const std::vector<Case> cases = {
      {"everything available", {}},
      {"no unnamed files", {"files.unnamed_file"}},
      {"no unnamed files, no no-replace rename", {"files.unnamed_file", "files.rename_noreplace"}},
      {"no hard links", {"files.hard_link"}},
      {"neither the no-replace rename nor hard links (sshfs)",
       {"files.unnamed_file", "files.rename_noreplace", "files.hard_link"}},
      {"unnamed files but neither the no-replace rename nor hard links",
       {"files.rename_noreplace", "files.hard_link"}},
  };
  // Both contents are five bytes long, so only a comparison of the bytes, not of the size, can
  // tell whether the second call replaced the first.
  const Bytes first = {'s', 'e', 'e', 'd', '1'}, second = {'o', 't', 'h', 'e', 'r'};
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& operation : c.missing) arm_injected_failure(operation, 0, -1);
    auto created = create_file_atomic(dir / "device_seed", first, 0600);
    auto again = create_file_atomic(dir / "device_seed", second, 0600);
    // Cleared before the first assertion: a failing ASSERT leaves the test at once and would
    // otherwise carry the armed failures into later tests.
    clear_injected_failures();

    ASSERT_TRUE(created.ok()) << c.name << ": " << created.error();
    EXPECT_TRUE(*created) << c.name;
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.error();
    // Finding the file already there is a success that holds false, not an error, so ok() and the
    // value are checked separately.
    EXPECT_FALSE(*again) << c.name << ": an existing file was taken for a missing one";
    auto content = read_file(dir / "device_seed");
    ASSERT_TRUE(content.ok()) << c.name;
    EXPECT_EQ(*content, first) << c.name << ": the existing file was replaced";
    struct stat st {};
    ASSERT_EQ(::stat((dir / "device_seed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"device_seed"})
        << c.name << ": a temporary file stayed";
  }
}

TEST(WriteFileAtomic, ReplacesWholeWithOrWithoutUnnamedFiles) {
  for (bool unnamed : {true, false}) {
    testing::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir / ".keystore", Bytes(76, 1), 0600).ok());
    // Armed only after the first write, so in both rounds an existing file is replaced and only
    // the replacement lacks unnamed files. Old and new have equal length but different fill, so a
    // mixture would match neither.
    if (!unnamed) arm_injected_failure("files.unnamed_file", 0, -1);
    auto written = write_file_atomic(dir / ".keystore", Bytes(76, 2), 0600);
    clear_injected_failures();
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*read_file(dir / ".keystore"), Bytes(76, 2));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".keystore"});
  }
}

}  // namespace
}  // namespace quorvel
