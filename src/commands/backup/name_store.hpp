#pragma once
// Many short texts kept end to end in blocks of a fixed size: a list of hundreds of thousands of
// names costs little more than their bytes, and never twice that while it grows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::commands::backup {

class NameStore {
 public:
  struct Ref {
    std::uint32_t block = 0;
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };

  Ref add(std::string_view text);
  // Valid until the store is gone.
  std::string_view get(Ref ref) const {
    return std::string_view(blocks_[ref.block]).substr(ref.at, ref.size);
  }

 private:
  std::vector<std::string> blocks_;  // each filled no further than it was reserved, so never moved
};

}  // namespace quorvel::commands::backup
