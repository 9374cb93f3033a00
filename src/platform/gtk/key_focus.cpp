#include "platform/gtk/key_focus.hpp"

#include <gtk/gtk.h>

namespace quorvel::gtk {

namespace {

void handle_event(GdkEvent* event, gpointer) {
  if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE) {
    GtkWidget* target = gtk_get_event_widget(event);
    GtkWidget* toplevel = target != nullptr ? gtk_widget_get_toplevel(target) : nullptr;
    if (toplevel != nullptr && GTK_IS_WINDOW(toplevel) && gtk_widget_get_realized(toplevel)) {
      // The focus widget sits inside the realized window, so it can be realized (its parents first).
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
      if (focus != nullptr && !gtk_widget_get_realized(focus) && gtk_widget_get_toplevel(focus) == toplevel) {
        gtk_widget_realize(focus);
      }
    }
  }
  gtk_main_do_event(event);
}

}  // namespace

void deliver_keys_to_unrealized_focus() { gdk_event_handler_set(handle_event, nullptr, nullptr); }

}  // namespace quorvel::gtk
