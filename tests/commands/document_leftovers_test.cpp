#include "commands/document_leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

// A folder survives when any path of any row names it, in every form a row may hold; folders no
// row names (a cut-short import) go with everything in them; files and links are not touched.
TEST(DocumentLeftoversTest, KeepsEveryFolderThatARowNamesAndRemovesTheRest) {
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
  for (const auto& c : recorded) touch(docs / c.folder / "page-0.png");
  touch(docs / "cut-short" / "source.pdf");
  touch(docs / "cut-short" / "pages" / "page-1.png");
  fs::create_directories(docs / "empty-cut-short");
  touch(docs / "legacy.jpg");
  fs::create_directories(vault.root() / "outside");
  touch(vault.root() / "outside" / "keep.txt");
  fs::create_directory_symlink(vault.root() / "outside", docs / "linked");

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
    remove_unrecorded_document_folders(db, vault.data_dir());
  }

  for (const auto& c : recorded) EXPECT_TRUE(fs::exists(docs / c.folder / "page-0.png")) << c.folder;
  EXPECT_FALSE(fs::exists(docs / "cut-short"));
  EXPECT_FALSE(fs::exists(docs / "empty-cut-short"));
  EXPECT_TRUE(fs::exists(docs / "legacy.jpg"));
  EXPECT_TRUE(fs::is_symlink(docs / "linked"));
  EXPECT_TRUE(fs::exists(vault.root() / "outside" / "keep.txt"));
}

// A vault whose rows cannot be read keeps every folder.
TEST(DocumentLeftoversTest, KeepsEverythingWhenTheRowsCannotBeRead) {
  testing::DocumentVault vault;
  touch(vault.documents_dir() / "unknown" / "page-1.png");
  auto locked = vault.state().lock();
  ASSERT_TRUE(locked.db().execute("DROP TABLE document_blocks; DROP TABLE documents;"));
  remove_unrecorded_document_folders(locked.db(), vault.data_dir());
  EXPECT_TRUE(fs::exists(vault.documents_dir() / "unknown" / "page-1.png"));
}

}  // namespace
}  // namespace quorvel::commands
