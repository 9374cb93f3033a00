// Writes seed archives for the restore fuzz target with the real export: a vault holding one
// sealed page image, its rows and a timeline record, and an empty vault, both exported with the
// password the target restores with, at the cheap key derivation the target uses.
// Usage: make_restore_seeds <output folder>
#include <fstream>
#include <iostream>

#include "commands/backup/backup.hpp"
#include "commands/timeline_commands.hpp"
#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "security/blob.hpp"
#include "security/vault_key.hpp"
#include "support/test_settings.hpp"

namespace fs = std::filesystem;
using quorvel::fuzz::require;

namespace {

// Builds a new vault under root/name, exports it to the sibling folder root/name-out and returns
// the path of the archive. The two calls in main must pass different names, since both vaults
// share one root.
fs::path export_vault(const fs::path& root, const std::string& name, bool with_document) {
  const fs::path data_dir = root / name / "app.quorvel.vault";
  auto dek = quorvel::security::initialize_master_key(data_dir);
  require(dek.ok(), "vault key");
  const quorvel::security::KeyView key(dek->data(), dek->size());
  auto db = quorvel::db::init_db(data_dir, key);
  require(db.ok(), "vault database");
  fs::create_directories(data_dir / "documents");
  if (with_document) {
    const fs::path page = data_dir / "documents" / "8c0e6d52-1f3a-4b9c-b7de-2a4f6e8c0b13" / "page-0.png";
    fs::create_directories(page.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next one reads the page and seals it in place.
    std::ofstream(page, std::ios::binary) << "PAGE 0 of a seed";
    require(quorvel::security::encrypt_file_resource(key, page, page).ok(), "page sealed");
    // file_path holds a JSON array of page paths as text, here with a single element.
    require(db->execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                        {std::string("seed.png"), "[\"" + page.string() + "\"]"})
                .ok(),
            "document row");
    // The document_id of 1 relies on the insert above being the first in a new database.
    require(db->execute("INSERT INTO document_blocks (document_id, text, box_coords, confidence, tag, page) "
                        "VALUES (1, 'seed text', '[[0,0],[1,1]]', 0.5, 'a,b', 0)")
                .ok(),
            "block row");
  }
  // The database moves into the state here, so the direct inserts have to come before this line;
  // the timeline record goes through the state.
  quorvel::AppState state(data_dir, std::move(*db), *dek);
  if (with_document) {
    quorvel::commands::TravelRecord trip;
    trip.country = "Norway";
    require(quorvel::commands::add_timeline_record(state, trip).ok(), "timeline record");
  }
  const fs::path out = root / (name + "-out");
  fs::create_directories(out);
  auto archive = quorvel::commands::export_backup(state, out.string(), "fuzz-password");
  // Arguments are evaluated before require runs, so error() is asked for only when the export
  // failed.
  require(archive.ok(), "export", archive.ok() ? "" : archive.error());
  return *archive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_restore_seeds <output folder>\n";
    return 2;
  }
  // Comes before the first export_vault call so that it applies to both vaults and both archives.
  quorvel::use_cheap_key_derivation();
  const fs::path target(argv[1]);
  fs::create_directories(target);
  quorvel::fuzz::ScratchFolder scratch("quorvel-seeds");
  // The fixed name and overwrite_existing let a second run replace the earlier seed, where
  // copy_file would otherwise fail.
  fs::copy_file(export_vault(scratch.path(), "with-document", true), target / "export-with-document.vault",
                fs::copy_options::overwrite_existing);
  fs::copy_file(export_vault(scratch.path(), "empty", false), target / "export-empty.vault",
                fs::copy_options::overwrite_existing);
  std::cout << "seeds written to " << target << "\n";
  return 0;
}
