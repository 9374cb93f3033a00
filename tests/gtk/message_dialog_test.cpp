// A message dialog answers its caller once, whatever reaches it before it is gone: a second Enter
// queued behind the first on a busy machine, or a close from the window manager right after a
// button, each emit one more response on the dialog that was answered already.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_shell.hpp"

// Fontconfig, loaded by GTK on a thread of its own, keeps its font caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace quorvel::gtk {
namespace {

GtkDialog* open_message_dialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data)) found = GTK_DIALOG(item->data);
  }
  g_list_free(windows);
  return found;
}

void run_pending_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MessageDialog, AnswersOnceWhateverResponsesFollowTheFirst) {
#ifdef __SANITIZE_ADDRESS__
  // GTK keeps its display, its caches and its type data until the process ends.
  __lsan::ScopedDisabler gtk_keeps_its_caches;
#endif
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  struct Case {
    const char* name;
    std::vector<gint> responses;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"Enter twice on OK", {GTK_RESPONSE_OK, GTK_RESPONSE_OK}, true},
      {"Cancel, then a close", {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}, false},
      {"OK, then Cancel", {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}, true},
  };
  static const std::array<std::uint8_t, kIconBytes> icon{};
  AppContext context{"Quorvel Vault", "", "app.quorvel.vault.test", {}, false, false, {}, {}, {}, icon};
  GtkShell shell(ShellConfig{}, std::move(context));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> answers;
    MessageDialogRequest request;
    request.kind = MessageDialogKind::Confirm;
    request.message = "Delete this document?";
    shell.show_message_dialog("main", request, [&answers](bool ok) { answers.push_back(ok); });
    GtkDialog* dialog = open_message_dialog();
    ASSERT_NE(dialog, nullptr);
    for (gint response : c.responses) gtk_dialog_response(dialog, response);
    EXPECT_EQ(answers, std::vector<bool>{c.answer});
    run_pending_events();
    EXPECT_EQ(open_message_dialog(), nullptr) << "the answered dialog is still there";
  }
}

}  // namespace
}  // namespace quorvel::gtk
