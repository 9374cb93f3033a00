// The tray icon: an XEmbed status icon with the default window icon and no menu.
#include "platform/gtk/gtk_shell.hpp"

namespace quorvel::gtk {

namespace {

template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

MouseButton button_of(guint button) {
  switch (button) {
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return MouseButton::Left;
  }
}

TrayIconEvent event_of(GtkStatusIcon* icon, const GdkEventButton* event) {
  TrayIconEvent out;
  out.kind = event->type == GDK_2BUTTON_PRESS ? TrayEventKind::DoubleClick : TrayEventKind::Click;
  out.button = button_of(event->button);
  out.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Released : ButtonState::Pressed;
  // The icon's rectangle is only known once the tray host has embedded it, so it is asked at the click.
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
    out.x = area.x;
    out.y = area.y;
    out.width = area.width;
    out.height = area.height;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

gboolean button_cb(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  static_cast<GtkShell*>(data)->on_tray_event(event_of(icon, event));
  return TRUE;
}

}  // namespace

Status GtkShell::create_tray_icon(const std::string& id, std::span<const std::uint8_t> rgba, int size,
                                  TrayIconHandler handler) {
  if (tray_icon_ != nullptr) return fail("a tray icon with id `" + id + "` already exists");
  if (rgba.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
    return fail("the tray icon image is not " + std::to_string(size) + " x " + std::to_string(size) +
                " RGBA");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                               nullptr, nullptr);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The identifier stays the shell's own: naming the status icon would re-create its window (the name
  // becomes the class of a window that exists already), which GTK answers with a critical warning.
  tray_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_visible(tray_icon_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  tray_handler_ = std::move(handler);
  g_signal_connect(tray_icon_, "button-press-event", callback(button_cb), this);
  g_signal_connect(tray_icon_, "button-release-event", callback(button_cb), this);
  return {};
}

void GtkShell::on_tray_event(const TrayIconEvent& event) {
  if (tray_handler_) tray_handler_(event);
}

}  // namespace quorvel::gtk
