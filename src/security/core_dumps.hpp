#pragma once
// Keeping the vault key out of core files. A crash (or a signal that dumps core) of a process that
// holds the key would otherwise write the key, its copies, the database's copy inside SQLCipher
// and the cipher contexts built from it into a file on disk.
#include "support/result.hpp"

namespace quorvel::security {

// Marks this process as not dumpable, for the rest of its life: the kernel writes no core file of
// it, and other processes of the same user can neither attach to it nor read its memory. Called
// before the key is first obtained; the key is held until the process ends. Programs it starts get
// their own setting back when they execute.
Status keep_key_out_of_core_files();

}  // namespace quorvel::security
