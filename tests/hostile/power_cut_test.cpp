// A power cut at any file-system call leaves one whole vault. The driver runs a first start, an
// import, an export and a restore with a recorder under its file calls (the vault each needs made
// beforehand and flushed); the recording is replayed into every tree a strict disk may hold after a
// cut at each call (a file keeps what it held at its last fsync, a folder the entries it held at its
// last fsync of it), and each tree is opened as the next start opens it: it must open and hold a
// vault the user had (the one before the operation, or one it made up to the cut: an earlier one
// when a commit had not reached the disk yet), every page a row names must open and is all its
// folder holds, and an archive's final name holds the whole archive or nothing.
//
// Which trees: after every call (a run of writes to one file counts as one call: what lies between
// is a torn write, which SQLite's journal covers), the tree as flushed, the tree with everything
// kept, and for each folder with entries not flushed yet, the tree as flushed with that folder's
// entries alone kept early (with those of the folders a rename joined it to). A folder that a tree
// holds under two names appears under each alone. Trees equal byte for byte are opened once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "hostile_support.hpp"
#include "power_cut_model.hpp"
#include "support/temp_dir.hpp"
#include "support/test_settings.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// A recorded root beside the recorder's log, and the programs that record into it.
class RecordedRoot {
 public:
  RecordedRoot() : temp_("quorvel-power-cut") {
    fs::create_directory(temp_.path() / "disk");
    root_ = fs::canonical(temp_.path() / "disk");
    adapter_ = make_adapter_folder(temp_.path() / "adapter");
  }
  const fs::path& root() const { return root_; }
  fs::path outside() const { return temp_.path(); }
  fs::path log() const { return temp_.path() / "fs.log"; }

  DriverRun drive(const std::vector<std::string>& args) {
    DriverExtras extras;
    extras.program = QUORVEL_RECORDING_DRIVER;
    extras.env = recording_env();
    extras.limit = std::chrono::seconds(300);
    return run_driver(args, {}, adapter_, temp_.path() / "runs", extras);
  }

  // The same driver with nothing recorded (to make a vault beforehand), killed at `fault` if given.
  DriverRun run_unrecorded(const std::vector<std::string>& args, const std::string& fault = {}) {
    DriverExtras extras;
    extras.program = QUORVEL_RECORDING_DRIVER;
    extras.limit = std::chrono::seconds(300);
    return run_driver(args, fault, adapter_, temp_.path() / "runs", extras);
  }

  DriverRun steps(const std::vector<std::string>& args) {
    DriverExtras extras;
    extras.program = QUORVEL_RECORDED_STEPS;
    extras.env = recording_env();
    return run_driver(args, {}, {}, temp_.path() / "runs", extras);
  }

  std::vector<FsOp> ops() {
    std::string error;
    auto read = read_fs_log(log(), error);
    EXPECT_TRUE(read.has_value()) << error;
    return read ? *read : std::vector<FsOp>{};
  }

 private:
  std::map<std::string, std::string> recording_env() const {
    return {{"QUORVEL_FS_RECORD", log().string()}, {"QUORVEL_FS_RECORD_ROOT", root_.string()}};
  }
  TempDir temp_;
  fs::path root_;
  fs::path adapter_;
};

DiskModel replay(const fs::path& root, const std::vector<FsOp>& ops) {
  DiskModel model(root);
  for (const auto& op : ops) model.apply(op);
  return model;
}

const FsTree* tree_named(const std::vector<std::pair<std::string, FsTree>>& trees, const std::string& name) {
  for (const auto& [named, tree] : trees) {
    if (named == name) return &tree;
  }
  return nullptr;
}

// --- the recorder and the model on their own -------------------------------------------------

TEST(PowerCutModel, ARenameOfAFileNotFlushedIsFlaggedAndAFlushedOneIsNot) {
  struct Case {
    const char* name;
    bool flush_before_rename;
    bool flagged;
  };
  for (const Case& c : {Case{"unflushed", false, true}, Case{"flushed", true, false}}) {
    SCOPED_TRACE(c.name);
    RecordedRoot recorded;
    const std::string temp = (recorded.root() / "a.tmp").string();
    const std::string final_name = (recorded.root() / "a").string();
    std::vector<std::string> args{"write", temp, "content"};
    if (c.flush_before_rename) args.insert(args.end(), {"flush", temp});
    args.insert(args.end(), {"rename", temp, final_name});
    auto run = recorded.steps(args);
    ASSERT_TRUE(run.exited && run.exit_code == 0) << run.err;
    const DiskModel model = replay(recorded.root(), recorded.ops());
    EXPECT_EQ(model.problems(), std::vector<std::string>{});
    EXPECT_EQ(!model.unflushed_renames().empty(), c.flagged);
  }
}

// What each kind of tree holds after a rename between two folders of which only the target was
// flushed: the strict tree has the file under both names, one file; everything kept, only the new.
TEST(PowerCutModel, TreesFollowTheLastFlushOfEachFileAndFolder) {
  RecordedRoot recorded;
  const fs::path a = recorded.root() / "a";
  const fs::path b = recorded.root() / "b";
  auto run = recorded.steps({"mkdir",
                             a.string(),
                             "mkdir",
                             b.string(),
                             "flush",
                             recorded.root().string(),
                             "write",
                             (a / "f").string(),
                             "flushed",
                             "flush",
                             (a / "f").string(),
                             "flush",
                             a.string(),
                             "write",
                             (a / "g").string(),
                             "never flushed",
                             "flush",
                             a.string(),
                             "rename",
                             (a / "f").string(),
                             (b / "f").string(),
                             "flush",
                             b.string()});
  ASSERT_TRUE(run.exited && run.exit_code == 0) << run.err;
  const DiskModel model = replay(recorded.root(), recorded.ops());
  ASSERT_EQ(model.problems(), std::vector<std::string>{});

  std::vector<std::string> store;
  EXPECT_EQ(tree_difference(model.current(), read_tree(recorded.root(), store)), "")
      << "the replay of the whole recording differs from the disk";

  const auto trees = model.cut_trees();
  const FsTree* flushed = tree_named(trees, "as flushed");
  const FsTree* kept = tree_named(trees, "everything kept");
  ASSERT_NE(flushed, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(flushed->count("a/f"), 1u);
  ASSERT_EQ(flushed->count("b/f"), 1u);
  EXPECT_EQ(flushed->at("a/f").inode, flushed->at("b/f").inode);
  EXPECT_EQ(*flushed->at("b/f").data, "flushed");
  ASSERT_EQ(flushed->count("a/g"), 1u);
  EXPECT_EQ(*flushed->at("a/g").data, "") << "a file keeps only what it held at its last flush";
  EXPECT_EQ(kept->count("a/f"), 0u);
  EXPECT_EQ(*kept->at("a/g").data, "never flushed");

  // Laid out, the two names are one file, as the program sees it.
  ASSERT_EQ(lay_out(recorded.root(), *flushed), "");
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(::stat((a / "f").c_str(), &first), 0);
  ASSERT_EQ(::stat((b / "f").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
}

// --- the vault -------------------------------------------------------------------------------

// A vault's documents as the test tells them apart: file name, blocks and pages of each row.
using Documents = std::vector<std::string>;

Documents documents_of(AppState& state) {
  Documents documents;
  for (const auto& row : document_rows(state)) {
    documents.push_back(row.filename + " (" + std::to_string(row.blocks) + " blocks, " +
                        std::to_string(row.pages.size()) + " pages)");
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

// A file in a folder a row names that is none of the row's pages (the plain copy of the imported
// file, say), or "".
std::string stray_in_document_folders(AppState& state) {
  std::set<fs::path> folders;
  std::set<fs::path> pages;
  for (const auto& row : document_rows(state)) {
    for (const auto& page : row.pages) {
      folders.insert(fs::path(page).parent_path());
      pages.insert(page);
    }
  }
  std::error_code ec;
  for (const auto& folder : folders) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) && pages.count(it->path()) == 0) return it->path().string();
    }
  }
  return {};
}

std::string listed(const Documents& documents) {
  std::string text = "{";
  for (const auto& document : documents) text += (text.size() > 1 ? ", " : "") + document;
  return text + "}";
}

// One case: the driver's runs that make the vault beforehand (flushed before the recording
// starts), the runs that are recorded, and the vault before and after each recorded run.
struct PowerCutCase {
  const char* name;
  std::vector<const char*> made_before;
  std::vector<const char*> recorded;
  Documents before;
  std::vector<Documents> after;  // one per recorded run
};

void PrintTo(const PowerCutCase& c, std::ostream* out) { *out << c.name; }

const std::string kFirstDocument = "first-scan.png (1 blocks, 1 pages)";
const std::string kSecondDocument = "second-scan.png (1 blocks, 1 pages)";

class PowerCut : public ::testing::TestWithParam<PowerCutCase> {
 protected:
  void SetUp() override {
    write_text(recorded_.outside() / "first-scan.png", "first document");
    write_text(recorded_.outside() / "second-scan.png", "second document");
    fs::create_directory(backups());
  }

  fs::path data_dir() const { return recorded_.root() / "vault"; }
  fs::path backups() const { return recorded_.root() / "backups"; }

  // Runs one of the case's runs through the recording driver, recorded or not.
  void run(const std::string& action, bool record) {
    std::vector<std::string> args{data_dir().string()};
    const std::string password = "power cut password";
    if (action == "start") {
      args.push_back("start");
    } else if (action == "import first" || action == "import second") {
      args.insert(args.end(), {"import", (recorded_.outside() / (action.substr(7) + "-scan.png")).string()});
    } else if (action == "export") {
      args.insert(args.end(), {"export", backups().string(), password});
    } else if (action.starts_with("restore")) {
      std::vector<fs::path> archives;
      for (const auto& entry : fs::directory_iterator(backups())) archives.push_back(entry.path());
      ASSERT_EQ(archives.size(), 1u) << "one archive to restore";
      args.insert(args.end(), {"restore", archives[0].string(), password});
    } else {
      FAIL() << "no such run: " << action;
    }
    // "restore killed before swap step N": the process ends there (what it wrote is flushed after).
    const std::string killed = "restore killed before swap step ";
    if (action.starts_with(killed)) {
      auto done = recorded_.run_unrecorded(args, "restore.swap_step@" + action.substr(killed.size()));
      ASSERT_TRUE(done.killed_at_fault()) << action << ": " << done.err;
      return;
    }
    auto done = record ? recorded_.drive(args) : recorded_.run_unrecorded(args);
    ASSERT_TRUE(done.exited && done.exit_code == 0) << action << ": " << done.err;
  }

  RecordedRoot recorded_;
};

TEST_P(PowerCut, EveryStateACutCanLeaveOpensAWholeVault) {
  const PowerCutCase& c = GetParam();
  for (const char* action : c.made_before) ASSERT_NO_FATAL_FAILURE(run(action, false));
  ::sync();  // what was there before the recording is on the disk
  std::vector<std::string> initial_store;
  const FsTree initial = read_tree(recorded_.root(), initial_store);
  ASSERT_EQ(c.recorded.size(), c.after.size());
  for (const char* action : c.recorded) ASSERT_NO_FATAL_FAILURE(run(action, true));

  // What the backup folder holds at the end: a file there under one of these names holds all of it.
  std::map<std::string, std::string> archives;
  for (const auto& entry : fs::directory_iterator(backups())) {
    archives["backups/" + entry.path().filename().string()] = read_text(entry.path());
  }

  const std::vector<FsOp> ops = recorded_.ops();
  ASSERT_FALSE(ops.empty());
  {
    DiskModel whole(recorded_.root(), initial);
    for (const auto& op : ops) whole.apply(op);
    ASSERT_EQ(whole.problems(), std::vector<std::string>{}) << "the recording cannot be followed";
    std::vector<std::string> store;
    ASSERT_EQ(tree_difference(whole.current(), read_tree(recorded_.root(), store)), "")
        << "the replay of the whole recording differs from the disk";
    EXPECT_EQ(whole.unflushed_renames(), std::vector<std::string>{});
    auto finished = open_like_start_up(data_dir());
    ASSERT_EQ(finished.error, "");
    ASSERT_EQ(documents_of(*finished.state), c.after.back());
  }

  DiskModel model(recorded_.root(), initial);
  std::set<std::string> opened_trees;
  std::vector<std::string> failures;
  std::size_t process = 0;
  // The vaults a cut may show: the one before, or one a recorded run made up to the cut (an earlier
  // one when its commit had not reached the disk yet).
  std::set<Documents> allowed{c.before};
  for (std::size_t i = 0; i < ops.size() && failures.size() < 8; ++i) {
    const FsOp& op = ops[i];
    if (op.kind == 'P') {
      ASSERT_LT(process, c.recorded.size()) << "more processes recorded than run";
      allowed.insert(c.after[process++]);
    }
    model.apply(op);
    const bool more_of_the_same_write =
        op.kind == 'W' && i + 1 < ops.size() && ops[i + 1].kind == 'W' && ops[i + 1].fd == op.fd;
    if (more_of_the_same_write) continue;
    for (const auto& [how, tree] : model.cut_trees()) {
      if (!opened_trees.insert(tree_key(tree)).second) continue;
      const std::string where = "cut after call " + std::to_string(i) + " (" + op.describe() + ") of the " +
                                c.recorded[process - 1] + ", " + how + ": ";
      if (auto laid = lay_out(recorded_.root(), tree); !laid.empty()) {
        failures.push_back(where + laid);
        continue;
      }
      for (const auto& [path, node] : tree) {
        if (auto archive = archives.find(path); archive != archives.end() && *node.data != archive->second)
          failures.push_back(where + "a half-written archive under its final name " + path);
      }
      auto next_start = open_like_start_up(data_dir());
      if (!next_start.error.empty()) {
        failures.push_back(where + "the next start failed: " + next_start.error);
        continue;
      }
      const Documents documents = documents_of(*next_start.state);
      if (allowed.count(documents) == 0)
        failures.push_back(where + "a vault nobody had: " + listed(documents));
      const auto unopenable = unopenable_pages(*next_start.state);
      if (!unopenable.empty())
        failures.push_back(where + "a page a row names does not open: " + unopenable[0]);
      if (auto stray = stray_in_document_folders(*next_start.state); !stray.empty())
        failures.push_back(where + "a document's folder holds what is not its page: " + stray);
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::cout << ops.size() << " calls recorded, " << opened_trees.size() << " different trees opened\n";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PowerCut,
    ::testing::Values(
        PowerCutCase{"first_start", {}, {"start"}, {}, {{}}},
        // The second import's own commit makes the first one's durable.
        PowerCutCase{"import",
                     {"start"},
                     {"import first", "import second"},
                     {},
                     {{kFirstDocument}, {kFirstDocument, kSecondDocument}}},
        PowerCutCase{"export", {"start", "import first"}, {"export"}, {kFirstDocument}, {{kFirstDocument}}},
        PowerCutCase{"restore",
                     {"start", "import first", "export", "import second"},
                     {"restore"},
                     {kFirstDocument, kSecondDocument},
                     {{kFirstDocument}}},
        // The start after a restore that ended with every item moved, before the flushes (step 9
        // of make the folder, write the journal, three moves aside, three in, flush): it takes the
        // swap back. After the journal said "committed" (step 11 removes what was replaced), the
        // start finishes it.
        PowerCutCase{
            "start_taking_back_a_restore",
            {"start", "import first", "export", "import second", "restore killed before swap step 9"},
            {"start"},
            {kFirstDocument, kSecondDocument},
            {{kFirstDocument, kSecondDocument}}},
        PowerCutCase{
            "start_finishing_a_restore",
            {"start", "import first", "export", "import second", "restore killed before swap step 11"},
            {"start"},
            {kFirstDocument},
            {{kFirstDocument}}}),
    [](const ::testing::TestParamInfo<PowerCutCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quorvel::testing
