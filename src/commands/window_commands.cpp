/*
 * Brings the main window forward and creates document windows through Shell, handing failures back
 * as a Status.
 */
#include "commands/window_commands.hpp"

#include <string>

namespace quorvel::commands {

Status open_main_window(Shell& shell) {
  if (!shell.window_exists("main")) return {};
  // Shown before it is focused; if showing fails, that error is returned and focusing is not
  // tried.
  if (auto st = shell.show_window("main"); !st) return st;
  return shell.focus_window("main");
}

Status open_document_window(Shell& shell, std::int64_t id) {
  WindowSpec window;
  window.label = "document_" + std::to_string(id);
  window.url = "/#/document/" + std::to_string(id);
  window.title = "Document Viewer";
  window.width = 1000;
  window.height = 800;
  if (auto st = shell.create_window(window); !st) return fail("Failed to create window: " + st.error());
  return {};
}

}  // namespace quorvel::commands
