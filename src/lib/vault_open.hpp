#pragma once
// Opening the vault in a data folder the way start-up does.
#include <filesystem>
#include <memory>

#include "lib/app_state.hpp"
#include "support/result.hpp"

namespace quorvel {

// Takes the data folder's lock (failing when another program holds it), finishes or rolls back
// an interrupted restore, obtains the key, opens the database, and removes the folders of imports
// that were cut short; the state keeps the lock. The key lives only inside this call and the returned
// state, so a failure leaves no copy behind. The failure text is the one start-up reports.
Result<std::unique_ptr<AppState>> open_vault(const std::filesystem::path& data_dir);

}  // namespace quorvel
