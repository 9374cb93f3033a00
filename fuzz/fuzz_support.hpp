#pragma once
// Helpers shared by the fuzz targets: invariant checks that abort (so libFuzzer records the input),
// scratch folders that live for the whole run, and snapshots of a folder tree for "nothing changed"
// checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant violated: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) violated(what, detail);
}

inline std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Makes the target's one fixture, kept for the whole run, and points `fixture` at it: what a
// target's LLVMFuzzerInitialize does, so that no input pays for setting it up.
template <class Fixture>
int make_fixture(Fixture*& fixture) {
  static Fixture instance;
  fixture = &instance;
  return 0;
}

// /dev/shm when it is there to write in, the temporary folder otherwise. A target whose code
// under test syncs files to disk runs there, where a sync costs nothing.
std::filesystem::path memory_backed_folder();

// A folder under `parent` that is removed when the process ends normally.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix,
                         const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry below `root` (links not followed) with its kind and content: files by their bytes,
// links by their target, folders by a marker.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshot_tree(const std::filesystem::path& root);
// A short description of the first difference, empty when the two are equal.
std::string tree_difference(const TreeSnapshot& before, const TreeSnapshot& after);

// Copies `from` to `to` (replacing `to`), links copied as links.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel::fuzz
