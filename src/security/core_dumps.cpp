#include "security/core_dumps.hpp"

#include <sys/prctl.h>

#include <cerrno>

#include "support/files.hpp"

namespace quorvel::security {

Status keep_key_out_of_core_files() {
  // One switch for the whole process rather than a mark on each buffer: the key also lives in
  // memory this program does not allocate (the database library's codec, the cipher contexts).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail("Failed to keep the vault key out of core files: " + os_error_text(errno));
  return {};
}

}  // namespace quorvel::security
