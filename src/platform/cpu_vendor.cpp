/*
 * Derives a vendor string from text its callers have already read. Register text goes through the
 * hex parser, a shift and the two-digit formatter. Text made of "name : value" lines is searched
 * by name first, and only an implementer value then takes the hex route; other vendor values are
 * returned as written.
 */
#include "platform/cpu_vendor.hpp"

#include <charconv>
#include <cstdint>

namespace quorvel::platform {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A hexadecimal number written with or without "0x", nothing else.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first character that is no digit, so "41z" would pass as 0x41
  // without the check on `end`. A number beyond 64 bits is caught by `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> implementer_text(std::uint64_t code) {
  // 0 is reserved for software use: no vendor.
  if (code == 0 || code > 0xff) return std::nullopt;
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'0', 'x', kDigits[code >> 4], kDigits[code & 0x0f]};
}

// The value of the first "name : value" line whose name is exactly `name`.
std::optional<std::string_view> field(std::string_view cpuinfo, std::string_view name) {
  while (!cpuinfo.empty()) {
    const auto end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != name) continue;
    return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> vendor_from_midr(std::string_view midr_text) {
  auto value = parse_hex(midr_text);
  if (!value) return std::nullopt;
  // For 0x410fd083 the shift leaves 0x41; the mask drops whatever stands above bit 31.
  return implementer_text((*value >> 24) & 0xff);
}

std::optional<std::string> vendor_from_cpuinfo(std::string_view cpuinfo) {
  // An implementer line settles the answer: when its value does not parse or is out of range, the
  // names below are not tried.
  if (auto implementer = field(cpuinfo, "CPU implementer")) {
    auto code = parse_hex(*implementer);
    return code ? implementer_text(*code) : std::nullopt;
  }
  for (std::string_view name : {"vendor_id", "mvendorid"}) {
    if (auto value = field(cpuinfo, name); value && !value->empty()) return std::string(*value);
  }
  return std::nullopt;
}

}  // namespace quorvel::platform
