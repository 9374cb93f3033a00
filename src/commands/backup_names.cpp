/*
 * Turns archive entry names into path components at or below "documents", and checks or repairs
 * text as UTF-8. Dots in a name are resolved as text, without touching the file system. The two
 * UTF-8 functions share one sequence decoder and differ in how they treat a bad sequence: one
 * stops, the other replaces it.
 */
#include "commands/backup_names.hpp"

#include <cstdint>

namespace quorvel::commands::backup {

std::optional<std::vector<std::string>> documents_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start) components.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  // Tests the name as written, so "./documents/a" is refused; the second test below sees the
  // resolved form and refuses "documents/../a".
  if (components.empty() || components.front() != "documents") return std::nullopt;

  std::vector<std::string> kept;
  for (std::string_view component : components) {
    if (component == ".") continue;
    if (component == "..") {
      // Nothing is left to step out of, as at the second ".." of "documents/../../a".
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.emplace_back(component);
  }
  if (kept.empty() || kept.front() != "documents") return std::nullopt;
  return kept;
}

// A backslash ends a folder name here, although the splitting above breaks names only at "/".
bool names_folder(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 with `maximal` set to the length of the longest
// prefix that could still have begun a valid sequence (at least 1).
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, std::size_t& maximal) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED and
    // values above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t b = byte(at + i);
    const bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    maximal = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t maximal = 0;
    const std::size_t length = utf8_sequence(bytes, at, maximal);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t maximal = 0;
    const std::size_t length = utf8_sequence(bytes, at, maximal);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole broken prefix, so E2 82 41 becomes one U+FFFD followed by "A".
      at += maximal;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace quorvel::commands::backup
