#include "platform/gtk/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvel::gtk {

namespace {

std::atomic<std::thread::id> main_thread_id{};

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main_thread(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // An idle source attached to the default context runs on the thread that iterates it. (Invoking
  // through the context directly would run the work here whenever this thread could take the
  // context for a moment.)
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void expect_main_thread(const char* what) {
#ifdef QUORVEL_CHECK_ENGINE_THREAD
  if (on_main_thread()) return;
  std::fprintf(stderr, "engine object released off the main thread: %s\n", what);
  std::fflush(stderr);
  std::abort();
#else
  (void)what;
#endif
}

}  // namespace quorvel::gtk
