#include "commands/document_leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "security/private_folder.hpp"
#include "support/document_vault.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "bytes";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void mark(const fs::path& folder) { touch(folder / security::kRemovalMark); }

// A folder survives when any path of any row names it, in every form a row may hold, and loses its
// removal mark then; a marked folder no row names (a cut-short import or delete) goes with
// everything in it; an unmarked one is not known to be the vault's leftover and stays, named in a
// line; files and links are not touched.
TEST(DocumentLeftoversTest, RemovesOnlyMarkedFoldersThatNoRowNames) {
  testing::DocumentVault vault;
  const fs::path docs = vault.documents_dir();
  // {DOCS} is this vault's documents folder.
  struct Case {
    const char* folder;
    std::string file_path;
  };
  const std::vector<Case> recorded = {
      {"flat", R"(["{DOCS}/flat/page-0.png"])"},
      {"nested", R"(["{DOCS}/nested/pages/p0.png"])"},
      {"dot", R"(["{DOCS}/dot/./page-0.png"])"},
      {"dotdot", R"(["{DOCS}/other/../dotdot/page-0.png"])"},
      {"second-page-only", R"(["{DOCS}/flat/page-0.png","{DOCS}/second-page-only/page-1.png"])"},
      {"moved", R"(["/elsewhere/app.quorvel.vault/documents/moved/page-1.png"])"},
      {"moved-under-documents",
       R"(["/home/u/documents/app.quorvel.vault/documents/moved-under-documents/p.png"])"},
      {"escaped", R"(["\/old\/vault\/documents\/escaped\/page-0.png"])"},
      {"source-copy", R"(["{DOCS}/source-copy/scan.pdf"])"},
      {"plain", "{DOCS}/plain/page-0.png"},
      {"mixed-array", R"(["{DOCS}/mixed-array/page-0.png", 7])"},
      {"trailing-slash", "{DOCS}/trailing-slash/"},
  };
  for (const auto& c : recorded) {
    touch(docs / c.folder / "page-0.png");
    mark(docs / c.folder);
  }
  touch(docs / "cut-short" / "source.pdf");
  touch(docs / "cut-short" / "pages" / "page-1.png");
  mark(docs / "cut-short");
  fs::create_directories(docs / "empty-marked");
  mark(docs / "empty-marked");
  touch(docs / "unmarked" / "page-0.png");
  fs::create_directories(docs / "unmarked-empty");
  touch(docs / "legacy.jpg");
  fs::create_directories(vault.root() / "outside");
  touch(vault.root() / "outside" / "keep.txt");
  mark(vault.root() / "outside");
  fs::create_directory_symlink(vault.root() / "outside", docs / "linked");
  // A mark that is a link to a file elsewhere is no mark.
  touch(docs / "link-marked" / "page-0.png");
  fs::create_symlink(vault.root() / "outside" / "keep.txt", docs / "link-marked" / security::kRemovalMark);

  std::string log;
  {
    auto locked = vault.state().lock();
    auto& db = locked.db();
    int n = 0;
    for (const auto& c : recorded) {
      ASSERT_TRUE(db.execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                             {std::to_string(n++), replace_all(c.file_path, "{DOCS}", docs.string())}))
          << c.folder;
    }
    ASSERT_TRUE(db.execute("INSERT INTO documents (filename, file_path) VALUES ('c', ?1)",
                           {(docs / "legacy.jpg").string()}));
    ::testing::internal::CaptureStdout();
    remove_unrecorded_document_folders(db, vault.data_dir());
    log = ::testing::internal::GetCapturedStdout();
  }

  for (const auto& c : recorded) {
    EXPECT_TRUE(fs::exists(docs / c.folder / "page-0.png")) << c.folder;
    EXPECT_FALSE(fs::exists(fs::symlink_status(docs / c.folder / security::kRemovalMark))) << c.folder;
  }
  EXPECT_FALSE(fs::exists(docs / "cut-short"));
  EXPECT_FALSE(fs::exists(docs / "empty-marked"));
  for (const char* kept : {"unmarked", "unmarked-empty", "link-marked"}) {
    EXPECT_TRUE(fs::is_directory(docs / kept)) << kept;
    EXPECT_NE(log.find((docs / kept).string()), std::string::npos) << kept << " not named in: " << log;
  }
  EXPECT_TRUE(fs::exists(docs / "unmarked" / "page-0.png"));
  EXPECT_TRUE(fs::exists(docs / "legacy.jpg"));
  EXPECT_TRUE(fs::is_symlink(docs / "linked"));
  EXPECT_TRUE(fs::exists(vault.root() / "outside" / "keep.txt"));
}

// A documents/ that is a link to one of the user's folders is never walked: nothing there goes,
// marked or not.
TEST(DocumentLeftoversTest, NeverWalksADocumentsFolderThatIsALink) {
  testing::DocumentVault vault;
  const fs::path user = vault.root() / "user-folder";
  touch(user / "Taxes" / "2024.pdf");
  touch(user / "Marked" / security::kRemovalMark);
  touch(user / "Marked" / "photo.jpg");
  fs::remove_all(vault.documents_dir());
  fs::create_directory_symlink(user, vault.documents_dir());
  auto locked = vault.state().lock();
  remove_unrecorded_document_folders(locked.db(), vault.data_dir());
  EXPECT_TRUE(fs::exists(user / "Taxes" / "2024.pdf"));
  EXPECT_TRUE(fs::exists(user / "Marked" / "photo.jpg"));
}

// A vault whose rows cannot be read keeps every folder.
TEST(DocumentLeftoversTest, KeepsEverythingWhenTheRowsCannotBeRead) {
  testing::DocumentVault vault;
  touch(vault.documents_dir() / "unknown" / "page-1.png");
  mark(vault.documents_dir() / "unknown");
  auto locked = vault.state().lock();
  ASSERT_TRUE(locked.db().execute("DROP TABLE document_blocks; DROP TABLE documents;"));
  remove_unrecorded_document_folders(locked.db(), vault.data_dir());
  EXPECT_TRUE(fs::exists(vault.documents_dir() / "unknown" / "page-1.png"));
}

}  // namespace
}  // namespace quorvel::commands
