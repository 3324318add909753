// The framework's message dialogs and the menu handler without window "main", on a real GTK
// application under a private X server.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "framework/app.h"
#include "framework/dialogs.h"
#include "main/menu.h"

namespace vantiro {
namespace {

// The one message dialog on screen, or null.
GtkDialog* shown_dialog(std::string* text = nullptr) {
  // Scans every toplevel window and keeps the last visible message dialog in GTK's list, then
  // reads its text through the "text" property.
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_DIALOG(l->data);
      if (text != nullptr) {
        gchar* t = nullptr;
        // g_object_get hands back a newly allocated copy of the string, which is freed once it has
        // been copied into text.
        g_object_get(found, "text", &t, nullptr);
        *text = t ? t : "";
        g_free(t);
      }
    }
  }
  // Only the list is freed; GTK owns the windows in it.
  g_list_free(all);
  return found;
}

// Walks the widget tree depth first and stops at each button. Buttons therefore come out in tree
// order, and the children of a button are not searched.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(widget)) {
    out.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  // The returned list is new and must be freed, but the children it points to are not.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr; l = l->next) collect_buttons(GTK_WIDGET(l->data), out);
  g_list_free(children);
}

// The labels of a dialog's buttons, in order.
std::vector<std::string> button_labels(GtkDialog* dialog) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(GTK_WIDGET(dialog), buttons);
  std::vector<std::string> out;
  for (GtkWidget* b : buttons) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    out.emplace_back(l ? l : "");
  }
  return out;
}

// Returns the first button whose label equals label exactly, or null when none matches.
GtkWidget* button(GtkDialog* dialog, const std::string& label) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(GTK_WIDGET(dialog), buttons);
  for (GtkWidget* b : buttons) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l != nullptr && label == l) return b;
  }
  return nullptr;
}

TEST(Dialogs, AnswerThroughTheirCallbacksOnTheUiThread) {
  vantiro::testing::Display display;
  // Skips instead of failing when no private X server starts, and points GTK at the server through
  // DISPLAY before the application is built.
  if (!display.ok()) GTEST_SKIP() << "no X server could be started";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  fw::AppContext context;
  context.config.identifier = "com.example.dialogs-test";
  context.package.name = "DialogsTest";
  fw::AppBuilder builder;
  builder.dialogs();

  std::vector<std::string> events;
  std::string message_text;
  std::vector<std::string> message_buttons, question_buttons;
  // The checks run inside setup and inside a posted task because the dialogs need the
  // application's event loop. Their results are stored and compared after run returns.
  builder.setup([&](fw::App app) -> Status {
    // A menu event with no window "main" is dropped, whatever its id.
    for (const char* id : {"reload", "close-window", "check-updates", "palette", "go:/", "nonsense"}) {
      handle_menu_event(app, fw::MenuEvent{id});
    }
    fw::show_message(app, fw::MessageDialog{"Check for Updates", "You are on the latest version.",
                                            fw::MessageLevel::Info, "OK"},
                     [&, app] {
                       events.push_back(app.is_ui_thread() ? "message done on ui" : "message done elsewhere");
                     });
    GtkDialog* d = shown_dialog(&message_text);
    if (d == nullptr) return fail("no message dialog");
    message_buttons = button_labels(d);
    gtk_button_clicked(GTK_BUTTON(button(d, "OK")));

    // Asked from another thread: shown from the event loop, answered on the UI thread.
    std::thread([app, &events] {
      fw::ask_question(app, fw::QuestionDialog{"Update", "Install it now?", fw::MessageLevel::Info, "Install", "Later"},
                       [&events, app](bool yes) {
                         events.push_back(std::string(yes ? "install" : "later") + (app.is_ui_thread() ? " on ui" : ""));
                       });
    }).join();
    // The test relies on this task running after the question queued by the thread has been shown,
    // so that the dialog is already on screen when the task looks for it.
    app.post([&, app] {
      GtkDialog* q = shown_dialog();
      if (q == nullptr) {
        events.push_back("no question dialog");
        app.exit(1);
        return;
      }
      question_buttons = button_labels(q);
      // Clicking the second button answers false, and the expected "later on ui" shows the
      // callback ran on the UI thread.
      gtk_button_clicked(GTK_BUTTON(button(q, "Later")));
      fw::ask_question(app, fw::QuestionDialog{"Update", "Install it now?", fw::MessageLevel::Info, "Install", "Later"},
                       [&events](bool yes) { events.push_back(yes ? "install" : "later"); });
      // The expected order relies on a click answering at once, so each callback has run before
      // the next question is asked.
      gtk_button_clicked(GTK_BUTTON(button(shown_dialog(), "Install")));
      // Closed without a button: declined.
      fw::ask_question(app, fw::QuestionDialog{"Update", "Install it now?", fw::MessageLevel::Info, "Install", "Later"},
                       [&events](bool yes) { events.push_back(yes ? "install" : "closed declines"); });
      // GTK_RESPONSE_DELETE_EVENT stands for closing the window, which reaches the callback as
      // false.
      gtk_dialog_response(shown_dialog(), GTK_RESPONSE_DELETE_EVENT);
      events.push_back(shown_dialog() == nullptr ? "all gone" : "a dialog is left");
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(context), {"dialogs_test"});
  ASSERT_TRUE(app) << app.error();
  // run returns the code given to app.exit: 0 when the question dialog was found, 1 when it was
  // missing.
  EXPECT_EQ(app->run(nullptr), 0);
  EXPECT_EQ(message_text, "You are on the latest version.");
  EXPECT_EQ(message_buttons, std::vector<std::string>{"OK"});
  // Buttons come in widget order, so the decline label comes before the accept label.
  EXPECT_EQ(question_buttons, (std::vector<std::string>{"Later", "Install"}));
  EXPECT_EQ(events, (std::vector<std::string>{"message done on ui", "later on ui", "install", "closed declines",
                                              "all gone"}));
}

}  // namespace
}  // namespace vantiro
