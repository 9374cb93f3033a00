#pragma once
// Opening the archive's DEK with the password without writing anything, so that a restore can
// check the whole archive before it seals the key anew for this machine.
#include <string_view>

#include "security/blob.hpp"
#include "security/migration_payload.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::commands::backup {

// The DEK the payload wraps. Fails with "Invalid MEK salt encoding", "Invalid DEK payload
// encoding", "MEK Derivation failed", "Invalid Migration Password" or "Decrypted DEK length
// mismatch", checked in that order. Writes nothing.
Result<SecureBytes> unwrap_migrated_dek(const security::VaultExportPayload& payload,
                                        std::string_view password);

}  // namespace quorvel::commands::backup
