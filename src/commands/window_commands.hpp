#pragma once
// The two window commands. They run on worker threads and reach the windows only through Shell.
#include <cstdint>

#include "lib/shell.hpp"
#include "support/result.hpp"

namespace quorvel::commands {

// Shows `main` and gives it the focus; a missing `main` is not an error. Errors: the shell's text.
Status open_main_window(Shell& shell);
// Opens "document_<id>" on "/#/document/<id>" (not checked against the database).
// Errors: "Failed to create window: " + the shell's text.
Status open_document_window(Shell& shell, std::int64_t id);

}  // namespace quorvel::commands
