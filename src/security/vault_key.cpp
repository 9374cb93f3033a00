#include "security/vault_key.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

#include "build_config.hpp"
#include "platform/machine_identity.hpp"
#include "security/blob.hpp"
#include "security/data_folder.hpp"
#include "security/device_seed.hpp"
#include "security/format_detail.hpp"
#include "security/keystore.hpp"
#include "security/random.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnwrapFailure = "Failed to unwrap DEK! Ensure you are on the original machine.";

}  // namespace

std::string detail::hardware_digest(std::string_view machine_identifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(machine_identifier.data(), machine_identifier.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    std::abort();
  }
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

SecureBytes detail::derive_kek(std::string_view hardware_digest, std::string_view device_seed, Salt salt) {
  SecureText input;
  input.reserve(hardware_digest.size() + 1 + device_seed.size());
  input.insert(input.end(), hardware_digest.begin(), hardware_digest.end());
  input.push_back(':');
  input.insert(input.end(), device_seed.begin(), device_seed.end());
  auto kek = derive_argon2id(as_bytes(as_text(input)), salt);
  if (!kek) {
    std::fputs("Hardware KEK Derivation failed\n", stderr);
    std::abort();
  }
  return std::move(*kek);
}

Bytes detail::keystore_content(Salt salt, KeyView kek, KeyView dek, Nonce nonce) {
  const Bytes blob = seal_with_nonce(kek, nonce, dek);
  Bytes content(salt.size() + blob.size());
  std::copy(blob.begin(), blob.end(), std::copy(salt.begin(), salt.end(), content.begin()));
  return content;
}

Result<SecureBytes> detail::open_keystore_content(std::span<const std::uint8_t> content,
                                                  const std::function<SecureBytes(Salt)>& kek_for_salt) {
  if (content.size() < kSaltSize) return fail(kUnwrapFailure);
  SecureBytes kek = kek_for_salt(Salt(content.data(), kSaltSize));
  auto dek = decrypt_aesgcm(KeyView(kek.data(), kKeySize), content.subspan(kSaltSize));
  if (!dek) return fail(kUnwrapFailure);
  if (dek->size() != kKeySize) return fail("The keystore holds a key of the wrong length");
  return std::move(*dek);
}

namespace {

// Whether nothing is at the path: it is missing, or a component on the way is not a folder. An
// error that leaves it open (no permission, an I/O error) is not taken for absence.
bool absent(const fs::path& path, int* error = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  const int err = errno;
  if (error != nullptr) *error = err;
  return err == ENOENT || err == ENOTDIR;
}

std::string this_machine() { return platform::machine_identifier().value_or(build::kFallbackMachineId); }

SecureBytes kek_from(std::string_view seed, detail::Salt salt) {
  return detail::derive_kek(detail::hardware_digest(this_machine()), seed, salt);
}

// A keystore is small: a salt and one sealed key.
constexpr std::size_t kKeystoreLimit = 4096;

Result<Bytes> read_keystore(const fs::path& data_dir) {
  const fs::path path = data_dir / kKeystoreFileName;
  auto content = read_kept_file(path, kKeystoreLimit);
  if (!content) return fail("Failed to read keystore: " + content.error());
  return content;
}

struct Opened {
  SecureBytes dek;
  SecureText seed;
};

// The keystore opened under one seed: under this machine's identifier, and when that fails, under
// the built-in fallback identifier that earlier versions used on machines whose identifier they
// could not read. Such a keystore is sealed again under the machine's own identifier (through a
// temporary file that is flushed and renamed into place), so the next start opens it directly.
Result<SecureBytes> open_under_seed(const fs::path& data_dir, std::span<const std::uint8_t> content,
                                    std::string_view seed) {
  const std::optional<std::string> identifier = platform::machine_identifier();
  const std::string own = identifier.value_or(build::kFallbackMachineId);
  const auto kek_under = [&](const std::string& machine) {
    return [&, digest = detail::hardware_digest(machine)](detail::Salt salt) {
      return detail::derive_kek(digest, seed, salt);
    };
  };
  auto dek = detail::open_keystore_content(content, kek_under(own));
  if (dek || !identifier || *identifier == build::kFallbackMachineId || dek.error() != kUnwrapFailure)
    return dek;
  auto old = detail::open_keystore_content(content, kek_under(build::kFallbackMachineId));
  if (!old) return dek;
  SecureBytes salt = random_bytes(kSaltSize);
  SecureBytes nonce = random_bytes(kNonceSize);
  SecureBytes kek = kek_under(own)(detail::Salt(salt.data(), kSaltSize));
  const Bytes resealed =
      detail::keystore_content(detail::Salt(salt.data(), kSaltSize), KeyView(kek.data(), kKeySize),
                               KeyView(old->data(), kKeySize), detail::Nonce(nonce.data(), kNonceSize));
  // The key is good either way: a keystore that cannot be rewritten now is tried again next start.
  (void)write_keystore(data_dir, resealed);
  return old;
}

// The keystore opened under the vault's seed. The seed file is tried first, then the copies in the
// credential store (the vault's own entry, then the unnamed entry of earlier versions); the first
// that opens the keystore is the vault's seed and is made so in both places. No seed is ever made
// here: a new one could not open this keystore.
Result<Opened> open_existing_keystore(const fs::path& data_dir) {
  auto content = read_keystore(data_dir);
  if (!content) return content.failure();
  SeedFile file = read_seed_file(data_dir);
  if (file.state == SeedFile::State::unreadable) return fail(unreadable_seed_message(file));
  const std::optional<SecureText> own_copy = read_own_seed_copy(data_dir);

  std::vector<const SecureText*> tried;
  std::optional<SecureText> unnamed_copy;
  Result<SecureBytes> last = fail(kUnwrapFailure);
  const auto attempt = [&](const SecureText& seed) -> bool {
    for (const SecureText* earlier : tried) {
      if (as_text(*earlier) == as_text(seed)) return false;
    }
    tried.push_back(&seed);
    last = open_under_seed(data_dir, *content, as_text(seed));
    return last.ok();
  };
  const auto opened_by = [&](const SecureText& seed) -> Result<Opened> {
    if (auto kept = keep_device_seed(data_dir, as_text(seed), file, own_copy); !kept) {
      // The key is good; the file is written again at the next start.
      std::cerr << "Failed to save the device seed " << (data_dir / kDeviceSeedFileName).string() << ": "
                << kept.error() << std::endl;
    }
    return Opened{std::move(last).value(), seed};
  };

  if (file.state == SeedFile::State::text) {
    if (attempt(file.seed)) return opened_by(file.seed);
    if (last.error() != kUnwrapFailure) return last.failure();
  }
  if (own_copy && attempt(*own_copy)) return opened_by(*own_copy);
  unnamed_copy = read_unnamed_seed_copy();
  if (unnamed_copy && attempt(*unnamed_copy)) return opened_by(*unnamed_copy);
  if (file.state == SeedFile::State::not_text && attempt(file.seed)) {
    // A vault first sealed while its seed file was not text: the built-in seed opens it. It is said
    // aloud, and the seed is neither copied into the credential store nor written anywhere.
    std::cout << "Device seed warning: " << (data_dir / kDeviceSeedFileName).string()
              << " is not text; the vault was opened with the built-in seed" << std::endl;
    return Opened{std::move(last).value(), file.seed};
  }
  if (!last && last.error() != kUnwrapFailure) return last.failure();
  if (file.state == SeedFile::State::missing) {
    return fail("The vault's device seed " + (data_dir / kDeviceSeedFileName).string() +
                " is missing, and no copy of it in the credential store opens its keystore " +
                (data_dir / kKeystoreFileName).string() +
                ". Put the device_seed of this vault back into that folder (from a copy of the folder) to "
                "open it; no new seed is made, because a new seed cannot open the existing keystore.");
  }
  if (file.state == SeedFile::State::not_text) {
    return fail("The vault's device seed " + (data_dir / kDeviceSeedFileName).string() +
                " is not text, and no seed opens its keystore. Put the device_seed of this vault back "
                "into that folder (from a copy of the folder) to open it.");
  }
  return fail(kUnwrapFailure);
}

}  // namespace

Result<SecureText> vault_seed(const fs::path& data_dir) {
  SeedFile file = read_seed_file(data_dir);
  if (file.state == SeedFile::State::text) return std::move(file.seed);
  int error = 0;
  if (absent(data_dir / kKeystoreFileName, &error)) return seed_for_new_keystore(data_dir);
  if (error != 0)
    return fail("Failed to read keystore: " + (data_dir / kKeystoreFileName).string() + " " +
                "cannot be read: " + os_error_text(error));
  auto opened = open_existing_keystore(data_dir);
  if (!opened) return opened.failure();
  return std::move(opened->seed);
}

Result<SecureBytes> derive_hardware_kek(std::span<const std::uint8_t, kSaltSize> salt,
                                        const fs::path& data_dir) {
  // The identifier and its digest are not secret: they can be recomputed on this machine by anyone.
  auto seed = vault_seed(data_dir);
  if (!seed) return seed.failure();
  return kek_from(as_text(*seed), salt);
}

Result<Bytes> seal_keystore(KeyView dek, const fs::path& data_dir) {
  SecureBytes salt = random_bytes(kSaltSize);
  SecureBytes nonce = random_bytes(kNonceSize);
  auto kek = derive_hardware_kek(detail::Salt(salt.data(), kSaltSize), data_dir);
  if (!kek) return kek.failure();
  return detail::keystore_content(detail::Salt(salt.data(), kSaltSize), KeyView(kek->data(), kKeySize), dek,
                                  detail::Nonce(nonce.data(), kNonceSize));
}

Status write_keystore(const fs::path& data_dir, std::span<const std::uint8_t> content) {
  (void)create_data_folder(data_dir);
  return write_file_atomic(data_dir / kKeystoreFileName, content, 0600);
}

Result<SecureBytes> open_master_key(const fs::path& data_dir) {
  auto opened = open_existing_keystore(data_dir);
  if (!opened) return opened.failure();
  return std::move(opened->dek);
}

namespace {

// What of a vault lies in the data folder without its keystore: the database or the documents.
std::optional<std::string> vault_without_keystore(const fs::path& data_dir) {
  for (const char* part : {"documents.db", "documents"}) {
    if (!absent(data_dir / part)) return part;
  }
  return std::nullopt;
}

}  // namespace

Result<SecureBytes> initialize_master_key(const fs::path& data_dir) {
  const fs::path keystore = data_dir / kKeystoreFileName;
  int error = 0;
  if (!absent(keystore, &error)) {
    if (error != 0)
      return fail("Failed to read keystore: " + keystore.string() +
                  " cannot be read: " + os_error_text(error));
    return open_master_key(data_dir);
  }

  // A new key is made only for a folder that holds no vault at all. Beside an existing database or
  // documents it would seal nothing that is there, and once written it would stand in the way of
  // the real keystore the user may still find.
  if (auto found = vault_without_keystore(data_dir)) {
    return fail("The vault's key file " + keystore.string() + " is missing, but its " + *found +
                " is still in " + data_dir.string() +
                ". Put the .keystore of this vault back into that folder (from a copy of the folder) "
                "to open it; no new key is made, because a new key cannot open the existing vault.");
  }

  // First start, as far as the check can tell. The keystore is only ever created, never written
  // over: when the check was wrong, or another start made one a moment ago, that keystore stays and
  // is the one opened.
  auto seed = seed_for_new_keystore(data_dir);
  if (!seed) return seed.failure();
  SecureBytes dek = random_bytes(kKeySize);
  SecureBytes salt = random_bytes(kSaltSize);
  SecureBytes nonce = random_bytes(kNonceSize);
  SecureBytes kek = kek_from(as_text(*seed), detail::Salt(salt.data(), kSaltSize));
  const Bytes content =
      detail::keystore_content(detail::Salt(salt.data(), kSaltSize), KeyView(kek.data(), kKeySize),
                               KeyView(dek.data(), kKeySize), detail::Nonce(nonce.data(), kNonceSize));
  (void)create_data_folder(data_dir);
  auto created = create_file_atomic(keystore, content, 0600);
  if (!created) return fail("Failed to save keystore: " + created.error());
  if (!*created) return open_master_key(data_dir);
  return dek;
}

}  // namespace quorvel::security
