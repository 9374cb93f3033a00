#pragma once
// UTF-8 checks and lossy decoding of bytes that come from outside (child process output, paths).
#include <string>
#include <string_view>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvel
