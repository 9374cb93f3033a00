#pragma once
// The operating system's credential store: secrets kept per user, each entry named by a service
// and an account.
#include <string_view>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::platform {

// The entry's secret, or the store's description of why it cannot be read (including that there
// is no such entry).
Result<SecureText> read_credential(std::string_view service, std::string_view account);

// Sets the entry's secret, creating the entry when missing.
Status store_credential(std::string_view service, std::string_view account, std::string_view secret);

}  // namespace quorvel::platform
