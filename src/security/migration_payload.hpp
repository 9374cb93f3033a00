#pragma once
// The DEK wrapped under a password-derived migration key, carried inside backup archives.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quorvel::security {

struct VaultExportPayload {
  std::string mek_salt;
  std::string wrapped_dek;
};

Result<VaultExportPayload> create_migration_payload(const std::filesystem::path& data_dir,
                                                    std::string_view password);
std::string serialize_vault_export_payload(const VaultExportPayload& payload);
Result<VaultExportPayload> parse_vault_export_payload(std::string_view json);
Status provision_migrated_dek(const std::filesystem::path& data_dir, const VaultExportPayload& payload,
                              std::string_view password);

}  // namespace quorvel::security
