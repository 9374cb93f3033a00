#include "lib/vault_scheme.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "support/fault_point.hpp"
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

// The path, resolved, when it lies strictly inside the documents folder. What is found there is
// checked once it is open (a regular file of a page's size), not here: a check by path would say
// nothing of what the open then finds.
std::optional<fs::path> confined(const fs::path& documents, const std::string& path_text) {
  // A decoded NUL would cut the path short inside the file system calls: such a path names nothing.
  if (path_text.find('\0') != std::string::npos) return std::nullopt;
  fs::path path(path_text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(documents, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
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
  test_event("vault_request.resolved");
  auto plain = security::decrypt_file_resource(key, *path);
  if (!plain) return response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "image/jpeg"}};
  response.body = std::move(*plain);
  return response;
}

VaultResponse handle_vault_request(const AppState& state, std::string_view url) noexcept {
  // Served on a worker: whatever goes wrong (memory running out, say) is a not-found answer, never
  // an exception that would end the program.
  try {
    SecureBytes key = state.master_key_copy();
    if (key.size() != security::kKeySize) return {};
    return handle_vault_request(state.data_dir(), security::KeyView(key.data(), security::kKeySize), url);
  } catch (...) {
    return {};
  }
}

}  // namespace quorvel
