#pragma once
// The folders the vault keeps its key and pages in are trusted only when they are the user's own:
// a data folder or documents folder that another user owns, or can change, may have been swapped
// for one holding that user's keystore (and then every new page is sealed for them), or emptied
// under the program's feet.
#include <filesystem>
#include <string>

#include "support/folder_fd.hpp"
#include "support/result.hpp"

namespace quorvel::security {

inline constexpr const char* kDocumentsFolderName = "documents";

// The mark a folder inside documents/ carries while no row may own it: an import makes it in its
// new folder before the adapter runs and takes it away once the row is committed; a delete puts it
// back before its row goes. The start-up removes a marked folder that no row names, and only such a
// folder: anything else it finds there stays.
inline constexpr const char* kRemovalMark = ".remove-if-unlisted";

// Fails, with a message naming the folder and the fix, unless `fd` is a folder owned by this
// process's user that neither its group nor others can write to. `shown` is the folder's path.
Status check_private_folder(int fd, const std::filesystem::path& shown);

// Opens `path` as a folder (not through a link as its last step) and checks it as above.
Result<Descriptor> open_private_folder(const std::filesystem::path& path);

// The data folder's documents/ checked the way start-up checks it: missing is fine; anything that
// is not a real folder (a link, a file), or not the user's own and private, is refused with a
// message naming it.
Status check_documents_folder(const std::filesystem::path& data_dir);

// Opens the data folder's documents/ through no link, making it (mode 0700, the data folder flushed
// so its entry survives a power cut) when it is missing and `create` is set. Fails with a message
// naming the folder.
Result<Descriptor> open_documents_folder(const std::filesystem::path& data_dir, bool create);

// Whether documents/ holds any folder: the pages of a stored document, or an import's. False when
// documents/ is missing.
Result<bool> documents_hold_a_folder(const std::filesystem::path& data_dir);

}  // namespace quorvel::security
