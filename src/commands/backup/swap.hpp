#pragma once
// Replacing the live vault files (".keystore", the database, "documents/") with staged ones so that
// an interruption at any point leaves one whole vault. A journal in the data folder says which way
// an interrupted swap goes: until it reads "committed" the replaced vault is put back, afterwards
// the restored one stays. The journal goes only once the replaced vault has been removed, so a
// clean-up that fails stays pending until it succeeds.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands::backup {

struct SwapStep {
  enum class Kind {
    begin_journal,   // write the journal: swapping, with the items to move aside and to move in
    make_previous,   // create the folder that takes the replaced files; it must not exist yet
    move,            // rename `from` to `to`
    sync,            // make the renames durable before the journal says "committed"
    commit_journal,  // the restored vault is in place and opens: from here on it stays
    remove_previous,
    remove_staging,
    end_journal,
  };
  Kind kind;
  std::filesystem::path from;
  std::filesystem::path to;
  std::string journal;  // content for the journal steps
};

// Every step of swapping the staged vault in, in order, for the files as they lie now.
std::vector<SwapStep> plan_swap(const std::filesystem::path& data_dir);
Status apply_swap_step(const std::filesystem::path& data_dir, const SwapStep& step);

// Puts the replaced vault back from an interrupted (uncommitted) swap, moving only the items its
// journal lists and only after checking each, then removes the rest. A committed swap is finished.
Status roll_back_swap(const std::filesystem::path& data_dir);
// Finishes a committed swap, takes back an uncommitted one, and removes a staging folder that no
// swap used. A committed swap whose clean-up fails stays pending without failing.
Status recover_swap(const std::filesystem::path& data_dir);
// Before a new restore in the running application: finishes the clean-up an earlier one left
// pending, or fails with a text that names what is in the way. Changes nothing live.
Status finish_pending_restore(const std::filesystem::path& data_dir);

// fsync of one file or folder (links not followed), and of every file and folder under `root`.
Status sync_path(const std::filesystem::path& path);
Status sync_tree(const std::filesystem::path& root);

}  // namespace quorvel::commands::backup
