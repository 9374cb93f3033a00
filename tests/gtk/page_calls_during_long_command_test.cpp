// The page's calls while a long command (an import's commit, an export's snapshot, a restore's
// swap) holds the database lock: the main loop, which hands the calls to the dispatcher and carries
// their answers back to the page, must keep turning, so that the windows and the tray stay
// responsive; the answers reach the main thread once the lock is free, as they always did.
#include <glib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/document_queries.hpp"
#include "lib/dispatcher.hpp"
#include "platform/gtk/main_thread.hpp"
#include "support/document_vault.hpp"
#include "support/no_windows_shell.hpp"

namespace quorvel::gtk {
namespace {

using nlohmann::json;

// Holds the database lock on a thread of its own until told to let go, or until a limit (which a
// main loop blocked on the lock would otherwise wait for forever).
class LockHolder {
 public:
  explicit LockHolder(AppState& state)
      : thread_([this, &state] {
          auto locked = state.lock();
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          let_go_in_time_ = changed_.wait_for(lock, std::chrono::seconds(300), [this] { return let_go_; });
          released_ = true;
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~LockHolder() {
    let_go();
    thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Whether the lock went because the test said so, rather than at the limit.
  bool let_go_in_time() {
    std::lock_guard lock(mutex_);
    return released_ && let_go_in_time_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool let_go_ = false;
  bool released_ = false;
  bool let_go_in_time_ = false;
  std::thread thread_;
};

struct PageCall {
  const char* name;
  json args;
};

struct Answer {
  std::string text;
  bool on_main_thread = false;
};

TEST(PageCallsDuringALongCommand, TheMainLoopKeepsTurningAndTheAnswersArriveOnIt) {
  mark_main_thread();
  quorvel::testing::DocumentVault vault;
  {
    auto locked = vault.state().lock();
    ASSERT_TRUE(locked.db().execute("INSERT INTO documents (filename, file_path) VALUES ('a.png', '[]')"));
    ASSERT_TRUE(locked.db().execute(
        "INSERT INTO document_blocks (document_id, text, box_coords, confidence) VALUES (1, 'Harbor Lane', "
        "'[]', 1)"));
  }
  const auto listed = commands::get_documents_json(vault.state());
  ASSERT_TRUE(listed) << listed.error();
  quorvel::testing::NoWindows shell;
  Dispatcher dispatcher(shell, 2);
  dispatcher.manage(vault.state());

  const std::vector<PageCall> calls = {
      {"get_documents", json::object()},
      {"get_document_blocks", {{"docId", 1}}},
      {"search_document_blocks", {{"query", "harbor"}}},
      {"get_timeline_records", json::object()},
      {"delete_document", {{"id", "1"}}},
  };
  std::vector<std::optional<Answer>> answers(calls.size());
  std::size_t answered = 0;

  LockHolder long_command(vault.state());
  // The calls arrive as the shell hands them over: from the main loop, each answer carried back to it.
  struct Page {
    Dispatcher* dispatcher;
    const std::vector<PageCall>* calls;
    std::vector<std::optional<Answer>>* answers;
    std::size_t* answered;
  } page_side{&dispatcher, &calls, &answers, &answered};
  g_idle_add_once(
      [](gpointer data) {
        const Page* asked = static_cast<Page*>(data);
        for (std::size_t k = 0; k < asked->calls->size(); ++k) {
          const PageCall& call = (*asked->calls)[k];
          const bool taken = asked->dispatcher->dispatch_command(
              call.name, call.args, [page = *asked, k](Result<std::string> result) {
                post_to_main_thread([page, k, result] {
                  (*page.answers)[k] = Answer{result ? *result : result.error(), on_main_thread()};
                  ++*page.answered;
                });
              });
          EXPECT_TRUE(taken) << call.name;
        }
      },
      &page_side);

  // The loop's own heartbeat: once it has beaten a while with the lock still held, the long command
  // is told to finish.
  struct Heartbeat {
    LockHolder* holder;
    int beats = 0;
  } heartbeat{&long_command};
  const guint ticker = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        auto* beat = static_cast<Heartbeat*>(data);
        if (++beat->beats == 20 && !beat->holder->released()) beat->holder->let_go();
        return G_SOURCE_CONTINUE;
      },
      &heartbeat);
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (answered < calls.size() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);

  EXPECT_TRUE(long_command.let_go_in_time())
      << "the main loop stopped turning while the database lock was held";
  ASSERT_EQ(answered, calls.size());
  for (std::size_t k = 0; k < calls.size(); ++k) {
    ASSERT_TRUE(answers[k]) << calls[k].name;
    EXPECT_TRUE(answers[k]->on_main_thread) << calls[k].name;
  }
  EXPECT_EQ(answers[0]->text, *listed);
  EXPECT_NE(answers[1]->text.find("\"Harbor Lane\""), std::string::npos) << answers[1]->text;
  EXPECT_NE(answers[2]->text.find("\"a.png\""), std::string::npos) << answers[2]->text;
  EXPECT_EQ(answers[3]->text, "[]");
  EXPECT_EQ(answers[4]->text.rfind("invalid args `id` for command `delete_document`: ", 0), 0u)
      << answers[4]->text;
}

}  // namespace
}  // namespace quorvel::gtk
