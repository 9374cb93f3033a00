#pragma once
// How archive entry names map to paths in the data folder, both ways.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::commands::backup {

// The components (the first one always "documents") under which a restored entry is written in the
// data folder, or nothing when the name does not lie inside "documents". The name is read with "/"
// between components, empty components ignored; it must hold no NUL, must not begin with "/", must
// begin with the component "documents", and after "." is dropped and each ".." takes away the
// component before it, must still begin with "documents" without ".." ever running out.
std::optional<std::vector<std::string>> documents_entry_components(std::string_view name);

// True for an entry name that makes a folder: it ends in "/" or in a backslash.
bool names_folder(std::string_view name);

}  // namespace quorvel::commands::backup
