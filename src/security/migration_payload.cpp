/*
 * Carries the DEK from one computer to another by sealing it under a key derived from a password.
 * Export opens the present keystore, wraps its DEK with a fresh salt and nonce and turns the
 * result into hex and then JSON. Import runs the same steps backwards and seals the recovered DEK
 * into a keystore for the local computer.
 */
#include "security/migration_payload.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "security/blob.hpp"
#include "security/format_detail.hpp"
#include "security/keystore.hpp"
#include "security/random.hpp"
#include "security/vault_key.hpp"
#include "support/hex.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

std::optional<SecureBytes> detail::derive_mek(std::string_view password, std::span<const std::uint8_t> salt) {
  return derive_argon2id(as_bytes(password), salt);
}

// The 16-byte salt becomes 32 hex characters. The blob is 12 bytes of nonce, 32 of sealed DEK and
// 16 of tag, so 60 bytes or 120 characters.
VaultExportPayload detail::wrap_for_migration(KeyView dek, std::string_view password, Salt salt,
                                              Nonce nonce) {
  auto mek = derive_mek(password, salt);
  if (!mek) {
    // The salt is 16 bytes here, which Argon2id always accepts.
    std::fputs("MEK Derivation failed\n", stderr);
    std::abort();
  }
  Bytes wrapped = seal_with_nonce(KeyView(mek->data(), kKeySize), nonce, dek);
  return VaultExportPayload{to_hex(salt), to_hex(wrapped)};
}

Result<VaultExportPayload> create_migration_payload(const fs::path& data_dir, std::string_view password) {
  // The keystore that is there now is opened, never made: a new key would match neither the
  // database nor the stored files, and the backup could never be read.
  auto dek = open_master_key(data_dir);
  if (!dek) return dek.failure();

  SecureBytes salt = random_bytes(kSaltSize);
  SecureBytes nonce = random_bytes(kNonceSize);
  return detail::wrap_for_migration(KeyView(dek->data(), kKeySize), password,
                                    detail::Salt(salt.data(), kSaltSize),
                                    detail::Nonce(nonce.data(), kNonceSize));
}

std::string serialize_vault_export_payload(const VaultExportPayload& payload) {
  nlohmann::ordered_json json;
  json["mek_salt"] = payload.mek_salt;
  json["wrapped_dek"] = payload.wrapped_dek;
  return json.dump();
}

Result<SecureBytes> unwrap_migrated_dek(const VaultExportPayload& payload, std::string_view password) {
  auto salt = from_hex(payload.mek_salt);
  if (!salt) return fail("Invalid MEK salt encoding");
  auto wrapped = from_hex(payload.wrapped_dek);
  if (!wrapped) return fail("Invalid DEK payload encoding");
  auto mek = detail::derive_mek(password, *salt);
  if (!mek) return fail("MEK Derivation failed");
  auto dek = decrypt_aesgcm(KeyView(mek->data(), kKeySize), *wrapped);
  // The GCM tag fails alike for a wrong password and for an altered or cut blob, so this one
  // message covers them all.
  if (!dek) return fail("Invalid Migration Password");
  // A blob can open correctly and still hold another length. Callers build a KeyView of kKeySize
  // bytes over the result, which would read past a shorter one.
  if (dek->size() != kKeySize) return fail("Decrypted DEK length mismatch");
  return std::move(*dek);
}

Status provision_migrated_dek(const fs::path& data_dir, const VaultExportPayload& payload,
                              std::string_view password) {
  // Unwrapping comes first, so a wrong password or a malformed payload ends the call before
  // anything is sealed or written.
  auto dek = unwrap_migrated_dek(payload, password);
  if (!dek) return dek.failure();

  auto keystore = seal_keystore(KeyView(dek->data(), kKeySize), data_dir);
  if (!keystore) return keystore.failure();
  if (!write_keystore(data_dir, *keystore)) return fail("Failed to write local hardware keystore");
  return {};
}

}  // namespace quorvel::security
