#pragma once
// Creating the application data folder: it and every missing parent are private to the user (the
// data folder holds the keystore and the device seed), whatever the umask.
#include <filesystem>

#include "support/folder_fd.hpp"
#include "support/result.hpp"

namespace quorvel::security {

// Creates `folder` with its missing parents when it does not exist yet; every folder created here
// gets mode 0700 and, with EntryFlush::Now, is flushed into its parent. An existing folder is left
// as it is. The failure text is the operating system's.
Status create_data_folder(const std::filesystem::path& folder, EntryFlush flush = EntryFlush::Now);

// Removes what a write of the keystore or the device seed cut short by a crash left under a
// temporary name in the data folder (a plaintext seed, in the worst case).
void remove_interrupted_key_writes(const std::filesystem::path& data_dir);

}  // namespace quorvel::security
