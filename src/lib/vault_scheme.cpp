#include "lib/vault_scheme.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "support/hex.hpp"
#include "support/utf8.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Every non-overlapping occurrence, left to right, in one pass: text that the removal brings
// together is not looked at again.
std::string remove_all(std::string_view text, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The regular file the path names, resolved, when it lies strictly inside the documents folder.
std::optional<fs::path> confined(const fs::path& documents, const std::string& path_text) {
  // A decoded NUL would cut the path short inside the file system calls: such a path names nothing.
  if (path_text.find('\0') != std::string::npos) return std::nullopt;
  fs::path path(path_text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(documents, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (in_root != root.end() || in_real == real.end()) return std::nullopt;
  return real;
}

}  // namespace

std::string vault_url_path(std::string_view url) {
  std::string stripped = remove_all(remove_all(url, "vault://localhost/"), "vault://");
  std::string decoded = percent_decode(stripped);
  return is_valid_utf8(decoded) ? decoded : stripped;
}

VaultResponse handle_vault_request(const fs::path& data_dir, security::KeyView key, std::string_view url) {
  VaultResponse response;
  auto path = confined(data_dir / "documents", vault_url_path(url));
  if (!path) return response;
  auto plain = security::decrypt_file_resource(key, *path);
  if (!plain) return response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "image/jpeg"}};
  response.body = std::move(*plain);
  return response;
}

VaultResponse handle_vault_request(const AppState& state, std::string_view url) {
  SecureBytes key = state.master_key_copy();
  if (key.size() != security::kKeySize) return {};
  return handle_vault_request(state.data_dir(), security::KeyView(key.data(), security::kKeySize), url);
}

}  // namespace quorvel
