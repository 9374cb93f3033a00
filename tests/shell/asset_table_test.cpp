/*
 * Checks how a request path becomes a body and a content type. The fixture compresses a few short
 * texts with Brotli and builds a table over them, which the tests query through the resolver, with
 * its fallbacks, or by exact key. The remaining tests need no table and pin the choice of content
 * type and the percent decoding by themselves.
 */
#include "lib/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// `size` goes in as the capacity of the buffer and comes back as the number of bytes written, so
// the buffer is cut to it before it is returned.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

const std::string kPage =
    "<!doctype html><html lang=\"en\"><title>Quorvel Vault</title><div id=\"root\"></div>";
const std::string kScript = "import './x.js';\nconsole.log('script');\n";
const std::string kStyle = "body{margin:0}";
// An SVG file whose first bytes look like a PNG: its type must still come from the name.
const std::string kIcon = std::string("\x89PNG\r\n\x1a\n", 8) + "<svg/>";
const std::string kAbout = "<p>about</p>";
const std::string kDocs = "<p>docs</p>";

// A small table like the embedded one, plus entries that show each fallback step.
class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest() {
    store("/about.html", kAbout);
    store("/assets/index-C9ZJb9jp.js", kScript);
    store("/assets/index-DjQDtb6i.css", kStyle);
    store("/docs/index.html", kDocs);
    store("/icon.svg", kIcon);
    store("/index.html", kPage);
    store("/photo.bin", std::string("\xff\xd8\xff\xe0", 4) + "jpeg");
    // These bytes skip store(), which would turn them into valid Brotli data. They have to stay
    // undecodable.
    broken_ = {1, 2, 3, 4, 5};
    // Runs after the last store(), since growing `names_` or `blobs_` can move their elements
    // while entries are being made from them.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      entries_.push_back({names_[i], blobs_[i].data(), blobs_[i].size()});
    }
    entries_.push_back({"/broken.js", broken_.data(), broken_.size()});
    table_ = AssetTable(entries_);
  }
  void store(const std::string& key, const std::string& text) {
    names_.push_back(key);
    blobs_.push_back(brotli(text));
  }
  // A miss is recorded as a failure and gives an empty string, so a loop over many paths carries
  // on instead of dereferencing an empty optional.
  std::string body(const std::string& path) {
    auto found = resolve_asset_request(table_, path);
    EXPECT_TRUE(found.has_value()) << path;
    return found ? std::string(found->body.begin(), found->body.end()) : std::string();
  }
  std::string type(const std::string& path) {
    auto found = resolve_asset_request(table_, path);
    return found ? found->content_type : std::string("<none>");
  }

  // `names_` and `blobs_` run in parallel: index i in both belongs to the same asset.
  std::vector<std::string> names_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  // A member, not a local, because its entry keeps a pointer to these bytes.
  std::vector<std::uint8_t> broken_;
  std::vector<AssetEntry> entries_;
  // Declared last and so destroyed first, before the bytes its entries point to.
  AssetTable table_;
};

TEST_F(AssetTableTest, RequestsResolveToTheirEntryOrFallBackToThePage) {
  struct Case {
    const char* path;
    const std::string* expected;
    const char* content_type;
  };
  // "/docs" matches neither "/docs" nor "/docs.html", so "/docs/index.html" answers. In
  // "/?x=1#/tray" the query and fragment play no part in the lookup, which leaves "/".
  const Case cases[] = {
      {"/", &kPage, "text/html"},
      {"", &kPage, "text/html"},
      {"/?x=1#/tray", &kPage, "text/html"},  // the route of the search window
      {"/index.html", &kPage, "text/html"},
      {"/index", &kPage, "text/html"},
      {"/settings", &kPage, "text/html"},  // no entry, no extension: the page
      {"/index%2Ehtml", &kPage, "text/html"},
      {"/about", &kAbout, "text/html"},  // "<path>.html"
      {"/docs", &kDocs, "text/html"},    // "<path>/index.html"
      {"/docs/", &kDocs, "text/html"},   // one trailing "/" is dropped
      {"/assets/index-C9ZJb9jp.js", &kScript, "text/javascript"},
      {"/assets/index-DjQDtb6i.css", &kStyle, "text/css"},
      {"/icon.svg", &kIcon, "image/svg+xml"},
      {"/missing.css", &kPage, "text/css"},  // the type follows the requested path, not the entry
      {"/Index.html", &kPage, "text/html"},  // keys are case-sensitive: falls back to the page
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(c.path), *c.expected) << c.path;
    EXPECT_EQ(type(c.path), c.content_type) << c.path;
  }
}

TEST_F(AssetTableTest, ScriptComesBackByteForByte) {
  const auto script = table_.get("/assets/index-C9ZJb9jp.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(std::string(script->begin(), script->end()), kScript);
  // get() takes the key as it stands and has no fallback, so a difference in case finds nothing
  // here, whereas the resolver would answer with the page.
  EXPECT_FALSE(table_.get("/assets/INDEX-C9ZJb9jp.js").has_value());
}

TEST_F(AssetTableTest, EntryThatDoesNotDecompressYieldsNothing) {
  EXPECT_FALSE(table_.get("/broken.js").has_value());
  // The page is in this table, yet it does not step in: a name that exists but cannot be
  // decompressed ends the search.
  EXPECT_FALSE(resolve_asset_request(table_, "/broken.js").has_value());
  // Without "/index.html" nothing answers a path that names no entry.
  AssetTable empty;
  EXPECT_FALSE(resolve_asset_request(empty, "/").has_value());
}

TEST(AssetContentType, SignatureBeforeExtensionExceptForSvg) {
  // The eight-byte PNG signature and one more byte. `text` matches no signature, so with it the
  // extension decides.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  const std::vector<std::uint8_t> text = {'h', 'i'};
  struct Case {
    const char* path;
    const std::vector<std::uint8_t>* content;
    const char* expected;
  };
  // "picture.js" with PNG bytes becomes image/png, while "logo.svg" with the same bytes keeps its
  // own type. An unknown or absent extension gives text/html, unlike ".bin".
  const Case cases[] = {
      {"logo.svg", &png, "image/svg+xml"},
      {"picture.js", &png, "image/png"},
      {"a.mjs", &text, "text/javascript"},
      {"a.json", &text, "application/json"},
      {"a.jsonld", &text, "application/ld+json"},
      {"a.ico", &text, "image/vnd.microsoft.icon"},
      {"a.styl", &text, "text/css"},
      {"a.txt", &text, "text/plain"},
      {"a.bin", &text, "application/octet-stream"},
      {"a.csv", &text, "text/csv"},
      {"a.rtf", &text, "application/rtf"},
      {"a.mp4", &text, "video/mp4"},
      {"a.unknown", &text, "text/html"},
      {"noext", &text, "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_content_type(c.path, *c.content), c.expected) << c.path;
}

TEST(PercentDecodeLossy, DecodesAndReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("/index%2Ehtml"), "/index.html");
  // "%zz" has no hex digits and "%4" is one digit short, so both stay as written.
  EXPECT_EQ(percent_decode_lossy("a%zzb%4"), "a%zzb%4");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  // The byte 0xFF never occurs in UTF-8, so it is replaced by U+FFFD, which is EF BF BD when
  // encoded.
  EXPECT_EQ(percent_decode_lossy("x%FFy"), "x\xEF\xBF\xBDy");
  // A plus sign stays a plus sign; the form-encoding rule that reads it as a space does not apply.
  EXPECT_EQ(percent_decode_lossy("a+b"), "a+b");
}

}  // namespace
}  // namespace quorvel
