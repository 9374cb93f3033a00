// Engine objects handed through worker threads are used and released on the main thread only.
#include "platform/gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace quorvel::gtk {
namespace {

// Turns the default main context on this (the main) thread until `done` or a generous limit.
void turn_main_loop_until(const std::atomic<bool>& done) {
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

class MainThreadTest : public ::testing::Test {
 protected:
  MainThreadTest() { mark_main_thread(); }
};

TEST_F(MainThreadTest, WorkPostedFromAWorkerWaitsForTheMainThreadEvenWhenItsLoopIsIdle) {
  // The main thread is not turning its loop while the worker posts: the worker could take the
  // context itself, and the work must still not run there.
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(on_main_thread());
    post_to_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "the work ran on the worker";
  turn_main_loop_until(ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

struct Probe {
  std::atomic<bool> released{false};
  std::thread::id released_on;
};

void release_probe(Probe* probe) {
  probe->released_on = std::this_thread::get_id();
  probe->released = true;
}

TEST_F(MainThreadTest, AReferenceDroppedLastOnAWorkerIsReleasedOnTheMainThread) {
  Probe probe;
  auto shared = std::make_shared<MainThreadRef<Probe>>(&probe, release_probe);
  std::thread worker([held = std::move(shared)]() mutable { held.reset(); });
  worker.join();
  EXPECT_FALSE(probe.released) << "released on the worker";
  turn_main_loop_until(probe.released);
  ASSERT_TRUE(probe.released);
  EXPECT_EQ(probe.released_on, std::this_thread::get_id());

  // Dropped on the main thread, it goes at once.
  Probe here;
  { MainThreadRef<Probe> ref(&here, release_probe); }
  EXPECT_TRUE(here.released);
}

TEST_F(MainThreadTest, ReleasingAnEngineObjectOnAnotherThreadEndsATestBuildLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_main_thread();
        std::thread worker([] { expect_main_thread("JSCContext"); });
        worker.join();
      },
      "engine object released off the main thread: JSCContext");
  expect_main_thread("JSCContext");  // on the main thread it passes
}

}  // namespace
}  // namespace quorvel::gtk
