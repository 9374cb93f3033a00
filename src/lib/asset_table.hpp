#pragma once
// The web front end built into the program: one entry a file, keyed by its URL path ("/index.html"),
// each value compressed with Brotli when the program is built. Lookups decompress into a new buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/secure_bytes.hpp"

namespace quorvel {

struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  // The decompressed bytes of the entry under `key`, compared exactly; nothing when there is no such
  // entry or it does not decompress.
  std::optional<Bytes> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries_;
};

struct AssetResponse {
  Bytes body;
  std::string content_type;
};

// Answers a request of the app's page scheme for the URL path `url_path` (the text after scheme and
// host; a query or fragment is cut off). A path naming no entry falls back to "<path>.html",
// "<path>/index.html" and last "index.html". Nothing when even that fails.
std::optional<AssetResponse> resolve_asset_request(const AssetTable& table, std::string_view url_path);

// The content type served for `path`, judged from its name and the first bytes of `content`.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> content);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The table compiled into the program (generated at build time from the front end's build output).
AssetTable embedded_asset_table();

}  // namespace quorvel
