#include "commands/window_commands.hpp"

#include <string>

namespace quorvel::commands {

Status open_main_window(Shell& shell) {
  if (!shell.window_exists("main")) return {};
  if (auto st = shell.show_window("main"); !st) return st;
  return shell.focus_window("main");
}

Status open_document_window(Shell& shell, std::int64_t id) {
  WindowSpec spec;
  spec.label = "document_" + std::to_string(id);
  spec.url = "/#/document/" + std::to_string(id);
  spec.title = "Document Viewer";
  spec.width = 1000;
  spec.height = 800;
  if (auto st = shell.create_window(spec); !st) return fail("Failed to create window: " + st.error());
  return {};
}

}  // namespace quorvel::commands
