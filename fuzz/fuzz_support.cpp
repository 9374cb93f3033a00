/*
 * Gives the fuzz targets temporary folders and a way to tell whether a tree has changed. A
 * snapshot flattens a tree into a sorted map from relative path to kind and content, so comparing
 * two trees is comparing two maps. Setup failures go through require and abort the run.
 */
#include "fuzz_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace quorvel::fuzz {

namespace fs = std::filesystem;

fs::path memory_backed_folder() {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  // Being a directory is not enough: creating entries in it takes both write and search
  // permission.
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

ScratchFolder::ScratchFolder(const char* prefix, const fs::path& parent) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path_ can
  // be set only afterwards.
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  require(::mkdtemp(pattern.data()) != nullptr, "scratch folder created", pattern);
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// In one read per file: the snapshot is taken on every input of the restore target.
std::string read_whole(const fs::path& path) {
  // Opening at the end makes tellg return the file's size; the final resize to gcount drops the
  // tail if fewer bytes were read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes;
  if (!in) return bytes;
  bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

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
      // The prefix keeps kinds apart: a file containing the word folder is stored as "file:folder"
      // and never equals a directory's "folder".
      tree[key] = "file:" + read_whole(path);
    }
  }
  return tree;
}

std::string tree_difference(const TreeSnapshot& before, const TreeSnapshot& after) {
  // Removals and changes are reported in key order before any addition, so a renamed entry shows
  // up as removed.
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
  // Clearing the target first keeps entries that exist only there from surviving the copy.
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  require(!ec, "tree copied", ec.message());
}

}  // namespace quorvel::fuzz
