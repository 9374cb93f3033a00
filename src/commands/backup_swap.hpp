#pragma once
// Replacing the live vault files (".keystore", the database, "documents/") with staged ones so that
// an interruption at any point leaves one whole vault. A journal in the data folder says which way
// an interrupted swap goes: until it reads "committed" the replaced vault is put back, afterwards
// the restored one stays.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace quorvel::commands::backup {

struct SwapStep {
  enum class Kind {
    begin_journal,   // write the journal: swapping, with the items the live vault has
    make_previous,   // create the folder that takes the replaced files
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

// Puts the replaced vault back from an interrupted (uncommitted) swap and removes the rest.
Status roll_back_swap(const std::filesystem::path& data_dir);
// Finishes a committed swap, takes back an uncommitted one, and removes a staging folder that no
// swap used.
Status recover_swap(const std::filesystem::path& data_dir);

}  // namespace quorvel::commands::backup
