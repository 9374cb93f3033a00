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

// Folders that a row names survive, whichever data folder the row's paths point into; folders no
// row names (a cut-short import) go with everything in them; files and links are not touched.
TEST(DocumentLeftoversTest, RemovesOnlyFoldersThatNoRowNames) {
  testing::DocumentVault vault;
  const fs::path docs = vault.documents_dir();
  touch(docs / "recorded" / "page-1.png");
  touch(docs / "moved" / "page-1.png");
  touch(docs / "cut-short" / "source.pdf");
  touch(docs / "cut-short" / "page-1.png");
  fs::create_directories(docs / "empty-cut-short");
  touch(docs / "legacy.jpg");
  fs::create_directories(vault.root() / "outside");
  touch(vault.root() / "outside" / "keep.txt");
  fs::create_directory_symlink(vault.root() / "outside", docs / "linked");

  {
    auto locked = vault.state().lock();
    auto& db = locked.db();
    const std::string recorded = "[\"" + (docs / "recorded" / "page-1.png").string() + "\"]";
    ASSERT_TRUE(db.execute("INSERT INTO documents (filename, file_path) VALUES ('a', ?1)", {recorded}));
    ASSERT_TRUE(db.execute("INSERT INTO documents (filename, file_path) VALUES ('b', ?1)",
                           {std::string("[\"/elsewhere/app.quorvel.vault/documents/moved/page-1.png\"]")}));
    ASSERT_TRUE(db.execute("INSERT INTO documents (filename, file_path) VALUES ('c', ?1)",
                           {(docs / "legacy.jpg").string()}));
    remove_unrecorded_document_folders(db, vault.data_dir());
  }

  EXPECT_TRUE(fs::exists(docs / "recorded" / "page-1.png"));
  EXPECT_TRUE(fs::exists(docs / "moved" / "page-1.png"));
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
