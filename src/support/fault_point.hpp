#pragma once
// Named places where a test build can end the process abruptly, to prove that the vault survives a
// crash or power loss at that moment. A test sets QUORVEL_FAULT_AT in a child process to a point's
// name, or to "name@N" for the N-th time the point is reached (counting from 1); reaching it then
// kills the child with SIGKILL, with no clean-up of any kind. Outside test builds
// (QUORVEL_TEST_HOOKS off) a fault point compiles to nothing.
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
inline bool injected_failure(std::string_view) { return false; }
inline void test_event(std::string_view) {}
#endif

}  // namespace quorvel
