/*
 * Opens the vault's folders and turns each refusal into a message naming the path.
 * check_private_folder judges a descriptor that is already open; open_private_folder feeds it a
 * freshly opened one, and check_documents_folder builds on that but accepts a missing folder. The
 * functions that create documents/ or search it work from an open descriptor too, and read errno
 * straight after the open that failed.
 */
#include "security/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string not_a_folder_text(const fs::path& path) {
  return path.string() +
         " is not a real folder (a link or a file): the vault reads and writes its files only in folders "
         "of its own, never through a link. Move it aside, put the vault's own folder back (or restore a "
         "backup), and start again.";
}

}  // namespace

Status check_private_folder(int fd, const fs::path& shown) {
  struct stat st {};
  // Asking the descriptor rather than the path ties the answer to the folder actually held, even
  // if the path is renamed or replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(shown.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(not_a_folder_text(shown));
  if (st.st_uid != ::geteuid()) {
    return fail(shown.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "): the vault opens only in folders of your own. Move it aside (a new, empty vault is "
                "then made in its place) or restore your vault there from a backup.");
  }
  // Only write bits matter here: mode 0755 passes, while 0775 fails on the group's write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(shown.string() + " can be changed by other users: make it yours alone (chmod go-w " +
                quoted(shown) + ") and start again.");
  }
  return {};
}

Result<Descriptor> open_private_folder(const fs::path& path) {
  Descriptor fd = open_folder_at(AT_FDCWD, path.string());
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_a_folder_text(path));
    return fail(path.string() + ": " + os_error_text(errno));
  }
  if (auto checked = check_private_folder(fd.get(), path); !checked) return checked.failure();
  return fd;
}

Status check_documents_folder(const fs::path& data_dir) {
  const fs::path documents = data_dir / kDocumentsFolderName;
  struct stat st {};
  // lstat looks at a link itself, so a dangling link is refused below instead of passing as
  // missing with ENOENT.
  if (::lstat(documents.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(documents.string() + ": " + os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(not_a_folder_text(documents));
  // The path may change after lstat, so the folder is opened and judged again through its
  // descriptor.
  auto opened = open_private_folder(documents);
  if (!opened) return opened.failure();
  return {};
}

Result<Descriptor> open_documents_folder(const fs::path& data_dir, bool create) {
  const fs::path documents = data_dir / kDocumentsFolderName;
  Descriptor fd = open_folder_at(AT_FDCWD, documents.string());
  if (!fd.ok() && errno == ENOENT && create) {
    Descriptor data = open_folder_at(AT_FDCWD, data_dir.string());
    if (!data.ok()) return fail(data_dir.string() + ": " + os_error_text(errno));
    // EEXIST means something took the name since the first open; the open below decides whether it
    // is a real folder.
    if (const int made = make_private_folder_at(data.get(), kDocumentsFolderName);
        made != 0 && made != EEXIST) {
      return fail(documents.string() + ": " + os_error_text(made));
    }
    // Opening relative to the held data folder reaches the place where the entry was just made,
    // even if data_dir has since been renamed.
    fd = open_folder_at(data.get(), kDocumentsFolderName);
  }
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_a_folder_text(documents));
    return fail(documents.string() + ": " + os_error_text(errno));
  }
  return fd;
}

Result<bool> documents_hold_a_folder(const fs::path& data_dir) {
  const fs::path documents = data_dir / kDocumentsFolderName;
  Descriptor fd = open_folder_at(AT_FDCWD, documents.string());
  if (!fd.ok()) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_a_folder_text(documents));
    return fail(documents.string() + ": " + os_error_text(errno));
  }
  for (const auto& name : entry_names(fd.get())) {
    struct stat st {};
    // Links are not followed, so a link to a folder does not count as one.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace quorvel::security
