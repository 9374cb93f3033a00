/*
 * Appends each text to the last block and opens a new one when it would not fit, so no block
 * outgrows its reservation and views already handed out stay valid.
 */
#include "commands/backup/name_store.hpp"

#include <algorithm>

namespace quorvel::commands::backup {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

}  // namespace

NameStore::Ref NameStore::add(std::string_view text) {
  if (blocks_.empty() || blocks_.back().size() + text.size() > blocks_.back().capacity()) {
    // A text longer than kBlockSize gets a block reserved to its own length.
    blocks_.emplace_back().reserve(std::max(kBlockSize, text.size()));
  }
  std::string& block = blocks_.back();
  const Ref ref{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                static_cast<std::uint32_t>(text.size())};
  block.append(text);
  return ref;
}

}  // namespace quorvel::commands::backup
