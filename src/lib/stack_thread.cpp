/*
 * Runs a function on a new thread with a chosen stack size and waits for it to end, reporting a
 * failed set-up as an error.
 */
#include "lib/stack_thread.hpp"

#include <pthread.h>

#include "support/files.hpp"

namespace quorvel {

namespace {

void* thread_entry(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) {
    // The thread gets a pointer to the caller's `body`, not a copy; the join below keeps it valid.
    rc = pthread_create(&thread, &attr, thread_entry,
                        const_cast<void*>(static_cast<const void*>(&body)));  // NOLINT: read-only use
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quorvel
