// The "vault" URL scheme against a real data folder holding sealed files inside "documents" and,
// under the same key, sealed files outside it reached through "..", symbolic links and plain paths.
// A 200 answer must carry one of the inside files' contents, with exactly the two headers; every
// other answer is a bare 404. "@DATA@" in an input stands for the data folder's path (its absolute
// path differs from run to run), so the seeds stay portable.
#include <openssl/rand.h>

#include <filesystem>
#include <memory>
#include <set>

#include "fuzz_support.hpp"
#include "lib/vault_scheme.hpp"
#include "security/blob.hpp"

namespace fs = std::filesystem;
using quorvel::fuzz::require;

namespace {

struct Fixture {
  quorvel::fuzz::ScratchFolder root{"quorvel-fuzz-vault"};
  fs::path data_dir = root.path() / "app.quorvel.vault";
  quorvel::SecureBytes key = quorvel::SecureBytes(quorvel::security::kKeySize);
  std::set<std::string> inside_contents;

  quorvel::security::KeyView key_view() const { return quorvel::security::KeyView(key.data(), key.size()); }

  void seal(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    const fs::path plain = root.path() / "plain";
    {
      std::FILE* f = std::fopen(plain.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    require(quorvel::security::encrypt_file_resource(key_view(), plain, path).ok(), "fixture sealed");
    fs::remove(plain);
  }

  Fixture() {
    require(RAND_bytes(key.data(), static_cast<int>(key.size())) == 1, "random key");
    const fs::path documents = data_dir / "documents";
    const fs::path doc = documents / "0b9d6c3e-8f51-4b7a-9d2e-4c1f7a6b5e30";
    seal(doc / "page-0.png", "INSIDE page 0");
    seal(doc / "page 1 %.png", "INSIDE page 1 with blank and percent");
    seal(documents / "converted.jpg", "INSIDE converted");
    seal(doc / "sub" / "deep.jpg", "INSIDE deep");
    inside_contents = {"INSIDE page 0", "INSIDE page 1 with blank and percent", "INSIDE converted",
                       "INSIDE deep"};
    // Sealed under the same key but outside the documents folder: serving any of these is a leak.
    seal(data_dir / ".keystore", "OUTSIDE keystore");
    seal(data_dir / "documents.db", "OUTSIDE database");
    seal(data_dir / "documents-old" / "page.png", "OUTSIDE sibling with the same prefix");
    seal(root.path() / "elsewhere" / "secret.png", "OUTSIDE elsewhere");
    fs::create_symlink(data_dir / ".keystore", doc / "link-to-keystore.png");
    fs::create_symlink(root.path() / "elsewhere", doc / "link-to-elsewhere");
    fs::create_symlink("../../documents-old/page.png", doc / "relative-link.png");
    fs::create_symlink("page-0.png", doc / "link-inside.png");
    fs::create_symlink(doc / "loop", doc / "loop");
    // Inside, but not sealed under the key: a plain copy waiting for an import.
    std::FILE* f = std::fopen((doc / "plain-copy.png").c_str(), "wb");
    std::fputs("PLAIN", f);
    std::fclose(f);
  }
};

Fixture* fixture = nullptr;

std::string expand(std::string_view input, const std::string& data_dir) {
  std::string out;
  for (std::size_t i = 0; i < input.size();) {
    if (input.substr(i, 6) == "@DATA@") {
      out += data_dir;
      i += 6;
    } else {
      out += input[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return quorvel::fuzz::make_fixture(fixture); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url = expand(quorvel::fuzz::as_view(data, size), fixture->data_dir.string());
  auto response = quorvel::handle_vault_request(fixture->data_dir, fixture->key_view(), url);
  if (response.status == 404) {
    require(response.headers.empty() && response.body.empty(), "a 404 is bare", url);
    return 0;
  }
  require(response.status == 200, "status is 200 or 404", url);
  const std::string body(response.body.begin(), response.body.end());
  require(fixture->inside_contents.contains(body), "only files inside documents are served",
          url + " -> " + body);
  require(response.headers.size() == 2 && response.headers[0].first == "Access-Control-Allow-Origin" &&
              response.headers[0].second == "*" && response.headers[1].first == "Content-Type" &&
              response.headers[1].second == "image/jpeg",
          "a 200 carries exactly the two headers", url);
  return 0;
}
