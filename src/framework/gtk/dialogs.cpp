/*
 * Shows message and yes/no dialogs on behalf of any thread by moving the work to the UI thread,
 * the only place GTK is touched. present builds a message dialog over the "main" window when it is
 * open, lets its text scroll so the dialog fits the screen, and connects on_response with a heap
 * Pending that carries the caller's callback. on_response takes that Pending back, destroys the
 * dialog and reports the pressed button's id.
 */
#include "framework/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "framework/app.h"
#include "framework/gtk/web_window.h"

namespace vantiro::fw {

namespace {

// These ids are positive, apart from GTK's negative ones: closing the dialog from its title bar or
// with Escape sends a negative id, which ask_question reports as false.
constexpr int kAccept = 1;
constexpr int kDecline = 2;

GtkMessageType message_type(MessageLevel level) {
  switch (level) {
    case MessageLevel::Info: return GTK_MESSAGE_INFO;
    case MessageLevel::Warning: return GTK_MESSAGE_WARNING;
    case MessageLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// The message scrolls inside the dialog when it is taller than the screen allows, so that
// the dialog with its buttons always fits the work area of its screen.
void fit_to_screen(GtkWidget* dialog, GtkWindow* parent) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  // The first child of the message area is the primary text; when it is not a label the dialog is
  // left unchanged.
  GtkWidget* label = children != nullptr ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (label == nullptr || !GTK_IS_LABEL(label)) return;

  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkMonitor* monitor = nullptr;
  if (parent != nullptr) {
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent))) {
      monitor = gdk_display_get_monitor_at_window(display, window);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // The monitor is the parent's, else the primary, else the first; with none an 800×600 area is
  // assumed. A 1080-pixel work area gives a limit of 840, one of 300 gives max(120, 60) = 120, and
  // the fallback gives 360.
  GdkRectangle work{0, 0, 800, 600};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  // Room for the title bar, the icon's margins and the button row.
  const int max_height = std::max(120, work.height - 240);

  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  // The extra reference keeps the label alive while it has no parent; removing it from the area
  // would otherwise drop its last reference and destroy it.
  g_object_ref(label);
  gtk_container_remove(GTK_CONTAINER(area), label);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), max_height);
  gtk_container_add(GTK_CONTAINER(scroller), label);
  g_object_unref(label);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  // Moved to the front so the scrolled text stays above any secondary text in the area.
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
}

struct Pending {
  std::function<void(int response)> done;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the Pending allocated in present; it is deleted when this function
  // returns.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // Answered once: the handler goes with the dialog.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // The dialog is gone before `done` runs, so the callback may open the next dialog at once.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->done) pending->done(response);
}

void present(const App& app, const std::string& title, const std::string& message, MessageLevel level,
             const std::vector<std::pair<std::string, int>>& buttons, std::function<void(int)> done) {
  GtkWindow* parent = nullptr;
  // Modal to "main" only while that window exists and is open; otherwise the dialog stands alone.
  if (auto main = std::dynamic_pointer_cast<gtk::WebWindow>(app.window("main")); main && !main->is_closed()) {
    parent = GTK_WINDOW(main->toplevel());
  }
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                             message_type(level), GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  fit_to_screen(dialog, parent);
  for (const auto& [label, id] : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), id);
  // Both callers pass at least one button; the last one becomes the default, which for a question
  // is the accept button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.back().second);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_widget_show_all(dialog);
}

// On the UI thread the task runs at once, inside the caller; from any other thread it runs later
// from the event loop.
void on_ui(const App& app, std::function<void()> task) {
  if (app.is_ui_thread()) {
    task();
  } else {
    app.post(std::move(task));
  }
}

}  // namespace

void show_message(const App& app, MessageDialog d, std::function<void()> done) {
  App handle = app;
  on_ui(app, [handle, d = std::move(d), done = std::move(done)]() mutable {
    // A message has a single button and `done` ignores the response, so closing the window counts
    // the same as pressing it.
    present(handle, d.title, d.message, d.level, {{d.ok_label, kAccept}}, [done = std::move(done)](int) {
      if (done) done();
    });
  });
}

void ask_question(const App& app, QuestionDialog d, std::function<void(bool)> done) {
  App handle = app;
  on_ui(app, [handle, d = std::move(d), done = std::move(done)]() mutable {
    // The decline button first, the accept button last and default, as GNOME lays them out.
    present(handle, d.title, d.message, d.level, {{d.decline_label, kDecline}, {d.accept_label, kAccept}},
            [done = std::move(done)](int response) {
              if (done) done(response == kAccept);
            });
  });
}

}  // namespace vantiro::fw
