#pragma once
// The web engine and GTK own their objects on the main thread: they are created, used and released
// there only. Work that other threads hand over goes through these helpers.
#include <functional>

namespace quorvel::gtk {

// Records the calling thread as the main thread. Called once, before any other thread starts.
void mark_main_thread();
bool on_main_thread();

// Runs `work` on the main thread: at once when called there, otherwise from the default main
// context when it next turns. Never runs it on the calling worker, even while the main thread is
// between two turns of its loop.
void post_to_main_thread(std::function<void()> work);

// Checks that an engine object is released on the main thread. Builds with the check on end the
// process with a message naming the object when it is not; other builds do nothing.
void expect_main_thread(const char* what);

// Holds one reference to an engine object for code that may run on any thread (a page call's answer
// travels through worker threads): the last holder to let go does not release the object itself,
// the release is posted to the main thread.
template <class T>
class MainThreadRef {
 public:
  using Release = void (*)(T*);
  MainThreadRef(T* object, Release release) : object_(object), release_(release) {}
  ~MainThreadRef() {
    if (object_ == nullptr) return;
    T* object = object_;
    Release release = release_;
    post_to_main_thread([object, release] { release(object); });
  }
  MainThreadRef(const MainThreadRef&) = delete;
  MainThreadRef& operator=(const MainThreadRef&) = delete;

  // Only on the main thread.
  T* get() const { return object_; }

 private:
  T* object_;
  Release release_;
};

}  // namespace quorvel::gtk
