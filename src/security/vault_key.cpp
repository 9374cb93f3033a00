#include "security/vault_key.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "build_config.hpp"
#include "platform/machine_identity.hpp"
#include "security/blob.hpp"
#include "security/data_folder.hpp"
#include "security/device_seed.hpp"
#include "security/keystore.hpp"
#include "security/random.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnwrapFailure = "Failed to unwrap DEK! Ensure you are on the original machine.";

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

}  // namespace

SecureBytes derive_hardware_kek(std::span<const std::uint8_t, kSaltSize> salt, const fs::path& data_dir) {
  // The identifier and its digest are not secret: they can be recomputed on this machine by anyone.
  const std::string identifier = platform::machine_identifier().value_or(build::kFallbackMachineId);
  const std::string hardware_digest = sha256_hex(identifier);

  SecureText seed = obtain_device_seed(data_dir);
  SecureText input;
  input.reserve(hardware_digest.size() + 1 + seed.size());
  input.insert(input.end(), hardware_digest.begin(), hardware_digest.end());
  input.push_back(':');
  input.insert(input.end(), seed.begin(), seed.end());

  auto kek = derive_argon2id(as_bytes(as_text(input)), salt);
  if (!kek) {
    std::fputs("Hardware KEK Derivation failed\n", stderr);
    std::abort();
  }
  return std::move(*kek);
}

Bytes seal_keystore(KeyView dek, const fs::path& data_dir) {
  SecureBytes salt = random_bytes(kSaltSize);
  SecureBytes kek =
      derive_hardware_kek(std::span<const std::uint8_t, kSaltSize>(salt.data(), kSaltSize), data_dir);
  Bytes blob = encrypt_aesgcm(KeyView(kek.data(), kKeySize), dek);
  Bytes content(salt.begin(), salt.end());
  content.insert(content.end(), blob.begin(), blob.end());
  return content;
}

Status write_keystore(const fs::path& data_dir, std::span<const std::uint8_t> content) {
  (void)create_data_folder(data_dir);
  return write_file_atomic(data_dir / kKeystoreFileName, content, 0600);
}

Result<SecureBytes> initialize_master_key(const fs::path& data_dir) {
  const fs::path keystore = data_dir / kKeystoreFileName;
  std::error_code ec;
  if (!fs::exists(keystore, ec) || ec) {
    SecureBytes dek = random_bytes(kKeySize);
    Bytes content = seal_keystore(KeyView(dek.data(), kKeySize), data_dir);
    if (auto written = write_keystore(data_dir, content); !written) {
      return fail("Failed to save keystore: " + written.error());
    }
    return dek;
  }

  auto content = read_file(keystore);
  if (!content) return fail("Failed to read keystore: " + content.error());
  if (content->size() < kSaltSize) return fail(kUnwrapFailure);
  auto salt = std::span<const std::uint8_t, kSaltSize>(content->data(), kSaltSize);
  SecureBytes kek = derive_hardware_kek(salt, data_dir);
  auto dek = decrypt_aesgcm(KeyView(kek.data(), kKeySize), std::span(*content).subspan(kSaltSize));
  if (!dek) return fail(kUnwrapFailure);
  if (dek->size() != kKeySize) return fail("The keystore holds a key of the wrong length");
  return std::move(*dek);
}

}  // namespace quorvel::security
