#include "commands/document_import.hpp"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "build_config.hpp"
#include "commands/child_process.hpp"
#include "commands/document_queries.hpp"
#include "commands/ocr_output.hpp"
#include "security/blob.hpp"
#include "support/fault_point.hpp"
#include "support/removal_guard.hpp"
#include "support/utf8.hpp"

namespace quorvel::commands {
namespace {

namespace fs = std::filesystem;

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

Status make_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return {};
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return {};
}

// Keeps the new document folder's name in the app state while the import runs, so that an export
// leaves the folder out until its row is written.
class RunningImport {
 public:
  RunningImport(AppState& state, std::string folder) : state_(state), folder_(std::move(folder)) {
    state_.begin_import(folder_);
  }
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

// The adapter decides which files get sealed in place, so its list is checked first: a path outside
// the new document folder would seal one of the user's own files, a path listed twice would be sealed
// twice and never open again, and the source copy is removed right after sealing. Each path is
// normalised lexically ("/./", "a/../") before it is checked and stored, and must name its file
// through the document folder itself, with no symbolic link on the way: the start-up clean-up keeps
// a document folder only when a stored path names it.
Result<std::vector<std::string>> check_page_images(const std::vector<std::string>& images,
                                                   const fs::path& folder, const fs::path& source_copy) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Invalid OCR output: the document folder cannot be resolved: " + ec.message());
  const fs::path lexical_root = fs::absolute(folder, ec).lexically_normal();
  fs::path copy = fs::weakly_canonical(source_copy, ec);
  std::set<fs::path> seen;
  std::vector<std::string> normalised;
  for (const auto& image : images) {
    fs::path path(image);
    if (!path.is_absolute()) return fail("Invalid OCR output: page image path is not absolute: " + image);
    struct stat info {};
    if (image.find('\0') != std::string::npos || ::lstat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
      return fail("Invalid OCR output: page image is not a regular file: " + image);
    }
    fs::path real = fs::canonical(path, ec);
    if (ec) return fail("Invalid OCR output: page image is not a regular file: " + image);
    const fs::path lexical = path.lexically_normal();
    const fs::path inside = lexical.lexically_relative(lexical_root);
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == "." || root / inside != real) {
      return fail("Invalid OCR output: page image is outside the document folder: " + image);
    }
    if (real == copy) return fail("Invalid OCR output: page image is the imported file itself: " + image);
    if (!seen.insert(real).second) return fail("Invalid OCR output: page image is listed twice: " + image);
    normalised.push_back(lexical.string());
  }
  return normalised;
}

// Removes everything in the document folder that is not a listed page image: whatever else the
// adapter wrote there (intermediate renderings, a debug dump) would stay in the vault unsealed.
// Folders on the way to a listed page are kept and swept the same way; links are removed as links.
void remove_unlisted_files(const fs::path& folder, const std::set<fs::path>& pages) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    const fs::path path = entry.lexically_normal();
    std::error_code kind_error;
    const auto status = fs::symlink_status(path, kind_error);
    if (fs::is_regular_file(status) && pages.count(path) != 0) continue;
    if (fs::is_directory(status)) {
      const std::string prefix = path.string() + "/";
      if (std::any_of(pages.begin(), pages.end(),
                      [&](const fs::path& page) { return page.string().rfind(prefix, 0) == 0; })) {
        remove_unlisted_files(path, pages);
        continue;
      }
    }
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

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

}  // namespace

fs::path ocr_adapter_dir() {
  const char* configured = std::getenv(kOcrAdapterDirVariable);
  if (configured != nullptr && *configured != '\0') return configured;
  return build::kDefaultOcrAdapterDir;
}

Result<DocumentRecord> import_document(AppState& state, const std::string& source_path,
                                       const fs::path& adapter_dir) {
  auto in_flight = state.imports_in_flight().enter_import();
  if (!in_flight) return in_flight.failure();
  fs::path documents = state.data_dir() / "documents";
  if (auto st = make_folder(documents); !st) return st.failure();
  fs::path folder = documents / new_uuid_v4();
  RunningImport running(state, folder.filename().string());
  if (auto st = make_folder(folder); !st) return st.failure();
  // The new document folder goes unless the import gets as far as writing its row.
  RemovalGuard cleanup(folder);

  auto name = last_component(source_path);
  fs::path copy = folder / (name ? *name : std::string("source"));
  {
    std::error_code ec;
    fs::copy_file(source_path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Failed to copy file: " + ec.message());
  }
  fault_point("import.copied");

  auto run =
      run_process({(adapter_dir / "venv_arm64/bin/python").string(),
                   (adapter_dir / "ocr_adapter.py").string(), copy.string(), "--out", folder.string()});
  if (!run) return fail("Failed to execute python script: " + run.error());

  std::string err = utf8_lossy(run->err);
  echo_stderr(err);
  if (!run->success) return fail("OCR Script failed: " + err);

  std::string out = utf8_lossy(run->out);
  auto output = parse_python_output(out);
  if (!output) return fail("Failed to parse OCR output: " + output.error() + "\nOutput was: " + out);
  auto images = check_page_images(output->images, folder, copy);
  if (!images) return images.failure();
  fault_point("import.adapter_done");

  auto locked = state.lock();
  for (const auto& image : *images) {
    if (auto st = security::encrypt_file_resource(locked.master_key(), image, image); !st)
      return st.failure();
    fault_point("import.page_sealed");
  }
  {
    std::error_code ignored;
    fs::remove(copy, ignored);
  }
  remove_unlisted_files(folder.lexically_normal(), std::set<fs::path>(images->begin(), images->end()));
  fault_point("import.copy_removed");

  std::string filename = name ? utf8_lossy(*name) : std::string("Document");
  auto& db = locked.db();
  if (auto st = db.execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                           {filename, images_json(*images)});
      !st) {
    return st.failure();
  }
  std::int64_t id = db.last_insert_rowid();
  cleanup.keep();
  // Still under the database lock: an export sees the folder exactly when it sees the row.
  running.end();
  fault_point("import.document_row");

  for (const auto& block : output->blocks) {
    db::Value tag = block.tag ? db::Value(*block.tag) : db::Value(std::monostate{});
    if (auto st = db.execute(
            "INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {id, block.text, bbox_json(block.bbox), block.confidence, tag, std::int64_t{block.page}});
        !st) {
      return st.failure();
    }
    fault_point("import.block_row");
  }
  return read_document_row(db, id);
}

}  // namespace quorvel::commands
