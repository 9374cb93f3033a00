#pragma once
// A minimal look at an archive's central directory for what the ZIP library hides: it shows a NUL
// in an entry name as a blank, while restore must refuse such names.
#include <vector>

namespace quorvel::commands::backup {

// For each central-directory entry in order, whether its stored name holds a NUL byte. Empty when
// the directory cannot be read this way (the library then reports the archive itself).
std::vector<bool> scan_names_for_nul(int fd);

}  // namespace quorvel::commands::backup
