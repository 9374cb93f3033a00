#pragma once
// Settings that only test and fuzz programs turn on; they exist in builds with the test hooks
// (QUORVEL_TEST_HOOKS) and nowhere else, so a release build always derives its keys in full.
namespace quorvel {

#if defined(QUORVEL_TEST_HOOKS)
// Key derivation with the smallest cost (Argon2id with 1 pass and 8 KiB, and one round of the
// database's own passphrase derivation) instead of the vault's, so that a fuzz program spends its
// time in the code under test. What is made this way opens only this way. Set once, before the
// first derivation.
void use_cheap_key_derivation();
bool cheap_key_derivation();
#else
inline bool cheap_key_derivation() { return false; }
#endif

}  // namespace quorvel
