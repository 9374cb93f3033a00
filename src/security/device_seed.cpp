/*
 * Reads, copies and first makes a vault's device seed, kept in a file of the data folder and in a
 * credential store entry. The file is sorted into a SeedFile state first, which decides whether
 * its seed serves, a new one is made or the caller gets a failure. For a new keystore the file is
 * written before the store is tried, so a failing store costs a printed warning and not the seed.
 */
#include "security/device_seed.hpp"

#include <cerrno>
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

// Decodes one character per round: the lead byte gives the count of continuation bytes and the
// smallest code that needs that length. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9, at least 0x80,
// and passes; C0 80 gives 0 and is refused. Empty text passes, so an empty seed file counts as
// text.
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
    // The last continuation byte sits at i + extra, so a character cut off by the end of the text
    // is refused before it is read.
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

}  // namespace

SeedFile read_seed_file(const fs::path& data_dir) {
  SeedFile file;
  int os_error = 0;
  auto content = read_kept_file_secure(data_dir / kDeviceSeedFileName, kDeviceSeedLimit, &os_error);
  if (!content) {
    // A missing file or folder keeps the default state, missing, on which seed_for_new_keystore
    // makes a new seed. Other failures must stay apart from it, or an existing seed would be taken
    // for none.
    if (os_error == ENOENT || os_error == ENOTDIR) return file;
    file.state = SeedFile::State::unreadable;
    file.problem = content.error();
    return file;
  }
  SecureText seed(content->begin(), content->end());
  if (!is_utf8(as_text(seed))) {
    file.state = SeedFile::State::not_text;
    file.seed = text_of(build::kFallbackDeviceSeed);
    return file;
  }
  file.state = SeedFile::State::text;
  file.seed = std::move(seed);
  return file;
}

std::string unreadable_seed_message(const SeedFile& file) {
  return "The vault's device seed " + file.problem +
         ". It must be the regular file this vault wrote; put it back (from a copy of the data folder) to "
         "open the vault.";
}

// Works on the text of the path: /a/x/../b becomes /a/b, but links are not resolved. When the
// absolute path cannot be had, the path as given is normalised instead.
std::string vault_entry_name(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(data_dir, ec);
  return (ec ? data_dir : absolute).lexically_normal().string();
}

namespace {

void keychain_warning(const std::string& cause) {
  std::cout << "Keychain warning: " << cause << " - falling back to local file" << std::endl;
}

}  // namespace

std::optional<SecureText> read_own_seed_copy(const fs::path& data_dir) {
  auto stored = platform::read_credential(kCredentialService, kCredentialAccount, vault_entry_name(data_dir));
  if (stored) return std::move(stored).value();
  keychain_warning(stored.error());
  return std::nullopt;
}

std::optional<SecureText> read_unnamed_seed_copy() {
  auto stored = platform::read_credential(kCredentialService, kCredentialAccount, "");
  if (stored) return std::move(stored).value();
  return std::nullopt;
}

// Each half is skipped when its copy already matches. A not_text file is rewritten even when
// `seed` equals the built-in seed it stands for, since its bytes do not hold that text.
Status keep_device_seed(const fs::path& data_dir, std::string_view seed, const SeedFile& file,
                        const std::optional<SecureText>& own_copy) {
  if (!own_copy || as_text(*own_copy) != seed) {
    // A store that could not give the copy has said so already; the file serves alone then.
    (void)platform::store_credential(kCredentialService, kCredentialAccount, vault_entry_name(data_dir),
                                     seed);
  }
  if (file.state == SeedFile::State::text && as_text(file.seed) == seed) return {};
  return write_file_atomic(data_dir / kDeviceSeedFileName, as_bytes(seed), 0600);
}

Result<SecureText> seed_for_new_keystore(const fs::path& data_dir) {
  SeedFile file = read_seed_file(data_dir);
  switch (file.state) {
    case SeedFile::State::text:
    case SeedFile::State::not_text:
      return std::move(file.seed);
    case SeedFile::State::unreadable:
      return fail(unreadable_seed_message(file));
    case SeedFile::State::missing:
      break;
  }
  SecureBytes raw = random_bytes(32);
  std::string hex = to_hex(raw);
  SecureText seed(hex.begin(), hex.end());
  // The hex text lies in a plain std::string, so it is wiped once the SecureText has its copy.
  secure_wipe(hex.data(), hex.size());
  // The file is only ever created, never written over: when one appeared since the check (another
  // start at the same moment), its seed is the one the keystore is sealed with, and it is used
  // instead; the credential store is then left to that start.
  (void)create_data_folder(data_dir);
  auto created = create_file_atomic(data_dir / kDeviceSeedFileName, as_bytes(as_text(seed)), 0600);
  if (!created) {
    return fail("Failed to save the device seed " + (data_dir / kDeviceSeedFileName).string() + ": " +
                created.error());
  }
  // False means the file was already there. It is read afresh and may turn out as text or as the
  // built-in seed; one that is gone again is a failure, with no second attempt.
  if (!*created) {
    file = read_seed_file(data_dir);
    if (file.state == SeedFile::State::unreadable) return fail(unreadable_seed_message(file));
    if (file.state == SeedFile::State::missing) return fail("The device seed vanished while it was made");
    return std::move(file.seed);
  }
  if (auto stored = platform::store_credential(kCredentialService, kCredentialAccount,
                                               vault_entry_name(data_dir), as_text(seed));
      !stored) {
    keychain_warning(stored.error());
  }
  return seed;
}

}  // namespace quorvel::security
