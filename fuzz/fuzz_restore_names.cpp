// The restore's entry-name rule: whatever the name, a name it lets through is written strictly
// inside "documents" of the data folder.
#include <filesystem>

#include "commands/backup/names.hpp"
#include "fuzz_support.hpp"

using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string_view name = quorvel::fuzz::as_view(data, size);
  auto components = quorvel::commands::backup::documents_entry_components(name);
  // Refusing a name is a valid outcome; the checks below bind only names that are let through.
  if (!components) return 0;
  require(name.find('\0') == std::string_view::npos, "no NUL in a written name", name);
  require(!components->empty() && components->front() == "documents", "first component is documents", name);
  const fs::path root = "/data";
  fs::path target = root;
  for (const std::string& component : *components) {
    // Checked before the append because an absolute component would replace the path so far:
    // "/data" joined with "/etc" gives "/etc".
    require(!component.empty() && component != "." && component != ".." &&
                component.find('/') == std::string::npos,
            "each component is one plain name", name);
    target /= component;
  }
  // Purely lexical, no disk access: "/data/documents/a.png" becomes "documents/a.png", whereas a
  // target of "/etc" would become "../etc" and fail the check on its first part.
  const fs::path relative = target.lexically_normal().lexically_relative(root);
  require(!relative.empty() && *relative.begin() == "documents", "target lies in documents", name);
  return 0;
}
