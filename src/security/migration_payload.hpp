#pragma once
// The DEK wrapped under a password-derived migration key, carried inside backup archives.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::security {

struct VaultExportPayload {
  std::string mek_salt;
  std::string wrapped_dek;
};

Result<VaultExportPayload> create_migration_payload(const std::filesystem::path& data_dir,
                                                    std::string_view password);
std::string serialize_vault_export_payload(const VaultExportPayload& payload);
Result<VaultExportPayload> parse_vault_export_payload(std::string_view json);
// The DEK the payload wraps, without writing anything (so a restore can check a whole archive
// before it changes the vault). Fails with "Invalid MEK salt encoding", "Invalid DEK payload
// encoding", "MEK Derivation failed", "Invalid Migration Password" or "Decrypted DEK length
// mismatch", checked in that order.
Result<SecureBytes> unwrap_migrated_dek(const VaultExportPayload& payload, std::string_view password);
// unwrap_migrated_dek, then ".keystore" rewritten to seal that DEK for this computer.
Status provision_migrated_dek(const std::filesystem::path& data_dir, const VaultExportPayload& payload,
                              std::string_view password);

}  // namespace quorvel::security
