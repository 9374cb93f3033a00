// What a start trusts in its data folder, as real processes: only folders it marked are swept, a
// documents/ that is a link or another user's is refused, a missing database beside stored pages
// is refused rather than made anew, folders and files are private whatever the umask, and a delete
// killed at any of its steps leaves the document whole or gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "hostile_support.hpp"
#include "security/private_folder.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// A user id no account of the test machine is expected to use.
constexpr uid_t kOtherUser = 4242;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every regular file and folder under `root` (links are not followed).
std::vector<fs::path> everything_under(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path());
  return found;
}

class TrustVault {
 public:
  TrustVault() : root_("quorvel-trust") { adapter_ = make_adapter_folder(root_ / "adapter"); }

  fs::path root() const { return root_.path(); }
  fs::path data_dir() const { return root_ / "app.quorvel.vault"; }
  fs::path documents() const { return data_dir() / "documents"; }

  DriverRun run(const std::vector<std::string>& args, const std::string& fault = {}) {
    std::vector<std::string> full = {data_dir().string()};
    full.insert(full.end(), args.begin(), args.end());
    return run_driver(full, fault, adapter_, root_ / "runs");
  }

  // Imports a one-page document named `name` and returns its folder.
  fs::path import(const std::string& name) {
    const fs::path source = root_ / name;
    write_text(source, "pixels of " + name);
    auto imported = run({"import", source.string()});
    EXPECT_TRUE(imported.exited && imported.exit_code == 0) << imported.err;
    auto vault = open_like_start_up(data_dir());
    EXPECT_EQ(vault.error, "");
    if (!vault.state) return {};
    const auto rows = document_rows(*vault.state);
    if (rows.empty() || rows.back().pages.empty()) return {};
    return fs::path(rows.back().pages.front()).parent_path();
  }

 private:
  TempDir root_;
  fs::path adapter_;
};

void expect_refused(const DriverRun& run, const std::string& naming, const std::string& what) {
  EXPECT_TRUE(run.exited && run.exit_code == 2) << what << ": " << run.exit_code << " " << run.err;
  EXPECT_NE(run.err.find(naming), std::string::npos) << what << ": " << run.err;
}

// documents/ swapped for a link to one of the user's own folders: the start refuses it by name, and
// nothing there is swept or written, not even a marked folder.
TEST(DataFolderTrust, ADocumentsFolderThatIsALinkIsRefusedAndNothingBehindItIsTouched) {
  TrustVault vault;
  vault.import("first.png");
  const fs::path user = vault.root() / "Pictures";
  fs::create_directories(user / "Holidays");
  fs::create_directories(user / "Marked");
  write_text(user / "Holidays" / "beach.jpg", "beach");
  write_text(user / "Marked" / security::kRemovalMark, "");
  write_text(user / "Marked" / "kept.jpg", "kept");
  fs::rename(vault.documents(), vault.root() / "documents-aside");
  fs::create_directory_symlink(user, vault.documents());
  const auto before = everything_under(user);

  const fs::path source = vault.root() / "second.png";
  write_text(source, "second");
  for (const auto& args : std::vector<std::vector<std::string>>{{"start"}, {"import", source.string()}}) {
    auto run = vault.run(args);
    expect_refused(run, vault.documents().string() + " is not a real folder", args.front());
  }
  EXPECT_EQ(everything_under(user), before);
  EXPECT_EQ(read_text(user / "Marked" / "kept.jpg"), "kept");

  // A file in its place is refused the same way.
  fs::remove(vault.documents());
  write_text(vault.documents(), "a file");
  expect_refused(vault.run({"start"}), vault.documents().string() + " is not a real folder", "a file");
}

// documents.db missing or empty beside stored pages, with and without the older plain store
// beside the data folder: the start names the database and what to restore, creates and converts
// nothing, and every page stays. Putting the database back opens the vault whole.
TEST(DataFolderTrust, AMissingOrEmptyDatabaseBesideStoredPagesIsRefusedAndNothingIsCreated) {
  struct Case {
    const char* name;
    bool empty_file;
    bool older_store;
  };
  for (const Case c : {Case{"missing", false, false}, Case{"empty", true, false},
                       Case{"missing, older store beside", false, true}}) {
    TrustVault vault;
    const fs::path folder = vault.import("first.png");
    ASSERT_FALSE(folder.empty()) << c.name;
    const fs::path database = vault.data_dir() / "documents.db";
    fs::rename(database, vault.root() / "documents.db.saved");
    if (c.empty_file) write_text(database, "");
    if (c.older_store) {
      const fs::path older = vault.root() / "com.dembrasol.document_manager";
      fs::create_directories(older);
      auto db = db::Connection::open(older / "documents.db");
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(
          db->execute("CREATE TABLE documents (id INTEGER PRIMARY KEY, filename TEXT, file_path TEXT)"));
      db->close();
    }
    const auto before = everything_under(vault.data_dir());

    auto run = vault.run({"start"});
    expect_refused(run, "The vault database " + database.string() + " is missing or empty", c.name);
    EXPECT_NE(run.err.find("restore documents.db"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("Found legacy database"), std::string::npos) << c.name;
    EXPECT_EQ(everything_under(vault.data_dir()), before) << c.name << ": something was created or removed";
    EXPECT_EQ(fs::exists(database), c.empty_file) << c.name;

    fs::remove(database);
    fs::rename(vault.root() / "documents.db.saved", database);
    auto reopened = open_like_start_up(vault.data_dir());
    ASSERT_EQ(reopened.error, "") << c.name;
    ASSERT_EQ(document_rows(*reopened.state).size(), 1u) << c.name;
    EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{}) << c.name;
  }
}

// A database is still made where nothing can have been stored: a first start that stopped before
// its database existed, with an empty documents/ (or a folder holding only files, as an older
// store's interrupted conversion leaves).
TEST(DataFolderTrust, AStartWithNoDocumentFolderStillMakesItsDatabase) {
  TrustVault vault;
  ASSERT_EQ(vault.run({"start"}).exit_code, 0);
  fs::remove(vault.data_dir() / "documents.db");
  fs::create_directories(vault.documents());
  write_text(vault.documents() / "converted.png", "a converted page");
  auto run = vault.run({"start"});
  EXPECT_TRUE(run.exited && run.exit_code == 0) << run.err;
  EXPECT_TRUE(fs::is_regular_file(vault.data_dir() / "documents.db"));
}

// An import's folder is swept after a crash only because the import marked it: a folder found in
// documents/ that no row names and nobody marked (put there by hand, or by an older version) stays,
// with a line naming it; the cut-short import's marked folder goes.
TEST(DataFolderTrust, OnlyTheFoldersAnImportMarkedAreSweptAtTheNextStart) {
  TrustVault vault;
  vault.import("first.png");
  fs::create_directories(vault.documents() / "put-there-by-hand");
  write_text(vault.documents() / "put-there-by-hand" / "letter.pdf", "the user's letter");
  const fs::path source = vault.root() / "cut-short.png";
  write_text(source, "cut short");
  auto killed = vault.run({"import", source.string()}, "import.adapter_done");
  ASSERT_TRUE(killed.killed_at_fault()) << killed.err;

  auto run = vault.run({"start"});
  ASSERT_TRUE(run.exited && run.exit_code == 0) << run.err;
  EXPECT_NE(run.out.find((vault.documents() / "put-there-by-hand").string()), std::string::npos) << run.out;
  EXPECT_EQ(read_text(vault.documents() / "put-there-by-hand" / "letter.pdf"), "the user's letter");
  auto reopened = open_like_start_up(vault.data_dir());
  ASSERT_EQ(reopened.error, "");
  const auto rows = document_rows(*reopened.state);
  ASSERT_EQ(rows.size(), 1u);
  std::set<fs::path> left;
  for (const auto& entry : fs::directory_iterator(vault.documents())) left.insert(entry.path().filename());
  EXPECT_EQ(left,
            (std::set<fs::path>{fs::path(rows[0].pages[0]).parent_path().filename(), "put-there-by-hand"}));
  EXPECT_FALSE(fs::exists(fs::path(rows[0].pages[0]).parent_path() / security::kRemovalMark));
}

// Runs `body` in a child process under another user id; its exit status.
template <class Body>
int as_other_user(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another local user plants a data folder of their own where the user's is expected (in a
// world-writable parent), and a documents/ of theirs in the user's vault: both are refused, named,
// with the fix. So are folders of the user's own that others can change.
TEST(DataFolderTrust, AnotherUsersFolderOrOneOthersCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run processes under a second user id";
  TrustVault vault;
  // The shared parent, as /tmp is (the test's own folder only passed through).
  ASSERT_EQ(::chmod(vault.root().c_str(), 0711), 0);
  const fs::path shared = vault.root() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path planted = shared / "app.quorvel.vault";
  ASSERT_EQ(as_other_user([&] { return ::mkdir(planted.c_str(), 0700) == 0; }), 0);
  auto run = run_driver({planted.string(), "start"}, {}, vault.root() / "adapter", vault.root() / "runs");
  expect_refused(run, planted.string() + " belongs to another user", "planted data folder");
  EXPECT_TRUE(fs::is_empty(planted)) << "something was written into another user's folder";

  vault.import("first.png");
  struct Case {
    const char* name;
    fs::path folder;
    uid_t owner;
    unsigned mode;
    std::string naming;
  };
  const Case cases[] = {
      {"documents/ of another user", vault.documents(), kOtherUser, 0700, " belongs to another user"},
      {"data folder others can write", vault.data_dir(), 0, 0777, " can be changed by other users"},
      {"documents/ the group can write", vault.documents(), 0, 0770, " can be changed by other users"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    auto refused = vault.run({"start"});
    expect_refused(refused, c.folder.string() + c.naming, c.name);
    if (c.mode != 0700) {
      EXPECT_NE(refused.err.find("chmod go-w"), std::string::npos) << refused.err;
    }
    ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
  }
  EXPECT_EQ(vault.run({"start"}).exit_code, 0);
}

// Restores the umask when it goes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Under umask 000, a first start whose data folder's parents are missing, and an import of a
// set-user-id executable: every folder made is 0700, every file 0600, and the copy of the source
// (seen by killing the import right after copying it) keeps none of its set-id or execute bits.
TEST(DataFolderTrust, FoldersAndFilesArePrivateWhateverTheUmask) {
  TempDir root("quorvel-umask");
  const fs::path adapter = make_adapter_folder(root / "adapter");
  const fs::path data_home = root / "missing" / "share";
  const fs::path data_dir = data_home / "app.quorvel.vault";
  const fs::path source = root / "scan.png";
  write_text(source, "pixels");
  ::chmod(source.c_str(), 06755);
  ScopedUmask open_mask(0);

  auto imported = run_driver({data_dir.string(), "import", source.string()}, {}, adapter, root / "runs");
  ASSERT_TRUE(imported.exited && imported.exit_code == 0) << imported.err;
  auto copied =
      run_driver({data_dir.string(), "import", source.string()}, "import.copied", adapter, root / "runs");
  ASSERT_TRUE(copied.killed_at_fault()) << copied.err;

  for (const fs::path& made : {root / "missing", data_home, data_dir})
    EXPECT_EQ(mode_of(made), 0700u) << made;
  const auto expect_private = [&](const std::string& when) {
    bool saw_copy = false;
    for (const auto& path : everything_under(data_dir)) {
      if (fs::is_directory(fs::symlink_status(path))) {
        EXPECT_EQ(mode_of(path), 0700u) << when << ": " << path;
      } else {
        EXPECT_EQ(mode_of(path), 0600u) << when << ": " << path;
        saw_copy = saw_copy || path.filename() == "scan.png";
      }
    }
    return saw_copy;
  };
  EXPECT_TRUE(expect_private("after the imports")) << "the killed import left no copy to look at";

  // A restore writes the vault's folders and files anew: private too.
  fs::create_directories(root / "archives");
  auto exported = run_driver({data_dir.string(), "export", (root / "archives").string(), "pass phrase"}, {},
                             adapter, root / "runs");
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const std::string prefix = "export_backup: ";
  ASSERT_TRUE(exported.out.starts_with(prefix)) << exported.out;
  const std::string archive = nlohmann::json::parse(exported.out.substr(prefix.size())).get<std::string>();
  auto restored =
      run_driver({data_dir.string(), "restore", archive, "pass phrase"}, {}, adapter, root / "runs");
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  auto started = run_driver({data_dir.string(), "start"}, {}, adapter, root / "runs");
  ASSERT_EQ(started.exit_code, 0) << started.err;
  expect_private("after a restore");
}

// A delete killed at each of its steps (the mark's flush, before the commit, inside SQLite's commit
// at each flush, after the commit, after the folder's removal): the next start finds the document
// whole (its row, every block, its pages opening, no mark) or gone (no row, no block, no folder),
// and the other document untouched.
class DeleteKill : public ::testing::TestWithParam<const char*> {};

TEST_P(DeleteKill, LeavesTheDocumentWholeOrGone) {
  TrustVault vault;
  vault.import("kept.png");
  const fs::path folder = vault.import("deleted.png");
  ASSERT_FALSE(folder.empty());
  auto killed = vault.run({"delete", "2"}, GetParam());
  ASSERT_TRUE(killed.killed_at_fault())
      << "fault point not reached; exit " << killed.exit_code << ": " << killed.err;

  auto reopened = open_like_start_up(vault.data_dir());
  ASSERT_EQ(reopened.error, "");
  const auto rows = document_rows(*reopened.state);
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0].filename, "kept.png");
  EXPECT_EQ(rows[0].blocks, 1);
  EXPECT_EQ(unopenable_pages(*reopened.state), std::vector<std::string>{});
  long long blocks = 0;
  {
    auto locked = reopened.state->lock();
    auto count = locked.db().prepare("SELECT count(*) FROM document_blocks");
    ASSERT_TRUE(count && count->step());
    blocks = count->column_int64(0);
  }
  if (rows.size() == 2) {
    EXPECT_EQ(rows[1].filename, "deleted.png");
    EXPECT_EQ(rows[1].blocks, 1);
    EXPECT_EQ(blocks, 2);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder / security::kRemovalMark)) << "the rolled-back delete's mark stayed";
  } else {
    EXPECT_EQ(blocks, 1);
    EXPECT_FALSE(fs::exists(folder)) << "the deleted document's folder stayed";
  }
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, DeleteKill,
                         ::testing::Values("delete.marked", "delete.before_commit", "delete.commit.sync@1",
                                           "delete.commit.sync@2", "delete.commit.journal_deleted",
                                           "delete.committed", "delete.folder_removed"),
                         fault_point_test_name);

}  // namespace
}  // namespace quorvel::testing
