// Native dialogs for the pages and the URL opener.
#include <memory>

#include "platform/gtk/gtk_shell.hpp"

namespace quorvel::gtk {

namespace {

// GLib calls the handler with the signal's own argument list, and the cast hides a mismatch from
// the compiler: the function's signature must be checked by hand against the signal.
template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

// Builds a glob that matches an extension in either case, since the patterns are case-sensitive:
// "jpg" becomes "*.[jJ][pP][gG]" and "mp3" becomes "*.[mM][pP]3". Only ASCII letters get a bracket
// pair; other bytes are copied unchanged.
std::string either_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto lower = static_cast<char>(g_ascii_tolower(c));
    const auto upper = static_cast<char>(g_ascii_toupper(c));
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// A dialog answers while GTK is still delivering the key press or click that closed it; the dialog
// goes only once that delivery is over, so no event reaches a widget that is already gone.
gboolean release_dialog_later(gpointer dialog) {
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

// The reference taken when this was scheduled keeps the widget valid: a dialog closed with Escape or
// its close button has been destroyed by GTK already, and a second destroy of it does nothing.
gboolean destroy_dialog_later(gpointer dialog) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

// Lives on the heap from the showing of the dialog until its response handler, which takes
// ownership. `multiple` is kept because it decides the shape of the answer.
struct FileDialogState {
  GtkFileChooserNative* dialog;
  bool multiple;
  std::function<void(nlohmann::json)> done;
};

// Answers null when the dialog is not accepted, an array of paths when several could be chosen
// (even if one was), and otherwise a single string. The state is freed on return, after `done` has
// run.
void file_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
  nlohmann::json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    // The list and its strings belong to the caller of the chooser; the JSON array holds copies,
    // so both can go here.
    g_slist_free_full(files, g_free);
    if (state->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  state->done(std::move(answer));
  g_idle_add(release_dialog_later, state->dialog);
}

// Owned by the signal connection's user data until the first response, which frees it.
struct MessageDialogState {
  std::function<void(bool)> done;
};

// Answers once: a second Enter queued behind the first, or a close from the window manager right
// after a button, emits another response on this dialog before it is gone.
void message_response_cb(GtkDialog* dialog, gint response, gpointer data) {
  // Comes before the state is taken over: a later response would otherwise reach freed memory. The
  // function and data must be the same pair that was connected.
  g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(message_response_cb), data);
  std::unique_ptr<MessageDialogState> state(static_cast<MessageDialogState*>(data));
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_idle_add(destroy_dialog_later, g_object_ref(dialog));
  // The caller's code runs last, once the dialog is hidden and its end is scheduled. Every
  // response other than OK or Yes, closing the window included, counts as false.
  state->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}  // namespace

// Returns as soon as the dialog is shown; the choice arrives later through `done`, called from the
// response handler. A parent that is unknown or hidden is left out, and the dialog is then not
// modal. When both are set, `save` wins over `directory` for the action and the title.
void GtkShell::show_file_dialog(const std::string& parent_label, const FileDialogRequest& request,
                                std::function<void(nlohmann::json)> done) {
  AppWindow* parent = find(parent_label);
  GtkWindow* parent_window =
      parent != nullptr && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr;
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !request.title.empty() ? request.title
                            : request.save         ? "Save File"
                            : request.directory    ? "Choose Folder"
                                                   : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent_window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_path.empty()) {
    // An existing folder is simply opened. For saving, "/tmp/scans/a.pdf" is split into the folder
    // "/tmp/scans" and the suggested name "a.pdf", as the file need not exist yet; the name is
    // suggested even when the folder is missing. For opening, the file itself is preselected.
    if (g_file_test(request.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    } else if (request.save) {
      gchar* base = g_path_get_basename(request.default_path.c_str());
      gchar* folder = g_path_get_dirname(request.default_path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
      g_free(folder);
    } else {
      gtk_file_chooser_set_filename(chooser, request.default_path.c_str());
    }
  }
  if (!request.directory) {
    for (const DialogFilter& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const std::string& extension : filter.extensions) {
        // "*" must bypass the pattern builder, which would make "*.*" of it and leave out names
        // without a dot.
        gtk_file_filter_add_pattern(gtk_filter,
                                    extension == "*" ? "*" : either_case_pattern(extension).c_str());
      }
      // The chooser takes over the filter's floating reference, so there is no unref here.
      gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
  }
  auto* state = new FileDialogState{dialog, request.multiple, std::move(done)};
  g_signal_connect(dialog, "response", callback(file_response_cb), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent_window != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Builds the dialog and returns without waiting; the yes-or-no result reaches `done` from the
// response handler.
void GtkShell::show_message_dialog(const std::string& parent_label, const MessageDialogRequest& request,
                                   std::function<void(bool)> done) {
  AppWindow* parent = find(parent_label);
  GtkWindow* parent_window =
      parent != nullptr && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr;
  // The level is looked at before the kind, so a question at level "error" or "warning" shows that
  // icon instead of the question mark.
  const GtkMessageType type = request.level == "error"                     ? GTK_MESSAGE_ERROR
                              : request.level == "warning"                 ? GTK_MESSAGE_WARNING
                              : request.kind == MessageDialogKind::Message ? GTK_MESSAGE_INFO
                                                                           : GTK_MESSAGE_QUESTION;
  // Modal to the window that asked, as the file dialogs are: a question such as the restore's
  // overwrite warning must be answered before that window can be used again.
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT |
                                                 (parent_window != nullptr ? GTK_DIALOG_MODAL : 0));
  // The message goes in as an argument of "%s", never as the format, so a percent sign in it is
  // shown as written.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_window, flags, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  const std::string title = request.title.empty() ? context_.product_name : request.title;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkDialog* gtk_dialog = GTK_DIALOG(dialog);
  const auto label = [](const std::string& chosen, const char* fallback) {
    return chosen.empty() ? std::string(fallback) : chosen;
  };
  // The response ids are a contract with the response handler, which reads only OK and Yes as
  // agreement.
  switch (request.kind) {
    case MessageDialogKind::Message:
      gtk_dialog_add_button(gtk_dialog, label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
      break;
    case MessageDialogKind::Confirm:
      gtk_dialog_add_button(gtk_dialog, label(request.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(gtk_dialog, label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
      break;
    case MessageDialogKind::Ask:
      gtk_dialog_add_button(gtk_dialog, label(request.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(gtk_dialog, label(request.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
      break;
  }
  // Enter picks the refusing button for Confirm and Ask, so a stray key press does not agree to
  // anything.
  gtk_dialog_set_default_response(gtk_dialog, request.kind == MessageDialogKind::Message ? GTK_RESPONSE_OK
                                              : request.kind == MessageDialogKind::Confirm
                                                  ? GTK_RESPONSE_CANCEL
                                                  : GTK_RESPONSE_NO);
  g_signal_connect(dialog, "response", callback(message_response_cb),
                   new MessageDialogState{std::move(done)});
  gtk_window_present(GTK_WINDOW(dialog));
}

// The message is copied before the error that owns it is cleared.
Status GtkShell::open_url_externally(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot open the URL";
    g_clear_error(&error);
    return fail(text);
  }
  return {};
}

}  // namespace quorvel::gtk
