/*
 * Gives the backup tests their surroundings: vaults with real keys and encrypted pages, small
 * disks, shell commands and ZIP archives. The entry builders fill a RawEntry, a test may then
 * alter its fields, and `write_zip` lays them out byte by byte without checking them, so archives
 * can contradict themselves on purpose. Compressing and listing are left to python3 and zstd, not
 * to the program's own archive code, though the checksums do come from its `crc32_update`.
 */
#include "backup_support.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/backup/archive_reader.hpp"
#include "db/database.hpp"
#include "security/vault_key.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quorvel::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const std::string& options, const fs::path& at) {
  if (at.empty()) {
    own_ = std::make_unique<TempDir>("quorvel-disk");
    path_ = own_->path();
  } else {
    path_ = at;
  }
  // Mounting needs privileges that a test run may not have. A failure is only recorded in
  // `mounted_`, and the path then stays an ordinary folder without the size limits asked for in
  // the options.
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree even while something on it is still open, where a
  // plain unmount would fail as busy. This runs before `own_` is destroyed, so the temporary
  // folder is removed after the mount is gone.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

TemporaryFoldersIn::TemporaryFoldersIn(const fs::path& folder) {
  // The value is copied because the pointer from getenv may not survive the setenv below. The flag
  // keeps a variable that was set but empty apart from one that was not set, so the destructor can
  // restore either.
  if (const char* previous = std::getenv("TMPDIR")) {
    previous_ = previous;
    had_previous_ = true;
  }
  ::setenv("TMPDIR", folder.c_str(), 1);
}

TemporaryFoldersIn::~TemporaryFoldersIn() {
  if (had_previous_) {
    ::setenv("TMPDIR", previous_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

BackupVault::BackupVault(const std::string& prefix)
    : dir_(prefix), data_dir_(dir_.path() / "app.quorvel.vault") {
  auto key = security::initialize_master_key(data_dir_);
  if (!key) throw std::runtime_error("initialize_master_key: " + key.error());
  auto db = db::init_db(data_dir_, security::KeyView(key->data(), security::kKeySize));
  if (!db) throw std::runtime_error("init_db: " + db.error());
  // The key moves into the state last, after `init_db` has used it through a view.
  state_ = std::make_unique<AppState>(data_dir_, std::move(*db), std::move(*key));
}

std::vector<fs::path> BackupVault::add_document(const std::string& filename,
                                                const std::vector<Bytes>& pages) {
  // Shared by all vaults in the process, so adding the same filename twice still gives two
  // folders. It is a plain int, so documents must be added from one thread at a time.
  static int counter = 0;
  const fs::path folder = documents_dir() / ("doc-" + std::to_string(++counter) + "-" + filename);
  fs::create_directories(folder);
  SecureBytes key = this->key();
  nlohmann::json paths = nlohmann::json::array();
  std::vector<fs::path> written;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const fs::path page = folder / ("page_" + std::to_string(i) + ".png");
    Bytes sealed = security::encrypt_aesgcm(security::KeyView(key.data(), security::kKeySize), pages[i]);
    if (!write_file_atomic(page, sealed)) throw std::runtime_error("cannot write " + page.string());
    paths.push_back(page.string());
    written.push_back(page);
  }
  // By now every page is encrypted and on disk, so the row never names a file that was not
  // written. Its `file_path` column holds a JSON array of the page paths, in page order.
  auto locked = state_->lock();
  if (!locked.db().execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                           {filename, paths.dump()})) {
    throw std::runtime_error("insert failed: " + locked.db().last_error());
  }
  // Must be read before the next insert, which would replace it with the row id of the block.
  const std::int64_t id = locked.db().last_insert_rowid();
  (void)locked.db().execute(
      "INSERT INTO document_blocks (document_id, page, text, box_coords, confidence) VALUES (?1, 0, ?2, "
      "'[[0,0],[1,0],[1,1],[0,1]]', 0.9)",
      {id, "text of " + filename});
  return written;
}

// The paths come back as the JSON text stored in the row. The map is keyed by filename, so of two
// documents with the same one only the row read last remains.
std::map<std::string, std::string> BackupVault::document_paths() {
  std::map<std::string, std::string> out;
  auto locked = state_->lock();
  auto rows = locked.db().prepare("SELECT filename, file_path FROM documents");
  if (!rows) throw std::runtime_error(rows.error());
  while (true) {
    auto more = rows->step();
    if (!more) throw std::runtime_error(more.error());
    if (!*more) break;
    out[rows->column_text(0)] = rows->column_text(1);
  }
  return out;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes sample_page(const std::string& name) {
  auto content = read_file(fs::path(QUORVEL_FIXTURES_DIR) / "scans" / name);
  if (!content) throw std::runtime_error("fixture " + name + ": " + content.error());
  return *content;
}

// Maps every path below the root, written relative to it, to the file's bytes, so that comparing
// two maps shows added, lost and changed files at once. Times and permissions are not recorded,
// and a file that cannot be read gets a marker instead of ending the walk.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it->is_directory()) {
      out[relative] = "<folder>";
    } else {
      auto content = read_file(it->path());
      out[relative] = content ? std::string(content->begin(), content->end()) : "<unreadable>";
    }
  }
  return out;
}

// Captures standard output only, and reads it by length so that NUL bytes in compressed data
// survive. The command goes through the shell, so callers pass paths and scripts through
// `shell_quote`.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  // A command ended by a signal has no exit status; -1 keeps it from passing for a success.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Inside single quotes the shell leaves everything alone but the quote itself. Each one closes
  // the quoting, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RawEntry stored_entry(const std::string& name, const Bytes& content) {
  RawEntry entry;
  entry.name = name;
  entry.data = content;
  entry.crc = commands::backup::crc32_update(0, content);
  entry.size = content.size();
  return entry;
}

RawEntry zstd_entry(const std::string& name, const Bytes& content) {
  TempDir dir("quorvel-zstd");
  const fs::path plain = dir / "plain";
  if (!write_file_atomic(plain, content)) throw std::runtime_error("cannot write zstd input");
  int status = 0;
  const std::string compressed = run("zstd -q -c " + shell_quote(plain.string()), &status);
  if (status != 0) throw std::runtime_error("zstd failed");
  // The checksum and size in a ZIP entry describe the unpacked content, so they are taken from it
  // first, and only then are the data and method replaced.
  RawEntry entry = stored_entry(name, content);
  entry.data = bytes_of(compressed);
  entry.method = 93;
  return entry;
}

RawEntry compressed_entry(const std::string& name, const Bytes& content, std::uint16_t method) {
  if (method == 0) return stored_entry(name, content);
  if (method == 93) return zstd_entry(name, content);
  TempDir dir("quorvel-compress");
  const fs::path plain = dir / "plain";
  if (!write_file_atomic(plain, content)) throw std::runtime_error("cannot write compressor input");
  // The window value -15 makes a bare Deflate stream without zlib's header and trailer, which is
  // the form ZIP entries hold. Any method other than 0, 8 and 93 gets bzip2 data.
  const std::string script =
      method == 8
          ? "import sys, zlib\nc = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
            "sys.stdout.buffer.write(c.compress(open(sys.argv[1], 'rb').read()) + c.flush())\n"
          : "import sys, bz2\nsys.stdout.buffer.write(bz2.compress(open(sys.argv[1], 'rb').read()))\n";
  int status = 0;
  const std::string compressed =
      run("python3 -c " + shell_quote(script) + " " + shell_quote(plain.string()), &status);
  if (status != 0) throw std::runtime_error("python could not compress");
  RawEntry entry = stored_entry(name, content);
  entry.data = bytes_of(compressed);
  entry.method = method;
  return entry;
}

namespace {

// Writes the low byte first, as ZIP does: 0x04034b50 in four bytes becomes 50 4B 03 04. Bits
// beyond the width are dropped without notice, so 65,536 in a two-byte field would be written as
// 0.
void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

RawEntry entry_with_unicode_path(const std::string& name, const std::string& unicode_path,
                                 const Bytes& content) {
  RawEntry entry = stored_entry(name, content);
  std::string field;
  put(field, 0x7075, 2);
  // The length covers what follows it: one version byte, four of checksum and the path. For
  // `documents/up.jpg`, 16 bytes long, that is 21.
  put(field, 1 + 4 + unicode_path.size(), 2);
  put(field, 1, 1);
  // The checksum is that of the stored name, which makes the field valid: a reader that honours it
  // would really replace the name.
  put(field, commands::backup::crc32_update(0, bytes_of(name)), 4);
  field += unicode_path;
  entry.extra = bytes_of(field);
  return entry;
}

void write_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string body;
  std::string directory;
  for (const RawEntry& e : entries) {
    // Taken before the local header is added, because the directory must point at the start of
    // that header. Both parts grow in the same pass and are joined afterwards.
    const std::uint64_t offset = body.size();
    const std::uint16_t version = e.method == 93 ? 63 : 20;
    put(body, 0x04034b50, 4);
    put(body, version, 2);
    put(body, e.flags, 2);
    put(body, e.method, 2);
    put(body, 0, 2);     // time
    put(body, 0x21, 2);  // 1980-01-01
    put(body, e.crc, 4);
    put(body, e.data.size(), 4);
    put(body, e.size, 4);
    put(body, e.name.size(), 2);
    put(body, e.extra.size(), 2);
    body += e.name;
    body.append(e.extra.begin(), e.extra.end());
    body.append(e.data.begin(), e.data.end());

    put(directory, 0x02014b50, 4);
    // The high byte 3 says the entry was made on Unix, so the upper half of the external
    // attributes below is read as a Unix mode, here a regular file with 0644.
    put(directory, 0x0300 | version, 2);
    put(directory, version, 2);
    put(directory, e.flags, 2);
    put(directory, e.method, 2);
    put(directory, 0, 2);
    put(directory, 0x21, 2);
    put(directory, e.crc, 4);
    put(directory, e.data.size(), 4);
    put(directory, e.size, 4);
    put(directory, e.name.size(), 2);
    put(directory, e.extra.size(), 2);
    put(directory, 0, 2);  // comment
    put(directory, 0, 2);  // disk
    put(directory, 0, 2);  // internal attributes
    put(directory, std::uint64_t{0100644} << 16, 4);
    put(directory, offset, 4);
    directory += e.name;
    directory.append(e.extra.begin(), e.extra.end());
  }
  std::string out = body + directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory.size(), 4);
  // The directory follows directly after the body, so the body's length is its offset.
  put(out, body.size(), 4);
  put(out, 0, 2);
  std::ofstream(path, std::ios::binary) << out;
}

std::vector<std::pair<std::string, Bytes>> archive_entries(const fs::path& archive) {
  // Each entry is sent as a line with two lengths, then the name and the data with nothing between
  // them: `a.txt` holding `hi` arrives as `5 2`, a newline and `a.txthi`. Lengths are used because
  // content may hold newlines itself, and the name is encoded first so that its length counts
  // bytes, not characters.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    d = z.read(i)\n"
      "    sys.stdout.buffer.write(b'%d %d\\n' % (len(i.filename.encode()), len(d)))\n"
      "    sys.stdout.buffer.write(i.filename.encode() + d)\n";
  int status = 0;
  const std::string out =
      run("python3 -c " + shell_quote(script) + " " + shell_quote(archive.string()), &status);
  if (status != 0) throw std::runtime_error("python could not read " + archive.string());
  std::vector<std::pair<std::string, Bytes>> entries;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t line_end = out.find('\n', at);
    std::istringstream header(out.substr(at, line_end - at));
    std::size_t name_length = 0, data_length = 0;
    header >> name_length >> data_length;
    at = line_end + 1;
    std::string name = out.substr(at, name_length);
    at += name_length;
    entries.emplace_back(std::move(name), bytes_of(out.substr(at, data_length)));
    at += data_length;
  }
  return entries;
}

}  // namespace quorvel::testing
