// A whole session of the vault in child processes (first start with an import, an export, a
// restore of that export), then a search of everything it left where someone else could read it:
// what the processes printed, the archive, and every file of the data folder. None of the keys,
// the device seed (outside its own file and the credential store) or the backup password may appear,
// as raw bytes or as hexadecimal text in either case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "commands/backup/archive_reader.hpp"
#include "hostile_support.hpp"
#include "security/device_seed.hpp"
#include "security/migration_payload.hpp"
#include "security/vault_key.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

struct Secret {
  std::string name;
  std::string bytes;
};

struct Haystack {
  std::string name;
  std::string bytes;
};

// The forms in which a secret could leak: as it is, and as hexadecimal text in either case.
std::vector<std::pair<std::string, std::string>> forms(const Secret& secret) {
  std::string lower = to_hex(as_bytes(secret.bytes));
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return {{"raw", secret.bytes}, {"hex", lower}, {"HEX", upper}};
}

// Names only in the messages: a failing run must not print the secret it found.
void expect_absent(const std::vector<Secret>& secrets, const std::vector<Haystack>& haystacks) {
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.bytes.size(), 8u) << secret.name << " is too short to search for";
    for (const auto& [form, needle] : forms(secret)) {
      for (const auto& haystack : haystacks) {
        EXPECT_EQ(haystack.bytes.find(needle), std::string::npos)
            << secret.name << " (" << form << ") found in " << haystack.name;
      }
    }
  }
}

std::string to_string(const SecureBytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string migration_json(const fs::path& archive) {
  auto reader = commands::backup::ArchiveReader::open(archive);
  if (!reader) return {};
  auto index = reader->locate("migration.json");
  if (!index) return {};
  auto entry = reader->open_entry(*index);
  if (!entry) return {};
  auto text = commands::backup::read_entry_text(*entry);
  return text ? *text : std::string();
}

TEST(SecretsScan, NoKeySeedOrPasswordInOutputArchiveOrDataFolder) {
  TempDir root("quorvel-secrets");
  const fs::path data_dir = root.path() / "app.quorvel.vault";
  const fs::path adapter = make_adapter_folder(root.path() / "adapter");
  const fs::path runs = root.path() / "runs";
  const std::string password = "Backup passphrase for the secrets scan 7Q!";
  std::vector<Haystack> printed;
  auto run = [&](const std::vector<std::string>& args) {
    auto result = run_driver(args, {}, adapter, runs);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << args[1] << " failed: " << result.err;
    printed.push_back({args[1] + " stdout", result.out});
    printed.push_back({args[1] + " stderr", result.err});
    return result;
  };

  // The adapter also writes on standard error, which the import echoes on standard output.
  const fs::path source = root.path() / "passport.json";
  write_text(source, R"({"pages": 2, "stderr": "warning: low contrast\n"})");
  run({data_dir.string(), "import", source.string()});
  const std::string first_keystore = read_text(data_dir / ".keystore");

  fs::create_directories(root.path() / "archives");
  auto exported = run({data_dir.string(), "export", (root.path() / "archives").string(), password});
  const std::string prefix = "export_backup: ";
  ASSERT_TRUE(exported.out.starts_with(prefix)) << "unexpected export answer";
  const fs::path archive = nlohmann::json::parse(exported.out.substr(prefix.size())).get<std::string>();
  run({data_dir.string(), "restore", archive.string(), password});

  // The secrets, worked out here from what the session left.
  auto vault = open_like_start_up(data_dir);
  ASSERT_EQ(vault.error, "");
  const std::string second_keystore = read_text(data_dir / ".keystore");
  ASSERT_EQ(first_keystore.size(), 76u);
  ASSERT_EQ(second_keystore.size(), 76u);
  auto kek_for = [&](const std::string& keystore) {
    std::array<std::uint8_t, security::kSaltSize> salt{};
    std::copy_n(keystore.begin(), salt.size(), salt.begin());
    auto kek = security::derive_hardware_kek(salt, data_dir);
    return kek ? to_string(*kek) : std::string();
  };
  auto payload = security::parse_vault_export_payload(migration_json(archive));
  ASSERT_TRUE(payload.ok()) << "no migration.json in the archive";
  auto mek_salt = from_hex(payload->mek_salt);
  ASSERT_TRUE(mek_salt.has_value());
  auto mek = security::derive_argon2id(as_bytes(password), *mek_salt);
  ASSERT_TRUE(mek.has_value());
  auto found_seed = security::vault_seed(data_dir);
  ASSERT_TRUE(found_seed.ok()) << found_seed.error();
  const SecureText seed = std::move(*found_seed);

  const std::vector<Secret> keys = {{"DEK", to_string(vault.key)},
                                    {"KEK of the first keystore", kek_for(first_keystore)},
                                    {"KEK of the restored keystore", kek_for(second_keystore)},
                                    {"MEK", to_string(*mek)},
                                    {"backup password", password}};
  const Secret device_seed{"device seed", std::string(as_text(seed))};

  std::vector<Haystack> everywhere = printed;
  everywhere.push_back({"archive " + archive.filename().string(), read_text(archive)});
  std::vector<Haystack> outside_seed_file = everywhere;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    if (!entry.is_regular_file()) continue;
    Haystack file{"data folder file " + entry.path().lexically_relative(data_dir).string(),
                  read_text(entry.path())};
    if (entry.path() != data_dir / "device_seed") outside_seed_file.push_back(file);
    everywhere.push_back(std::move(file));
    ++files;
  }
  ASSERT_GE(files, 4u) << "the session left fewer files than a vault has";
  expect_absent(keys, everywhere);
  expect_absent({device_seed}, outside_seed_file);
}

}  // namespace
}  // namespace quorvel::testing
