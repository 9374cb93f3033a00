#pragma once
// A stable identifier of this computer, built from two hardware facts.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// The 32 lowercase hexadecimal characters of HMAC-MD5, keyed with an empty key, over the
// platform's machine UUID text immediately followed by the CPU vendor string. Nothing when either
// fact cannot be read.
std::optional<std::string> machine_identifier();

// The keyed digest itself, for the two facts as given.
std::string machine_identifier_of(std::string_view machine_uuid, std::string_view cpu_vendor);

}  // namespace quorvel::platform
