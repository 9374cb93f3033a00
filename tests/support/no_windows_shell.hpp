#pragma once
// A shell for tests that run commands without a desktop: no window exists, and every window
// operation succeeds without doing anything.
#include <string>

#include "lib/shell.hpp"

namespace quorvel::testing {

class NoWindows : public Shell {
 public:
  bool window_exists(const std::string&) override { return false; }
  Status show_window(const std::string&) override { return {}; }
  Status focus_window(const std::string&) override { return {}; }
  Status create_window(const WindowSpec&) override { return {}; }
};

}  // namespace quorvel::testing
