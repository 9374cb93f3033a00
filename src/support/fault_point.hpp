#pragma once
// Named places where a test build can end the process abruptly, to prove that the vault survives a
// crash or power loss at that moment. A test sets QUORVEL_FAULT_AT in a child process to a point's
// name, or to "name@N" for the N-th time the point is reached (counting from 1); reaching it then
// kills the child with SIGKILL, with no clean-up of any kind. With QUORVEL_FAULT_SIGNAL=TERM the
// point sends SIGTERM instead and the process carries on, as a user's quit would find it there. Outside test
// builds (QUORVEL_TEST_HOOKS off) a fault point compiles to nothing.
//
// A fault scope names the step the current thread is in (for instance "import.commit"), so that
// places shared by every step, like the database's file writes, can be reached as "<scope>.<place>"
// (for instance "import.commit.sync@2" for the second flush inside that commit).
//
// Injected failures are the in-process kind: a test arms a named place, and the code there fails
// the way the system would have refused (a rename, a removal, a reopen), so that the recovery path
// of the running application can be tested without root-defeating permissions.
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

#if defined(QUORVEL_TEST_HOOKS)
void fault_point(std::string_view name);
// Holds the thread at `name` when QUORVEL_PAUSE_AT names it, after creating the file
// $QUORVEL_PAUSE_MARKER (when set): a test can then act while the process is known to be there, and
// lets the thread go on by removing the file. Without a marker the thread is held for good.
void pause_point(std::string_view name);
// Reaches "<scope>.<place>" when the thread is inside a fault scope; nothing otherwise.
void scoped_fault_point(std::string_view place);
class FaultScope {
 public:
  explicit FaultScope(const char* name);
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  const char* outer_;
};
// True when a test armed `name` and this is one of the times it is to fail.
bool injected_failure(std::string_view name);
// From the (skip + 1)-th time `name` is reached on, `times` times in a row (-1: every time).
void arm_injected_failure(const std::string& name, int skip = 0, int times = 1);
void clear_injected_failures();
// A named moment a test can act at, in the thread that reaches it (for instance to change the vault
// while an export runs). The handler gets every event's name; an empty one clears it.
void test_event(std::string_view name);
void on_test_event(std::function<void(std::string_view)> handler);
#else
inline void fault_point(std::string_view) {}
inline void pause_point(std::string_view) {}
inline void scoped_fault_point(std::string_view) {}
class FaultScope {
 public:
  explicit FaultScope(const char*) {}
};
inline bool injected_failure(std::string_view) { return false; }
inline void test_event(std::string_view) {}
#endif

}  // namespace quorvel
