#include "commands/document_import.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "build_config.hpp"
#include "commands/child_process.hpp"
#include "commands/document_folder.hpp"
#include "commands/document_queries.hpp"
#include "commands/ocr_output.hpp"
#include "db/transaction.hpp"
#include "security/blob.hpp"
#include "support/fault_point.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQuittingMessage = "The program is quitting";
constexpr const char* kFolderReplacedMessage =
    "The document folder was replaced while the document was imported";

// What is read of the adapter's output at most. Its standard output holds the document as JSON: a
// few MiB for the longest real documents, so far beyond that it is not a document and the adapter
// is stopped rather than read into memory. Its standard error holds warnings and, on a failure, the
// explanation the user sees.
constexpr std::size_t kMaxAdapterOutput = std::size_t{128} << 20;
constexpr std::size_t kMaxAdapterErrors = std::size_t{64} << 10;
// How much of the adapter's output an error message quotes: its first lines, up to this many bytes.
constexpr std::size_t kMaxQuoted = std::size_t{4} << 10;

// The first lines of a text, at most kMaxQuoted bytes of it: cut after the last whole line that fits,
// or, when even the first line is longer, at a character boundary. The text is valid UTF-8.
std::string first_lines(const std::string& text) {
  if (text.size() <= kMaxQuoted) return text;
  std::size_t cut = text.rfind('\n', kMaxQuoted - 1);
  if (cut == std::string::npos) {
    cut = kMaxQuoted;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  } else {
    ++cut;
  }
  return text.substr(0, cut) + "[...]";
}

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The last component of a path the way a user names a file: trailing separators and "." components
// do not count, and ".." or the root alone name no file.
std::optional<std::string> last_component(const std::string& path) {
  fs::path p(path);
  for (auto it = p.end(); it != p.begin();) {
    --it;
    std::string part = it->string();
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

// Takes the new document folder's name out of the app state's running imports (see begin_import)
// when the import ends.
class RunningImport {
 public:
  RunningImport(AppState& state, std::string folder) : state_(state), folder_(std::move(folder)) {}
  ~RunningImport() { end(); }
  RunningImport(const RunningImport&) = delete;
  RunningImport& operator=(const RunningImport&) = delete;
  void end() {
    if (running_) state_.end_import(folder_);
    running_ = false;
  }

 private:
  AppState& state_;
  std::string folder_;
  bool running_ = true;
};

void echo_stderr(const std::string& text) {
  bool blank = text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  if (blank) return;
  std::string line = "Python Script Output (stderr): " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A page image as it is stored (its path) and found (its place inside the document folder).
struct PageImage {
  std::string stored;
  fs::path inside;
};

// The adapter decides which files get sealed in place, so its list is checked first: a path outside
// the new document folder would seal one of the user's own files, a path listed twice would be sealed
// twice and never open again, and the source copy is removed right after sealing. Each path is
// normalised lexically ("/./", "a/../") before it is checked and stored, and must name its file
// through the document folder itself, with no symbolic link on the way: the start-up clean-up keeps
// a document folder only when a stored path names it. The files are looked up through the folder's
// descriptor, so what is checked is what will be sealed.
Result<std::vector<PageImage>> check_page_images(const std::vector<std::string>& images,
                                                 const DocumentFolder& folder, const std::string& copy_name) {
  std::error_code ec;
  const fs::path lexical_root = fs::absolute(folder.path(), ec).lexically_normal();
  if (ec) return fail("Invalid OCR output: the document folder cannot be resolved: " + ec.message());
  DocumentFolder::FileId copy{};
  const bool copy_there = folder.find_file(copy_name, &copy) == DocumentFolder::Lookup::Found;
  std::set<DocumentFolder::FileId> seen;
  std::vector<PageImage> pages;
  for (const auto& image : images) {
    fs::path path(image);
    if (!path.is_absolute()) return fail("Invalid OCR output: page image path is not absolute: " + image);
    struct stat info {};
    if (image.find('\0') != std::string::npos || ::lstat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
      return fail("Invalid OCR output: page image is not a regular file: " + image);
    }
    const fs::path lexical = path.lexically_normal();
    const fs::path inside = lexical.lexically_relative(lexical_root);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") {
      return fail("Invalid OCR output: page image is outside the document folder: " + image);
    }
    DocumentFolder::FileId id{};
    switch (folder.find_file(inside, &id)) {
      case DocumentFolder::Lookup::Outside:
        return fail("Invalid OCR output: page image is outside the document folder: " + image);
      case DocumentFolder::Lookup::NotRegular:
        return fail("Invalid OCR output: page image is not a regular file: " + image);
      case DocumentFolder::Lookup::Found:
        break;
    }
    if (copy_there && id == copy) {
      return fail("Invalid OCR output: page image is the imported file itself: " + image);
    }
    if (!seen.insert(id).second) return fail("Invalid OCR output: page image is listed twice: " + image);
    pages.push_back({lexical.string(), inside});
  }
  return pages;
}

// Removes the document folder when the import does not get as far as committing its rows.
class FolderRemoval {
 public:
  explicit FolderRemoval(DocumentFolder& folder) : folder_(folder) {}
  ~FolderRemoval() {
    if (!kept_) folder_.remove();
  }
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  void keep() { kept_ = true; }

 private:
  DocumentFolder& folder_;
  bool kept_ = false;
};

std::string images_json(const std::vector<std::string>& images) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& image : images) array.push_back(image);
  return array.dump();
}

std::string bbox_json(const std::vector<std::vector<std::int32_t>>& bbox) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& point : bbox) array.push_back(point);
  return array.dump();
}

// An adapter killed from outside (by the out-of-memory killer, say) has had no chance to explain:
// the failure names the signal, so that it does not read as an empty message.
std::string ending_by_signal(int signal) {
  if (signal == 0) return {};
  const char* name = ::sigdescr_np(signal);
  return "the OCR adapter was ended by signal " + std::to_string(signal) +
         (name != nullptr ? " (" + std::string(name) + ")" : std::string());
}

}  // namespace

fs::path ocr_adapter_dir() {
  const char* configured = std::getenv(kOcrAdapterDirVariable);
  if (configured != nullptr && *configured != '\0') return configured;
  return build::kDefaultOcrAdapterDir;
}

Result<DocumentRecord> import_document(AppState& state, const std::string& source_path,
                                       const fs::path& adapter_dir) {
  // Counted as running before anything is written, so that no restore swaps the vault meanwhile.
  const std::string folder_name = new_uuid_v4();
  if (auto entered = state.begin_import(folder_name); !entered) return entered.failure();
  RunningImport running(state, folder_name);
  // Made, marked and opened once: every step after the adapter's run goes through this descriptor.
  auto made = DocumentFolder::create(state.data_dir(), folder_name);
  if (!made) return made.failure();
  DocumentFolder& folder = *made;
  // The new document folder goes unless the import gets as far as committing its rows.
  FolderRemoval cleanup(folder);

  auto name = last_component(source_path);
  const std::string copy_name = name ? *name : std::string("source");
  const fs::path copy = folder.path() / copy_name;
  if (auto st = folder.copy_in(source_path, copy_name); !st)
    return fail("Failed to copy file: " + st.error());
  fault_point("import.copied");

  auto run =
      run_process({(adapter_dir / "venv_arm64/bin/python").string(),
                   (adapter_dir / "ocr_adapter.py").string(), copy.string(), "--out", folder.path().string()},
                  OutputLimits{kMaxAdapterOutput, kMaxAdapterErrors});
  if (!run) return fail("Failed to execute python script: " + run.error());

  std::string err = utf8_lossy(run->err);
  echo_stderr(err);
  if (run->over_limit != ProcessOutput::Stream::None) {
    const std::string what = run->over_limit == ProcessOutput::Stream::Out
                                 ? std::to_string(kMaxAdapterOutput >> 20) + " MiB of output"
                                 : std::to_string(kMaxAdapterErrors >> 10) + " KiB on standard error";
    return fail("OCR Script failed: the OCR adapter wrote more than " + what + " and was stopped\n" +
                first_lines(err));
  }
  if (!run->success)
    return fail("OCR Script failed: " + first_lines(err) + ending_by_signal(run->end_signal));

  std::string out = utf8_lossy(run->out);
  auto output = parse_python_output(out);
  if (!output) {
    return fail("Failed to parse OCR output: " + output.error() + "\nOutput was: " + first_lines(out));
  }
  // The adapter (or whatever it left running) could have put something else at the folder's path.
  if (!folder.still_in_place()) return fail(kFolderReplacedMessage);
  auto pages = check_page_images(output->images, folder, copy_name);
  if (!pages) return pages.failure();
  std::vector<std::string> stored;
  std::set<fs::path> kept;
  for (const auto& page : *pages) {
    stored.push_back(page.stored);
    kept.insert(page.inside);
  }
  fault_point("import.adapter_done");
  test_event("import.pages_checked");

  // The slow part (sealing and flushing every page, removing what is not to be kept) runs before
  // the database lock, under a copy of the key that belongs to this import alone: the lock is held
  // only for the rows, and a quit that wipes the vault's key never pulls it from under a page.
  auto key = state.sealing_key();
  if (!key) return fail(kQuittingMessage);
  const security::KeyView sealing(key->data(), security::kKeySize);
  for (const auto& page : *pages) {
    if (auto st = folder.seal_file(page.inside, sealing); !st) return st.failure();
    fault_point("import.page_sealed");
    test_event("import.page_sealed");
  }
  folder.flush_folders(kept);
  // The plain copy and whatever else the adapter left would stay in the vault unsealed.
  if (auto st = folder.remove_all_but(kept); !st) return st.failure();
  fault_point("import.copy_removed");

  std::string filename = name ? utf8_lossy(*name) : std::string("Document");
  auto locked = state.lock();
  // Checked under the lock, which the quit and a restore do not get past: once the program has begun
  // to end no commit starts, and pages sealed under a key the vault no longer has are never named.
  if (state.quitting()) return fail(kQuittingMessage);
  if (CRYPTO_memcmp(locked.master_key().data(), key->data(), security::kKeySize) != 0) {
    return fail("The vault was replaced while the document was imported");
  }
  // The rows name the pages by the folder's path, which must still lead to what was sealed.
  if (!folder.still_in_place()) return fail(kFolderReplacedMessage);
  auto& db = locked.db();
  // The row and every block go in one transaction: a crash or a quit part-way leaves none of them,
  // and the marked folder without a row is removed at the next start.
  auto transaction = db::Transaction::begin(db);
  if (!transaction) return transaction.failure();
  if (auto st = db.execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                           {filename, images_json(stored)});
      !st) {
    return st.failure();
  }
  std::int64_t id = db.last_insert_rowid();
  fault_point("import.document_row");

  auto insert = db.prepare(
      "INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return insert.failure();
  for (const auto& block : output->blocks) {
    db::Value tag = block.tag ? db::Value(*block.tag) : db::Value(std::monostate{});
    if (auto st = insert->bind_all(
            {id, block.text, bbox_json(block.bbox), block.confidence, tag, std::int64_t{block.page}});
        !st) {
      return st.failure();
    }
    if (auto st = insert->step(); !st) return st.failure();
    if (auto st = insert->reset(); !st) return st.failure();
    fault_point("import.block_row");
  }
  fault_point("import.before_commit");
  pause_point("import.holding_database");
  // A quit that began while the rows were written finds them rolled back, not half-way committed.
  if (state.quitting()) return fail(kQuittingMessage);
  {
    const FaultScope scope("import.commit");
    if (auto st = transaction->commit(); !st) return st.failure();
  }
  cleanup.keep();
  // A row names the folder now: it is no longer a leftover to sweep. Should this removal be lost,
  // the next start takes the mark away from a folder that a row names.
  folder.unmark();
  // Still under the database lock: an export sees the folder exactly when it sees the row.
  running.end();
  fault_point("import.committed");
  return read_document_row(db, id);
}

}  // namespace quorvel::commands
