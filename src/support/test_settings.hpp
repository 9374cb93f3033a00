#pragma once
// Settings that only test and fuzz programs turn on; they exist in builds with the test hooks
// (QUORVEL_TEST_HOOKS) and nowhere else, so a release build always derives its keys in full.
namespace quorvel {

#if defined(QUORVEL_TEST_HOOKS)
// Key derivation with the smallest Argon2id cost (1 pass, 8 KiB) instead of the vault's, so that a
// fuzz program spends its time in the code under test. Keys derived this way open nothing made
// without it. Set once, before the first derivation.
void use_cheap_key_derivation();
bool cheap_key_derivation();
#else
inline bool cheap_key_derivation() { return false; }
#endif

}  // namespace quorvel
