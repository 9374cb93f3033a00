// Secure buffers are wiped before their memory goes back to the heap: a test-build hook shows each
// released block right after the wipe, so a block that still holds a byte of what it carried fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "lib/vault_scheme.hpp"
#include "security/blob.hpp"
#include "support/files.hpp"
#include "support/secure_bytes.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

std::mutex released_mutex;
std::vector<std::vector<std::uint8_t>> released;

void record_release(const void* data, std::size_t size) {
  std::lock_guard lock(released_mutex);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  released.emplace_back(bytes, bytes + size);
}

class SecureRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    released.clear();
    set_release_observer(record_release);
  }
  void TearDown() override { set_release_observer(nullptr); }

  static std::vector<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(released_mutex);
    return std::exchange(released, {});
  }
  static bool all_zero(const std::vector<std::uint8_t>& block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
  }
};

TEST_F(SecureRelease, KeyBufferAndSecretTextAreZeroOverTheirWholeCapacity) {
  {
    SecureBytes key(32, 0xA5);
    key.reserve(64);  // capacity beyond the length: the whole allocation must be wiped
    SecureText seed(64, 'f');
  }
  auto blocks = take();
  // The first 32-byte block (grown to 64), the 64-byte text.
  ASSERT_GE(blocks.size(), 3u);
  for (const auto& block : blocks)
    EXPECT_TRUE(all_zero(block)) << "a released block of " << block.size() << " bytes";
  EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.size() == 64; }));
}

TEST_F(SecureRelease, GrowingABufferWipesTheBlockItLeaves) {
  SecureBytes grown;
  grown.reserve(16);
  grown.assign(16, 0x5A);
  grown.push_back(0x5A);  // moves to a larger block; the old one is released now
  auto blocks = take();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size(), 16u);
  EXPECT_TRUE(all_zero(blocks[0]));
}

TEST_F(SecureRelease, OpenedPageImageIsWipedWhenReleasedAndAFailedOpeningLeavesNothing) {
  TempDir dir("quorvel-release");
  SecureBytes key(security::kKeySize, 0x11);
  SecureBytes other_key(security::kKeySize, 0x22);
  const std::string plain(5000, 'P');
  const fs::path stored = dir.path() / "page.png";
  ASSERT_TRUE(write_file_atomic(stored, as_bytes(plain)).ok());
  ASSERT_TRUE(
      security::encrypt_file_resource(security::KeyView(key.data(), key.size()), stored, stored).ok());
  take();

  {
    auto opened = security::decrypt_file_resource(security::KeyView(key.data(), key.size()), stored);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  }
  // Opened in place: the one buffer carries the blob's spare bytes too, and all of it is wiped.
  auto blocks = take();
  ASSERT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                          [&](const auto& b) { return b.size() >= plain.size() + security::kBlobOverhead; }));
  for (const auto& block : blocks) EXPECT_TRUE(all_zero(block));

  // Under the wrong key the decryption runs before the tag is refused; what it wrote is wiped too.
  EXPECT_FALSE(
      security::decrypt_file_resource(security::KeyView(other_key.data(), other_key.size()), stored));
  blocks = take();
  ASSERT_FALSE(blocks.empty());
  for (const auto& block : blocks) EXPECT_TRUE(all_zero(block));
}

TEST_F(SecureRelease, AServedPageImageIsTheOpenedBufferItselfAndIsWipedWithTheResponse) {
  TempDir dir("quorvel-release");
  SecureBytes key(security::kKeySize, 0x33);
  const security::KeyView view(key.data(), key.size());
  const std::string plain(64 * 1024, 'I');
  const fs::path page = dir.path() / "documents" / "doc" / "page-0.png";
  fs::create_directories(page.parent_path());
  ASSERT_TRUE(write_file_atomic(page, as_bytes(plain)).ok());
  ASSERT_TRUE(security::encrypt_file_resource(view, page, page).ok());
  take();

  auto response =
      std::make_unique<VaultResponse>(handle_vault_request(dir.path(), view, "vault://" + page.string()));
  ASSERT_EQ(response->status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), plain);
  // Serving made no copy of the image that it then let go of: the opened buffer is the body.
  for (const auto& block : take())
    EXPECT_LT(block.size(), plain.size()) << "a copy of the image was released";

  response.reset();
  auto blocks = take();
  ASSERT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) {
    return b.size() >= plain.size();
  })) << "the body was not released through the wiping buffer";
  for (const auto& block : blocks) EXPECT_TRUE(all_zero(block));
}

// The database key's passphrase text (64 hexadecimal characters) exists only in wiping buffers:
// when the vault database is keyed, and when the older store is converted into it (ATTACH ... KEY).
TEST_F(SecureRelease, DatabasePassphraseTextIsWipedAfterKeying) {
  struct Case {
    const char* name;
    bool older_store;
    std::size_t passphrases;  // keyings that hold the passphrase text
  };
  const Case cases[] = {{"new vault", false, 1}, {"conversion of the older store", true, 2}};
  for (const auto& c : cases) {
    TempDir dir("quorvel-release");
    const fs::path data_dir = dir.path() / "app.quorvel.vault";
    if (c.older_store) {
      fs::create_directories(dir.path() / "com.dembrasol.document_manager");
      auto older = db::Connection::open(dir.path() / "com.dembrasol.document_manager" / "documents.db");
      ASSERT_TRUE(older.ok());
      ASSERT_TRUE(older->execute("CREATE TABLE documents (id INTEGER PRIMARY KEY, filename TEXT);").ok());
    }
    SecureBytes key(security::kKeySize, 0x3C);
    take();
    {
      auto db = db::init_db(data_dir, security::KeyView(key.data(), key.size()));
      ASSERT_TRUE(db.ok()) << c.name << ": " << db.error();
    }
    auto blocks = take();
    const auto texts =
        std::count_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.size() == 64; });
    EXPECT_GE(static_cast<std::size_t>(texts), c.passphrases) << c.name;
    for (const auto& block : blocks) EXPECT_TRUE(all_zero(block)) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing
