// The table generated at build time from the front end's build output.
#ifdef QUORVEL_HAS_EMBEDDED_ASSETS
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lib/asset_table.hpp"

namespace quorvel {
namespace {

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedAssets, EveryEntryDecompressesAndThePageFindsWhatItNames) {
  const AssetTable table = embedded_asset_table();
  ASSERT_FALSE(table.entries().empty());
  for (const AssetEntry& entry : table.entries()) {
    EXPECT_TRUE(entry.key.starts_with('/')) << entry.key;
    EXPECT_TRUE(table.get(entry.key).has_value()) << entry.key;
  }
  const auto root = resolve_asset_request(table, "/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->content_type, "text/html");
  const std::string page = text_of(root->body);
  EXPECT_NE(page.find("<title>Quorvel Vault</title>"), std::string::npos);

  // Every script and style sheet the page names is in the table, served with a type the web view runs.
  const std::regex reference(R"re((?:src|href)="(/assets/[^"]+\.(js|css))")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator();
       ++it) {
    const std::string key = (*it)[1];
    ASSERT_TRUE(table.contains(key)) << key;
    const auto served = resolve_asset_request(table, key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(served->content_type, (*it)[2] == "js" ? "text/javascript" : "text/css") << key;
  }
}

}  // namespace
}  // namespace quorvel
#endif
