/*
 * Turns a page's URL path into the unpacked bytes of a built-in asset and a content type.
 * resolve_asset_request trims and decodes the path, tries a fixed order of keys and unpacks the
 * first one present through AssetTable::get. asset_content_type then judges the type from the
 * requested path together with the unpacked bytes. The table is only read, and each lookup has its
 * own decoder and buffer, so calls share no changing state.
 */
#include "lib/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/hex.hpp"

namespace quorvel {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so they end in the last branch
  // with 0, as do stray continuation bytes and anything above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // Four lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong forms,
    // ED to shut out surrogates (U+D800 to U+DFFF), F4 to stay within U+10FFFF.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this also keeps the loop below
  // inside the string.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

std::string_view extension_of(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return path.substr(dot + 1);
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view signature,
                       std::size_t offset = 0) {
  if (content.size() < offset + signature.size()) return false;
  return std::memcmp(content.data() + offset, signature.data(), signature.size()) == 0;
}

// Binary formats recognised from their first bytes. Text formats are left to the extension.
std::optional<std::string> sniffed_type(std::span<const std::uint8_t> content) {
  using namespace std::string_view_literals;
  struct Signature {
    std::string_view magic;
    std::size_t offset;
    const char* type;
  };
  static const std::array signatures{
      Signature{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"},
      Signature{"\xff\xd8\xff"sv, 0, "image/jpeg"},
      Signature{"GIF87a"sv, 0, "image/gif"},
      Signature{"GIF89a"sv, 0, "image/gif"},
      Signature{"WEBP"sv, 8, "image/webp"},
      Signature{"BM"sv, 0, "image/bmp"},
      Signature{"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"},
      Signature{"%PDF-"sv, 0, "application/pdf"},
      Signature{"wOFF"sv, 0, "font/woff"},
      Signature{"wOF2"sv, 0, "font/woff2"},
      Signature{"\x00"
                "asm"sv,
                0, "application/wasm"},
      Signature{"ftyp"sv, 4, "video/mp4"},
      Signature{"\x1f\x8b"sv, 0, "application/gzip"},
      Signature{"PK\x03\x04"sv, 0, "application/zip"},
  };
  for (const auto& s : signatures) {
    // The only entry at offset 8 is WEBP, whose tag counts only inside a RIFF container; the four
    // bytes between the two tags are not looked at.
    if (s.offset == 8 && !starts_with_bytes(content, "RIFF")) continue;
    if (starts_with_bytes(content, s.magic, s.offset)) return std::string(s.type);
  }
  return std::nullopt;
}

}  // namespace

// A linear scan, so with duplicate keys the first entry wins. The pointer refers to the storage
// behind the span, not to a copy.
const AssetEntry* AssetTable::find(std::string_view key) const {
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::nullopt;
  Bytes out;
  out.reserve(entry->size);
  std::size_t available_in = entry->size;
  const std::uint8_t* next_in = entry->data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 16384> chunk{};
  // All the input is offered at once, so a full chunk is the one reason to go round again. Each
  // round appends only what was written, up to next_out: 40000 bytes need at least three rounds of
  // at most 16384.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result =
        BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Cut-off input ends the loop asking for more input and corrupt input ends it with an error;
  // either way the partial output is dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  const std::string bytes = percent_decode(text);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // Only one byte is skipped per replacement, so decoding picks up again at the next valid
      // character: E2 82 41 gives two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> content) {
  // For .svg the name decides before the bytes; for other paths a known signature beats the
  // extension, so PNG bytes under "a.txt" are served as image/png.
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniffed_type(content)) return *sniffed;
  const std::string_view ext = extension_of(path);
  struct ByExtension {
    std::string_view ext;
    const char* type;
  };
  static const std::array table{
      ByExtension{"css", "text/css"},
      ByExtension{"less", "text/css"},
      ByExtension{"sass", "text/css"},
      ByExtension{"styl", "text/css"},
      ByExtension{"csv", "text/csv"},
      ByExtension{"html", "text/html"},
      ByExtension{"ico", "image/vnd.microsoft.icon"},
      ByExtension{"js", "text/javascript"},
      ByExtension{"mjs", "text/javascript"},
      ByExtension{"json", "application/json"},
      ByExtension{"jsonld", "application/ld+json"},
      ByExtension{"mp4", "video/mp4"},
      ByExtension{"rtf", "application/rtf"},
      ByExtension{"svg", "image/svg+xml"},
      ByExtension{"txt", "text/plain"},
      ByExtension{"bin", "application/octet-stream"},
  };
  for (const auto& entry : table) {
    if (entry.ext == ext) return entry.type;
  }
  return "text/html";
}

std::optional<AssetResponse> resolve_asset_request(const AssetTable& table, std::string_view url_path) {
  std::string_view raw = url_path;
  // npos is the largest value, so min picks the earlier mark, or the whole text when there is
  // neither. Cutting before decoding keeps an encoded %3F as part of the path.
  raw = raw.substr(0, std::min(raw.find('?'), raw.find('#')));
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const auto as_key = [](std::string candidate) {
    return candidate.starts_with('/') ? candidate : "/" + candidate;
  };
  // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html", in
  // that order.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const std::string key = as_key(candidate);
    if (!table.contains(key)) continue;
    auto body = table.get(key);
    // An entry that is present but cannot be unpacked ends the search; no later candidate is tried
    // in its place.
    if (!body) return std::nullopt;
    std::string type = asset_content_type(path, *body);
    return AssetResponse{std::move(*body), std::move(type)};
  }
  return std::nullopt;
}

}  // namespace quorvel
