#pragma once
// The steps behind the vault's byte formats, with every random input (nonce, salt) passed in.
// Production code draws those fresh and calls these; the known-answer tests feed fixed ones to pin
// the formats that every existing vault and backup depends on. Nothing outside src/security and
// the tests uses this header.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "security/blob.hpp"
#include "security/migration_payload.hpp"
#include "security/vault_key.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::security::detail {

using Nonce = std::span<const std::uint8_t, kNonceSize>;
using Salt = std::span<const std::uint8_t, kSaltSize>;

// The sealed blob of `plaintext` under `key` with the given nonce.
Bytes seal_with_nonce(KeyView key, Nonce nonce, std::span<const std::uint8_t> plaintext);

// SHA-256 of the machine identifier's bytes as 64 lowercase hexadecimal characters.
std::string hardware_digest(std::string_view machine_identifier);

// The KEK: Argon2id over "<hardware digest>:<device seed>" with the salt.
SecureBytes derive_kek(std::string_view hardware_digest, std::string_view device_seed, Salt salt);

// The 76 bytes of ".keystore": the salt, then the DEK sealed under the KEK with the nonce.
Bytes keystore_content(Salt salt, KeyView kek, KeyView dek, Nonce nonce);

// The DEK a keystore's content holds, with the KEK for its salt from `kek_for_salt`.
Result<SecureBytes> open_keystore_content(std::span<const std::uint8_t> content,
                                          const std::function<SecureBytes(Salt)>& kek_for_salt);

// The MEK: Argon2id over the password's bytes with the salt (8 bytes or more); nothing when the
// derivation refuses the salt.
std::optional<SecureBytes> derive_mek(std::string_view password, std::span<const std::uint8_t> salt);

// The migration record of `dek` under the password, with the MEK salt and nonce given.
VaultExportPayload wrap_for_migration(KeyView dek, std::string_view password, Salt salt, Nonce nonce);

}  // namespace quorvel::security::detail
