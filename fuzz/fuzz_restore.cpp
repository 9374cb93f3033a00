// The restore on archive bytes from outside. The vault is a real one (keystore, encrypted
// database, a sealed page image); the archive is written beside the data folder and restored with
// the password the seed archives were exported with. A restore that fails leaves the data folder
// and its surroundings exactly as they were; one that succeeds leaves a vault whose database opens
// under the key it took up. After a success the original vault is put back for the next input.
//
// Argon2id would dominate a restore (64 MiB, 3 passes per derivation, one of them with a new salt
// every time): this program derives keys at the smallest cost instead, which the seed archives
// were exported with too (make_restore_seeds).
//
// What an input pays for beyond the restore itself is kept small: the vault lives in memory-backed
// storage where the restore's file syncs cost nothing, and the folder is snapshotted once per
// input. Every input starts from the same folder (a failed restore is checked to have left it
// as it was; a successful one is undone), so the snapshot it is compared with is taken only when
// the fixture is made and after a successful restore has been undone.
#include <fstream>
#include <memory>

#include "commands/backup/backup.hpp"
#include "db/database.hpp"
#include "fuzz_support.hpp"
#include "security/blob.hpp"
#include "security/vault_key.hpp"
#include "support/test_settings.hpp"

namespace fs = std::filesystem;
using quorvel::fuzz::require;

namespace {

constexpr const char* kPassword = "fuzz-password";

struct Fixture {
  quorvel::fuzz::ScratchFolder root{"quorvel-fuzz-restore", quorvel::fuzz::memory_backed_folder()};
  fs::path data_dir = root.path() / "app.quorvel.vault";
  fs::path pristine = root.path() / "pristine";
  fs::path archive = root.path() / "input.vault";
  quorvel::SecureBytes key;
  std::unique_ptr<quorvel::AppState> state;
  // The folder as every input finds it.
  quorvel::fuzz::TreeSnapshot before;

  Fixture() {
    auto dek = quorvel::security::initialize_master_key(data_dir);
    require(dek.ok(), "vault key created");
    key = *dek;
    auto db = quorvel::db::init_db(data_dir, view());
    require(db.ok(), "vault database opened");
    const fs::path page = data_dir / "documents" / "3f1c2a9e-5b7d-4e8f-a1b2-c3d4e5f60718" / "page-0.png";
    fs::create_directories(page.parent_path());
    std::ofstream(page, std::ios::binary) << "page image";
    require(quorvel::security::encrypt_file_resource(view(), page, page).ok(), "page sealed");
    require(db->execute("INSERT INTO documents (filename, file_path) VALUES (?1, ?2)",
                        {std::string("scan.png"), "[\"" + page.string() + "\"]"})
                .ok(),
            "document row");
    db->close();
    quorvel::fuzz::copy_tree(data_dir, pristine);
    reopen();
  }

  quorvel::security::KeyView view() const { return quorvel::security::KeyView(key.data(), key.size()); }

  void reopen() {
    auto db = quorvel::db::init_db(data_dir, view());
    require(db.ok(), "vault reopened", db.ok() ? "" : db.error());
    if (!state) {
      state = std::make_unique<quorvel::AppState>(data_dir, std::move(*db), key);
    } else {
      state->lock().replace(std::move(*db), key);
    }
    before = surroundings();
  }

  // Everything in the folder that holds the data folder, the archive being fuzzed aside.
  quorvel::fuzz::TreeSnapshot surroundings() const {
    auto tree = quorvel::fuzz::snapshot_tree(root.path());
    tree.erase(archive.filename().string());
    return tree;
  }
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvel::use_cheap_key_derivation();
  return quorvel::fuzz::make_fixture(fixture);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(fixture->archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto& before = fixture->before;
  auto restored = quorvel::commands::import_backup(*fixture->state, fixture->archive.string(), kPassword);
  if (!restored) {
    const std::string difference = quorvel::fuzz::tree_difference(before, fixture->surroundings());
    require(difference.empty(), "a failed restore changes nothing", restored.error() + " / " + difference);
    auto locked = fixture->state->lock();
    require(locked.db().execute("SELECT count(*) FROM documents").ok(), "the vault stays usable",
            restored.error());
    return 0;
  }
  {
    auto locked = fixture->state->lock();
    require(locked.db().execute("SELECT count(*) FROM documents").ok(), "the restored vault opens");
    auto reopened = quorvel::db::init_db(fixture->data_dir, locked.master_key());
    require(reopened.ok(), "the restored vault opens again from disk");
    require(!fs::exists(fixture->data_dir / ".restore-staging") &&
                !fs::exists(fixture->data_dir / ".restore-journal"),
            "a finished restore leaves no staging folder or journal");
    auto outside = [](quorvel::fuzz::TreeSnapshot tree) {
      std::erase_if(tree, [](const auto& item) { return item.first.starts_with("app.quorvel.vault"); });
      return tree;
    };
    const std::string difference =
        quorvel::fuzz::tree_difference(outside(before), outside(fixture->surroundings()));
    require(difference.empty(), "a restore writes only inside the data folder", difference);
  }
  {
    auto locked = fixture->state->lock();
    locked.db().close();
  }
  quorvel::fuzz::copy_tree(fixture->pristine, fixture->data_dir);
  fixture->reopen();
  return 0;
}
