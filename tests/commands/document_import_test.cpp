// Importing documents through a real child-process adapter (a stand-in script, and the real
// Tesseract adapter), into a real vault: folders, sealed page images, rows and every failure path.
#include "commands/document_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "commands/child_process.hpp"
#include "commands/document_delete.hpp"
#include "commands/document_leftovers.hpp"
#include "commands/document_queries.hpp"
#include "lib/dispatcher.hpp"
#include "support/document_vault.hpp"
#include "support/fault_point.hpp"
#include "support/files.hpp"
#include "support/no_windows_shell.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

class DocumentImportTest : public ::testing::Test {
 protected:
  // A file to import whose content tells the stand-in adapter what to do.
  fs::path source(const std::string& name, const nlohmann::json& plan) {
    fs::path folder = vault_.root() / "picked";
    fs::create_directories(folder);
    fs::path path = folder / name;
    write_text(path, plan.dump());
    return path;
  }
  Result<DocumentRecord> import(const fs::path& path) {
    return import_document(vault_.state(), path.string(), adapter_);
  }

  testing::DocumentVault vault_;
  fs::path adapter_ = vault_.stand_in_adapter();
};

TEST_F(DocumentImportTest, SealsEveryPageAndStoresRowsInAFreshDocumentFolder) {
  nlohmann::json plan = {{"pages", 2}};
  plan["blocks"] = {{{"text", "first"}, {"bbox", {{1, 2}, {3, 4}}}, {"confidence", 1}, {"page", 0}},
                    {{"text", "second"},
                     {"bbox", nlohmann::json::array()},
                     {"confidence", 0.5},
                     {"tag", "Invoice"},
                     {"page", 1}}};
  fs::path path = source("scan.pdf", plan);
  std::string source_bytes = read_text(path);

  ::testing::internal::CaptureStdout();
  auto record = import(path);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(printed, "");  // nothing on the adapter's standard error, nothing echoed
  EXPECT_EQ(record->filename, "scan.pdf");
  EXPECT_TRUE(std::regex_match(record->imported_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  auto folders = entries(vault_.documents_dir());
  ASSERT_EQ(folders.size(), 1u);
  fs::path folder = folders[0];
  EXPECT_TRUE(
      std::regex_match(folder.filename().string(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::vector<std::string> pages = {(folder / "page-0.png").string(), (folder / "page-1.png").string()};
  EXPECT_EQ(record->file_path, nlohmann::json(pages).dump());
  // Only the sealed page images stay: the plain copy of the user's file is gone.
  EXPECT_EQ(entries(folder), (std::vector<fs::path>{pages[0], pages[1]}));
  for (int n = 0; n < 2; ++n) {
    EXPECT_NE(read_text(pages[n]).find("PAGE"), 0u);
    auto plain = security::decrypt_file_resource(vault_.key(), pages[n]);
    ASSERT_TRUE(plain) << pages[n];
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "PAGE " + std::to_string(n) + "\n" + source_bytes);
  }

  auto blocks = get_document_blocks(vault_.state(), record->id);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].text, "first");
  EXPECT_EQ((*blocks)[0].box_coords, "[[1,2],[3,4]]");
  EXPECT_EQ((*blocks)[0].confidence, 1.0);
  EXPECT_EQ((*blocks)[0].tag, std::nullopt);
  EXPECT_EQ((*blocks)[1].box_coords, "[]");
  EXPECT_EQ((*blocks)[1].tag, "Invoice");
  EXPECT_EQ((*blocks)[1].page, 1);
}

// An adapter may write its pages in a sub-folder or print them with "/./": the stored paths are
// the normalised ones, the start-up clean-up keeps the folder they name, and whatever else the
// adapter left in the folder (a scratch file, a folder of intermediate renderings) is removed, so
// nothing plain stays in the vault.
TEST_F(DocumentImportTest, StoresNormalisedPathsKeepsTheirFolderAndRemovesWhatWasNotListed) {
  nlohmann::json plan = {{"files",
                          {{"pages/p1.png", "nested page"},
                           {"scratch/render.tmp", "plain intermediate"},
                           {"debug.txt", "plain words"}}},
                         {"images", {"{OUT}/./page-0.png", "{OUT}/pages/../pages/p1.png"}}};
  auto record = import(source("scan.png", plan));
  ASSERT_TRUE(record) << record.error();
  auto folders = entries(vault_.documents_dir());
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  const std::vector<std::string> pages = {(folder / "page-0.png").string(),
                                          (folder / "pages" / "p1.png").string()};
  EXPECT_EQ(record->file_path, nlohmann::json(pages).dump());
  EXPECT_EQ(entries(folder), (std::vector<fs::path>{folder / "page-0.png", folder / "pages"}));
  EXPECT_EQ(entries(folder / "pages"), std::vector<fs::path>{folder / "pages" / "p1.png"});

  {
    auto locked = vault_.state().lock();
    remove_unrecorded_document_folders(locked.db(), vault_.data_dir());
  }
  for (const auto& page : pages) EXPECT_TRUE(security::decrypt_file_resource(vault_.key(), page)) << page;
}

TEST_F(DocumentImportTest, StandardErrorIsEchoedOnSuccessAndUnknownKeysAreIgnored) {
  nlohmann::json plan = {{"stderr", "warning: low contrast\n"}, {"extra", {{"engine", "test"}}}};
  ::testing::internal::CaptureStdout();
  auto record = import(source("photo.png", plan));
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(printed, "Python Script Output (stderr): warning: low contrast\n\n");
}

TEST_F(DocumentImportTest, EmptyOutputStoresAnEmptyDocumentOnceThenTheUniquePathRefusesASecond) {
  nlohmann::json plan = {{"pages", 0}, {"stdout", "{\"images\":[],\"blocks\":[]}"}};
  auto first = import(source("a.png", plan));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->file_path, "[]");

  auto second = import(source("b.png", plan));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("UNIQUE"), std::string::npos) << second.error();
  // The first document's folder stays, the failed one's is gone with its plain copy.
  auto folders = entries(vault_.documents_dir());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(entries(folders[0]), std::vector<fs::path>{});
  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->size(), 1u);
}

TEST_F(DocumentImportTest, FailuresBeforeTheRowExistsLeaveNoDocumentFolderBehind) {
  fs::path outsider = vault_.root() / "users-own.png";
  write_text(outsider, "the user's own picture");
  auto block_with = [](const std::string& extra) {
    return "{\"images\":[\"{OUT}/page-0.png\"],\"blocks\":[{\"text\":\"a\",\"confidence\":1" + extra + "}]}";
  };
  struct Case {
    std::string name;
    nlohmann::json plan;
    std::string error;  // the whole text, or its beginning when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"exit without text", {{"exit", 1}}, "OCR Script failed: ", false},
      {"exit with text",
       {{"exit", 3}, {"stderr", "cannot read page\n"}},
       "OCR Script failed: cannot read page\n",
       false},
      {"killed, leaving a worker that holds its pipes",
       {{"leave_running", 120}, {"kill", 9}},
       "OCR Script failed: the OCR adapter was ended by signal 9 (Killed)",
       false},
      {"progress line",
       {{"prefix", "Processing page 1...\n"}},
       "Failed to parse OCR output: expected value at line 1 column 1\nOutput was: Processing page 1...\n{",
       true},
      {"not json",
       {{"stdout", "oops"}},
       "Failed to parse OCR output: expected value at line 1 column 1\nOutput was: oops",
       false},
      {"missing page",
       {{"stdout", block_with(",\"bbox\":[]")}},
       "Failed to parse OCR output: missing field `page` at line 1 column",
       true},
      {"fractional point",
       {{"stdout", block_with(",\"bbox\":[[10.5,20]],\"page\":0")}},
       "Failed to parse OCR output: invalid type: floating point `10.5`, expected i32 at line 1 column",
       true},
      {"image elsewhere",
       {{"images", {outsider.string()}}},
       "Invalid OCR output: page image is outside the document folder: " + outsider.string(),
       false},
      {"image reached through ..",
       {{"images", {"{OUT}/../../../users-own.png"}}},
       "Invalid OCR output: page image is outside the document folder: ",
       true},
      {"image named through a link",
       {{"links", {{"inner", "."}}}, {"images", {"{OUT}/inner/page-0.png"}}},
       "Invalid OCR output: page image is outside the document folder: ",
       true},
      {"relative image",
       {{"images", {"page-0.png"}}},
       "Invalid OCR output: page image path is not absolute: page-0.png",
       false},
      {"image listed twice",
       {{"images", {"{OUT}/page-0.png", "{OUT}/./page-0.png"}}},
       "Invalid OCR output: page image is listed twice: ",
       true},
      {"image with a NUL",
       {{"images", {std::string("{OUT}/page-0.png\0.txt", 21)}}},
       "Invalid OCR output: page image is not a regular file: ",
       true},
      {"image never written",
       {{"images", {"{OUT}/page-7.png"}}},
       "Invalid OCR output: page image is not a regular file: ",
       true},
      {"folder as image",
       {{"images", {"{OUT}"}}},
       "Invalid OCR output: page image is not a regular file: ",
       true},
      {"source copy as image",
       {{"images", {"{SRC}"}}},
       "Invalid OCR output: page image is the imported file itself: ",
       true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto record = import(source("scan.png", c.plan));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(record) << c.name;
    if (c.prefix) {
      EXPECT_EQ(record.error().substr(0, c.error.size()), c.error) << c.name << ": " << record.error();
    } else {
      EXPECT_EQ(record.error(), c.error) << c.name;
    }
    EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{}) << c.name;
  }
  EXPECT_EQ(read_text(outsider), "the user's own picture");
  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents);
  EXPECT_TRUE(documents->empty());
}

TEST_F(DocumentImportTest, MissingSourceAndMissingInterpreterAreReportedWithTheSystemText) {
  auto record = import(vault_.root() / "no-such-file.png");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "Failed to copy file: No such file or directory");
  record = import(vault_.root());  // a folder is not a file to import
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().rfind("Failed to copy file: ", 0), 0u) << record.error();

  record = import_document(vault_.state(), source("scan.png", {}).string(), vault_.root() / "no-adapter");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "Failed to execute python script: No such file or directory");
  EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{});
}

// Runs an import with a deadline only a hang reaches. A FIFO nobody writes to once held the import
// in its open for good; `fifo` is opened for writing when the deadline passes, so the test ends.
Result<DocumentRecord> import_or_hang(const std::function<Result<DocumentRecord>()>& run,
                                      const fs::path& fifo) {
  auto importing = std::async(std::launch::async, run);
  if (importing.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the import was still running after two minutes";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return importing.get();
}

// What is not a regular file is refused at once, naming the file: a FIFO picked for import (which
// once held the import, and every restore with it, until something wrote to it), and a page the
// adapter listed that is swapped for a FIFO before it is sealed (which also showed a stale errno).
TEST_F(DocumentImportTest, AFifoAsTheSourceOrAsAPageIsRefusedAtOnceNamingIt) {
  const fs::path fifo = vault_.root() / "scan.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto record = import_or_hang([&] { return import(fifo); }, fifo);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "Failed to copy file: " + fifo.string() + " is not a regular file");
  EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{});
  ASSERT_TRUE(vault_.state().begin_restore());  // the failed import keeps no restore out
  vault_.state().end_restore();

  fs::path swapped;
  on_test_event([&](std::string_view event) {
    if (event != "import.pages_checked") return;
    for (const auto& folder : entries(vault_.documents_dir())) swapped = folder / "page-1.png";
    fs::remove(swapped);
    EXPECT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  });
  record = import_or_hang([&] { return import(source("two.png", {{"pages", 2}})); }, swapped);
  on_test_event(nullptr);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(),
            "Failed to read raw asset for encryption: " + swapped.string() + " is not a regular file");
  EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{});
}

// The adapter's output is read only up to a limit: an adapter that floods its standard output or its
// standard error is stopped at the limit (it never gets to finish), and the error the page is shown
// quotes only the first lines of what it wrote, a few KiB at most.
TEST_F(DocumentImportTest, AnAdapterThatFloodsItsOutputIsStoppedAndQuotedBriefly) {
  const fs::path finished = vault_.root() / "finished";
  struct Case {
    std::string name;
    nlohmann::json plan;
    std::string error_start;
    bool stopped;  // the adapter was ended before it finished writing
  };
  const std::vector<Case> cases = {
      {"160 MiB of standard output",
       {{"flood_stdout", 160 << 20}, {"finished", finished.string()}},
       "OCR Script failed: the OCR adapter wrote more than 128 MiB of output and was stopped\n",
       true},
      {"1 MiB on standard error",
       {{"flood_stderr", 1 << 20}, {"exit", 1}, {"finished", finished.string()}},
       "OCR Script failed: the OCR adapter wrote more than 64 KiB on standard error and was stopped\n"
       "warning: something is not quite right here\n",
       true},
      {"a failure explained at length",
       {{"flood_stderr", 40 << 10}, {"exit", 1}, {"finished", finished.string()}},
       "OCR Script failed: warning: something is not quite right here\n",
       false},
      {"2 MiB that are not JSON",
       {{"flood_stdout", 2 << 20}, {"finished", finished.string()}},
       "Failed to parse OCR output: expected value at line 1 column 1\nOutput was: Working on page 1... ",
       false},
  };
  for (const auto& c : cases) {
    fs::remove(finished);
    ::testing::internal::CaptureStdout();
    auto record = import(source("scan.png", c.plan));
    const std::string echoed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error().substr(0, c.error_start.size()), c.error_start) << c.name;
    EXPECT_LE(record.error().size(), c.error_start.size() + (5u << 10)) << c.name;
    EXPECT_LE(echoed.size(), 65u << 10) << c.name;
    EXPECT_EQ(fs::exists(finished), !c.stopped) << c.name;
    EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{}) << c.name;
  }
}

TEST_F(DocumentImportTest, TwoImportsAtOnceEachGetTheirOwnFolderAndBlocks) {
  auto spec_for = [](const std::string& label) {
    nlohmann::json plan = {{"sleep", 0.3}};
    plan["blocks"] = {{{"text", label}, {"bbox", nlohmann::json::array()}, {"confidence", 0.9}, {"page", 0}}};
    return plan;
  };
  fs::path one = source("one.png", spec_for("from one"));
  fs::path two = source("two.png", spec_for("from two"));
  Result<DocumentRecord> first = fail("not run"), second = fail("not run");
  std::thread a([&] { first = import(one); });
  std::thread b([&] { second = import(two); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->file_path, second->file_path);
  for (const auto& [record, label] : {std::pair{*first, "from one"}, std::pair{*second, "from two"}}) {
    auto blocks = get_document_blocks(vault_.state(), record.id);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    EXPECT_EQ(blocks->at(0).text, label);
  }
  EXPECT_EQ(entries(vault_.documents_dir()).size(), 2u);
}

// The pages are sealed before the database lock is taken: every other command that uses the
// database is answered while a large document is sealed, not after.
TEST_F(DocumentImportTest, SealsPagesWithoutHoldingTheDatabaseLock) {
  std::vector<bool> lock_free_while_sealing;
  on_test_event([&](std::string_view name) {
    if (name != "import.page_sealed") return;
    // Taken on another thread: were the lock held here, it would be taken only once the import ends.
    auto taken = std::make_shared<std::promise<void>>();
    auto ready = taken->get_future();
    std::thread([this, taken] {
      auto locked = vault_.state().lock();
      taken->set_value();
    }).detach();
    lock_free_while_sealing.push_back(ready.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
  });
  auto record = import(source("three.png", {{"pages", 3}}));
  on_test_event({});
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(lock_free_while_sealing, std::vector<bool>(3, true));
}

// A quit wipes the vault's key while an import may be about to seal and commit: no page is sealed
// under the wiped key, no row is written once the quit has begun, and the folder goes.
TEST_F(DocumentImportTest, NothingIsSealedOrStoredOnceTheProgramQuits) {
  struct Case {
    std::string name;
    bool wipe_key;  // the quit's last step (the key wiped) rather than its first (quitting begun)
  };
  for (const Case& c : {Case{"quitting begun", false}, Case{"key wiped", true}}) {
    testing::DocumentVault vault;
    const fs::path started = vault.root() / "started";
    const fs::path go_on = vault.root() / "go";
    const fs::path picked = vault.root() / "late.png";
    write_text(
        picked,
        nlohmann::json({{"pages", 2}, {"started", started.string()}, {"wait_for", go_on.string()}}).dump());
    Result<DocumentRecord> record = fail("not run");
    std::thread importing([&] { record = import_document(vault.state(), picked.string(), adapter_); });
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.wipe_key) {
      vault.state().wipe_key_now();
    } else {
      vault.state().begin_quitting();
    }
    write_text(go_on, "");
    importing.join();
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), "The program is quitting") << c.name;
    EXPECT_EQ(entries(vault.documents_dir()), std::vector<fs::path>{}) << c.name;
    auto locked = vault.state().lock();
    auto rows = locked.db().prepare("SELECT count(*) FROM documents");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->step());
    EXPECT_EQ(rows->column_int64(0), 0) << c.name;
  }
}

// The document folder is the one the import made: a folder put at its path (a link to one of the
// user's folders) by the adapter or by anything else before the rows are written is never sealed,
// swept or named by a row, and the user's files stay as they were.
TEST_F(DocumentImportTest, AFolderPutInPlaceOfTheDocumentFolderIsNeverSealedOrSwept) {
  const fs::path users = vault_.root() / "users-folder";
  const std::map<std::string, std::string> users_files = {
      {"page-0.png", "the user's own scan"}, {"precious.txt", "precious"}, {"notes/deep.txt", "deep notes"}};
  struct Case {
    std::string name;
    bool by_adapter;  // the adapter swaps its folder before it exits; else it is swapped after the check
  };
  for (const Case& c : {Case{"swapped by the adapter", true}, Case{"swapped after the check", false}}) {
    fs::remove_all(users);
    for (const auto& [name, text] : users_files) {
      fs::create_directories((users / name).parent_path());
      write_text(users / name, text);
    }
    nlohmann::json plan = {{"pages", 1}};
    if (c.by_adapter) plan["replace_out_with"] = users.string();
    std::optional<fs::path> swapped;
    on_test_event([&](std::string_view event) {
      if (c.by_adapter || event != "import.pages_checked" || swapped) return;
      const fs::path folder = entries(vault_.documents_dir()).at(0);
      fs::rename(folder, folder.string() + ".moved");
      fs::create_directory_symlink(users, folder);
      swapped = folder;
    });
    auto record = import(source("scan.png", plan));
    on_test_event({});
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), "The document folder was replaced while the document was imported") << c.name;
    for (const auto& [name, text] : users_files)
      EXPECT_EQ(read_text(users / name), text) << c.name << ": " << name;
    EXPECT_EQ(entries(users).size(), 3u) << c.name;
    auto documents = get_documents(vault_.state());
    ASSERT_TRUE(documents);
    EXPECT_TRUE(documents->empty()) << c.name;
    // What the import made (the plain copy, the page) is gone from the folder it made, wherever it is.
    for (const auto& entry : entries(vault_.documents_dir())) {
      if (!fs::is_symlink(entry)) {
        EXPECT_EQ(entries(entry), std::vector<fs::path>{}) << c.name << ": " << entry;
      }
      fs::remove_all(entry);
    }
  }
}

// What the adapter left beside its pages goes before the rows are written; a file that cannot be
// removed fails the import rather than staying in the vault unsealed.
TEST_F(DocumentImportTest, AnUnlistedFileThatCannotBeRemovedFailsTheImport) {
  arm_injected_failure("import.remove_unlisted");
  auto record = import(source("scan.png", {{"files", {{"debug/dump.txt", "intermediate rendering"}}}}));
  clear_injected_failures();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().rfind("Failed to remove an unlisted file from the document folder: ", 0), 0u)
      << record.error();
  auto documents = get_documents(vault_.state());
  ASSERT_TRUE(documents);
  EXPECT_TRUE(documents->empty());
  EXPECT_EQ(entries(vault_.documents_dir()), std::vector<fs::path>{});
}

// Sets environment variables for the child processes of one scope, and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Answers noted in the order they arrive, from any thread.
class EventLog {
 public:
  void note(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until `count` events have arrived; the bound only keeps a broken build from hanging.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The page's search and timeline edits take the database lock: while an import waits for its
// adapter they are answered at once, not after the adapter has finished.
TEST_F(DocumentImportTest, SearchAndTimelineEditAreAnsweredWhileTheAdapterRuns) {
  {
    auto locked = vault_.state().lock();
    ASSERT_TRUE(locked.db().execute("INSERT INTO documents (filename, file_path) VALUES ('old.png', '[]')"));
    ASSERT_TRUE(locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES (?1, 'Harbor Lane', "
        "'[]', 1)",
        {locked.db().last_insert_rowid()}));
  }
  ScopedEnvironment environment({{kOcrAdapterDirVariable, adapter_.string()}});
  testing::NoWindows shell;
  Dispatcher dispatcher(shell, 2);
  dispatcher.manage(vault_.state());
  // The answer of one call, waited for (it comes from a worker of the dispatcher).
  auto answer_of = [&dispatcher](const std::string& name, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    dispatcher.dispatch_command(name, args,
                                [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready
               ? std::optional<Result<std::string>>(future.get())
               : std::nullopt;
  };
  auto added = answer_of("add_timeline_record", {{"record", {{"category", "Travel"}, {"country", "NZ"}}}});
  ASSERT_TRUE(added && *added) << (added ? added->error() : "not answered");

  const fs::path started = vault_.root() / "adapter-started";
  const fs::path release = vault_.root() / "adapter-release";
  // Lets the adapter go on every way out, before the dispatcher waits for its workers.
  struct LetGo {
    fs::path file;
    ~LetGo() { write_text(file, ""); }
  } let_go{release};
  EventLog log;
  auto answer = [&](const std::string& label) {
    return [&log, label](Result<std::string> result) {
      log.note(result ? label : label + " failed: " + result.error());
    };
  };
  dispatcher.dispatch_command(
      "import_document",
      {{"sourcePath",
        source("slow.png", {{"started", started.string()}, {"wait_for", release.string()}}).string()}},
      answer("import"));
  for (int i = 0; i < 6000 && !fs::exists(started) && log.events().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started)) << ::testing::PrintToString(log.events());

  std::string hits;
  std::thread page([&] {
    dispatcher.dispatch_command("search_document_blocks", {{"query", "harbor"}}, [&](Result<std::string> r) {
      hits = r ? *r : r.error();
      log.note("search");
    });
    dispatcher.dispatch_command(
        "update_timeline_record",
        {{"record", {{"category", "Travel"}, {"id", nlohmann::json::parse(**added)}, {"country", "AU"}}}},
        answer("timeline edit"));
  });
  log.wait_for(2);
  log.note("adapter let go");
  write_text(release, "");
  page.join();
  log.wait_for(4);

  EXPECT_EQ(log.events(), (std::vector<std::string>{"search", "timeline edit", "adapter let go", "import"}));
  EXPECT_NE(hits.find("Harbor Lane"), std::string::npos) << hits;
  auto records = answer_of("get_timeline_records", nlohmann::json::object());
  ASSERT_TRUE(records && *records);
  EXPECT_NE((*records)->find("\"AU\""), std::string::npos) << **records;
}

// The real adapter as installed, in its own environment: Tesseract on a PNG with printed text made
// here, on the sample scans and on turned copies of them, and pdftoppm on PDF files.
class RealAdapterTest : public ::testing::Test {
 protected:
  testing::DocumentVault vault_;
  fs::path adapter_ = fs::path(QUORVEL_SOURCE_DIR) / "ocr-adapter";

  std::string all_text(std::int64_t id) {
    auto blocks = get_document_blocks(vault_.state(), id);
    EXPECT_TRUE(blocks) << blocks.error();
    std::string text;
    if (blocks) {
      for (const auto& b : *blocks) text += b.text + "\n";
    }
    return text;
  }
};

TEST_F(RealAdapterTest, FindsPrintedWordsInAGeneratedPng) {
  fs::path png = vault_.root() / "note.png";
  auto made =
      run_process({"/usr/bin/convert", "-size", "900x220", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                   "56", "-fill", "black", "-annotate", "+30+130", "QUORVEL INVOICE 4821", png.string()});
  ASSERT_TRUE(made && made->success) << (made ? made->err : made.error());

  auto record = import_document(vault_.state(), png.string(), adapter_);
  ASSERT_TRUE(record) << record.error();
  std::string text = all_text(record->id);
  EXPECT_NE(text.find("INVOICE"), std::string::npos) << text;
  EXPECT_NE(text.find("4821"), std::string::npos) << text;

  auto pages = stored_page_paths(record->file_path);
  ASSERT_EQ(pages.size(), 1u);
  auto plain = security::decrypt_file_resource(vault_.key(), pages[0]);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(1), 'P');  // a PNG signature under the seal
}

// The sample scans (a PNG, a JPEG and a two-page PDF) with the words and dates their expected.json
// lists.
TEST_F(RealAdapterTest, FindsTheExpectedWordsInEverySampleScan) {
  const fs::path scans = fs::path(QUORVEL_FIXTURES_DIR) / "scans";
  std::ifstream listing(scans / "expected.json");
  ASSERT_TRUE(listing) << "no sample scans at " << scans;
  const auto expected = nlohmann::json::parse(listing);
  for (const auto& [name, want] : expected.items()) {
    SCOPED_TRACE(name);
    auto record = import_document(vault_.state(), (scans / name).string(), adapter_);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->filename, name);
    EXPECT_EQ(stored_page_paths(record->file_path).size(), want.at("pages").get<std::size_t>());
    const std::string text = all_text(record->id);
    for (const char* list : {"words", "dates"}) {
      for (const auto& word : want.at(list)) {
        EXPECT_NE(text.find(word.get<std::string>()), std::string::npos) << word << " not in:\n" << text;
      }
    }
  }
}

TEST_F(RealAdapterTest, RendersEveryPdfPage) {
  fs::path pdf = fs::path(QUORVEL_FIXTURES_DIR) / "scans" / "lease.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << "no sample PDF at " << pdf;
  auto record = import_document(vault_.state(), pdf.string(), adapter_);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(stored_page_paths(record->file_path).size(), 2u);
  auto blocks = get_document_blocks(vault_.state(), record->id);
  ASSERT_TRUE(blocks);
  bool signatures_on_second_page = false;
  for (const auto& b : *blocks) {
    if (b.text.find("Signatures") != std::string::npos) signatures_on_second_page = b.page == 1;
  }
  EXPECT_TRUE(signatures_on_second_page) << all_text(record->id);
}

ProcessOutput run_tool(const std::vector<std::string>& argv) {
  auto done = run_process(argv);
  EXPECT_TRUE(done && done->success) << argv[0] << ": " << (done ? done->err : done.error());
  return done ? *done : ProcessOutput{};
}

// A block's box as left, top, right, bottom.
std::array<int, 4> box_of(const DocumentBlockRecord& block) {
  auto points = nlohmann::json::parse(block.box_coords);
  std::array<int, 4> box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const auto& point : points) {
    box[0] = std::min(box[0], point[0].get<int>());
    box[1] = std::min(box[1], point[1].get<int>());
    box[2] = std::max(box[2], point[0].get<int>());
    box[3] = std::max(box[3], point[1].get<int>());
  }
  return box;
}

std::optional<DocumentBlockRecord> block_with(const std::vector<DocumentBlockRecord>& blocks,
                                              const std::string& word) {
  for (const auto& block : blocks) {
    if (block.text.find(word) != std::string::npos) return block;
  }
  return std::nullopt;
}

// A phone photo taken sideways (only its EXIF tag tells which way is up), a page scanned upside down
// and one scanned sideways: each is stored the right way up, with no tag that would turn it again,
// and its words are found where they are on the upright sample it was made from.
TEST_F(RealAdapterTest, TurnedPhotosAndScansAreStoredAndRecognisedUpright) {
  const fs::path turned = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "fixtures" / "oriented";
  const fs::path scans = fs::path(QUORVEL_FIXTURES_DIR) / "scans";
  struct Case {
    std::string file;
    std::string upright;                 // the sample scan it was made from
    std::vector<std::string> turn_back;  // what turns the file upright, for ImageMagick
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"receipt-photo.jpg", "receipt.jpg", {"-auto-orient"}, {"GREENLEAF", "MARKET", "Receipt", "00421"}},
      {"receipt-sideways.jpg",
       "receipt.jpg",
       {"-rotate", "-90"},
       {"GREENLEAF", "Receipt", "00421", "TOTAL", "5.95", "Jan 5, 2020"}},
      {"passport-upside-down.png",
       "passport.png",
       {"-rotate", "180"},
       {"PASSPORT", "MORGAN", "DOB 12 MAR 1985", "2031-07-04", "X1234567"}},
  };
  std::map<std::string, std::vector<DocumentBlockRecord>> upright_blocks;
  for (const char* name : {"receipt.jpg", "passport.png"}) {
    auto record = import_document(vault_.state(), (scans / name).string(), adapter_);
    ASSERT_TRUE(record) << name << ": " << record.error();
    upright_blocks[name] = *get_document_blocks(vault_.state(), record->id);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto record = import_document(vault_.state(), (turned / c.file).string(), adapter_);
    ASSERT_TRUE(record) << record.error();
    auto blocks = get_document_blocks(vault_.state(), record->id);
    ASSERT_TRUE(blocks);
    for (const auto& word : c.words) {
      auto found = block_with(*blocks, word);
      auto expected = block_with(upright_blocks[c.upright], word);
      ASSERT_TRUE(found) << word << " not in:\n" << all_text(record->id);
      ASSERT_TRUE(expected) << word << " not on the upright sample";
      auto at = box_of(*found), want = box_of(*expected);
      for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(at[i], want[i], 6) << word << " is elsewhere: " << found->box_coords;
    }

    auto pages = stored_page_paths(record->file_path);
    ASSERT_EQ(pages.size(), 1u);
    auto plain = security::decrypt_file_resource(vault_.key(), pages[0]);
    ASSERT_TRUE(plain);
    const fs::path stored = vault_.root() / ("stored-" + c.file);
    write_text(stored, std::string(plain->begin(), plain->end()));
    const fs::path reference = vault_.root() / ("upright-" + c.file + ".png");
    std::vector<std::string> convert = {"/usr/bin/convert", (turned / c.file).string()};
    convert.insert(convert.end(), c.turn_back.begin(), c.turn_back.end());
    convert.push_back(reference.string());
    run_tool(convert);
    const std::string size = "%w %h";
    EXPECT_EQ(run_tool({"/usr/bin/identify", "-format", size, stored.string()}).out,
              run_tool({"/usr/bin/identify", "-format", size, reference.string()}).out);
    const std::string tag = run_tool({"/usr/bin/identify", "-format", "%[orientation]", stored.string()}).out;
    EXPECT_TRUE(tag == "Undefined" || tag == "TopLeft") << tag;
    // Pixels that differ by more than a quarter of the range: none but a few from JPEG encoding.
    auto compared = run_process(
        {"/usr/bin/compare", "-metric", "AE", "-fuzz", "25%", stored.string(), reference.string(), "null:"});
    ASSERT_TRUE(compared);
    EXPECT_LT(std::atof(compared->err.c_str()), 2000) << compared->err;
  }
}

// Pages are recognised side by side; each keeps its place: a lease repeated three times gives six
// pages, the first page of each copy with the lease's opening words and the second with its
// signatures, blocks in page order.
TEST_F(RealAdapterTest, PagesRecognisedSideBySideKeepTheirOrder) {
  const fs::path lease = fs::path(QUORVEL_FIXTURES_DIR) / "scans" / "lease.pdf";
  const fs::path pdf = vault_.root() / "three leases.pdf";
  run_tool({"/usr/bin/pdfunite", lease.string(), lease.string(), lease.string(), pdf.string()});
  auto record = import_document(vault_.state(), pdf.string(), adapter_);
  ASSERT_TRUE(record) << record.error();
  auto pages = stored_page_paths(record->file_path);
  ASSERT_EQ(pages.size(), 6u);
  auto blocks = get_document_blocks(vault_.state(), record->id);
  ASSERT_TRUE(blocks);
  std::vector<std::string> text(6);
  std::int64_t last_page = 0;
  for (const auto& b : *blocks) {
    ASSERT_GE(b.page, last_page) << "blocks out of page order";
    ASSERT_LT(b.page, 6);
    last_page = b.page;
    text[static_cast<std::size_t>(b.page)] += b.text + "\n";
  }
  for (int page = 0; page < 6; ++page) {
    SCOPED_TRACE(page);
    for (const char* word : page % 2 == 0
                                ? std::vector<const char*>{"LEASE", "Tenant", "2021-09-01"}
                                : std::vector<const char*>{"Signatures", "Landlord", "13/05/2020"}) {
      EXPECT_NE(text[page].find(word), std::string::npos) << word << " not in:\n" << text[page];
    }
    auto plain = security::decrypt_file_resource(vault_.key(), pages[page]);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->begin() + 4), "\x89PNG");
  }
}

// Text and messages reach the vault as UTF-8 under any locale, a Latin-1 one included.
TEST_F(RealAdapterTest, OutputIsUtf8WhateverTheLocale) {
  const fs::path locales = vault_.root() / "locales";
  fs::create_directories(locales);
  run_tool(
      {"/usr/bin/localedef", "-i", "en_US", "-f", "ISO-8859-1", (locales / "en_US.ISO-8859-1").string()});
  const fs::path note = vault_.root() / "note.png";
  run_tool({"/usr/bin/convert", "-size", "1200x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48",
            "-fill", "black", "-annotate", "+30+130", "It\u2019s the tenant\u2019s deposit", note.string()});
  const fs::path notes = vault_.root() / "Zo\u00eb\u2019s notes.txt";
  write_text(notes, "plain text, not a scan");

  for (const char* locale : {"C", "en_US.ISO-8859-1"}) {
    SCOPED_TRACE(locale);
    ScopedEnvironment environment({{"LOCPATH", locales.string()}, {"LC_ALL", locale}});
    if (std::string(locale) != "C") {
      auto encoding = run_tool({(adapter_ / "venv_arm64/bin/python").string(), "-c",
                                "import locale; print(locale.getpreferredencoding())"});
      ASSERT_EQ(encoding.out, "ISO-8859-1\n");
    }
    ::testing::internal::CaptureStdout();
    auto record = import_document(vault_.state(), note.string(), adapter_);
    std::string echoed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(record) << record.error();
    EXPECT_NE(all_text(record->id).find("tenant\u2019s"), std::string::npos) << all_text(record->id);

    ::testing::internal::CaptureStdout();
    auto refused = import_document(vault_.state(), notes.string(), adapter_);
    echoed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        "OCR Script failed: unsupported file type (expected JPEG, PNG or PDF): Zo\u00eb\u2019s notes.txt\n");
  }
}

}  // namespace
}  // namespace quorvel::commands
