#include "security/argon2.hpp"

#include <argon2.h>
#include <sodium.h>

#include "security/vault_key.hpp"
#include "support/test_settings.hpp"

namespace quorvel::security {

namespace {
// Either library wants a valid pointer even for an empty secret.
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

// The vault's cost, or the smallest one in a fuzz or test program that asked for it.
std::uint32_t passes() { return cheap_key_derivation() ? 1 : kArgon2Passes; }
std::uint32_t memory_kib() { return cheap_key_derivation() ? 8 : kArgon2MemoryKiB; }
}  // namespace

std::optional<SecureBytes> argon2id_sodium(std::span<const std::uint8_t> secret,
                                           std::span<const std::uint8_t> salt) {
  if (salt.size() != crypto_pwhash_SALTBYTES || sodium_init() < 0) return std::nullopt;
  SecureBytes out(kDerivedKeySize);
  if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(data_or_empty(secret)),
                    secret.size(), salt.data(), passes(), std::size_t{memory_kib()} * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<SecureBytes> argon2id_portable(std::span<const std::uint8_t> secret,
                                             std::span<const std::uint8_t> salt) {
  SecureBytes out(kDerivedKeySize);
  int rc = argon2id_hash_raw(passes(), memory_kib(), 1, data_or_empty(secret), secret.size(),
                             data_or_empty(salt), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

std::optional<SecureBytes> derive_argon2id(std::span<const std::uint8_t> secret,
                                           std::span<const std::uint8_t> salt) {
  // The salts this system writes are 16 bytes: the faster implementation serves them. A foreign
  // backup may carry another length, which only the portable one accepts.
  if (salt.size() == crypto_pwhash_SALTBYTES) return argon2id_sodium(secret, salt);
  return argon2id_portable(secret, salt);
}

}  // namespace quorvel::security
