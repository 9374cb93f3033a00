#pragma once
// Named places where a test build can end the process abruptly, to prove that the vault survives a
// crash or power loss at that moment. A test sets QUORVEL_FAULT_AT in a child process to a point's
// name, or to "name@N" for the N-th time the point is reached (counting from 1); reaching it then
// kills the child with SIGKILL, with no clean-up of any kind. Outside test builds
// (QUORVEL_TEST_HOOKS off) a fault point compiles to nothing.
#include <string_view>

namespace quorvel {

#if defined(QUORVEL_TEST_HOOKS)
void fault_point(std::string_view name);
#else
inline void fault_point(std::string_view) {}
#endif

}  // namespace quorvel
