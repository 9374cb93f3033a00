/*
 * Lets tests stop, hold, fail or observe the program at named places. Crash and pause points are
 * chosen through environment variables, so a parent can set them for a child process; injected
 * failures and event handlers are set by calls inside the process and share one mutex. A fault
 * scope keeps a per-thread prefix that scoped_fault_point joins to a place before handing the full
 * name to fault_point.
 */
#include "support/fault_point.hpp"

#if defined(QUORVEL_TEST_HOOKS)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

void fault_point(std::string_view name) {
  // Read once, on the first call; later changes to the variable have no effect.
  static const std::string chosen = [] {
    const char* value = std::getenv("QUORVEL_FAULT_AT");
    return std::string(value == nullptr ? "" : value);
  }();
  static std::atomic<long> reached{0};
  if (chosen.empty()) return;
  std::string_view wanted = chosen;
  long hit = 1;
  // For "import.commit.sync@2", wanted becomes "import.commit.sync" and hit becomes 2; without a
  // readable number hit stays 1.
  if (auto at = wanted.rfind('@'); at != std::string_view::npos) {
    std::from_chars(wanted.data() + at + 1, wanted.data() + wanted.size(), hit);
    wanted = wanted.substr(0, at);
  }
  // The name is compared first, so other points do not advance the counter. Equality makes the
  // point fire once, which matters with SIGTERM, where the process runs on.
  if (name != wanted || ++reached != hit) return;
  static const bool terminate = [] {
    const char* value = std::getenv("QUORVEL_FAULT_SIGNAL");
    return value != nullptr && std::string_view(value) == "TERM";
  }();
  if (terminate) {
    // Asked to quit: the process goes on and its own quit path decides how it ends.
    ::kill(::getpid(), SIGTERM);
    return;
  }
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

void pause_point(std::string_view name) {
  const char* wanted = std::getenv("QUORVEL_PAUSE_AT");
  if (wanted == nullptr || name != wanted) return;
  const char* marker = std::getenv("QUORVEL_PAUSE_MARKER");
  if (marker == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  while (::access(marker, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

namespace {
// Holds the pointer, not a copy, so a scope's name must outlive the scope.
thread_local const char* current_scope = nullptr;
}  // namespace

// Saving the outer name lets scopes nest: leaving the inner one brings the outer prefix back.
FaultScope::FaultScope(const char* name) : outer_(current_scope) { current_scope = name; }
FaultScope::~FaultScope() { current_scope = outer_; }

void scoped_fault_point(std::string_view place) {
  if (current_scope == nullptr) return;
  std::string name(current_scope);
  name += '.';
  name += place;
  fault_point(name);
}

namespace {

struct Armed {
  int skip = 0;
  int times = 0;  // -1: without end
};

std::mutex& armed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Armed, std::less<>>& armed_points() {
  static std::map<std::string, Armed, std::less<>> points;
  return points;
}

}  // namespace

// Skips are used up before failures: with skip 1 and times 2, the calls give false, true, true,
// then false. A negative times is not counted down.
bool injected_failure(std::string_view name) {
  std::lock_guard lock(armed_mutex());
  auto& points = armed_points();
  auto it = points.find(name);
  if (it == points.end()) return false;
  Armed& armed = it->second;
  if (armed.skip > 0) {
    --armed.skip;
    return false;
  }
  if (armed.times == 0) return false;
  if (armed.times > 0) --armed.times;
  return true;
}

void arm_injected_failure(const std::string& name, int skip, int times) {
  std::lock_guard lock(armed_mutex());
  // Arming a name again replaces what was left of its earlier counts.
  armed_points()[name] = Armed{skip, times};
}

void clear_injected_failures() {
  std::lock_guard lock(armed_mutex());
  armed_points().clear();
}

namespace {
std::function<void(std::string_view)>& event_handler() {
  static std::function<void(std::string_view)> handler;
  return handler;
}
}  // namespace

void test_event(std::string_view name) {
  // The handler is copied under the lock and run outside it, so it can itself arm failures or
  // change the handler without deadlocking on this non-recursive mutex.
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(armed_mutex());
    handler = event_handler();
  }
  if (handler) handler(name);
}

void on_test_event(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(armed_mutex());
  event_handler() = std::move(handler);
}

}  // namespace quorvel
#endif
