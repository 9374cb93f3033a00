/*
 * Derives a key from the password and the payload's salt with Argon2id, then opens the wrapped DEK
 * with it by AES-GCM.
 */
#include "commands/backup_key.hpp"

#include "security/vault_key.hpp"
#include "support/hex.hpp"

namespace quorvel::commands::backup {

Result<SecureBytes> unwrap_migrated_dek(const security::VaultExportPayload& payload,
                                        std::string_view password) {
  auto salt = from_hex(payload.mek_salt);
  if (!salt) return fail("Invalid MEK salt encoding");
  auto wrapped = from_hex(payload.wrapped_dek);
  if (!wrapped) return fail("Invalid DEK payload encoding");
  auto mek = security::derive_argon2id(as_bytes(password), *salt);
  if (!mek || mek->size() != security::kKeySize) return fail("MEK Derivation failed");
  auto dek = security::decrypt_aesgcm(security::KeyView(mek->data(), security::kKeySize), *wrapped);
  // AES-GCM authenticates what it decrypts, so a wrong password shows up here as a failure, and so
  // does a wrapped key that was altered.
  if (!dek) return fail("Invalid Migration Password");
  if (dek->size() != security::kKeySize) return fail("Decrypted DEK length mismatch");
  return std::move(*dek);
}

}  // namespace quorvel::commands::backup
