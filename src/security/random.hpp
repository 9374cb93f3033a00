#pragma once
#include <cstddef>

#include "support/secure_bytes.hpp"

namespace quorvel::security {

// Bytes from the cryptographically secure generator (OpenSSL's per-thread DRBG, seeded by the
// operating system). The program stops if the generator cannot serve.
SecureBytes random_bytes(std::size_t count);

}  // namespace quorvel::security
