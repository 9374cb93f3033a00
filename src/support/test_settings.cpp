/*
 * Keeps the switch for cheap key derivation in one atomic flag that starts off.
 */
#include "support/test_settings.hpp"

#if defined(QUORVEL_TEST_HOOKS)
#include <atomic>

namespace quorvel {

namespace {
std::atomic<bool> cheap{false};
}  // namespace

void use_cheap_key_derivation() { cheap = true; }
bool cheap_key_derivation() { return cheap; }

}  // namespace quorvel
#endif
