#pragma once
// Key presses and releases reach the widget that has a window's focus, realized or not.

namespace quorvel::gtk {

// From here on, a key event for a window whose focus widget is not realized yet realizes that
// widget first. A widget can take the focus before it is on screen: the file chooser's location
// entry, which Ctrl+L focuses at once but which appears only with the next frame of its header's
// animation. Keys typed in between (a quick typist, or any typist on a busy machine) would each
// reach an unrealized widget: GTK drops them with a critical warning instead of typing them.
// Call once, on the main thread, after GTK is initialised.
void deliver_keys_to_unrealized_focus();

}  // namespace quorvel::gtk
