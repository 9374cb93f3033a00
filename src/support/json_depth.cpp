/*
 * Walks a JSON value with an explicit stack of nodes, each paired with the number of containers
 * around it.
 */
#include "support/json_depth.hpp"

#include <utility>
#include <vector>

namespace quorvel {

bool json_nested_deeper_than(const nlohmann::json& value, std::size_t max_depth) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // For [[1]] and a limit of 1, the inner array gives 1 + 1 > 1.
    if (depth + 1 > max_depth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace quorvel
