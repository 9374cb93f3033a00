#include "security/vault_key.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "platform/credential_store.hpp"
#include "platform/machine_identity.hpp"
#include "private_keyring.hpp"
#include "security/argon2.hpp"
#include "security/blob.hpp"
#include "security/device_seed.hpp"
#include "security/format_detail.hpp"
#include "security/keystore.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::security {
namespace {

namespace fs = std::filesystem;
using testing::Keyring;

constexpr const char* kUnwrapFailure = "Failed to unwrap DEK! Ensure you are on the original machine.";

struct Start {
  Result<SecureBytes> dek;
  std::string output;
};

// One call of initialize_master_key with what it printed.
Start start(const fs::path& data_dir) {
  ::testing::internal::CaptureStdout();
  auto dek = initialize_master_key(data_dir);
  return {std::move(dek), ::testing::internal::GetCapturedStdout()};
}

std::string hex_of(const Result<SecureBytes>& dek) { return dek ? to_hex(*dek) : "failure: " + dek.error(); }

Bytes file_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : Bytes{};
}

std::string file_text(const fs::path& path) {
  Bytes bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

bool is_lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One "Keychain warning" line per derivation that could not read the credential store.
bool is_single_warning(const std::string& output) {
  const std::string prefix = "Keychain warning: ", suffix = " - falling back to local file\n";
  return output.rfind(prefix, 0) == 0 && output.size() > prefix.size() + suffix.size() &&
         output.compare(output.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         std::count(output.begin(), output.end(), '\n') == 1;
}

TEST(Argon2id, BothImplementationsAgreeAndShortSaltsAreRefused) {
  const std::string secret = "0123abcd:device seed";
  Bytes salt16(16), salt8(8), salt7(7);
  for (std::size_t i = 0; i < salt16.size(); ++i) salt16[i] = static_cast<std::uint8_t>(i * 17 + 1);
  std::copy_n(salt16.begin(), 8, salt8.begin());
  std::copy_n(salt16.begin(), 7, salt7.begin());

  auto fast = argon2id_sodium(as_bytes(secret), salt16);
  auto portable = argon2id_portable(as_bytes(secret), salt16);
  ASSERT_TRUE(fast.has_value() && portable.has_value());
  EXPECT_EQ(fast->size(), 32u);
  EXPECT_EQ(to_hex(*fast), to_hex(*portable));

  auto eight = derive_argon2id(as_bytes(secret), salt8);
  ASSERT_TRUE(eight.has_value()) << "eight bytes is the shortest salt Argon2id accepts";
  EXPECT_NE(to_hex(*eight), to_hex(*fast));
  EXPECT_FALSE(derive_argon2id(as_bytes(secret), salt7).has_value());
  EXPECT_FALSE(derive_argon2id(as_bytes(secret), Bytes{}).has_value());
}

TEST(MachineIdentifier, IsTheEmptyKeyedMd5DigestOfMachineIdAndCpuVendor) {
  EXPECT_EQ(platform::machine_identifier_of("", ""), "74e6f7298a9c2d168935f58c001bad88");

  // The same digest computed by the openssl tool from the two facts as the system shows them.
  int status = 0;
  std::string expected = testing::shell_output(
      "printf '%s%s' \"$(tr -d ' \\t\\r\\n' </etc/machine-id)\" "
      "\"$(sed -n 's/^vendor_id[[:space:]]*: //p' /proc/cpuinfo | head -1)\" | "
      "openssl mac -digest MD5 -macopt hexkey: HMAC | tr 'A-F' 'a-f' | tr -d '\\n'",
      &status);
  ASSERT_EQ(status, 0);
  auto identifier = platform::machine_identifier();
  ASSERT_TRUE(identifier.has_value());
  EXPECT_TRUE(is_lower_hex(*identifier, 32));
  EXPECT_EQ(*identifier, expected);
}

TEST(VaultKey, FirstStartWritesA76ByteKeystoreThatLaterStartsOpenUnchanged) {
  testing::TempDir dir;
  const fs::path data = dir / "app.quorvel.vault";
  auto first = start(data);
  ASSERT_TRUE(first.dek.ok()) << first.dek.error();
  EXPECT_EQ(first.dek->size(), kKeySize);
  const Bytes keystore = file_bytes(data / ".keystore");
  EXPECT_EQ(keystore.size(), kKeystoreSize);
  EXPECT_EQ(mode_of(data / ".keystore"), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  auto second = start(data);
  EXPECT_EQ(hex_of(second.dek), hex_of(first.dek));
  EXPECT_EQ(file_bytes(data / ".keystore"), keystore) << "a later start never rewrites the keystore";
}

TEST(VaultKey, DamagedKeystoresDoNotUnwrapAndStayUnchanged) {
  testing::TempDir dir;
  ASSERT_TRUE(start(dir.path()).dek.ok());
  const Bytes good = file_bytes(dir / ".keystore");

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"salt byte changed", [](Bytes& b) { b[0] ^= 1; }},
      {"nonce byte changed", [](Bytes& b) { b[16] ^= 1; }},
      {"ciphertext byte changed", [](Bytes& b) { b[40] ^= 0x80; }},
      {"tag byte changed", [](Bytes& b) { b[75] ^= 1; }},
      {"byte appended", [](Bytes& b) { b.push_back(0); }},
      {"too short for a blob (43 bytes)", [](Bytes& b) { b.resize(43); }},
      {"too short for a salt (15 bytes)", [](Bytes& b) { b.resize(15); }},
      {"empty", [](Bytes& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    c.damage(damaged);
    ASSERT_TRUE(write_file_atomic(dir / ".keystore", damaged).ok());
    auto result = start(dir.path()).dek;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), kUnwrapFailure) << c.name;
    EXPECT_EQ(file_bytes(dir / ".keystore"), damaged) << c.name;
  }
}

TEST(VaultKey, KeystoreHoldingAKeyOfAnotherLengthIsRefused) {
  testing::TempDir dir;
  Bytes salt(kSaltSize, 7);
  SecureBytes kek =
      *derive_hardware_kek(std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize), dir.path());
  Bytes content = salt;
  Bytes blob = encrypt_aesgcm(KeyView(kek.data(), kKeySize), Bytes(16, 0x42));
  content.insert(content.end(), blob.begin(), blob.end());
  ASSERT_TRUE(write_file_atomic(dir / ".keystore", content).ok());

  auto result = start(dir.path()).dek;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The keystore holds a key of the wrong length");
}

TEST(VaultKey, KeystoreThatCannotBeReadOrWrittenReportsTheCause) {
  testing::TempDir dir;
  fs::create_directories(dir / "vault" / ".keystore");
  auto unreadable = start(dir / "vault").dek;
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            "Failed to read keystore: " + (dir / "vault" / ".keystore").string() + " is not a regular file");

  ASSERT_TRUE(write_file_atomic(dir / "blocker", Bytes{1}).ok());
  auto unwritable = start(dir / "blocker" / "vault").dek;
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error(), "Failed to save the device seed " +
                                    (dir / "blocker" / "vault" / "device_seed").string() +
                                    ": Not a directory");
}

TEST(VaultKey, RemovedKeystoreMeansANewKeyAndEveryResealDiffersInEveryField) {
  testing::TempDir dir;
  auto first = start(dir.path()).dek;
  ASSERT_TRUE(first.ok());
  fs::remove(dir / ".keystore");
  auto second = start(dir.path()).dek;
  ASSERT_TRUE(second.ok());
  EXPECT_NE(to_hex(*first), to_hex(*second));

  const KeyView dek(first->data(), kKeySize);
  Bytes a = *seal_keystore(dek, dir.path());
  Bytes b = *seal_keystore(dek, dir.path());
  ASSERT_EQ(a.size(), kKeystoreSize);
  for (auto [offset, length] : {std::pair{0, 16}, {16, 12}, {28, 32}, {60, 16}}) {
    EXPECT_FALSE(std::equal(a.begin() + offset, a.begin() + offset + length, b.begin() + offset)) << offset;
  }
  ASSERT_TRUE(write_keystore(dir.path(), b).ok());
  EXPECT_EQ(hex_of(start(dir.path()).dek), to_hex(*first)) << "a resealed keystore opens to the same key";
}

// A keystore that is gone while the vault it opened is still there is never taken for a first
// start: a new key would open nothing of that vault, and would stand in the way of the real
// keystore once the user finds it. Nothing is written, not even a device seed.
TEST(VaultKey, MissingKeystoreBesideAVaultIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* names;  // the part of the vault the message names
  };
  const std::vector<Case> cases = {
      {"database",
       [](const fs::path& d) {
         EXPECT_TRUE(write_file_atomic(d / "documents.db", Bytes{1, 2, 3}).ok());
       },
       "documents.db"},
      {"empty database file",
       [](const fs::path& d) { EXPECT_TRUE(write_file_atomic(d / "documents.db", Bytes{}).ok()); },
       "documents.db"},
      {"documents folder", [](const fs::path& d) { fs::create_directories(d / "documents" / "abc"); },
       "documents"},
      {"database as a dangling link",
       [](const fs::path& d) { fs::create_symlink("gone", d / "documents.db"); }, "documents.db"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path data = dir / "vault";
    fs::create_directories(data);
    c.make(data);
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(data)) before.push_back(entry.path());

    auto result = start(data).dek;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().find((data / ".keystore").string()), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(std::string("its ") + c.names + " is still in"), std::string::npos)
        << c.name << ": " << result.error();
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(data)) after.push_back(entry.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << c.name << ": the start wrote into the data folder";
  }

  // A folder that holds no vault (only a device seed, say) gets its first key as before.
  testing::TempDir empty;
  ASSERT_TRUE(write_file_atomic(empty / "device_seed", as_bytes(std::string(64, 'a'))).ok());
  EXPECT_TRUE(start(empty.path()).dek.ok());
  EXPECT_EQ(fs::file_size(empty / ".keystore"), kKeystoreSize);
}

// The keystore and the seed are read only as the small regular files this program writes: a FIFO,
// a link (to /dev/zero, or even to a copy of the right file), a folder or a file far too large in
// their place ends the start at once with a message naming the file, and nothing is written.
TEST(VaultKey, KeyFilesThatAreNotSmallRegularFilesAreRefusedByName) {
  if (!testing::in_private_keyring(Keyring::NoService)) return;
  struct Kind {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& good_copy)> make;
    const char* found;  // what the message says was found
  };
  const std::vector<Kind> kinds = {
      {"FIFO", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "is not a regular file"},
      {"link to /dev/zero", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); },
       "is a symbolic link"},
      {"link to a good copy", [](const fs::path& f, const fs::path& good) { fs::create_symlink(good, f); },
       "is a symbolic link"},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); },
       "is not a regular file"},
      {"huge file",
       [](const fs::path& f, const fs::path&) {
         ASSERT_TRUE(write_file_atomic(f, Bytes(1 << 20, 'a'), 0600).ok());
       },
       "is larger than"},
  };
  testing::TempDir dir;
  const fs::path data = dir / "vault";
  ASSERT_TRUE(start(data).dek.ok());
  for (const char* name : {".keystore", "device_seed"}) {
    const fs::path file = data / name, good = dir / (std::string(name) + "-good");
    fs::copy_file(file, good);
    for (const auto& kind : kinds) {
      fs::remove(file);
      kind.make(file, good);
      auto attempt = std::async(std::launch::async, [&] { return start(data).dek; });
      if (attempt.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << name << " as a " << kind.name << ": the start hangs";
        // A writer that comes and goes lets a start blocked on the FIFO go on.
        const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      auto result = attempt.get();
      ASSERT_FALSE(result.ok()) << name << " as a " << kind.name;
      EXPECT_NE(result.error().find(file.string() + " " + kind.found), std::string::npos)
          << name << " as a " << kind.name << ": " << result.error();
      fs::remove_all(file);
      EXPECT_EQ(std::distance(fs::directory_iterator(data), {}), 1) << "the start wrote into the data folder";
      fs::copy_file(good, file);
    }
    EXPECT_TRUE(start(data).dek.ok()) << "the vault opens again with its own " << name;
  }
}

// A keystore sealed by an earlier version under the built-in fallback identifier (on machines whose
// identifier it could not read) opens, and is sealed again under this machine's identifier so that
// the next start opens it directly. One sealed under any other identifier still does not open.
TEST(VaultKey, KeystoreSealedUnderTheFallbackIdentifierOpensAndIsResealedUnderTheMachines) {
  if (!testing::in_private_keyring(Keyring::NoService)) return;
  testing::TempDir dir;
  const std::string seed(64, 'c');
  ASSERT_TRUE(write_file_atomic(dir / "device_seed", as_bytes(seed), 0600).ok());
  const auto machine = platform::machine_identifier();
  ASSERT_TRUE(machine.has_value());
  ASSERT_NE(*machine, build::kFallbackMachineId);
  const Bytes dek(kKeySize, 0x5a);
  const Bytes salt(kSaltSize, 3), nonce(kNonceSize, 4);
  const auto sealed_under = [&](const std::string& identifier) {
    SecureBytes kek =
        detail::derive_kek(detail::hardware_digest(identifier), seed, detail::Salt(salt.data(), kSaltSize));
    return detail::keystore_content(detail::Salt(salt.data(), kSaltSize), KeyView(kek.data(), kKeySize),
                                    KeyView(dek.data(), kKeySize), detail::Nonce(nonce.data(), kNonceSize));
  };
  const auto opens_under = [&](const Bytes& keystore, const std::string& identifier) {
    auto opened = detail::open_keystore_content(keystore, [&](detail::Salt s) {
      return detail::derive_kek(detail::hardware_digest(identifier), seed, s);
    });
    return opened.ok() && to_hex(*opened) == to_hex(dek);
  };

  const Bytes old = sealed_under(build::kFallbackMachineId);
  ASSERT_TRUE(write_file_atomic(dir / ".keystore", old, 0600).ok());
  auto opened = start(dir.path());
  ASSERT_TRUE(opened.dek.ok()) << opened.dek.error();
  EXPECT_EQ(to_hex(*opened.dek), to_hex(dek));
  const Bytes resealed = file_bytes(dir / ".keystore");
  EXPECT_EQ(resealed.size(), kKeystoreSize);
  EXPECT_NE(resealed, old);
  EXPECT_TRUE(opens_under(resealed, *machine)) << "the keystore was not sealed again under this machine";
  EXPECT_EQ(mode_of(dir / ".keystore"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "only .keystore and device_seed";

  auto again = start(dir.path());
  EXPECT_EQ(hex_of(again.dek), to_hex(dek));
  EXPECT_EQ(file_bytes(dir / ".keystore"), resealed) << "a keystore under this machine is not rewritten";

  const Bytes foreign = sealed_under("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(write_file_atomic(dir / ".keystore", foreign, 0600).ok());
  EXPECT_EQ(hex_of(start(dir.path()).dek), std::string("failure: ") + kUnwrapFailure);
  EXPECT_EQ(file_bytes(dir / ".keystore"), foreign);
}

// Two first starts at the same moment (a second instance launched while the first derives its key)
// must end with one keystore and one device seed that both starts use: a later write never
// replaces what another start already created. Without a Secret Service both race for the seed
// file as well.
TEST(VaultKey, FirstStartsAtOnceAgreeOnOneKeystoreAndOneSeed) {
  if (!testing::in_private_keyring(Keyring::NoService)) return;
  testing::TempDir dir;
  const fs::path data = dir / "vault";
  constexpr int kStarts = 3;
  std::vector<std::string> keys(kStarts);
  ::testing::internal::CaptureStdout();
  {
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back(
          [&, i] { keys[static_cast<std::size_t>(i)] = hex_of(initialize_master_key(data)); });
    }
    for (auto& t : starts) t.join();
  }
  ::testing::internal::GetCapturedStdout();
  for (const auto& key : keys) {
    EXPECT_TRUE(is_lower_hex(key, 64)) << key;
    EXPECT_EQ(key, keys[0]);
  }
  EXPECT_EQ(hex_of(start(data).dek), keys[0]) << "the keystore on disk is the one every start returned";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "only .keystore and device_seed, no temporary file left behind";
}

// The seed file is the vault's seed; the credential store keeps a copy in an entry named by the
// data folder. Where the two differ, the one that opens the keystore wins and is written into the
// other place.
TEST(DeviceSeed, TheSeedFileIsTheVaultsAndTheStoreKeepsACopyNamedByTheFolder) {
  if (!testing::in_private_keyring(Keyring::Unlocked)) return;
  testing::TempDir dir;
  const fs::path data = dir / "vault";
  const fs::path seed_file = data / "device_seed";

  auto first = start(data);
  ASSERT_TRUE(first.dek.ok()) << first.dek.error();
  EXPECT_EQ(first.output, "");
  const std::string seed = file_text(seed_file);
  EXPECT_TRUE(is_lower_hex(seed, 64)) << seed;
  EXPECT_EQ(mode_of(seed_file), 0600u);
  EXPECT_EQ(testing::keyring_lookup(data), seed);
  const Bytes keystore = file_bytes(data / ".keystore");

  auto second = start(data);
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(hex_of(second.dek), hex_of(first.dek));

  // A file that lost its seed is written again from the copy that opens the keystore.
  ASSERT_TRUE(write_file_atomic(seed_file, as_bytes("not the seed")).ok());
  EXPECT_EQ(hex_of(start(data).dek), hex_of(first.dek));
  EXPECT_EQ(file_text(seed_file), seed);
  EXPECT_EQ(mode_of(seed_file), 0600u);

  // A copy that differs from the file is set again from the file.
  ASSERT_TRUE(platform::store_credential(kCredentialService, kCredentialAccount, data.string(),
                                         std::string(64, 'e')));
  EXPECT_EQ(hex_of(start(data).dek), hex_of(first.dek));
  EXPECT_EQ(testing::keyring_lookup(data), seed);

  // The file is used exactly as read: with a line end and no copy that opens, nothing opens, and
  // nothing is written over the file.
  testing::keyring_clear(data);
  ASSERT_TRUE(write_file_atomic(seed_file, as_bytes(seed + "\n")).ok());
  EXPECT_EQ(hex_of(start(data).dek), std::string("failure: ") + kUnwrapFailure);
  EXPECT_EQ(file_text(seed_file), seed + "\n");
  EXPECT_EQ(file_bytes(data / ".keystore"), keystore);
}

// Two vaults in two folders each keep their own seed; one made while no entry could be stored (no
// Secret Service then) keeps opening once other folders have stored theirs, or an earlier version
// has left its unnamed entry behind.
TEST(DeviceSeed, VaultsInTwoFoldersNeverShareOrOverwriteOneEntry) {
  if (!testing::in_private_keyring(Keyring::Unlocked)) return;
  testing::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  auto first_a = start(a);
  ASSERT_TRUE(first_a.dek.ok()) << first_a.dek.error();
  testing::keyring_clear(a);  // as if made without a Secret Service: the seed is in the file alone

  testing::keyring_store(std::string(64, '1'));  // an earlier version's entry for some other folder
  auto first_b = start(b);
  ASSERT_TRUE(first_b.dek.ok()) << first_b.dek.error();
  EXPECT_NE(file_text(b / "device_seed"), file_text(a / "device_seed"));
  EXPECT_EQ(testing::keyring_lookup(b), file_text(b / "device_seed"));

  auto again_a = start(a);
  EXPECT_EQ(hex_of(again_a.dek), hex_of(first_a.dek));
  EXPECT_EQ(testing::keyring_lookup(a), file_text(a / "device_seed")) << "the copy is made again";
  EXPECT_EQ(hex_of(start(b).dek), hex_of(first_b.dek));
  auto unnamed = platform::read_credential(kCredentialService, kCredentialAccount, "");
  ASSERT_TRUE(unnamed.ok()) << unnamed.error();
  EXPECT_EQ(std::string(as_text(*unnamed)), std::string(64, '1')) << "the unnamed entry is left as it is";
}

// A vault of an earlier version kept its seed in the unnamed entry alone: it still opens, and its
// seed is then written into its file and its own entry.
TEST(DeviceSeed, AVaultWhoseSeedIsOnlyInTheUnnamedEntryOpensAndGainsItsFile) {
  if (!testing::in_private_keyring(Keyring::Unlocked)) return;
  testing::TempDir dir;
  const fs::path data = dir / "vault";
  const std::string seed(64, '7');
  fs::create_directories(data);
  ASSERT_TRUE(write_file_atomic(data / "device_seed", as_bytes(seed), 0600).ok());
  auto first = start(data);
  ASSERT_TRUE(first.dek.ok()) << first.dek.error();
  fs::remove(data / "device_seed");
  testing::keyring_clear(data);
  testing::keyring_store(seed);
  ASSERT_TRUE(platform::store_credential(kCredentialService, kCredentialAccount, (dir / "other").string(),
                                         std::string(64, '8')));

  auto opened = start(data);
  EXPECT_EQ(hex_of(opened.dek), hex_of(first.dek));
  EXPECT_EQ(file_text(data / "device_seed"), seed);
  EXPECT_EQ(mode_of(data / "device_seed"), 0600u);
  EXPECT_EQ(testing::keyring_lookup(data), seed);
}

// With a keystore present no seed is ever made: a missing seed file that no copy stands in for is
// refused with a message naming it, and nothing is written.
TEST(DeviceSeed, AMissingSeedBesideAKeystoreIsRefusedAndNoneIsMade) {
  for (const Keyring keyring : {Keyring::Unlocked, Keyring::NoService}) {
    if (!testing::in_private_keyring(keyring)) continue;
    testing::TempDir dir;
    const fs::path data = dir / "vault";
    ASSERT_TRUE(start(data).dek.ok());
    const Bytes keystore = file_bytes(data / ".keystore");
    fs::remove(data / "device_seed");
    testing::keyring_clear(data);
    auto refused = start(data).dek;
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find((data / "device_seed").string() + " is missing"), std::string::npos)
        << refused.error();
    EXPECT_FALSE(fs::exists(data / "device_seed"));
    EXPECT_EQ(testing::keyring_lookup(data), "");
    EXPECT_EQ(file_bytes(data / ".keystore"), keystore);
    return;
  }
}

TEST(DeviceSeed, LockedCollectionIsReadLikeAMissingEntry) {
  if (!testing::in_private_keyring(Keyring::Unlocked)) return;
  testing::TempDir dir;
  auto first = start(dir.path());
  ASSERT_TRUE(first.dek.ok());
  testing::keyring_lock();
  auto locked = start(dir.path());
  EXPECT_TRUE(is_single_warning(locked.output)) << locked.output;
  EXPECT_EQ(hex_of(locked.dek), hex_of(first.dek)) << "the seed file serves without its copy";
}

TEST(DeviceSeed, WithoutAnySecretServiceTheSeedFileServes) {
  if (!testing::in_private_keyring(Keyring::NoService)) return;
  testing::TempDir dir;
  auto first = start(dir.path());
  ASSERT_TRUE(first.dek.ok()) << first.dek.error();
  EXPECT_TRUE(is_single_warning(first.output)) << first.output;
  EXPECT_TRUE(is_lower_hex(file_text(dir / "device_seed"), 64));

  auto second = start(dir.path());
  EXPECT_TRUE(is_single_warning(second.output)) << second.output;
  EXPECT_EQ(hex_of(second.dek), hex_of(first.dek));

  // A seed file that is not text stands for the built-in seed, under which this keystore was not
  // sealed: refused with a message naming the file, never opened or sealed under the built-in seed.
  ASSERT_TRUE(write_file_atomic(dir / "device_seed", Bytes{0xff, 0xfe, 0x00}).ok());
  auto refused = start(dir.path()).dek;
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find((dir / "device_seed").string() + " is not text"), std::string::npos)
      << refused.error();
  // A keystore first sealed while the file was not text opens again under the built-in seed, and
  // says so.
  fs::remove(dir / ".keystore");
  auto sealed_under_fallback = start(dir.path()).dek;
  ASSERT_TRUE(sealed_under_fallback.ok());
  auto reopened = start(dir.path());
  EXPECT_EQ(hex_of(reopened.dek), to_hex(*sealed_under_fallback));
  EXPECT_NE(reopened.output.find("Device seed warning: "), std::string::npos) << reopened.output;
}

}  // namespace
}  // namespace quorvel::security
