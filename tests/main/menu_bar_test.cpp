// The menu bar as GTK shows it in window "main", its About panel, and Close Window, on a real
// GTK application under a private X server.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "harness.h"
#include "framework/app.h"
#include "main/menu.h"

namespace vantiro {
namespace {

// Depth-first search that stops at the first menu bar found. The child list is freed, but not the
// widgets it points to.
GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_menu_bar(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// Returns only visible toplevels of the given GType, so hidden windows and dismissed panels are
// left out. The list is freed; the widgets are not.
template <class T>
std::vector<T*> toplevels(GType type) {
  std::vector<T*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      out.push_back(static_cast<T*>(l->data));
    }
  }
  g_list_free(all);
  return out;
}

// Separators become "---" so they can be compared with the expected tables.
std::string label_of(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
  return gtk_menu_item_get_label(GTK_MENU_ITEM(item));
}

std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

// Every check runs inside the setup callback, which records into locals captured by reference. The
// comparisons come after run returns, once Close Window has ended the application.
TEST(MenuBar, ShowsTheLinuxFormAboutAndCloseWindow) {
  vantiro::testing::Display display;
  if (!display.ok()) GTEST_SKIP() << "no X server could be started";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  fw::AppContext context;
  context.config.identifier = "com.example.menu-bar-test";
  context.package.name = "Vantiro";
  fw::AppBuilder builder;

  std::vector<std::pair<std::string, std::vector<std::string>>> shown;
  std::string about_name, about_notice;
  // Starts true, so that an early failed setup also fails the final expectation.
  bool about_has_more = true;
  builder.setup([&](fw::App app) -> Status {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = "about:blank";
    spec.title = "Vantiro";
    auto window = app.create_window(spec);
    if (!window) return fail(window.error());
    auto menu = build_app_menu(app);
    if (!menu) return fail(menu.error());
    if (auto ok = fw::install_app_menu(app, std::move(*menu), handle_menu_event); !ok) return ok;

    GtkWidget* bar = nullptr;
    // Looks through every visible toplevel; if several hold a menu bar, the last one found is
    // used.
    for (GtkWindow* w : toplevels<GtkWindow>(GTK_TYPE_WINDOW)) {
      if (GtkWidget* b = find_menu_bar(GTK_WIDGET(w))) bar = b;
    }
    if (bar == nullptr) return fail("no menu bar in window main");
    GtkWidget* about = nullptr;
    GtkWidget* close_window = nullptr;
    for (GtkWidget* top : children_of(bar)) {
      std::vector<std::string> labels;
      for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
        labels.push_back(label_of(item));
        if (labels.back() == "About Vantiro") about = item;
        if (labels.back() == "Close Window") close_window = item;
      }
      shown.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(top)), labels);
    }
    if (about == nullptr || close_window == nullptr) return fail("items missing");

    // The panel is looked up right after activate returns, with no turn of the main loop, so it
    // must already be a visible toplevel.
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    auto panels = toplevels<GtkAboutDialog>(GTK_TYPE_ABOUT_DIALOG);
    if (panels.size() != 1) return fail("no About panel");
    GtkAboutDialog* panel = panels.front();
    about_name = gtk_about_dialog_get_program_name(panel);
    about_notice = gtk_about_dialog_get_copyright(panel) ? gtk_about_dialog_get_copyright(panel) : "";
    about_has_more = gtk_about_dialog_get_version(panel) != nullptr || gtk_about_dialog_get_comments(panel) != nullptr ||
                     gtk_about_dialog_get_website(panel) != nullptr || gtk_about_dialog_get_license(panel) != nullptr ||
                     gtk_about_dialog_get_authors(panel) != nullptr;
    // A delete-event response dismisses the panel as closing it would.
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_DELETE_EVENT);

    // Closing window "main" through its menu ends the application.
    gtk_menu_item_activate(GTK_MENU_ITEM(close_window));
    return {};
  });
  auto app = builder.build(std::move(context), {"menu_bar_test"});
  ASSERT_TRUE(app) << app.error();
  // No run-event handler. An exit status of 0 shows that closing window "main" ended the
  // application normally.
  EXPECT_EQ(app->run(nullptr), 0);

  // This is the GTK form of the model in menu_test. Services, Hide Others, Show All and the
  // separator after Services are absent. Fullscreen shows as "Full Screen", and Maximize keeps its
  // title "Zoom". Accelerators are not part of the labels. "\xE2\x80\xA6" is UTF-8 for the
  // ellipsis.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Vantiro",
       {"About Vantiro", "Check for Updates\xE2\x80\xA6", "---", "Settings\xE2\x80\xA6", "Offline & Backup\xE2\x80\xA6",
        "---", "Hide", "---", "Quit"}},
      {"File", {"New Bill", "New Invoice", "---", "New Tab", "Close Tab", "Close Window"}},
      {"Edit", {"Undo", "Redo", "---", "Cut", "Copy", "Paste", "Select All"}},
      {"View", {"Search\xE2\x80\xA6", "Keyboard Shortcuts", "---", "Counter Focus Mode", "Reload", "---", "Full Screen"}},
      {"Go", {"Home", "Counter Sale", "Invoices", "Parties", "Items", "Reports"}},
      {"Window", {"Minimize", "Zoom", "---", "Show Next Tab", "Show Previous Tab", "---", "Bring All to Front"}},
      {"Help", {"Keyboard Shortcuts"}},
  };
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(about_name, "Vantiro");
  EXPECT_EQ(about_notice, config::maker_notice());
  // The About panel carries only the program name and the maker notice.
  EXPECT_FALSE(about_has_more);
}

}  // namespace
}  // namespace vantiro
