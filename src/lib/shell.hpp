#pragma once
// The narrow window interface that the desktop platform implements for the commands. The window
// commands run on worker threads: an implementation carries each call over to its main loop, waits
// for the outcome there and returns it, so the operations take effect in the order they are asked.
#include <string>

#include "support/result.hpp"

namespace quorvel {

// A web-view window to create: its label, the page route it loads, its title and inner size.
// Every other setting stays at the platform's default (visible, decorated, opaque).
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Whether a window with this label exists (shown or hidden).
  virtual bool window_exists(const std::string& label) = 0;
  // Shows the window; a failure carries the platform's description.
  virtual Status show_window(const std::string& label) = 0;
  // Gives the window the focus; a failure carries the platform's description.
  virtual Status focus_window(const std::string& label) = 0;
  // Creates the window and waits until it exists. When a window with the label exists already the
  // failure text is "a window with label `<label>` already exists" and that window is left alone.
  virtual Status create_window(const WindowSpec& window) = 0;
};

}  // namespace quorvel
