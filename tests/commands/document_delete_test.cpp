// Deleting documents: which files go (whole document folder or the listed files), and the rows.
#include "commands/document_delete.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/document_import.hpp"
#include "commands/document_queries.hpp"
#include "support/document_vault.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, since opening the stream would not, and leaves the
// file holding a single "x".
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class DocumentDeleteTest : public ::testing::Test {
 protected:
  // Inserts a document row with file_path stored exactly as given, plus one block, so a test can
  // see both tables emptied. No file is written; tests that need one call touch themselves. The
  // lock is held until the return, so callers run delete_document after it is released.
  std::int64_t add_document(const std::string& file_path) {
    auto locked = vault_.state().lock();
    EXPECT_TRUE(
        locked.db().execute("INSERT INTO documents (filename, file_path) VALUES ('f', ?1)", {file_path}));
    // Read before the block is inserted, because that insert would change the last row id.
    auto id = locked.db().last_insert_rowid();
    EXPECT_TRUE(locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES (?1, 't', '[]', 1)",
        {id}));
    return id;
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; the callers
  // pass fixed names.
  std::int64_t count(const std::string& table) {
    auto locked = vault_.state().lock();
    auto stmt = locked.db().prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->column_int64(0);
  }

  // Must stay above docs_, whose initializer calls it: members are initialized in the order of
  // declaration.
  testing::DocumentVault vault_;
  fs::path docs_ = vault_.documents_dir();
};

// Imports the same scan twice and deletes only the second, so the first shows that an equal
// document keeps its page and row.
TEST_F(DocumentDeleteTest, AnImportedDocumentLosesItsWholeFolderBlocksAndRow) {
  std::ofstream(vault_.root() / "scan.png") << "pixels";
  auto kept =
      import_document(vault_.state(), (vault_.root() / "scan.png").string(), vault_.stand_in_adapter());
  auto gone =
      import_document(vault_.state(), (vault_.root() / "scan.png").string(), vault_.stand_in_adapter());
  ASSERT_TRUE(kept && gone);
  fs::path folder = fs::path(stored_page_paths(gone->file_path).at(0)).parent_path();
  // This file is not listed in the row, so it disappears only if the folder goes as a whole.
  touch(folder / "left-over.tmp");

  ASSERT_TRUE(delete_document(vault_.state(), gone->id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(stored_page_paths(kept->file_path).at(0)));
  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ(documents->at(0).id, kept->id);
  // Asking for the blocks of a deleted document succeeds with an empty list; it is not an error.
  auto blocks = get_document_blocks(vault_.state(), gone->id);
  ASSERT_TRUE(blocks);
  EXPECT_TRUE(blocks->empty());
  // Again, and for an id that never existed: nothing to do, no error.
  EXPECT_TRUE(delete_document(vault_.state(), gone->id));
  EXPECT_TRUE(delete_document(vault_.state(), 424242));
}

// In each case a kept file lies beside the listed one. Were the parent folder removed whole, the
// neighbour would go too: for documents/old.png that would even be documents/ itself.
TEST_F(DocumentDeleteTest, OnlyListedFilesGoWhenTheFirstPathIsNotInADocumentFolder) {
  struct Case {
    std::string name;
    std::vector<fs::path> listed;   // written, then stored as the row's file_path
    bool plain_path;                // stored as one plain path instead of a JSON array
    std::vector<fs::path> removed;  // expected gone afterwards
    std::vector<fs::path> kept;     // expected still there
  };
  fs::path elsewhere = vault_.root() / "elsewhere";
  const std::vector<Case> cases = {
      {"converted row, plain path in documents/",
       {docs_ / "old.png"},
       true,
       {docs_ / "old.png"},
       {docs_ / "other.png"}},
      {"folder itself named documents",
       {docs_ / "documents" / "p.png"},
       false,
       {docs_ / "documents" / "p.png"},
       {docs_ / "documents" / "keep.png"}},
      {"folder inside documents/ below a document folder",
       {docs_ / "d1" / "sub" / "p.png"},
       false,
       {docs_ / "d1" / "sub" / "p.png"},
       {docs_ / "d1" / "sub" / "keep.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& p : c.listed) {
      touch(p);
      texts.push_back(p.string());
    }
    for (const auto& p : c.kept) touch(p);
    // The same paths can reach the row in two forms: the bare text of the first one, or a JSON
    // array such as ["/a/p.png"].
    auto id = add_document(c.plain_path ? texts.at(0) : nlohmann::json(texts).dump());
    ASSERT_TRUE(delete_document(vault_.state(), id)) << c.name;
    for (const auto& p : c.removed) EXPECT_FALSE(fs::exists(p)) << c.name << ": " << p;
    for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(p)) << c.name << ": " << p;
  }
  // Checked after the loop, so the counts cover the rows and blocks of all the cases together.
  EXPECT_TRUE(fs::is_directory(docs_));
  EXPECT_EQ(count("documents"), 0);
  EXPECT_EQ(count("document_blocks"), 0);
}

// A row can name anything (a restored vault's rows came from an archive): what does not lie inside
// this data folder's documents/, lexically and on disk, is left alone and named in the log line.
TEST_F(DocumentDeleteTest, NothingOutsideThisVaultsDocumentsFolderIsRemoved) {
  // Builds a second tree, home, outside documents/ but with a folder of the same name, then plants
  // links to it inside the real documents/: one to a folder, one to a file and one to home itself.
  // A check of names alone would let some of these paths through.
  const fs::path home = vault_.root() / "home";
  const fs::path work = home / "documents" / "Work";
  touch(work / "a.txt");
  touch(home / "notes.txt");
  fs::create_directories(docs_);
  fs::create_symlink(work, docs_ / "linked-folder");
  touch(docs_ / "real" / "p.png");
  fs::create_symlink(home / "notes.txt", docs_ / "real" / "linked.png");
  fs::create_directories(docs_ / "d2");
  fs::create_symlink(home, docs_ / "d2" / "through");
  // Where the whole folder would have gone, the log is expected to name that folder; otherwise it
  // names the listed file. Paths with ".." are expected as stored, not shortened. The last two
  // cases list a file under documents/documents first, which keeps the folder rule from applying,
  // so that the linked path after it is judged by itself.
  const struct {
    std::string name;
    std::vector<std::string> listed;
    bool plain_path;
    std::string logged;  // the path the log line names
  } cases[] = {
      {"another folder named documents", {(work / "a.txt").string()}, false, work.string()},
      {"climbing out of this documents folder",
       {(docs_ / ".." / ".." / "home" / "documents" / "Work" / "a.txt").string()},
       false,
       (docs_ / ".." / ".." / "home" / "documents" / "Work").string()},
      {"a plain path out of documents/",
       {(docs_ / ".." / ".." / "home" / "notes.txt").string()},
       true,
       (docs_ / ".." / ".." / "home" / "notes.txt").string()},
      {"pages outside any documents folder",
       {(home / "notes.txt").string()},
       false,
       (home / "notes.txt").string()},
      {"a document folder that is a link",
       {(docs_ / "linked-folder" / "a.txt").string()},
       false,
       (docs_ / "linked-folder").string()},
      {"a page that is a link",
       {(docs_ / "documents" / "x.png").string(), (docs_ / "real" / "linked.png").string()},
       false,
       (docs_ / "real" / "linked.png").string()},
      {"a link on the way to a page",
       {(docs_ / "documents" / "y.png").string(), (docs_ / "d2" / "through" / "notes.txt").string()},
       false,
       (docs_ / "d2" / "through" / "notes.txt").string()},
  };
  for (const auto& c : cases) {
    auto id = add_document(c.plain_path ? c.listed.at(0) : nlohmann::json(c.listed).dump());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(delete_document(vault_.state(), id)) << c.name;
    // Ends the capture begun just before the delete, so each case sees only its own log text.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("left alone"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    // The outside files are checked after every case, so a failure names the row that caused it.
    EXPECT_TRUE(fs::exists(work / "a.txt")) << c.name;
    EXPECT_TRUE(fs::exists(home / "notes.txt")) << c.name;
  }
  // The links stay too, not only what they point to, and so does the ordinary page beside one of
  // them.
  EXPECT_TRUE(fs::is_symlink(docs_ / "linked-folder"));
  EXPECT_TRUE(fs::is_symlink(docs_ / "real" / "linked.png"));
  EXPECT_TRUE(fs::exists(docs_ / "real" / "p.png"));
  // Leaving files alone does not keep the row: each delete above still succeeded and removed it.
  EXPECT_EQ(count("documents"), 0);
}

// The first path lies in a folder directly under documents/, so that folder is removed whole. The
// second path, outside documents/, neither prevents this nor is removed itself.
TEST_F(DocumentDeleteTest, TheFirstPathAloneDecidesTheWholeFolderRule) {
  fs::path folder = docs_ / "0b1e8d52-0000-4000-8000-000000000000";
  fs::path outside = vault_.root() / "outside.png";
  touch(folder / "page-0.png");
  touch(outside);
  auto id = add_document(nlohmann::json({(folder / "page-0.png").string(), outside.string()}).dump());
  ASSERT_TRUE(delete_document(vault_.state(), id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(outside));
}

// An empty list names no file, and gone-folder was never created, so both deletes have nothing to
// remove on disk. They must still succeed and clear the rows and blocks, and must not touch the
// unrelated file in documents/.
TEST_F(DocumentDeleteTest, EmptyListsAndMissingFoldersStillDeleteTheRows) {
  touch(docs_ / "untouched.png");
  auto empty = add_document("[]");
  auto missing = add_document(nlohmann::json({(docs_ / "gone-folder" / "p.png").string()}).dump());
  ASSERT_TRUE(delete_document(vault_.state(), empty));
  ASSERT_TRUE(delete_document(vault_.state(), missing));
  EXPECT_TRUE(fs::exists(docs_ / "untouched.png"));
  EXPECT_EQ(count("documents"), 0);
  EXPECT_EQ(count("document_blocks"), 0);
}

// Only a complete JSON array holding nothing but strings is split into paths, with blanks around
// it allowed. Anything else comes back as one path, unchanged: a number among the strings, text
// after the closing bracket, or an object. "[]" gives no paths at all, not one path reading "[]".
TEST(StoredPagePathsTest, JsonArraysOfStringsElseTheWholeText) {
  struct Case {
    std::string stored;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {" [\"/a/b.png\",\"/a/c.png\"] ", {"/a/b.png", "/a/c.png"}},
      {"[]", {}},
      {"/legacy/documents/x.png", {"/legacy/documents/x.png"}},
      {"[\"/a\", 3]", {"[\"/a\", 3]"}},
      {"[\"/a\"] tail", {"[\"/a\"] tail"}},
      {"{\"a\":1}", {"{\"a\":1}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_page_paths(c.stored), c.paths) << c.stored;
}

}  // namespace
}  // namespace quorvel::commands
