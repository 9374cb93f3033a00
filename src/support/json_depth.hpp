#pragma once
// Copying or comparing a JSON value recurses once per level of nesting, so a value nested tens of
// thousands of levels deep overflows the stack. Values from outside are measured (without
// recursion) and refused past a small depth before anything copies them.
#include <cstddef>
#include <nlohmann/json.hpp>

namespace quorvel {

inline constexpr std::size_t kMaxJsonDepth = 128;

// True when arrays and objects in `value` nest more than `max_depth` levels deep (a scalar is
// depth 0, `[]` depth 1, `[[1]]` depth 2).
bool json_nested_deeper_than(const nlohmann::json& value, std::size_t max_depth);

}  // namespace quorvel
