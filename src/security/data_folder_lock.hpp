#pragma once
// One program per data folder: an exclusive lock on the folder itself (flock on its descriptor),
// held as long as the vault is open. Nothing inside the folder can be removed to release it. Two programs on
// one folder would each sweep what the other is still writing (the start-up clean-up removes the folder of an
// import in progress), so a second one must not open it.
#include <filesystem>
#include <memory>

#include "support/result.hpp"

namespace quorvel::security {

class DataFolderLock;

// Takes the lock on the data folder (creating the folder when missing), or shares
// the one this process already holds on it. The lock is released when the last holder lets go, or
// with the process. When another process holds it, the failure text says so and names the folder;
// nothing in the folder is changed then.
Result<std::shared_ptr<const DataFolderLock>> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace quorvel::security
