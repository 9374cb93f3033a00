#pragma once
// The operating system's credential store: secrets kept per user, each entry named by a service,
// an account and the vault (data folder) it belongs to. Entries made before entries named their
// vault have no vault name; they are read as such and never written any more.
#include <string_view>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::platform {

// The secret of the entry of `vault`, or the store's description of why it cannot be read
// (including that there is no such entry). An empty `vault` names the entry that has no vault name
// at all; an entry of some vault is never taken for it.
Result<SecureText> read_credential(std::string_view service, std::string_view account,
                                   std::string_view vault);

// Sets the secret of the entry of `vault` (not empty), creating the entry when missing. The entries
// of other vaults, and the one without a vault name, stay as they are.
Status store_credential(std::string_view service, std::string_view account, std::string_view vault,
                        std::string_view secret);

}  // namespace quorvel::platform
