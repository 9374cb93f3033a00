#pragma once
// The "vault" URL scheme: serves stored page images decrypted. A pure function of the request URL,
// the data folder and the vault key, so the platform only has to wire it to its web view.
//
// "vault://localhost/<percent-encoded absolute path>" (or "vault://<...>") is answered 200 with the
// headers "Access-Control-Allow-Origin: *" and "Content-Type: image/jpeg" and the decrypted bytes when
// the path resolves (symbolic links and ".." included) to a regular file inside "<data>/documents"
// that opens under the key; every other request is answered 404 with no headers and an empty body.
// The body is the decrypted buffer itself, never a copy, so the image exists once in memory and is
// wiped wherever the response is finally released.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_state.hpp"
#include "security/blob.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel {

struct VaultResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  SecureBytes body;
};

VaultResponse handle_vault_request(const std::filesystem::path& data_dir, security::KeyView key,
                                   std::string_view url);
// With the vault's current key; nothing is served once the program has begun to end. Never throws.
VaultResponse handle_vault_request(const AppState& state, std::string_view url) noexcept;

// The path a vault URL names, after the prefix removal and percent-decoding (exposed for tests).
std::string vault_url_path(std::string_view url);

}  // namespace quorvel
