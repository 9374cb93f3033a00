#include "support/fault_point.hpp"

#if defined(QUORVEL_TEST_HOOKS)
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace quorvel {

void fault_point(std::string_view name) {
  static const std::string chosen = [] {
    const char* value = std::getenv("QUORVEL_FAULT_AT");
    return std::string(value == nullptr ? "" : value);
  }();
  static std::atomic<long> reached{0};
  if (chosen.empty()) return;
  std::string_view wanted = chosen;
  long hit = 1;
  if (auto at = wanted.rfind('@'); at != std::string_view::npos) {
    std::from_chars(wanted.data() + at + 1, wanted.data() + wanted.size(), hit);
    wanted = wanted.substr(0, at);
  }
  if (name != wanted || ++reached != hit) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

}  // namespace quorvel
#endif
