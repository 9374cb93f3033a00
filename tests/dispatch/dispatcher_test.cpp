// The dispatcher driven as the page drives it: names, JSON arguments in, JSON text or an error out,
// over a real vault, with a recording stand-in for the window shell.
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/decimal_comma_locale.hpp"
#include "support/document_vault.hpp"

namespace quorvel {
namespace {

using nlohmann::json;

// Stands in for the windows: it writes down each call and answers from a set of labels. The log
// and the set are used under a mutex because commands run on worker threads while the test reads
// from its own. A call is logged before its outcome is decided, so refused and throwing calls
// appear too.
class RecordingShell : public Shell {
 public:
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("exists " + label);
    return windows_.count(label) > 0;
  }
  Status show_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show " + label);
    // Throwing is tested ahead of refusing, so if both are switched on the exception wins.
    if (throw_on_show_) throw std::runtime_error("display connection lost");
    if (refuse_show_) return fail("the window cannot be shown");
    return {};
  }
  Status focus_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("focus " + label);
    return {};
  }
  Status create_window(const WindowSpec& window) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + window.label + " " + window.url + " " + window.title + " " +
                     std::to_string(window.width) + "x" + std::to_string(window.height));
    // insert reports false when the label is already in the set, which is how a second window of
    // the same name is refused.
    if (!windows_.insert(window.label).second)
      return fail("a window with label `" + window.label + "` already exists");
    return {};
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    // Hands over the log and leaves it empty, so each check sees the calls made since the previous
    // one.
    return std::exchange(calls_, {});
  }
  // This setter and the two below take no lock, so call them while no command is running.
  void set_windows(std::set<std::string> windows) { windows_ = std::move(windows); }
  void refuse_show() { refuse_show_ = true; }
  void throw_on_show() { throw_on_show_ = true; }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> windows_{"main"};
  bool refuse_show_ = false;
  bool throw_on_show_ = false;
};

// One call's answers, counted, so that the fixture can check that each came exactly once.
struct Answers {
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  // Stays empty until the first answer, so a missing answer differs from an answer that is an
  // error.
  std::optional<Result<std::string>> result;
  std::thread::id thread;
};

// What a test gets back from one call. `taken` is false for a name the dispatcher doesn't know,
// and `result` keeps its `no answer` error if nothing arrives in time.
struct Reply {
  bool taken = false;
  bool answered_in_place = false;
  Result<std::string> result = fail("no answer");
  std::thread::id thread;
};

// A long command (an import's commit, an export's snapshot, a restore's swap): holds the database
// lock on a thread of its own until told to finish. A test that waits on the lock where it must
// not would never get to say so: the holder then lets go by itself after a while, and the test sees
// the lock released too early.
class LongCommand {
 public:
  // Returns once the thread has reported that it holds the database lock, so whatever the test
  // dispatches next is sure to meet a held lock.
  explicit LongCommand(AppState& state)
      : thread_([this, &state] {
          // The database lock is taken before `mutex_` and kept during the wait below, which gives
          // up `mutex_` alone.
          auto locked = state.lock();
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          // The condition is tested before waiting too, so a finish() that comes early is not
          // lost.
          changed_.wait_for(lock, std::chrono::seconds(300), [this] { return finish_; });
          // Set while the database lock is still held, as the locals are released after it.
          // Whoever gets the lock next therefore already sees true.
          released_ = true;
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~LongCommand() { finish(); }
  LongCommand(const LongCommand&) = delete;
  LongCommand& operator=(const LongCommand&) = delete;

  bool released() const { return released_; }
  // Tells the thread to stop and joins it, so the database lock is free on return. The joinable
  // check lets the destructor call it again after a test already has.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finish_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool finish_ = false;
  // Atomic because released() reads it without taking `mutex_`.
  std::atomic<bool> released_{false};
  // Declared last so that the mutex, the condition variable and the flags exist before the thread
  // that uses them starts.
  std::thread thread_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Gives the dispatcher the vault's state. A dispatcher without this step refuses the commands
  // that need it, as the last test shows.
  DispatcherTest() { dispatcher_->manage(vault_.state()); }

  // The dispatcher goes first, so each outstanding answer has arrived before the counts are read
  // and a late second answer is caught as well.
  void TearDown() override {
    dispatcher_.reset();  // drains the worker pool
    for (const auto& [name, answers] : answers_) {
      std::lock_guard lock(answers->mutex);
      EXPECT_EQ(answers->count, 1) << name << " was not answered exactly once";
    }
  }

  Reply call(const std::string& name, const json& args) { return call_on(*dispatcher_, name, args); }

  // Sends one command and waits for its answer, up to 60 seconds. The answer record is shared by
  // the callback and the fixture, so an answer that comes after the wait has ended still has
  // somewhere to go.
  Reply call_on(Dispatcher& dispatcher, const std::string& name, const json& args) {
    auto answers = std::make_shared<Answers>();
    Reply reply;
    reply.taken = dispatcher.dispatch_command(name, args, [answers](Result<std::string> result) {
      std::lock_guard lock(answers->mutex);
      ++answers->count;
      answers->result = std::move(result);
      answers->thread = std::this_thread::get_id();
      answers->arrived.notify_all();
    });
    // A refused name must not be answered at all, so it is checked here and kept off the list that
    // TearDown expects to be answered once.
    if (!reply.taken) {
      EXPECT_EQ(answers->count, 0) << name;
      return reply;
    }
    answers_.emplace_back(name, answers);
    std::unique_lock lock(answers->mutex);
    reply.answered_in_place = answers->count > 0;
    answers->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return answers->count > 0; });
    if (answers->result) reply.result = *answers->result;
    reply.thread = answers->thread;
    return reply;
  }

  // Writes a document row straight into the database and returns its id. The path is a JSON array
  // with one file that isn't there: `a.png` is stored as ["/nowhere/a.png"]. The lock is released
  // on return, so commands can run right after.
  std::int64_t add_document(const std::string& name) {
    auto locked = vault_.state().lock();
    EXPECT_TRUE(locked.db().execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                                    {name, "[\"/nowhere/" + name + "\"]"}));
    return locked.db().last_insert_rowid();
  }

  testing::DocumentVault vault_;
  RecordingShell shell_;
  // Two workers: several tests below start more work than that to show what still gets through.
  std::unique_ptr<Dispatcher> dispatcher_ = std::make_unique<Dispatcher>(shell_, 2);
  // Holds the calls made through call() and call_on(). Tests that use dispatch_command directly
  // count their answers themselves.
  std::vector<std::pair<std::string, std::shared_ptr<Answers>>> answers_;
};

// Names must match exactly: a changed letter case, blank space at either end, a newline or an
// empty name is enough for a refusal, and the shell hears nothing.
TEST_F(DispatcherTest, NamesOutsideTheFourteenAreNotTaken) {
  for (const std::string name : {"get_Documents", "get_documents ", " get_documents", "", "getDocuments",
                                 "setup_app", "handle_vault_request", "get_documents\n"}) {
    EXPECT_FALSE(call(name, json::object()).taken) << "[" << name << "]";
  }
  EXPECT_EQ(Dispatcher::not_found_text("get_Documents"), "Command get_Documents not found");
  EXPECT_TRUE(shell_.take_calls().empty());
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstBadKeyAndRunNoBody) {
  // A real row, whose id some of the bad calls carry. It must survive them, which the listing at
  // the end checks.
  auto doc = add_document("kept.png");
  auto prefix = [](const std::string& key, const std::string& command) {
    return "invalid args `" + key + "` for command `" + command + "`: ";
  };
  // A missing key for delete_document reads: invalid args `id` for command `delete_document`:
  // command delete_document missing required key id.
  auto missing = [&](const std::string& key, const std::string& command) {
    return prefix(key, command) + "command " + command + " missing required key " + key;
  };
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // Keys are checked in the command's own order and the first bad one is named: {"tag": 5} for
  // update_document_block reports the missing `id`, and `tag` is faulted once `id` and `text` are
  // good. Keys are case-sensitive, and an array counts as an object without the key.
  // 9223372036854775808 is 2^63, one past the largest i64, so it is an invalid value, while 1e2 is
  // a floating-point number and so an invalid type.
  const std::vector<Case> cases = {
      {"delete_document",
       {{"id", "7"}},
       prefix("id", "delete_document") + "invalid type: string \"7\", expected i64"},
      {"delete_document", json::object(), missing("id", "delete_document")},
      {"delete_document", json::array({doc}), missing("id", "delete_document")},
      {"delete_document", {{"ID", doc}, {"state", doc}}, missing("id", "delete_document")},
      {"delete_document", json::binary({1, 2, 3}),
       prefix("id", "delete_document") +
           "command delete_document expected a value for key id but the IPC call used a bytes payload"},
      {"delete_document",
       {{"id", 7.0}},
       prefix("id", "delete_document") + "invalid type: floating point `7.0`, expected i64"},
      {"delete_document",
       {{"id", json::parse("1e2")}},
       prefix("id", "delete_document") + "invalid type: floating point `100.0`, expected i64"},
      {"delete_document",
       {{"id", json::parse("9223372036854775808")}},
       prefix("id", "delete_document") + "invalid value: integer `9223372036854775808`, expected i64"},
      {"delete_document",
       {{"id", nullptr}},
       prefix("id", "delete_document") + "invalid type: null, expected i64"},
      {"delete_document",
       {{"id", true}},
       prefix("id", "delete_document") + "invalid type: boolean `true`, expected i64"},
      {"get_document_blocks",
       {{"docId", json::array()}},
       prefix("docId", "get_document_blocks") + "invalid type: sequence, expected i64"},
      {"update_document_block", {{"id", 3}, {"tag", "a"}}, missing("text", "update_document_block")},
      {"update_document_block", {{"tag", 5}}, missing("id", "update_document_block")},
      {"update_document_block",
       {{"id", 3}, {"text", "x"}, {"tag", 5}},
       prefix("tag", "update_document_block") + "invalid type: integer `5`, expected a string"},
      {"search_document_blocks",
       {{"query", json::object()}},
       prefix("query", "search_document_blocks") + "invalid type: map, expected a string"},
      {"import_document",
       {{"sourcePath", nullptr}},
       prefix("sourcePath", "import_document") + "invalid type: null, expected a string"},
      {"add_timeline_record", {{"records", json::object()}}, missing("record", "add_timeline_record")},
      {"delete_timeline_record", {{"id", 1}}, missing("category", "delete_timeline_record")},
      {"delete_timeline_record",
       {{"category", "Travel"}, {"id", "1"}},
       prefix("id", "delete_timeline_record") + "invalid type: string \"1\", expected i64"},
      {"export_backup", {{"destDir", "/tmp"}}, missing("password", "export_backup")},
      {"import_backup", {{"password", "pw"}}, missing("archivePath", "import_backup")},
      {"open_document_window", json::object(), missing("id", "open_document_window")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    ASSERT_TRUE(reply.taken) << c.name;
    ASSERT_FALSE(reply.result) << c.name << " " << c.args.dump();
    EXPECT_EQ(reply.result.error(), c.error) << c.name << " " << c.args.dump();
  }
  auto listed = call("get_documents", json::object());
  ASSERT_TRUE(listed.result) << listed.result.error();
  // One document is still listed, so none of the faulty delete calls ran.
  EXPECT_EQ(json::parse(*listed.result).size(), 1u);
  EXPECT_TRUE(shell_.take_calls().empty());
}

TEST_F(DispatcherTest, TimelineRecordErrorsComeFromTheRecordReader) {
  // `travel` in lowercase is not a category, while `Travel` is accepted in the tests below. The
  // record's own error follows the usual prefix, and its beginning alone is compared.
  auto reply = call("update_timeline_record", {{"record", {{"category", "travel"}}}});
  ASSERT_FALSE(reply.result);
  EXPECT_EQ(reply.result.error().rfind(
                "invalid args `record` for command `update_timeline_record`: unknown variant", 0),
            0u)
      << reply.result.error();
}

TEST_F(DispatcherTest, ReadsAndEditsAnswerTheirValuesAndIgnoreExtraKeys) {
  auto doc = add_document("a.png");
  // None of these keys belongs to the command; even `state` and `app` from the page are ignored.
  auto listed = call("get_documents", {{"state", nullptr}, {"app", 1}, {"unused", "x"}});
  ASSERT_TRUE(listed.result) << listed.result.error();
  auto documents = json::parse(*listed.result);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["id"], doc);

  // An id that names no document gives an empty list, not an error, and so does an empty search
  // text below.
  auto blocks = call("get_document_blocks", {{"docId", -1}});
  EXPECT_EQ(*blocks.result, "[]");
  EXPECT_EQ(*call("search_document_blocks", {{"query", ""}}).result, "[]");

  auto id = call("add_timeline_record", {{"record", {{"category", "Travel"}, {"country", "NZ"}}}});
  ASSERT_TRUE(id.result) << id.result.error();
  // Adding answers with the new row's id as a bare JSON number.
  EXPECT_TRUE(json::parse(*id.result).is_number_integer()) << *id.result;

  auto deleted = call("delete_document", {{"id", doc}});
  // A command with nothing to report answers with the JSON text null, not with an empty string.
  EXPECT_EQ(*deleted.result, "null");
  EXPECT_EQ(*call("get_documents", json::object()).result, "[]");
}

TEST_F(DispatcherTest, AsynchronousCommandsAnswerFromAWorker) {
  auto doc = add_document("a.png");
  {
    auto locked = vault_.state().lock();
    ASSERT_TRUE(
        locked.db().execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag) "
                            "VALUES (?1, 'x', '[]', 1, 'old')",
                            {doc}));
  }
  // Id 1 is the block inserted above, the first in a new vault. Leaving out `tag` has to clear the
  // stored `old`, which the last check looks at.
  auto updated = call("update_document_block", {{"id", 1}, {"text", "corrected"}});
  ASSERT_TRUE(updated.result) << updated.result.error();
  EXPECT_EQ(*updated.result, "null");
  EXPECT_FALSE(updated.answered_in_place);
  EXPECT_NE(updated.thread, std::this_thread::get_id());
  auto blocks = json::parse(*call("get_document_blocks", {{"docId", doc}}).result);
  EXPECT_EQ(blocks[0]["text"], "corrected");
  EXPECT_EQ(blocks[0]["tag"], nullptr);  // a missing tag is null
}

TEST_F(DispatcherTest, ImportRunsTheConfiguredAdapterAndAnswersTheRecord) {
  auto adapter = vault_.stand_in_adapter();
  ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
  // The stream is a temporary, so the file is closed and complete before the import starts.
  std::ofstream(vault_.root() / "scan.png") << "pixels";
  // call() waits for the answer, so the adapter setting stays in place for the whole import and is
  // removed before the asserts, which may leave the test early.
  auto reply = call("import_document", {{"sourcePath", (vault_.root() / "scan.png").string()}});
  ::unsetenv("QUORVEL_OCR_ADAPTER_DIR");
  ASSERT_TRUE(reply.result) << reply.result.error();
  // The ordered variant keeps keys as they were written; plain json would sort them and the order
  // check below would mean nothing.
  auto record = nlohmann::ordered_json::parse(*reply.result);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "file_path", "imported_at"}));
  EXPECT_EQ(record["filename"], "scan.png");
  EXPECT_TRUE(record["file_path"].is_string());
}

TEST_F(DispatcherTest, ImportsRunSideBySideAndAreAnsweredAsTheyFinish) {
  auto adapter = vault_.stand_in_adapter();
  ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
  std::ofstream(vault_.root() / "slow.png") << json({{"sleep", 1.5}}).dump();
  std::ofstream(vault_.root() / "quick.png") << "pixels";

  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> finished;
  // Makes a callback that notes its label when the import ends. The label is captured by value
  // because it is a parameter that is gone by then, and a failure is added to the text so that the
  // final comparison prints it.
  auto answer_for = [&](std::string label) {
    return [&, label](Result<std::string> result) {
      std::lock_guard lock(mutex);
      finished.push_back(label + (result ? "" : " failed: " + result.error()));
      done.notify_all();
    };
  };
  // Dispatched directly, because call() would wait for the slow import before starting the quick
  // one.
  ASSERT_TRUE(dispatcher_->dispatch_command(
      "import_document", {{"sourcePath", (vault_.root() / "slow.png").string()}}, answer_for("slow")));
  ASSERT_TRUE(dispatcher_->dispatch_command(
      "import_document", {{"sourcePath", (vault_.root() / "quick.png").string()}}, answer_for("quick")));
  {
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(60), [&] { return finished.size() == 2; });
  }
  ::unsetenv("QUORVEL_OCR_ADAPTER_DIR");
  // The slow import was sent first, so run one after the other they would finish as slow, quick.
  EXPECT_EQ(finished, (std::vector<std::string>{"quick", "slow"}));
}

TEST_F(DispatcherTest, WindowCommandsGoThroughTheShell) {
  EXPECT_EQ(*call("open_main_window", {{"extra", 1}}).result, "null");
  // An existing main window is shown and then focused, in that order.
  EXPECT_EQ(shell_.take_calls(), (std::vector<std::string>{"exists main", "show main", "focus main"}));

  // The id goes into both the label and the address, minus sign included.
  EXPECT_EQ(*call("open_document_window", {{"id", -3}}).result, "null");
  // The same id gives the same label, so the shell refuses the second window and its text comes
  // back behind `Failed to create window: `.
  auto again = call("open_document_window", {{"id", -3}});
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error(),
            "Failed to create window: a window with label `document_-3` already exists");
  EXPECT_EQ(shell_.take_calls(),
            (std::vector<std::string>{"create document_-3 /#/document/-3 Document Viewer 1000x800",
                                      "create document_-3 /#/document/-3 Document Viewer 1000x800"}));

  shell_.refuse_show();
  auto refused = call("open_main_window", json::object());
  ASSERT_FALSE(refused.result);
  // The shell's refusal is passed on without a prefix, and the list below shows that focusing is
  // not tried after it.
  EXPECT_EQ(refused.result.error(), "the window cannot be shown");
  EXPECT_EQ(shell_.take_calls(), (std::vector<std::string>{"exists main", "show main"}));

  // Without a main window the command still succeeds: it asks whether the window exists and does
  // nothing more.
  shell_.set_windows({});
  EXPECT_EQ(*call("open_main_window", json::object()).result, "null");
  EXPECT_EQ(shell_.take_calls(), std::vector<std::string>{"exists main"});
}

TEST_F(DispatcherTest, ABodyThatThrowsIsStillAnsweredOnceAndTheNextCommandWorks) {
  shell_.throw_on_show();
  auto reply = call("open_main_window", json::object());
  ASSERT_FALSE(reply.result);
  // The exception's text must be somewhere in the error; the wording around it is left open.
  EXPECT_NE(reply.result.error().find("display connection lost"), std::string::npos) << reply.result.error();
  // Shows that the dispatcher still serves commands after the exception; TearDown checks that the
  // failed one was answered once.
  EXPECT_EQ(*call("get_documents", json::object()).result, "[]");
}

TEST_F(DispatcherTest, EveryCommandAnswersFromAWorkerAndTheDatabaseCommandsFromOneInOrder) {
  // Called with no arguments, every body stops at its first argument or runs to its end; either way
  // the answer comes from where the command runs, never from the caller's thread.
  enum Where { kOrdered, kAnyWorker };
  // One row for each of the fourteen commands: nine must share a thread, and for the other five it
  // is enough that they leave the caller's thread. A new command needs a row here.
  const std::pair<const char*, Where> table[] = {
      {"get_documents", kOrdered},          {"import_document", kAnyWorker},
      {"delete_document", kOrdered},        {"get_document_blocks", kOrdered},
      {"update_document_block", kOrdered},  {"search_document_blocks", kOrdered},
      {"get_timeline_records", kOrdered},   {"add_timeline_record", kOrdered},
      {"update_timeline_record", kOrdered}, {"delete_timeline_record", kOrdered},
      {"export_backup", kAnyWorker},        {"import_backup", kAnyWorker},
      {"open_main_window", kAnyWorker},     {"open_document_window", kAnyWorker},
  };
  std::set<std::thread::id> ordered_threads;
  for (const auto& [name, where] : table) {
    auto reply = call(name, json::object());
    ASSERT_TRUE(reply.taken) << name;
    EXPECT_NE(reply.thread, std::this_thread::get_id()) << name;
    if (where == kOrdered) ordered_threads.insert(reply.thread);
  }
  // One distinct thread id means the nine ordered commands ran on the same worker, which is what
  // keeps them in sequence.
  EXPECT_EQ(ordered_threads.size(), 1u);
}

// A long command (an import's commit, an export's snapshot, a restore's swap) holds the database
// lock on a thread of its own. Meanwhile the shell's main loop hands the page's calls over and must
// go on at once: no call of the page waits for the lock on the calling thread. The calls are answered
// once the lock is free, in the order they were made, with the answers they always had.
TEST_F(DispatcherTest, CallsMadeWhileTheDatabaseLockIsHeldNeverWaitOnTheCallingThread) {
  const auto doc = add_document("a.png");
  const auto other = add_document("b.png");
  {
    auto locked = vault_.state().lock();
    ASSERT_TRUE(
        locked.db().execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag) "
                            "VALUES (?1, 'Harbor Lane', '[]', 1, NULL)",
                            {doc}));
  }
  // Added before the lock is taken, because call() waits for its answer. The id is kept as text
  // and parsed again where an argument needs it.
  const std::string record_id = *call("add_timeline_record", {{"record", {{"category", "Travel"}}}}).result;

  std::mutex mutex;
  std::condition_variable changed;
  // Starts after the set-up, which needs the database lock itself.
  LongCommand long_command(vault_.state());

  struct Case {
    const char* name;
    json args;
    std::string answer;  // the answer's text, or what it must contain
  };
  // The order is part of the test, since later answers depend on earlier calls: `NZ` appears
  // because the update came before the reading, and the second listing follows a delete. An empty
  // expected text matches anything, so the added record's answer is checked separately at the end.
  // The last call has a wrongly typed id, and its error has to wait its turn too.
  const Case cases[] = {
      {"get_documents", json::object(), "\"b.png\""},
      {"get_document_blocks", {{"docId", doc}}, "\"Harbor Lane\""},
      {"search_document_blocks", {{"query", "harbor"}}, "\"Harbor Lane\""},
      {"update_timeline_record",
       {{"record", {{"category", "Travel"}, {"id", json::parse(record_id)}, {"country", "NZ"}}}},
       "null"},
      {"get_timeline_records", json::object(), "\"NZ\""},
      {"add_timeline_record", {{"record", {{"category", "Residence"}}}}, ""},
      {"delete_document", {{"id", other}}, "null"},
      {"get_documents", json::object(), "\"a.png\""},
      {"delete_timeline_record", {{"category", "Travel"}, {"id", json::parse(record_id)}}, "null"},
      {"delete_document", {{"id", "7"}}, "invalid args `id` for command `delete_document`: "},
  };
  std::vector<std::string> order;
  // Sized in advance, so each callback fills its own slot and the vector never moves.
  std::vector<std::optional<Result<std::string>>> answers(std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // `k` is captured by value because the loop changes it; the locals captured by reference stay
    // valid until the answers are awaited below.
    ASSERT_TRUE(
        dispatcher_->dispatch_command(cases[k].name, cases[k].args, [&, k](Result<std::string> result) {
          std::lock_guard lock(mutex);
          order.push_back(std::to_string(k));
          answers[k] = std::move(result);
          changed.notify_all();
        }));
    // Had the call waited for the lock here, it could not have come back before the holder gave
    // up, and `released` would then be true.
    EXPECT_FALSE(long_command.released())
        << cases[k].name << " waited for the database lock on the calling thread";
  }
  long_command.finish();
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == std::size(cases); });
  }
  std::vector<std::string> expected_order;
  for (std::size_t k = 0; k < std::size(cases); ++k) expected_order.push_back(std::to_string(k));
  // The callbacks noted their index as they ran, so the expected sequence is simply 0 to 9.
  EXPECT_EQ(order, expected_order);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_TRUE(answers[k]) << cases[k].name << " not answered";
    // Takes the answer's text on success and the error's text otherwise, so one comparison serves
    // both kinds of case.
    const std::string text = *answers[k] ? **answers[k] : answers[k]->error();
    EXPECT_NE(text.find(cases[k].answer), std::string::npos) << cases[k].name << ": " << text;
  }
  // Slot 7 is the second listing: two documents were added and one was deleted just before it.
  // Slot 5 is the added record and slot 9 the faulty delete.
  EXPECT_EQ(json::parse(**answers[7]).size(), 1u) << "the deleted document is still listed";
  EXPECT_TRUE(json::parse(**answers[5]).is_number_integer()) << **answers[5];
  EXPECT_FALSE(*answers[9]) << "a wrongly typed id was taken";
}

// Block edits wait for the database lock like the reads do, on the same ordered worker: more of them
// than the dispatcher has workers never keep a window command waiting, and two edits of one block
// are stored in the order the page made them.
TEST_F(DispatcherTest, BlockEditsWaitingForTheLockKeepNoWindowCommandWaitingAndApplyInOrder) {
  const auto doc = add_document("a.png");
  {
    auto locked = vault_.state().lock();
    ASSERT_TRUE(locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES (?1, 'x', '[]', 1)",
        {doc}));
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answered;
  auto note = [&](std::string label) {
    return [&, label](Result<std::string> result) {
      std::lock_guard lock(mutex);
      answered.push_back(result ? label : label + " failed: " + result.error());
      changed.notify_all();
    };
  };
  LongCommand long_command(vault_.state());
  // More edits than the dispatcher has workers (2).
  for (const char* text : {"first", "second", "third", "fourth"}) {
    ASSERT_TRUE(dispatcher_->dispatch_command("update_document_block",
                                              {{"id", 1}, {"text", text}, {"tag", text}}, note(text)));
  }
  // Sent last, yet it has to be answered first: if the edits each occupied a worker, two of them
  // would fill the dispatcher and this command would wait for the lock with them.
  ASSERT_TRUE(dispatcher_->dispatch_command("open_main_window", json::object(), note("window")));
  {
    std::unique_lock lock(mutex);
    // Waits for the first answer while the lock is still held. No edit can finish in that time, so
    // the first answer has to be the window's.
    changed.wait_for(lock, std::chrono::seconds(300), [&] { return !answered.empty(); });
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.front(), "window");
    EXPECT_FALSE(long_command.released()) << "the window command waited for the block edits";
  }
  long_command.finish();
  {
    std::unique_lock lock(mutex);
    // Five answers are the window command and four edits, which go through now that the lock is
    // free.
    changed.wait_for(lock, std::chrono::seconds(300), [&] { return answered.size() == 5; });
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"window", "first", "second", "third", "fourth"}));
  auto blocks = json::parse(*call("get_document_blocks", {{"docId", doc}}).result);
  // Each edit overwrites the same block, so the stored text tells which one was applied last.
  EXPECT_EQ(blocks[0]["text"], "fourth");
  EXPECT_EQ(blocks[0]["tag"], "fourth");
}

TEST_F(DispatcherTest, WindowCommandsAndBlockEditsAreAnsweredWhileLongTasksFillEveryWorker) {
  auto doc = add_document("a.png");
  {
    auto locked = vault_.state().lock();
    ASSERT_TRUE(locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES (?1, 'x', '[]', 1)",
        {doc}));
  }
  auto adapter = vault_.stand_in_adapter();
  ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
  // Nothing exists at this path yet. Its appearance is the signal that the held adapters wait for.
  const auto release = vault_.root() / "release";
  // More imports than the dispatcher has workers (2), each held in its adapter until released.
  std::mutex mutex;
  std::condition_variable done;
  int imports_answered = 0;
  for (int k = 0; k < 5; ++k) {
    const auto scan = vault_.root() / ("held-" + std::to_string(k) + ".png");
    std::ofstream(scan) << json({{"wait_for", release.string()}}).dump();
    ASSERT_TRUE(dispatcher_->dispatch_command("import_document", {{"sourcePath", scan.string()}},
                                              [&](Result<std::string>) {
                                                std::lock_guard lock(mutex);
                                                ++imports_answered;
                                                done.notify_all();
                                              }));
  }
  const auto opened = call("open_document_window", {{"id", doc}});
  // This edit needs the database lock, so its answer also shows that an import doesn't hold the
  // lock while its adapter runs.
  const auto saved = call("update_document_block", {{"id", 1}, {"text", "corrected"}, {"tag", nullptr}});
  {
    std::lock_guard lock(mutex);
    // Still no import answered, so the two commands above were served while the imports were
    // pending, not after them.
    EXPECT_EQ(imports_answered, 0) << "the imports were not held in their adapters";
  }
  // Creating the file lets the held imports go on.
  std::ofstream(release) << "go";
  {
    std::unique_lock lock(mutex);
    // Waits for all five imports before the adapter setting is removed and before the locals that
    // their callbacks refer to go away.
    done.wait_for(lock, std::chrono::seconds(120), [&] { return imports_answered == 5; });
    EXPECT_EQ(imports_answered, 5);
  }
  ::unsetenv("QUORVEL_OCR_ADAPTER_DIR");
  // The replies are checked this late because an ASSERT that fails leaves the test, which must not
  // happen while imports are still held.
  ASSERT_TRUE(opened.result) << opened.result.error();
  EXPECT_EQ(*opened.result, "null");
  ASSERT_TRUE(saved.result) << saved.result.error();
  EXPECT_EQ(*saved.result, "null");
}

// GTK sets the process locale from the environment at start-up. Under a decimal-comma locale every
// number that comes from outside (the adapter's output, the page's arguments) must still read as
// written, and every number the page gets back must still be written with a point.
TEST_F(DispatcherTest, ImportAndTimelineRoundTripUnderADecimalCommaLocale) {
  testing::DecimalCommaLocale locale;
  // An empty error means the locale is in force. Without this check the test could pass under a
  // locale that uses a point.
  ASSERT_EQ(locale.error(), "");

  auto adapter = vault_.stand_in_adapter();
  ::setenv("QUORVEL_OCR_ADAPTER_DIR", adapter.c_str(), 1);
  // Different ways to write a number, from a plain fraction to a very small value; they are to be
  // stored as 0.93, 0.05, 1 and 1e-36.
  const std::string confidences[] = {"0.93", "0.5e-1", "1E0", "0.000000000000000000000000000000000001"};
  json blocks = json::array();
  for (const auto& confidence : confidences) {
    // The text has a comma and a point of its own and must be carried as plain text.
    blocks.push_back(
        json::parse(R"({"text":"Rent 1.200,50","bbox":[[1,2]],"page":0,"confidence":)" + confidence + "}"));
  }
  std::ofstream(vault_.root() / "scan.png") << json({{"blocks", blocks}}).dump();
  auto imported = call("import_document",
                       json::parse(R"({"sourcePath":")" + (vault_.root() / "scan.png").string() + "\"}"));
  ::unsetenv("QUORVEL_OCR_ADAPTER_DIR");
  ASSERT_TRUE(imported.result) << imported.result.error();
  const auto doc = json::parse(*imported.result)["id"].get<std::int64_t>();

  auto listed = call("get_document_blocks", json::parse("{\"docId\":" + std::to_string(doc) + "}"));
  ASSERT_TRUE(listed.result) << listed.result.error();
  auto stored = json::parse(*listed.result);
  ASSERT_EQ(stored.size(), 4u);
  const double expected[] = {0.93, 0.05, 1.0, 1e-36};
  // Exact comparison: a number cut off at its point would give 0 for 0.93, and a rounded one would
  // differ too.
  for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(stored[n]["confidence"].get<double>(), expected[n]) << n;
  // Searches the answer's raw text, because a parsed value would not show how it was written. The
  // comma after the number is JSON's separator, so nothing may follow 0.93 before it.
  EXPECT_NE(listed.result->find("\"confidence\":0.93,"), std::string::npos) << *listed.result;
  EXPECT_NE(listed.result->find("\"confidence\":1e-36,"), std::string::npos) << *listed.result;

  const std::string record =
      R"({"category":"Residence","id":null,"start_date":"2024-01-31","end_date":null,)"
      R"("address":"Hauptstr. 1,5","city":"K\u00f6ln","state":null,"zip_code":"50667","country":"DE"})";
  auto added = call("add_timeline_record", json::parse("{\"record\":" + record + "}"));
  ASSERT_TRUE(added.result) << added.result.error();
  const std::string id = *added.result;
  // This update gives just the start date and the zip code besides the category and id.
  auto updated =
      call("update_timeline_record", json::parse("{\"record\":{\"category\":\"Residence\",\"id\":" + id +
                                                 ",\"start_date\":\"2024-01-31\",\"zip_code\":\"50667\"}}"));
  ASSERT_TRUE(updated.result) << updated.result.error();
  auto timeline = call("get_timeline_records", json::object());
  ASSERT_TRUE(timeline.result) << timeline.result.error();
  // An update replaces the whole record: the address, city and country given when it was added are
  // null now, since the update left them out. The comparison also pins the order of the keys.
  EXPECT_EQ(*timeline.result, "[{\"category\":\"Residence\",\"id\":" + id +
                                  ",\"start_date\":\"2024-01-31\",\"end_date\":null,\"address\":null,"
                                  "\"city\":null,\"state\":null,\"zip_code\":\"50667\",\"country\":null}]");
}

TEST_F(DispatcherTest, CommandsNeedingTheStateFailUntilItIsManaged) {
  // A dispatcher of its own on the same shell, never given a state.
  Dispatcher early(shell_, 1);
  auto reply = call_on(early, "get_documents", json::object());
  ASSERT_FALSE(reply.result);
  EXPECT_EQ(reply.result.error(),
            "state not managed for field `state` on command `get_documents`. You must call `.manage()` "
            "before using "
            "this command");
  // Opening the main window works without a state, so the refusal is limited to commands that need
  // one.
  EXPECT_EQ(*call_on(early, "open_main_window", json::object()).result, "null");
}

}  // namespace
}  // namespace quorvel
