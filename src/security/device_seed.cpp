#include "security/device_seed.hpp"

#include <iostream>
#include <system_error>

#include "build_config.hpp"
#include "platform/credential_store.hpp"
#include "security/data_folder.hpp"
#include "security/random.hpp"
#include "security/vault_key.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quorvel::security {

namespace fs = std::filesystem;

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0, minimum = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      extra = 1, code = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      extra = 2, code = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      extra = 3, code = byte & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

SecureText text_of(std::string_view text) { return SecureText(text.begin(), text.end()); }

// The seed in the seed file, or the built-in fallback when the file is there but not readable text.
SecureText read_seed_file(const fs::path& seed_path) {
  auto content = read_file_secure(seed_path);
  if (!content) return text_of(build::kFallbackDeviceSeed);
  SecureText seed(content->begin(), content->end());
  if (!is_utf8(as_text(seed))) return text_of(build::kFallbackDeviceSeed);
  return seed;
}

SecureText create_seed(const fs::path& data_dir, const fs::path& seed_path) {
  SecureBytes raw = random_bytes(32);
  std::string hex = to_hex(raw);
  SecureText seed(hex.begin(), hex.end());
  secure_wipe(hex.data(), hex.size());
  // The file is only ever created, never written over: when one appeared since the check (another
  // start at the same moment), its seed is the one the keystore is sealed with, and it is used
  // instead; the credential store is then left as it is.
  (void)create_data_folder(data_dir);
  auto created = create_file_atomic(seed_path, as_bytes(as_text(seed)), 0600);
  if (created && !*created) return read_seed_file(seed_path);
  // Either may fail; the new seed still serves this derivation.
  (void)platform::store_credential(kCredentialService, kCredentialAccount, as_text(seed));
  return seed;
}

}  // namespace

SecureText obtain_device_seed(const fs::path& data_dir) {
  auto stored = platform::read_credential(kCredentialService, kCredentialAccount);
  if (stored) return std::move(stored).value();
  std::cout << "Keychain warning: " << stored.error() << " - falling back to local file" << std::endl;

  const fs::path seed_path = data_dir / kDeviceSeedFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(seed_path, ec)) || ec) return create_seed(data_dir, seed_path);
  return read_seed_file(seed_path);
}

}  // namespace quorvel::security
