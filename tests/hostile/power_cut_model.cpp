/*
 * Replays a recorded log of file calls on an in-memory disk and works out which folder trees a
 * power cut could leave behind. read_fs_log turns the log into operations, which DiskModel::apply
 * must receive in their recorded order. Each inode keeps its present state beside the state last
 * flushed, and cut_trees combines the two in different ways. lay_out puts such a tree on a real
 * disk, read_tree reads one back, and tree_difference and tree_key compare trees. File nodes only
 * point to their bytes, so the model or the store behind a tree must outlive it unchanged.
 */
#include "power_cut_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

// The constructor makes the root folder before anything else, which gives it index 0 in inodes_.
constexpr int kRootInode = 0;
constexpr unsigned kExchange = 2;   // RENAME_EXCHANGE
constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE

// Reads the fields of one header line; a path is "<length>:<bytes>".
class Header {
 public:
  Header(const std::string& text, std::size_t at) : text_(text), at_(at) {}
  long long number() {
    skip_space();
    std::size_t used = 0;
    const long long value = std::stoll(text_.substr(at_), &used);
    at_ += used;
    return value;
  }
  char letter() {
    skip_space();
    return text_.at(at_++);
  }
  // For "5:a b/c" number() reads 5 and stops at the colon, the next five bytes are the path, and
  // at_ ends 7 further on. The length is what lets a path hold spaces or newlines. A missing
  // number or a position past the end throws, and read_fs_log turns that into its error.
  std::string path() {
    const long long length = number();
    if (text_.at(at_) != ':') throw std::runtime_error("path without its length");
    std::string value = text_.substr(at_ + 1, static_cast<std::size_t>(length));
    at_ += 1 + static_cast<std::size_t>(length);
    return value;
  }
  std::size_t at() const { return at_; }

 private:
  void skip_space() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  // Held by reference, so the log's text must outlive the header.
  const std::string& text_;
  std::size_t at_;
};

}  // namespace

std::string FsOp::describe() const {
  std::ostringstream out;
  out << kind;
  switch (kind) {
    case 'O':
      out << " open fd " << fd << " (" << open_kind << ") " << path;
      break;
    case 'W':
      out << " write fd " << fd << " " << data.size() << " bytes at " << offset;
      break;
    case 'T':
      out << " truncate fd " << fd << " to " << size;
      break;
    case 'S':
      out << " fsync fd " << fd;
      break;
    case 'R':
      out << " rename " << path << " -> " << path2;
      break;
    case 'L':
      out << " link " << path << " -> " << path2;
      break;
    case 'K':
      out << " link fd " << fd << " -> " << path2;
      break;
    case 'U':
    case 'X':
    case 'M':
      out << " " << path;
      break;
    case 'P':
      out << " process " << pid;
      break;
    default:
      if (fd >= 0) out << " fd " << fd;
  }
  return out.str();
}

// The result is all or nothing: the first bad record fills error and drops the records read before
// it. A log that cannot be opened reads as empty text and gives an empty list, not an error.
std::optional<std::vector<FsOp>> read_fs_log(const fs::path& log, std::string& error) {
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<FsOp> ops;
  std::size_t at = 0;
  try {
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) throw std::runtime_error("a record without its end");
      // Paths may hold any byte but the header is read field by field, so find the end by reading.
      Header header(text, at + 1);
      FsOp op;
      op.kind = text[at];
      std::size_t payload = 0;
      switch (op.kind) {
        case 'P':
          op.pid = header.number();
          break;
        case 'O':
          op.fd = static_cast<int>(header.number());
          op.flags = static_cast<int>(header.number());
          op.open_kind = header.letter();
          op.path = header.path();
          break;
        case 'F':
          op.fd = static_cast<int>(header.number());
          payload = static_cast<std::size_t>(header.number());
          break;
        case 'W':
          op.fd = static_cast<int>(header.number());
          op.offset = header.number();
          payload = static_cast<std::size_t>(header.number());
          break;
        case 'T':
          op.fd = static_cast<int>(header.number());
          op.size = header.number();
          break;
        case 'S':
        case 'C':
          op.fd = static_cast<int>(header.number());
          break;
        case 'D':
          op.fd = static_cast<int>(header.number());
          op.fd2 = static_cast<int>(header.number());
          break;
        case 'R':
          op.flags = static_cast<int>(header.number());
          op.path = header.path();
          op.path2 = header.path();
          break;
        case 'L':
          op.path = header.path();
          op.path2 = header.path();
          break;
        case 'K':
          op.fd = static_cast<int>(header.number());
          op.path2 = header.path();
          break;
        case 'U':
        case 'X':
        case 'M':
          op.path = header.path();
          break;
        case 'Y':
          break;
        default:
          throw std::runtime_error(std::string("unknown record ") + op.kind);
      }
      // In "W 3 0 5" followed by a newline and "hello", the header ends at byte 7, the payload is
      // bytes 8 to 12 and the next record starts at 13. Payload bytes are taken by count, so they
      // may contain newlines or look like records.
      at = header.at();
      if (at >= text.size() || text[at] != '\n') throw std::runtime_error("a header longer than it says");
      ++at;
      if (at + payload > text.size()) throw std::runtime_error("a payload cut short");
      op.data = text.substr(at, payload);
      at += payload;
      ops.push_back(std::move(op));
    }
  } catch (const std::exception& e) {
    error = std::string(e.what()) + " at byte " + std::to_string(at) + " of " + log.string();
    return std::nullopt;
  }
  return ops;
}

// The root is kept normalized and without a closing slash, because relative() compares it as a
// text prefix and expects a slash right after it.
DiskModel::DiskModel(fs::path root) : root_(root.lexically_normal().string()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  make(true);
}

DiskModel::DiskModel(fs::path root, const FsTree& initial) : DiskModel(std::move(root)) {
  std::map<int, int> made;                    // the tree's inode -> the model's
  for (const auto& [path, node] : initial) {  // a folder comes before what it holds
    const std::vector<std::string> parts = relative(root_ + "/" + path).value_or(std::vector<std::string>{});
    // An empty list has no last part to cut off, so it is sent to the problem branch before end()
    // - 1 is formed.
    const int parent = parts.empty() ? -1 : lookup({parts.begin(), parts.end() - 1});
    if (parent < 0) {
      problems_.push_back("the initial tree has " + path + " without its folder");
      continue;
    }
    // Names that share an inode in the tree get one inode in the model, so hard links stay linked.
    // The bytes are copied only for the first of them.
    auto [at, fresh] = made.emplace(node.inode, 0);
    if (fresh) {
      at->second = make(node.folder);
      if (!node.folder) inodes_[static_cast<std::size_t>(at->second)].data = *node.data;
    }
    inodes_[static_cast<std::size_t>(parent)].entries[parts.back()] = at->second;
  }
  // The starting tree counts as already on disk, so a cut before the first operation gives it back
  // unchanged.
  for (Inode& inode : inodes_) {
    inode.flushed_entries = inode.entries;
    inode.flushed_data = inode.data;
  }
}

// Returns the new inode's index, which is its number throughout the model. Removing a name does
// not remove the inode, so numbers held in fds_ or in flushed entries stay valid.
int DiskModel::make(bool folder) {
  inodes_.push_back(Inode{});
  inodes_.back().folder = folder;
  return static_cast<int>(inodes_.size()) - 1;
}

void DiskModel::problem(const FsOp& op, const std::string& what) {
  problems_.push_back(what + " (" + op.describe() + ")");
}

// Splits a path into names below the root: with root /v, /v/a/../b/ gives just b, and /v itself
// gives an empty list. The slash check keeps /v2/x from counting as inside /v. The work is done on
// the text alone, so links on the disk are not followed.
std::optional<std::vector<std::string>> DiskModel::relative(const std::string& path) const {
  if (path != root_ && !(path.starts_with(root_) && path.size() > root_.size() && path[root_.size()] == '/'))
    return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : fs::path(path.substr(root_.size())).lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == "/" || name == ".") continue;
    if (name == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  return parts;
}

// Follows the present entries, not the flushed ones. The result is -1 when a name is missing or
// when the path leads through a file.
int DiskModel::lookup(const std::vector<std::string>& parts) const {
  int at = kRootInode;
  for (const auto& part : parts) {
    const Inode& node = inodes_[static_cast<std::size_t>(at)];
    if (!node.folder) return -1;
    auto found = node.entries.find(part);
    if (found == node.entries.end()) return -1;
    at = found->second;
  }
  return at;
}

// Finds the folder that holds the last name of the path. On -1 the problem has already been
// recorded, so callers just stop.
int DiskModel::parent_of(const std::vector<std::string>& parts, const FsOp& op) {
  if (parts.empty()) {
    problem(op, "the root itself changed");
    return -1;
  }
  const int parent = lookup({parts.begin(), parts.end() - 1});
  if (parent < 0 || !inodes_[static_cast<std::size_t>(parent)].folder) {
    problem(op, "a folder the replay does not know");
    return -1;
  }
  return parent;
}

int DiskModel::inode_of_fd(int fd, const FsOp& op) {
  auto found = fds_.find(fd);
  if (found == fds_.end()) {
    problem(op, "a descriptor the replay does not know");
    return -1;
  }
  return found->second;
}

// Problems are collected, not thrown, so the replay goes on after a mismatch and one run can show
// several. Changes touch only the present state; the flushed state moves on with S and Y alone.
void DiskModel::apply(const FsOp& op) {
  // Adoption lasts for one record: only an F that directly follows the open of an unknown file may
  // supply its bytes without a comparison.
  if (op.kind != 'F') adopting_ = -1;
  switch (op.kind) {
    case 'P':
      // Descriptor numbers belong to one process, so the next one starts with none. The inodes
      // stay, along with what was and was not flushed.
      fds_.clear();
      return;
    case 'O': {
      auto parts = relative(op.path);
      if (!parts) return problem(op, "an open outside the root");
      if (op.open_kind == 't') {
        // This file has no name yet and is reachable only through its descriptor. A later K record
        // can give it one; until then it appears in no tree.
        fds_[op.fd] = make(false);
        return;
      }
      int inode = lookup(*parts);
      if (op.open_kind == 'c') {
        if (inode >= 0) problem(op, "a file made that the replay already has");
        const int parent = parent_of(*parts, op);
        if (parent < 0) return;
        inode = make(false);
        inodes_[static_cast<std::size_t>(parent)].entries[parts->back()] = inode;
      } else if (inode < 0) {
        // Made by another process (the OCR adapter writes its pages): known from here on, with
        // nothing of it flushed.
        const int parent = parent_of(*parts, op);
        if (parent < 0) return;
        inode = make(op.open_kind == 'd');
        inodes_[static_cast<std::size_t>(parent)].entries[parts->back()] = inode;
        adopting_ = inode;
      } else if (op.open_kind == 'f' && (op.flags & O_TRUNC) != 0) {
        // Only the present bytes go. The flushed ones remain, so a cut after this open can still
        // bring back the old content.
        inodes_[static_cast<std::size_t>(inode)].data.clear();
      }
      fds_[op.fd] = inode;
      return;
    }
    case 'F': {
      const int inode = inode_of_fd(op.fd, op);
      if (inode < 0) return;
      Inode& node = inodes_[static_cast<std::size_t>(inode)];
      if (inode == adopting_) {
        node.data = op.data;
      } else if (node.data != op.data) {
        problem(op, "the file held other bytes than the replay says");
        // Taking over the recorded bytes keeps one mismatch from being reported again at each
        // later read of them.
        node.data = op.data;
      }
      adopting_ = -1;
      return;
    }
    case 'W': {
      const int inode = inode_of_fd(op.fd, op);
      if (inode < 0) return;
      std::string& data = inodes_[static_cast<std::size_t>(inode)].data;
      const auto end = static_cast<std::size_t>(op.offset) + op.data.size();
      // A write beyond the end leaves a gap of zeros: two bytes at offset 5 of a 3-byte file grow
      // it to 7, with bytes 3 and 4 zero. Without the resize, replace would throw for an offset
      // past the end.
      if (data.size() < end) data.resize(end, '\0');
      data.replace(static_cast<std::size_t>(op.offset), op.data.size(), op.data);
      return;
    }
    case 'T': {
      const int inode = inode_of_fd(op.fd, op);
      if (inode >= 0)
        inodes_[static_cast<std::size_t>(inode)].data.resize(static_cast<std::size_t>(op.size), '\0');
      return;
    }
    case 'S': {
      const int inode = inode_of_fd(op.fd, op);
      if (inode < 0) return;
      Inode& node = inodes_[static_cast<std::size_t>(inode)];
      // Flushing a folder makes its names durable but not the content of its files, and flushing a
      // file does not make its name durable. A new file therefore needs both to survive in the "as
      // flushed" tree.
      if (node.folder) {
        node.flushed_entries = node.entries;
        // The ties are kept on both sides, so both have to go. Otherwise another folder would
        // still pull this one along in cut_trees after its names were flushed.
        for (int other : renamed_between_[inode]) renamed_between_[other].erase(inode);
        renamed_between_.erase(inode);
      } else {
        node.flushed_data = node.data;
      }
      return;
    }
    case 'Y':
      renamed_between_.clear();
      for (Inode& node : inodes_) {
        node.flushed_entries = node.entries;
        node.flushed_data = node.data;
      }
      return;
    case 'C':
      fds_.erase(op.fd);
      return;
    case 'D': {
      const int inode = inode_of_fd(op.fd, op);
      // Both descriptors now lead to the same inode, and closing one leaves the other usable.
      if (inode >= 0) fds_[op.fd2] = inode;
      return;
    }
    case 'R': {
      auto from = relative(op.path);
      auto to = relative(op.path2);
      if (!from || !to) return problem(op, "a rename across the root's edge");
      const int from_parent = parent_of(*from, op);
      const int to_parent = parent_of(*to, op);
      if (from_parent < 0 || to_parent < 0) return;
      auto& from_entries = inodes_[static_cast<std::size_t>(from_parent)].entries;
      auto& to_entries = inodes_[static_cast<std::size_t>(to_parent)].entries;
      auto moving = from_entries.find(from->back());
      if (moving == from_entries.end()) return problem(op, "a rename of a name the replay does not know");
      const int inode = moving->second;
      const Inode& node = inodes_[static_cast<std::size_t>(inode)];
      // Checked before any name moves: a file renamed while its newest bytes are unflushed could
      // come back after a cut under the new name with older or no content.
      if (!node.folder && node.data != node.flushed_data) unflushed_renames_.push_back(op.describe());
      if ((static_cast<unsigned>(op.flags) & kExchange) != 0) {
        auto other = to_entries.find(to->back());
        if (other == to_entries.end()) return problem(op, "an exchange with a name the replay does not know");
        // Both names stay where they are and only the inode numbers behind them change places.
        std::swap(moving->second, other->second);
        return;
      }
      if ((static_cast<unsigned>(op.flags) & kNoReplace) != 0 && to_entries.count(to->back()) != 0)
        problem(op, "a rename that must not replace replaced");
      // Two names of one file: the rename does nothing.
      if (auto existing = to_entries.find(to->back());
          existing != to_entries.end() && existing->second == inode)
        return;
      // For a rename inside one folder, both references are the same map. The inode number was
      // copied out earlier, because moving is invalid after this erase.
      from_entries.erase(moving);
      to_entries[to->back()] = inode;
      if (from_parent != to_parent) {
        // One rename changed two folders, so cut_trees must keep both changes or neither.
        // Otherwise the moved entry could vanish from both, or show up in both, without any flush
        // having separated them.
        renamed_between_[from_parent].insert(to_parent);
        renamed_between_[to_parent].insert(from_parent);
      }
      return;
    }
    case 'U':
    case 'X': {
      auto parts = relative(op.path);
      // Removing something outside the root does not concern the model and is skipped without a
      // problem, unlike a rename, link or new folder there.
      if (!parts) return;
      const int parent = parent_of(*parts, op);
      if (parent < 0) return;
      // A name another process made and this one never opened goes unnoticed both ways.
      inodes_[static_cast<std::size_t>(parent)].entries.erase(parts->back());
      return;
    }
    case 'M': {
      auto parts = relative(op.path);
      if (!parts) return problem(op, "a folder made outside the root");
      const int parent = parent_of(*parts, op);
      if (parent < 0) return;
      // The new folder starts with no flushed names. If only its parent is flushed afterwards, the
      // "as flushed" tree shows it empty.
      const int inode = make(true);
      inodes_[static_cast<std::size_t>(parent)].entries[parts->back()] = inode;
      return;
    }
    case 'L':
    case 'K': {
      auto to = relative(op.path2);
      if (!to) return problem(op, "a link outside the root");
      int inode = -1;
      // The new name gets the existing inode, not a copy, so a later write or flush through either
      // name counts for both.
      if (op.kind == 'K') {
        inode = inode_of_fd(op.fd, op);
      } else if (auto from = relative(op.path)) {
        inode = lookup(*from);
      }
      if (inode < 0) return problem(op, "a link to a file the replay does not know");
      const int parent = parent_of(*to, op);
      if (parent >= 0) inodes_[static_cast<std::size_t>(parent)].entries[to->back()] = inode;
      return;
    }
    default:
      problem(op, "an operation the replay does not know");
  }
}

// The view decides for each inode whether its present or its flushed state is used, so one tree
// can mix both. folder_names, when given, collects each path at which a folder is met, including
// those then skipped, which is how cut_trees learns of folders with two names.
FsTree DiskModel::walk(const View& view, std::map<int, std::vector<std::string>>* folder_names) const {
  FsTree tree;
  std::set<int> entered;
  struct Pending {
    int inode;
    std::string path;
  };
  std::vector<Pending> stack{{kRootInode, ""}};
  entered.insert(kRootInode);
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    const Inode& folder = inodes_[static_cast<std::size_t>(at.inode)];
    const auto& entries = view.keep_unflushed(at.inode) ? folder.entries : folder.flushed_entries;
    for (const auto& [name, inode] : entries) {
      const std::string path = at.path.empty() ? name : at.path + "/" + name;
      const Inode& node = inodes_[static_cast<std::size_t>(inode)];
      if (!node.folder) {
        tree[path] = FsNode{false, inode, view.keep_unflushed(inode) ? &node.data : &node.flushed_data};
        continue;
      }
      if (folder_names != nullptr) (*folder_names)[inode].push_back(path);
      if (auto only = view.only_at.find(inode); only != view.only_at.end() && only->second != path) continue;
      // The first name met wins. This also keeps the walk from going round in circles if mixed
      // states make a folder reachable from inside itself.
      if (!entered.insert(inode).second) continue;  // a folder has one name on a real disk
      tree[path] = FsNode{true, inode, nullptr};
      stack.push_back({inode, path});
    }
  }
  return tree;
}

// What a running system would see now, flushed or not. The nodes point into the model, so use the
// tree before applying further operations.
FsTree DiskModel::current() const {
  return walk(View{[](int) { return true; }, {}}, nullptr);
}

// Gives the flushed state, the present state, and one state for each folder whose names changed
// since its last flush, as a disk may write folders out in different orders. These are chosen
// samples, not each possible mix, and several of them can be equal.
std::vector<std::pair<std::string, FsTree>> DiskModel::cut_trees() const {
  std::vector<std::pair<std::string, View>> views;
  views.push_back({"as flushed", View{[](int) { return false; }, {}}});
  views.push_back({"everything kept", View{[](int) { return true; }, {}}});
  for (std::size_t i = 0; i < inodes_.size(); ++i) {
    const Inode& node = inodes_[i];
    if (!node.folder || node.entries == node.flushed_entries) continue;
    // Only folders enter this set, so files keep their flushed bytes in these views. That brings
    // out a name that reached the disk before its content.
    std::set<int> early{static_cast<int>(i)};
    // Follows the rename ties to the end: if folders 1 and 2 are tied, and 2 and 3 as well,
    // starting from 1 gives all three.
    for (std::vector<int> next{static_cast<int>(i)}; !next.empty();) {
      const int at = next.back();
      next.pop_back();
      if (auto joined = renamed_between_.find(at); joined != renamed_between_.end()) {
        for (int other : joined->second) {
          if (early.insert(other).second) next.push_back(other);
        }
      }
    }
    // The set is captured by value because it ends with this loop step, while the view is used
    // further down.
    views.push_back({"only folder #" + std::to_string(i) + " kept early",
                     View{[early](int inode) { return early.count(inode) != 0; }, {}}});
  }
  std::vector<std::pair<std::string, FsTree>> trees;
  for (const auto& [name, view] : views) {
    std::map<int, std::vector<std::string>> folder_names;
    trees.emplace_back(name, walk(view, &folder_names));
    for (const auto& [inode, paths] : folder_names) {
      // Say folder f moved from a to b and only b was flushed: the flushed names then hold both
      // a/f and b/f. A real folder has one name, so besides the walk's own pick, one tree is built
      // with f only at a/f and one with f only at b/f.
      if (paths.size() < 2) continue;
      for (const auto& path : paths) {
        View alone = view;
        alone.only_at[inode] = path;
        trees.emplace_back(name + ", folder only at " + path, walk(alone, nullptr));
      }
    }
  }
  return trees;
}

// Returns an empty text on success and otherwise the reason. The root must exist; whatever it
// holds is removed first, and after a failure it may be left partly filled.
std::string lay_out(const fs::path& root, const FsTree& tree) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return "cannot clear " + it->path().string() + ": " + ec.message();
  }
  if (ec) return "cannot list " + root.string() + ": " + ec.message();
  std::map<int, fs::path> first_name;
  for (const auto& [relative, node] : tree) {
    const fs::path path = root / relative;
    if (node.folder) {
      // mkdir makes one level only, so this relies on the tree listing a folder before its
      // contents.
      if (::mkdir(path.c_str(), 0700) != 0) return "cannot make " + path.string();
      continue;
    }
    // A second name of a file becomes a hard link to the first, so that link_groups finds the same
    // groups when the tree is read back.
    if (auto first = first_name.find(node.inode); first != first_name.end()) {
      if (::link(first->second.c_str(), path.c_str()) != 0) return "cannot link " + path.string();
      continue;
    }
    first_name[node.inode] = path;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot make " + path.string();
    const std::string& data = *node.data;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An error
    // ends the loop, and the size check after close reports it.
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) return "cannot write " + path.string();
  }
  return {};
}

FsTree read_tree(const fs::path& root, std::vector<std::string>& store) {
  FsTree tree;
  std::vector<std::pair<std::string, fs::path>> files;
  std::map<std::pair<dev_t, ino_t>, int> inodes;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The map's size is read before the insertion, so new files and folders are numbered 0, 1, 2
    // and so on, while a known one keeps its number. The device is part of the key because inode
    // numbers are unique only within one device.
    const int inode =
        inodes.emplace(std::make_pair(st.st_dev, st.st_ino), static_cast<int>(inodes.size())).first->second;
    if (S_ISDIR(st.st_mode)) {
      tree[relative] = FsNode{true, inode, nullptr};
    } else {
      files.emplace_back(relative, it->path());
      tree[relative] = FsNode{false, inode, nullptr};
    }
  }
  store.clear();
  // The nodes point at the strings in store, and growing the vector would move them. All the room
  // is therefore reserved first, which is why the files are counted before any is read. The caller
  // must leave store alone while the tree is in use.
  store.reserve(files.size());
  for (const auto& [relative, path] : files) {
    std::ifstream in(path, std::ios::binary);
    store.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    tree[relative].data = &store.back();
  }
  return tree;
}

namespace {

// Which names are one file, told by the first name of each file.
std::map<std::string, std::string> link_groups(const FsTree& tree) {
  // Inode numbers differ between a replay and a real disk, so a group goes by its first path: if a
  // and c are one file, both map to a.
  std::map<int, std::string> first;
  std::map<std::string, std::string> groups;
  for (const auto& [path, node] : tree) {
    if (node.folder) continue;
    groups[path] = first.emplace(node.inode, path).first->second;
  }
  return groups;
}

}  // namespace

// Returns the first difference found, or an empty text when the trees match. Inode numbers are not
// compared directly; the link groups at the end cover which names share a file.
std::string tree_difference(const FsTree& expected, const FsTree& actual) {
  for (const auto& [path, node] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) return path + " is missing";
    if (found->second.folder != node.folder) return path + " is of another kind";
    if (!node.folder && *found->second.data != *node.data) {
      return path + " holds " + std::to_string(found->second.data->size()) + " other bytes instead of " +
             std::to_string(node.data->size());
    }
  }
  for (const auto& [path, node] : actual) {
    if (expected.count(path) == 0) return path + " is there but not in the replay";
  }
  if (link_groups(expected) != link_groups(actual)) return "other names are one file";
  return {};
}

// Equal trees give equal keys, so repeated trees can be recognised by comparing texts. A file a
// holding "hi" adds a line with its name, the hash, the size 2 and a as its link group. std::hash
// promises the same value only within one run, so a key should not be stored for a later one.
std::string tree_key(const FsTree& tree) {
  std::string key;
  const auto groups = link_groups(tree);
  for (const auto& [path, node] : tree) {
    key += path;
    if (node.folder) {
      key += "/\n";
      continue;
    }
    key += "=" + std::to_string(std::hash<std::string>{}(*node.data)) + ":" +
           std::to_string(node.data->size()) + "@" + groups.at(path) + "\n";
  }
  return key;
}

}  // namespace quorvel::testing
