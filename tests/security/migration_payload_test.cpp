/*
 * Exercises the export of a vault's key under a password and its restoration into a data folder,
 * from the JSON text up to the rewritten keystore. The parser tests work on text alone; the others
 * run on temporary folders, where key_hex first creates or opens a keystore and later shows which
 * key a folder holds. Refused restores are checked for their exact message and for leaving the
 * keystore bytes as they were. The helpers capture standard output around the calls, and since
 * GoogleTest allows one such capture at a time, they must not be nested or run in parallel.
 */
#include "security/migration_payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "security/blob.hpp"
#include "security/vault_key.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::security {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives empty bytes, so a comparison with known content also fails when
// the file has gone.
Bytes file_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : Bytes{};
}

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Opens the folder's keystore, or makes a first one where there is none, so calling it on a fresh
// folder is also how the tests set up a vault. An error comes back as text starting with
// "failure", which can never equal a hex key.
std::string key_hex(const fs::path& data_dir) {
  ::testing::internal::CaptureStdout();
  auto dek = initialize_master_key(data_dir);
  ::testing::internal::GetCapturedStdout();
  return dek ? to_hex(*dek) : "failure: " + dek.error();
}

Result<VaultExportPayload> export_quietly(const fs::path& data_dir, std::string_view password) {
  ::testing::internal::CaptureStdout();
  auto payload = create_migration_payload(data_dir, password);
  ::testing::internal::GetCapturedStdout();
  return payload;
}

Status restore_quietly(const fs::path& data_dir, const VaultExportPayload& payload,
                       std::string_view password) {
  ::testing::internal::CaptureStdout();
  auto restored = provision_migrated_dek(data_dir, payload, password);
  ::testing::internal::GetCapturedStdout();
  return restored;
}

TEST(MigrationPayloadJson, ReadsEveryAcceptedForm) {
  // The sizes of a real export in hex: 32 digits are the 16-byte salt, and 120 digits are 60
  // bytes, a 12-byte nonce, the 32-byte key and a 16-byte tag.
  const std::string salt = std::string(32, 'a'), wrapped = std::string(120, 'b');
  struct Case {
    const char* name;
    std::string json;
    std::string mek_salt, wrapped_dek;
  };
  // The parser checks structure only. Nested members that reuse a known name do not count, and an
  // empty or non-hex text passes here, to be refused when the payload is restored.
  const std::vector<Case> cases = {
      {"as written", R"({"mek_salt":")" + salt + R"(","wrapped_dek":")" + wrapped + R"("})", salt, wrapped},
      {"members in the other order", R"({"wrapped_dek":"W","mek_salt":"S"})", "S", "W"},
      {"unknown members of any kind skipped",
       R"({"version":2,"mek_salt":"S","extra":{"mek_salt":1,"list":[null,true]},"wrapped_dek":"W","n":null})",
       "S", "W"},
      {"whitespace around every token", " \n{ \"mek_salt\" :\t\"S\" ,\r\n \"wrapped_dek\": \"W\" } \n", "S",
       "W"},
      {"array of two strings", R"(["S","W"])", "S", "W"},
      {"texts are not looked into", R"({"mek_salt":"","wrapped_dek":"not hex at all"})", "",
       "not hex at all"},
  };
  for (const auto& c : cases) {
    auto payload = parse_vault_export_payload(c.json);
    ASSERT_TRUE(payload.ok()) << c.name << ": " << payload.error();
    EXPECT_EQ(payload->mek_salt, c.mek_salt) << c.name;
    EXPECT_EQ(payload->wrapped_dek, c.wrapped_dek) << c.name;
  }
}

TEST(MigrationPayloadJson, RefusesEveryOtherForm) {
  struct Case {
    std::string json;
    std::string error;  // empty: any description
  };
  // A known member given twice is refused even if both values agree, unlike unknown members, which
  // are skipped. The array form needs exactly two elements, and after the value nothing but
  // whitespace may follow.
  const std::vector<Case> cases = {
      {R"({"mek_salt":"S"})", "missing field `wrapped_dek`"},
      {R"({"wrapped_dek":"W"})", "missing field `mek_salt`"},
      {R"({"mek_salt":"S","wrapped_dek":"W","mek_salt":"T"})", "duplicate field `mek_salt`"},
      {R"({"mek_salt":"S","wrapped_dek":"W","wrapped_dek":"W"})", "duplicate field `wrapped_dek`"},
      {R"({"mek_salt":5,"wrapped_dek":"W"})", ""},
      {R"({"mek_salt":"S","wrapped_dek":null})", ""},
      {R"({"mek_salt":["S"],"wrapped_dek":"W"})", ""},
      {R"("a string")", "invalid type: string \"a string\", expected struct VaultExportPayload"},
      {"42", "invalid type: integer `42`, expected struct VaultExportPayload"},
      {"null", "invalid type: null, expected struct VaultExportPayload"},
      {R"(["S"])", "invalid length 1, expected struct VaultExportPayload with 2 elements"},
      {R"(["S","W","X"])", "invalid length 3, expected struct VaultExportPayload with 2 elements"},
      {"[]", "invalid length 0, expected struct VaultExportPayload with 2 elements"},
      {R"(["S",7])", ""},
      {R"({"mek_salt":"S","wrapped_dek":"W"} x)", ""},
      {R"({"mek_salt":"S","wrapped_dek":"W"}{})", ""},
      {R"({"mek_salt":"S","wrapped_dek":"W")", ""},
      {R"({'mek_salt':'S','wrapped_dek':'W'})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto payload = parse_vault_export_payload(c.json);
    ASSERT_FALSE(payload.ok()) << c.json;
    EXPECT_FALSE(payload.error().empty()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(payload.error(), c.error) << c.json;
    }
  }
}

// Payload faults that show before any key is derived, in the order they are checked.
TEST(ProvisionMigratedDek, RefusesBadEncodingsAndShortSaltsBeforeWriting) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / ".keystore", Bytes(76, 9)).ok());
  const std::string salt(32, 'a'), wrapped(120, 'b');
  struct Case {
    std::string mek_salt, wrapped_dek, error;
  };
  // The first row is bad in both fields and reports the salt, which fixes the order of the checks.
  // The next rows separate a bad digit at the right length (30 + 2 = 32) from an odd length (120 +
  // 1 = 121). The last two salts are valid hex but too short for Argon2id: 0 bytes, and 14 digits
  // making 7 bytes, one below the minimum of 8.
  const std::vector<Case> cases = {
      {"abc", "xyz", "Invalid MEK salt encoding"},
      {salt.substr(0, 30) + "g0", wrapped, "Invalid MEK salt encoding"},
      {salt, wrapped + "b", "Invalid DEK payload encoding"},
      {salt, wrapped.substr(2) + "zz", "Invalid DEK payload encoding"},
      {"", wrapped, "MEK Derivation failed"},
      {std::string(14, 'A'), wrapped, "MEK Derivation failed"},
  };
  for (const auto& c : cases) {
    auto restored = restore_quietly(dir.path(), {c.mek_salt, c.wrapped_dek}, "password");
    ASSERT_FALSE(restored.ok()) << c.mek_salt;
    EXPECT_EQ(restored.error(), c.error) << c.mek_salt << " / " << c.wrapped_dek;
  }
  EXPECT_EQ(file_bytes(dir / ".keystore"), Bytes(76, 9));
  // No seed was made either, so these refusals come before the device seed is set up.
  EXPECT_FALSE(fs::exists(dir / "device_seed"));
}

TEST(ProvisionMigratedDek, RefusesWrongPasswordsAndKeysOfAnotherLength) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / ".keystore", Bytes(76, 9)).ok());
  Bytes salt(16, 3);
  // Derives the wrapping key from password and salt as a restore does, so the test can seal
  // contents of its own choice that open with "pass".
  auto mek = derive_argon2id(as_bytes(std::string_view("pass")), salt);
  ASSERT_TRUE(mek.has_value());
  const KeyView mek_key(mek->data(), kKeySize);

  // A short key, sealed correctly: the password is right but what it opens is not a DEK.
  const VaultExportPayload short_key{to_hex(salt), to_hex(encrypt_aesgcm(mek_key, Bytes(16, 1)))};
  // The 16-byte content decrypts and authenticates, so only the check of the length after
  // decryption can refuse it.
  auto length = restore_quietly(dir.path(), short_key, "pass");
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error(), "Decrypted DEK length mismatch");

  const VaultExportPayload good{to_hex(salt), to_hex(encrypt_aesgcm(mek_key, Bytes(32, 1)))};
  // A password differing in one letter's case derives another key, so the blob's tag does not
  // verify. That is the only sign of a wrong password, which is why a mismatched salt below gives
  // the same message.
  auto wrong = restore_quietly(dir.path(), good, "Pass");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Invalid Migration Password");

  // Eight bytes of salt are enough for the derivation; the blob then decides.
  auto eight = restore_quietly(dir.path(), {std::string(16, 'c'), good.wrapped_dek}, "pass");
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.error(), "Invalid Migration Password");

  EXPECT_EQ(file_bytes(dir / ".keystore"), Bytes(76, 9));
}

TEST(MigrationPayload, ExportAndRestoreCarryTheKeyAndRewriteTheKeystore) {
  testing::TempDir dir;
  const fs::path vault = dir / "vault";
  const std::string dek = key_hex(vault);

  auto first = export_quietly(vault, "correct horse");
  // The same vault and password exported twice must differ in both fields, since each export draws
  // a new salt and seals anew.
  auto second = export_quietly(vault, "correct horse");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->mek_salt, second->mek_salt);
  EXPECT_NE(first->wrapped_dek, second->wrapped_dek);
  const std::string json = serialize_vault_export_payload(*first);
  // 13 characters up to the salt, 32 of salt, 17 between the values, 120 of wrapped key and 2 to
  // close: 13 + 32 + 17 + 120 + 2 = 184.
  EXPECT_EQ(json.size(), 184u);
  EXPECT_EQ(json,
            R"({"mek_salt":")" + first->mek_salt + R"(","wrapped_dek":")" + first->wrapped_dek + R"("})");

  // Another machine's data folder (here: an empty one) takes the key from the upper-cased text.
  const fs::path other = dir / "other";
  auto parsed = parse_vault_export_payload(
      serialize_vault_export_payload({upper(first->mek_salt), upper(first->wrapped_dek)}));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto restored = restore_quietly(other, *parsed, "correct horse");
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(fs::file_size(other / ".keystore"), 76u);
  // Starting from the restored folder must yield the old key; a newly made one would differ.
  EXPECT_EQ(key_hex(other), dek);

  // Restoring into the vault itself: a wrong password changes nothing; the right one rewrites
  // the keystore under a new salt that opens to the same key.
  const Bytes before = file_bytes(vault / ".keystore");
  // Uses the second export although the first was restored elsewhere: each export stays valid by
  // itself.
  auto wrong = restore_quietly(vault, *second, "correct horse!");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Invalid Migration Password");
  EXPECT_EQ(file_bytes(vault / ".keystore"), before);
  ASSERT_TRUE(restore_quietly(vault, *second, "correct horse").ok());
  const Bytes after = file_bytes(vault / ".keystore");
  // The first 16 bytes of a keystore are its salt. A changed salt shows that the file was really
  // sealed again and not left in place, while the next check shows that the key inside stayed the
  // same.
  EXPECT_FALSE(std::equal(before.begin(), before.begin() + 16, after.begin())) << "a new salt";
  EXPECT_EQ(key_hex(vault), dek);

  // A keystore that cannot be replaced.
  const fs::path blocked = dir / "blocked";
  // A folder stands in the keystore's place, and its child keeps it from being removed as an empty
  // folder.
  fs::create_directories(blocked / ".keystore" / "inside");
  auto unwritable = restore_quietly(blocked, *first, "correct horse");
  ASSERT_FALSE(unwritable.ok());
  // Its seed cannot be established either: no seed is made beside a keystore, even one that
  // cannot be read.
  EXPECT_EQ(unwritable.error(),
            "Failed to read keystore: " + (blocked / ".keystore").string() + " is not a regular file");
}

TEST(MigrationPayload, EmptyPasswordOpensOnlyItsOwnExport) {
  testing::TempDir dir;
  const std::string dek = key_hex(dir.path());
  auto payload = export_quietly(dir.path(), "");
  ASSERT_TRUE(payload.ok()) << payload.error();
  // An empty password is a password like others and not a wildcard: a single space already fails.
  // The same target folder is used again below, so a refused restore must not hinder a later
  // correct one.
  auto with_password = restore_quietly(dir / "other", *payload, " ");
  ASSERT_FALSE(with_password.ok());
  EXPECT_EQ(with_password.error(), "Invalid Migration Password");
  ASSERT_TRUE(restore_quietly(dir / "other", *payload, "").ok());
  EXPECT_EQ(key_hex(dir / "other"), dek);
}

TEST(MigrationPayload, ExportWithoutKeystoreFailsInsteadOfMintingAKey) {
  testing::TempDir dir;
  // rfind with position 0 matches only at the start, so this asserts that a key was made and the
  // folder holds a keystore to remove.
  ASSERT_NE(key_hex(dir.path()).rfind("failure", 0), 0u);
  fs::remove(dir / ".keystore");
  // A plain start in this folder would make a new key, as no database or documents lie beside it.
  // An export must not, because its payload would then carry a key that never opened anything.
  auto payload = export_quietly(dir.path(), "pw");
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), "Failed to read keystore: " + (dir / ".keystore").string() +
                                 " cannot be read: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / ".keystore"));
}

}  // namespace
}  // namespace quorvel::security
