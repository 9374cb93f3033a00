/*
 * Resolves an entry name in two passes: the first splits it at "/" and looks at the first
 * component as written, the second applies "." and ".." and looks again at what is left.
 */
#include "commands/backup/names.hpp"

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
  // Checked before "." is dropped, so "./documents/a" is refused.
  if (components.empty() || components.front() != "documents") return std::nullopt;

  std::vector<std::string> kept;
  for (std::string_view component : components) {
    if (component == ".") continue;
    if (component == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.emplace_back(component);
  }
  // "documents/../documents/a" passes as documents, a; "documents/../keys" leaves only keys and is
  // refused.
  if (kept.empty() || kept.front() != "documents") return std::nullopt;
  return kept;
}

bool names_folder(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

}  // namespace quorvel::commands::backup
