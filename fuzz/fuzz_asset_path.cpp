// Page requests against a small asset table: every request is answered from the table (never from
// anything else), with "index.html" as the last resort, and with one of the known content types.
#include <brotli/encode.h>

#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/asset_table.hpp"

using quorvel::fuzz::require;

namespace {

// The member order follows the data: files are compressed into compressed, entries hold raw
// pointers into those buffers, and table is built from entries. The buffers in compressed must
// therefore not be resized or freed while entries is in use.
struct Fixture {
  // "/icon.svg" starts with the PNG signature, so its name and its bytes point to different types.
  // The contents are all distinct text, which lets a response body be matched back to an entry.
  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", "<!doctype html><div id=\"root\"></div>"},
      {"/assets/index-C9ZJb9jp.js", "console.log('script')"},
      {"/assets/index-DjQDtb6i.css", "body{margin:0}"},
      {"/icon.svg", "\x89PNG\r\n\x1a\n not really"},
      {"/logo.svg", "<svg/>"},
      {"/guide/index.html", "guide page"},
      {"/notes.html", "notes page"},
  };
  std::vector<std::vector<std::uint8_t>> compressed;
  std::vector<quorvel::AssetEntry> entries;
  quorvel::AssetTable table;

  Fixture() {
    compressed.reserve(files.size());
    for (const auto& [key, content] : files) {
      // Brotli's worst-case bound for the content plus 16 spare bytes, so the one-shot encoder has
      // room even for short text that does not shrink.
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
      // Goes in as the buffer's capacity and comes back as the number of bytes written; the resize
      // below trims the buffer to that length, which later becomes the entry's size.
      std::size_t size = out.size();
      require(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    content.size(), reinterpret_cast<const std::uint8_t*>(content.data()),
                                    &size, out.data()) != 0,
              "fixture compressed");
      out.resize(size);
      compressed.push_back(std::move(out));
    }
    // Runs only after every buffer has its final length, since a pointer taken before the trimming
    // or before a buffer is moved into place would be harder to keep valid.
    for (std::size_t i = 0; i < files.size(); ++i) {
      entries.push_back({files[i].first, compressed[i].data(), compressed[i].size()});
    }
    table = quorvel::AssetTable(entries);
  }
};

// Null until LLVMFuzzerInitialize has run, which libFuzzer calls before the first input.
Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return quorvel::fuzz::make_fixture(fixture); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view of the raw input: it may be empty, hold zero bytes or not be valid UTF-8, and it has no
  // terminator.
  const std::string_view path = quorvel::fuzz::as_view(data, size);
  auto response = quorvel::resolve_asset_request(fixture->table, path);
  require(response.has_value(), "every request is answered while index.html is in the table", path);
  const std::string body(response->body.begin(), response->body.end());
  bool from_table = false;
  // The comparison is with the uncompressed contents, so a body still in Brotli form would fail
  // here.
  for (const auto& file : fixture->files) from_table = from_table || file.second == body;
  require(from_table, "the answer is one of the table's files", path);
  static const std::set<std::string> kTypes = {"image/svg+xml",
                                               "text/css",
                                               "text/csv",
                                               "text/html",
                                               "image/vnd.microsoft.icon",
                                               "text/javascript",
                                               "application/json",
                                               "application/ld+json",
                                               "video/mp4",
                                               "application/rtf",
                                               "text/plain",
                                               "application/octet-stream",
                                               "image/png",
                                               "image/jpeg",
                                               "image/gif",
                                               "image/webp",
                                               "image/bmp",
                                               "application/pdf",
                                               "font/woff",
                                               "font/woff2",
                                               "application/wasm",
                                               "application/gzip",
                                               "application/zip"};
  // The match is on the whole string: "text/html" passes, while "text/html; charset=utf-8" would
  // not.
  require(kTypes.contains(response->content_type), "a known content type", response->content_type);
  return 0;
}
