#pragma once
// The device seed: a random text kept in the credential store, with a copy in "device_seed" in
// the data folder for when the store cannot be read.
#include <filesystem>
#include <string_view>

#include "support/secure_bytes.hpp"

namespace quorvel::security {

inline constexpr const char* kCredentialService = "app.quorvel.vault";
inline constexpr const char* kCredentialAccount = "hardware_seed";

// The seed from the credential store; when that cannot be read, a "Keychain warning" line on
// standard output and the seed file (or the built-in fallback seed when the file exists but is not
// readable text); when there is no seed file either, a new seed, stored in both places.
SecureText obtain_device_seed(const std::filesystem::path& data_dir);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace quorvel::security
