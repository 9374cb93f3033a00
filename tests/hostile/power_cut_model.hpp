#pragma once
// A disk that loses what was not flushed. It replays the log the file-call recorder wrote (see
// driver/fs_recorder.cpp) and, after any of its operations, gives the trees a power cut may leave
// there under strict rules: a file keeps what it held at its last fsync (nothing, if it never had
// one), and a folder keeps the entries it held at its last fsync of that folder. Such a tree can
// be laid out under the recorded root for the program to open.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::testing {

struct FsOp {
  char kind = 0;  // the recorder's letter
  long long pid = 0;
  int fd = -1;
  int fd2 = -1;
  int flags = 0;
  char open_kind = 0;
  long long offset = 0;
  long long size = 0;
  std::string path;
  std::string path2;
  std::string data;
  std::string describe() const;
};

// Reads a recorder's log; fails (nullopt, with `error` set) on a record it cannot read.
std::optional<std::vector<FsOp>> read_fs_log(const std::filesystem::path& log, std::string& error);

// One file or folder of a tree as a cut leaves it.
struct FsNode {
  bool folder = false;
  int inode = 0;                      // the same file under two names has one inode
  const std::string* data = nullptr;  // a file's bytes (valid while the model is unchanged)
};
using FsTree = std::map<std::string, FsNode>;  // by path relative to the root

class DiskModel {
 public:
  // `root` is the recorded root: it exists, flushed and empty, before the first operation.
  explicit DiskModel(std::filesystem::path root);
  // The same with `initial` (as read_tree reads it) already there and flushed.
  DiskModel(std::filesystem::path root, const FsTree& initial);

  void apply(const FsOp& op);

  // What the replay could not follow (an operation on something it does not know, a file that
  // held other bytes than the replay says when the program opened it).
  const std::vector<std::string>& problems() const { return problems_; }
  // Renames of a file whose last writes were not flushed: a cut can leave the new name with the
  // file's older (or no) content.
  const std::vector<std::string>& unflushed_renames() const { return unflushed_renames_; }

  // The tree with everything kept (as the files are now).
  FsTree current() const;
  // The trees a cut now can leave, each with a short name of how it came about: everything as
  // flushed; everything kept; and for each folder with entries not yet flushed, that folder's
  // entries alone kept early (with the folders a rename since their flushes joined it to: a journaled
  // file system writes a rename's two folders together). A folder that a tree would hold under two names (a
  // rename whose two folders were flushed one without the other) appears under each of the names alone, as a
  // file-system check leaves it. A file under two names stays one file with two names.
  std::vector<std::pair<std::string, FsTree>> cut_trees() const;

 private:
  struct Inode {
    bool folder = false;
    std::string data, flushed_data;
    std::map<std::string, int> entries, flushed_entries;
  };
  struct View {
    std::function<bool(int)> keep_unflushed;  // per inode: everything kept, or only what was flushed
    std::map<int, std::string> only_at;       // a folder entered only through this path
  };
  FsTree walk(const View& view, std::map<int, std::vector<std::string>>* folder_names) const;
  std::optional<std::vector<std::string>> relative(const std::string& path) const;
  int lookup(const std::vector<std::string>& parts) const;  // -1 when missing
  int parent_of(const std::vector<std::string>& parts, const FsOp& op);
  int inode_of_fd(int fd, const FsOp& op);
  int make(bool folder);
  void problem(const FsOp& op, const std::string& what);

  std::string root_;
  std::vector<Inode> inodes_;
  std::map<int, int> fds_;
  std::map<int, std::set<int>> renamed_between_;  // folders a rename joined since either's flush
  int adopting_ = -1;  // an inode found on disk, waiting for its bytes from the next record
  std::vector<std::string> problems_;
  std::vector<std::string> unflushed_renames_;
};

// Replaces everything under `root` with `tree` (files 0600, folders 0700, the names of one file
// made as links). Empty when done, else what failed.
std::string lay_out(const std::filesystem::path& root, const FsTree& tree);

// The tree as it lies on disk under `root` (contents in `store`), for comparing with a replay.
FsTree read_tree(const std::filesystem::path& root, std::vector<std::string>& store);
// Where two trees differ (names, kinds, bytes, which names are one file), or "".
std::string tree_difference(const FsTree& expected, const FsTree& actual);

// A key that is the same exactly for trees the program cannot tell apart.
std::string tree_key(const FsTree& tree);

}  // namespace quorvel::testing
