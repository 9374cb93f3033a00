// Every stored byte format reproduced from known answers computed by a separate implementation
// written from the formats alone (tests/fixtures/samples/vectors). A round trip through our own
// code passes whatever the format is; these fail when a single parameter of it changes (the
// Argon2id cost, associated data, the keystore layout, the database keying form), which would make
// every existing vault and backup unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/document_queries.hpp"
#include "db/database.hpp"
#include "lib/app_state.hpp"
#include "platform/machine_identity.hpp"
#include "security/format_detail.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::security {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kVectors = fs::path(QUORVEL_FIXTURES_DIR) / "vectors";

// A missing file gives a null value, which both tests check for before reading anything. A file
// that is there but malformed makes json::parse throw, which also fails the test.
json load_vectors() {
  std::ifstream in(kVectors / "known-answers.json");
  if (!in) return json();
  return json::parse(in);
}

// Text that isn't hexadecimal marks the running test as failed but does not stop it, and the
// caller goes on with an empty buffer.
SecureBytes bytes_of(const json& hex) {
  auto bytes = from_hex(hex.get<std::string>());
  if (!bytes) ADD_FAILURE() << "not hexadecimal in the vectors: " << hex;
  return bytes ? *bytes : SecureBytes{};
}

// This view and the two below own nothing and have a fixed length whatever the buffer's size, so
// the vector must hold at least that many bytes. A view of a temporary, as in
// key_of(bytes_of(...)), lasts only until the end of the full expression: pass it straight to a
// call and never store it.
KeyView key_of(const SecureBytes& bytes) { return KeyView(bytes.data(), kKeySize); }
detail::Nonce nonce_of(const SecureBytes& bytes) { return detail::Nonce(bytes.data(), kNonceSize); }
detail::Salt salt_of(const SecureBytes& bytes) { return detail::Salt(bytes.data(), kSaltSize); }

template <class Buffer>
std::string hex(const Buffer& bytes) {
  return to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// A refused decryption becomes a word that no hexadecimal text can equal, so it shows up as an
// ordinary mismatch in the table instead of a dereferenced empty optional.
std::string hex_or_nothing(const std::optional<SecureBytes>& bytes) {
  return bytes ? hex(*bytes) : "nothing";
}
// The error text takes the place of the bytes, so the mismatch that gtest prints also gives the
// reason.
std::string hex_or_error(const Result<SecureBytes>& bytes) { return bytes ? hex(*bytes) : bytes.error(); }

// One row of the table. The computation is deferred, so it runs inside the test's loop, where a
// mismatch is reported under the row's name. The comparison is of exact text, so the case of
// hexadecimal digits counts.
struct KnownAnswer {
  std::string name;
  std::function<std::string()> computed;
  std::string expected;
};

// The closures copy the pieces of JSON they need, so the rows do not depend on the lifetime of
// `v`. The scratch folder must still exist when they run, because some rows write a file there. A
// key absent from the vectors throws from at() while the table is built.
std::vector<KnownAnswer> known_answers(const json& v, const fs::path& scratch) {
  std::vector<KnownAnswer> table;
  int n = 0;
  for (const auto& blob : v.at("blobs")) {
    const std::string label = "blob " + std::to_string(n++) + " (" +
                              std::to_string(blob.at("plaintext").get<std::string>().size() / 2) + " bytes)";
    // The nonce comes from the vectors, since the sealed bytes can only be compared with a
    // recorded blob when every input is fixed.
    table.push_back({label + ": sealed",
                     [blob] {
                       return hex(detail::seal_with_nonce(key_of(bytes_of(blob.at("key"))),
                                                          nonce_of(bytes_of(blob.at("nonce"))),
                                                          bytes_of(blob.at("plaintext"))));
                     },
                     blob.at("blob")});
    // Only the key and the blob go in, so the nonce has to be found inside the blob itself.
    table.push_back({label + ": opened",
                     [blob] {
                       return hex_or_nothing(
                           decrypt_aesgcm(key_of(bytes_of(blob.at("key"))), bytes_of(blob.at("blob"))));
                     },
                     blob.at("plaintext")});
    // The same blob as a stored file, opened the way the vault scheme serves page images.
    table.push_back({label + ": opened as a stored file",
                     [blob, scratch, label] {
                       // The first six characters of the label name the file: "blob 0 (16 bytes)"
                       // gives "blob 0.png".
                       const fs::path path = scratch / (label.substr(0, 6) + ".png");
                       const SecureBytes sealed = bytes_of(blob.at("blob"));
                       // The text is wrapped in std::string because a lambda's returns must all
                       // deduce the same type, and a bare literal would clash with the string
                       // returned below.
                       if (!write_file_atomic(path, sealed)) return std::string("not written");
                       return hex_or_nothing(decrypt_file_resource(key_of(bytes_of(blob.at("key"))), path));
                     },
                     blob.at("plaintext")});
  }

  // Recorded hardware values go in, not those of the machine running the test, so the answer is
  // the same everywhere.
  const json& machine = v.at("machine_identifier");
  table.push_back({"machine identifier",
                   [machine] {
                     return platform::machine_identifier_of(machine.at("hardware_uuid").get<std::string>(),
                                                            machine.at("cpu_vendor").get<std::string>());
                   },
                   machine.at("identifier")});
  // Each step starts from the recorded result of the step before, not from the one just computed,
  // so a change in one derivation fails its own row and does not spread to the later ones.
  table.push_back({"hardware digest",
                   [machine] { return detail::hardware_digest(machine.at("identifier").get<std::string>()); },
                   machine.at("hardware_digest")});

  // The digest and the seed go in as the text they are in the vectors; only the salt is decoded
  // from hexadecimal.
  const json& kek = v.at("kek");
  table.push_back({"KEK",
                   [kek] {
                     return hex(detail::derive_kek(kek.at("hardware_digest").get<std::string>(),
                                                   kek.at("device_seed").get<std::string>(),
                                                   salt_of(bytes_of(kek.at("salt")))));
                   },
                   kek.at("kek")});

  const json& keystore = v.at("keystore");
  table.push_back({"keystore: written",
                   [keystore, kek] {
                     return hex(detail::keystore_content(
                         salt_of(bytes_of(kek.at("salt"))), key_of(bytes_of(keystore.at("kek"))),
                         key_of(bytes_of(keystore.at("dek"))), nonce_of(bytes_of(keystore.at("nonce")))));
                   },
                   keystore.at("keystore")});
  table.push_back({"keystore: opened",
                   [keystore, kek] {
                     const SecureBytes content = bytes_of(keystore.at("keystore"));
                     const SecureBytes expected_salt = bytes_of(kek.at("salt"));
                     // The callback is handed the salt found in the content and must answer with
                     // the KEK. It returns the recorded one, so this row tests the layout and the
                     // unwrapping without the derivation. The check inside is an EXPECT because an
                     // ASSERT returns void and could not stand in a lambda that returns a value.
                     return hex_or_error(detail::open_keystore_content(content, [&](detail::Salt salt) {
                       EXPECT_TRUE(std::equal(salt.begin(), salt.end(), expected_salt.begin()));
                       return bytes_of(keystore.at("kek"));
                     }));
                   },
                   keystore.at("dek")});

  const json& migration = v.at("migration");
  const std::string password = migration.at("password").get<std::string>();
  table.push_back({"MEK, 16-byte salt",
                   [migration, password] {
                     return hex_or_nothing(detail::derive_mek(password, bytes_of(migration.at("mek_salt"))));
                   },
                   migration.at("mek")});
  // The salt goes in as a buffer of its own length, not through salt_of, whose view has a fixed
  // size.
  table.push_back({"MEK, 8-byte salt",
                   [migration, password] {
                     return hex_or_nothing(
                         detail::derive_mek(password, bytes_of(migration.at("short_salt"))));
                   },
                   migration.at("mek_with_short_salt")});
  table.push_back({"migration.json: written",
                   [migration, password] {
                     // The nonce is the one inside the known wrapped key.
                     const std::string wrapped =
                         json::parse(migration.at("payload_json").get<std::string>()).at("wrapped_dek");
                     // Each byte takes two hexadecimal digits, so the nonce is the first 2 *
                     // kNonceSize characters of the wrapped key.
                     const SecureBytes nonce = *from_hex(wrapped.substr(0, 2 * kNonceSize));
                     // The whole JSON text is compared, so the order of the fields and the spacing
                     // count as part of the format.
                     return serialize_vault_export_payload(detail::wrap_for_migration(
                         key_of(bytes_of(migration.at("dek"))), password,
                         salt_of(bytes_of(migration.at("mek_salt"))), nonce_of(nonce)));
                   },
                   migration.at("payload_json")});
  table.push_back({"migration.json: read and unwrapped",
                   [migration, password] {
                     auto payload =
                         parse_vault_export_payload(migration.at("payload_json").get<std::string>());
                     if (!payload) return payload.error();
                     return hex_or_error(unwrap_migrated_dek(*payload, password));
                   },
                   migration.at("dek")});
  return table;
}

TEST(KnownAnswers, EveryStoredFormatIsReproducedAndRead) {
  const json vectors = load_vectors();
  ASSERT_FALSE(vectors.is_null()) << "no known answers at " << kVectors;
  testing::TempDir scratch("quorvel-known-answers");
  // EXPECT lets the loop go on after a mismatch, so one run names every row that a change has
  // broken.
  for (const auto& answer : known_answers(vectors, scratch.path())) {
    EXPECT_EQ(answer.computed(), answer.expected) << answer.name;
  }
  // The rows tie the code to the vectors; these two checks tie the vectors to fixed sizes, so
  // regenerated vectors of another length fail too. The keystore is hexadecimal, 76 bytes in 152
  // digits, while the payload is plain JSON text and its characters are counted directly.
  EXPECT_EQ(vectors.at("keystore").at("keystore").get<std::string>().size(), 2 * std::size_t{76});
  EXPECT_EQ(vectors.at("migration").at("payload_json").get<std::string>().size(), 184u);
}

// The rows of a database made by another SQLCipher 4 program, keyed with the passphrase form of its
// key, read through the vault's own opening and queries.
TEST(KnownAnswers, TheVaultReadsADatabaseKeyedElsewhere) {
  const json vectors = load_vectors();
  ASSERT_FALSE(vectors.is_null()) << "no known answers at " << kVectors;
  const json& database = vectors.at("database");
  testing::TempDir dir("quorvel-known-db");
  const fs::path data_dir = dir / "app.quorvel.vault";
  fs::create_directories(data_dir);
  // init_db is given only the folder, so the copy needs the file name it looks for there. Working
  // on a copy keeps the fixture unchanged whatever opening the database writes.
  fs::copy_file(kVectors / database.at("file").get<std::string>(), data_dir / "documents.db");

  const SecureBytes dek = bytes_of(database.at("dek"));
  auto db = db::init_db(data_dir, key_of(dek));
  ASSERT_TRUE(db) << db.error();
  AppState state(data_dir, std::move(*db), dek);

  auto documents = commands::get_documents(state);
  ASSERT_TRUE(documents) << documents.error();
  // Starting from an empty array rather than a null value lets a result without rows compare as
  // []. Arrays compare in order, so both the order of the rows and that of the fields within a row
  // must match the vectors.
  json read = json::array();
  for (const auto& d : *documents) read.push_back({d.id, d.filename, d.file_path, d.imported_at});
  EXPECT_EQ(read, database.at("rows").at("documents"));

  // Needed before front(), which has no first element to give on an empty list.
  ASSERT_FALSE(documents->empty());
  auto blocks = commands::get_document_blocks(state, documents->front().id);
  ASSERT_TRUE(blocks) << blocks.error();
  read = json::array();
  // Only the first document's blocks are read, so the recorded rows must be those of that document
  // alone. A block without a tag is compared as a JSON null.
  for (const auto& b : *blocks) {
    read.push_back({b.id, b.document_id, b.text, b.box_coords, b.confidence,
                    b.tag ? json(*b.tag) : json(nullptr), b.page});
  }
  EXPECT_EQ(read, database.at("rows").at("document_blocks"));
}

}  // namespace
}  // namespace quorvel::security
