/*
 * Checks the nesting limit on small hand-counted texts, then on generated arrays at and far beyond
 * kMaxJsonDepth.
 */
#include "support/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Needs a depth of at least 1: zero gives an empty text, on which parse throws.
nlohmann::json nested_arrays(std::size_t depth) {
  std::string text(depth, '[');
  text.append(depth, ']');
  return nlohmann::json::parse(text);
}

TEST(JsonDepth, CountsArraysAndObjectsAsLevels) {
  // A scalar has depth 0 and an empty container still adds a level: {"a":[1,{"b":[]}]} nests
  // object, array, object, array, so 4.
  struct Case {
    const char* json;
    std::size_t max_depth;
    bool deeper;
  } cases[] = {
      {"5", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[1,{"b":[]}]})", 3, true},
      {R"({"a":[1,{"b":[]}]})", 4, false},
      {R"([[1],[[2]]])", 2, true},
      {R"([[1],[[2]]])", 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nested_deeper_than(nlohmann::json::parse(c.json), c.max_depth), c.deeper) << c.json;
  }
}

// A value far deeper than the stack could copy is measured without recursion.
TEST(JsonDepth, MeasuresHostileNestingWithoutRecursion) {
  nlohmann::json deep = nested_arrays(200000);
  EXPECT_TRUE(json_nested_deeper_than(deep, kMaxJsonDepth));
  // The limit is inclusive: nesting of exactly kMaxJsonDepth is not deeper.
  EXPECT_FALSE(json_nested_deeper_than(nested_arrays(kMaxJsonDepth), kMaxJsonDepth));
}

}  // namespace
}  // namespace quorvel
