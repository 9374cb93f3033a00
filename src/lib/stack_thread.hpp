#pragma once
// Runs a function on a thread of its own with a stack of a chosen size, and waits for it.
#include <cstddef>
#include <functional>

#include "support/result.hpp"

namespace quorvel {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Fails with the system's description when the thread cannot be started.
Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& body);

}  // namespace quorvel
