#pragma once
// The device seed: a random text that belongs to one vault. The vault's own copy is the file
// "device_seed" in its data folder; the credential store keeps a second copy in an entry named by
// the data folder, so vaults in different folders never share or overwrite one entry. Vaults of
// earlier versions may have their seed only in the store's one entry without a folder name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::security {

inline constexpr const char* kCredentialService = "app.quorvel.vault";
inline constexpr const char* kCredentialAccount = "hardware_seed";
// A seed this program makes is 64 characters; a seed file far larger is not one.
inline constexpr std::size_t kDeviceSeedLimit = 4096;

// What the seed file holds.
struct SeedFile {
  enum class State {
    missing,     // there is no file
    text,        // `seed` is its whole content
    not_text,    // a regular file whose content is not UTF-8: it stands for the built-in seed, in `seed`
    unreadable,  // anything else (no permission, a FIFO, a link, too large); `problem` names it and says what
  };
  State state = State::missing;
  SecureText seed;
  std::string problem;
};
SeedFile read_seed_file(const std::filesystem::path& data_dir);

// The name of the vault's entry in the credential store: the data folder's absolute path.
std::string vault_entry_name(const std::filesystem::path& data_dir);

// The copies of a seed in the credential store that may be this vault's: its own entry, and the
// entry without a folder name of earlier versions. A copy that cannot be read is missing; when the
// vault's own entry cannot be read, a "Keychain warning: {} - falling back to local file" line
// goes to standard output.
std::optional<SecureText> read_own_seed_copy(const std::filesystem::path& data_dir);
std::optional<SecureText> read_unnamed_seed_copy();

// Makes `seed` the vault's seed in both places: the seed file is written when it does not hold it,
// and the vault's entry is set when `own_copy` differs (a failure to store it is left unsaid: the
// failed read of the copy has printed its warning). A failure to write the file is returned.
Status keep_device_seed(const std::filesystem::path& data_dir, std::string_view seed, const SeedFile& file,
                        const std::optional<SecureText>& own_copy);

// The seed a first keystore of the data folder is sealed with: the seed file's, or when there is
// none, a new seed of 64 lowercase hexadecimal characters written to the file (never over one that
// appeared meanwhile; that one is used then) and stored in the vault's entry. A seed file that
// cannot be read is refused with a message naming it. Only for a folder without a keystore.
Result<SecureText> seed_for_new_keystore(const std::filesystem::path& data_dir);

// The failure for a seed file that cannot be read: names the file and what was found.
std::string unreadable_seed_message(const SeedFile& file);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace quorvel::security
