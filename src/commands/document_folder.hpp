#pragma once
// A new document's folder, held open from the moment it is made. The OCR adapter is given its path,
// but once the adapter has ended every step (checking the page images, sealing them, removing the
// copy and whatever else is there) goes through the descriptor, with no link followed: a folder put
// in its place meanwhile (a link to one of the user's folders, say) is never sealed or swept.
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

#include "security/blob.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

class DocumentFolder {
 public:
  // Makes `name` (mode 0700) inside the data folder's documents/ (made too when missing), reached
  // through no link, opens it, marks it for removal while no row names it, and flushes both folders.
  // Fails with the operating system's description when it cannot be made or is already there.
  static Result<DocumentFolder> create(const std::filesystem::path& data_dir, const std::string& name);

  DocumentFolder(DocumentFolder&& other) noexcept;
  DocumentFolder& operator=(DocumentFolder&&) = delete;
  DocumentFolder(const DocumentFolder&) = delete;
  DocumentFolder& operator=(const DocumentFolder&) = delete;
  ~DocumentFolder();

  const std::filesystem::path& path() const { return path_; }

  // Whether the path still names the folder that was made (the same device and inode, and not a
  // link to it).
  bool still_in_place() const;

  // Copies the regular file `source` into the folder as `name` (its content; mode 0600).
  Status copy_in(const std::filesystem::path& source, const std::string& name);

  // A file's identity inside the folder.
  struct FileId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileId&) const = default;
  };
  // Looks up `relative` (a path inside the folder, no "." or ".." component) with no link followed
  // on the way. Fails with "outside" when a folder on the way is not a real folder, with "not a
  // regular file" when the last component is not one.
  enum class Lookup { Found, Outside, NotRegular };
  Lookup find_file(const std::filesystem::path& relative, FileId* id) const;

  // Replaces the file `relative` by its sealed blob under `key` through a temporary beside it that
  // is flushed and renamed over it (mode 0600).
  Status seal_file(const std::filesystem::path& relative, security::KeyView key);
  // Makes the renames of seal_file durable (one flush of each folder involved).
  void flush_folders(const std::set<std::filesystem::path>& relatives) const;

  // Removes everything that is not one of the `keep` files (relative paths) or the removal mark;
  // folders on the way to a kept file stay and are swept the same way; then flushes the folders
  // again. Fails, naming the entry, when one cannot go.
  Status remove_all_but(const std::set<std::filesystem::path>& keep);

  // Takes the removal mark away, once a committed row names the folder.
  void unmark();

  // Removes everything in the folder, then the folder itself when its path still names it. Failures
  // are ignored (the next start removes a marked folder no row names).
  void remove();

 private:
  DocumentFolder(std::filesystem::path path, std::string name, int documents_fd, int fd, dev_t device,
                 ino_t inode)
      : path_(std::move(path)),
        name_(std::move(name)),
        documents_fd_(documents_fd),
        fd_(fd),
        device_(device),
        inode_(inode) {}

  std::filesystem::path path_;
  std::string name_;
  int documents_fd_ = -1;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace quorvel::commands
