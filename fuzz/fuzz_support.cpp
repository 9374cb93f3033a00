#include "fuzz_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quorvel::fuzz {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  require(::mkdtemp(pattern.data()) != nullptr, "scratch folder created", pattern);
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TreeSnapshot snapshot_tree(const fs::path& root) {
  TreeSnapshot tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string key = path.lexically_relative(root).generic_string();
    auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      tree[key] = "link:" + fs::read_symlink(path, ec).string();
    } else if (fs::is_directory(status)) {
      tree[key] = "folder";
    } else {
      std::ifstream in(path, std::ios::binary);
      tree[key] = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

std::string tree_difference(const TreeSnapshot& before, const TreeSnapshot& after) {
  for (const auto& [name, content] : before) {
    auto it = after.find(name);
    if (it == after.end()) return "removed: " + name;
    if (it->second != content) return "changed: " + name;
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) return "added: " + name;
  }
  return {};
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  require(!ec, "tree copied", ec.message());
}

}  // namespace quorvel::fuzz
