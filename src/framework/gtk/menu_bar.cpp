/*
 * Builds one GTK menu bar per window from the application's Menu and routes each item to a
 * built-in window action or to the application's menu handler. Shortcuts that GTK accepts go into
 * the window's accelerator group. The others are kept on the bar under kOwnKeys, and
 * menu_bar_key_press matches them from the window's key handler. install_app_menu stores the menu
 * and handler on the AppCore before asking each open window to attach it. Each item owns an
 * ItemAction, which is freed with its signal connection.
 */
#include "framework/gtk/menu_bar.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/app_core.h"
#include "framework/gtk/web_window.h"

namespace vantiro::fw {

namespace gtk {

namespace {

// What a chosen item needs; freed with the item.
struct ItemAction {
  App app;
  // Weak, so an item never keeps its window alive; run_standard locks it and treats a closed
  // window as no window.
  std::weak_ptr<WebWindow> window;
  // A copy of the entry, taken when the item is built.
  MenuEntry entry;
};

// The Linux form of a standard item: its title, its shortcut, or nothing when the platform has
// no counterpart. Services, Hide Others and Show All act on other applications and the
// system's services menu, which Linux desktops do not offer to an application: they are left
// out. Hide minimises the application's windows; Bring All to Front raises them.
struct StandardForm {
  const char* title;
  const char* accelerator;  // our accelerator syntax, or nullptr
};

// The switch names every enumerator, so the final nullopt is reached only for a value outside
// them; build_menu_bar skips any item that gets nullopt.
std::optional<StandardForm> standard_form(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::About: return StandardForm{"About", nullptr};
    case PredefinedItem::Services: return std::nullopt;
    case PredefinedItem::Hide: return StandardForm{"Hide", nullptr};
    case PredefinedItem::HideOthers: return std::nullopt;
    case PredefinedItem::ShowAll: return std::nullopt;
    case PredefinedItem::Quit: return StandardForm{"Quit", "Ctrl+Q"};
    case PredefinedItem::Undo: return StandardForm{"Undo", "Ctrl+Z"};
    case PredefinedItem::Redo: return StandardForm{"Redo", "Ctrl+Shift+Z"};
    case PredefinedItem::Cut: return StandardForm{"Cut", "Ctrl+X"};
    case PredefinedItem::Copy: return StandardForm{"Copy", "Ctrl+C"};
    case PredefinedItem::Paste: return StandardForm{"Paste", "Ctrl+V"};
    case PredefinedItem::SelectAll: return StandardForm{"Select All", "Ctrl+A"};
    case PredefinedItem::Fullscreen: return StandardForm{"Full Screen", "F11"};
    case PredefinedItem::Minimize: return StandardForm{"Minimize", nullptr};
    case PredefinedItem::Maximize: return StandardForm{"Maximize", nullptr};
    case PredefinedItem::BringAllToFront: return StandardForm{"Bring All to Front", nullptr};
  }
  return std::nullopt;
}

// Copies the shared pointers under windows_mutex, so the GTK calls made on the result run with the
// lock released.
std::vector<std::shared_ptr<WebWindow>> all_windows(App app) {
  std::vector<std::shared_ptr<WebWindow>> out;
  AppCore& core = app.core();
  std::lock_guard lock(core.windows_mutex);
  for (auto& [label, w] : core.windows) out.push_back(w);
  return out;
}

// The dialog is transient and modal only when the parent has a toplevel. Otherwise it stands
// alone. Either way, any response destroys it.
void show_about(WebWindow* parent, const AboutDetails& details) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, details.name.c_str());
  gtk_about_dialog_set_copyright(about, details.notice.c_str());
  if (parent != nullptr && parent->toplevel() != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent->toplevel()));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void run_standard(const ItemAction& a) {
  auto window = a.window.lock();
  // With no live window, w, top and view are all null. The editing, fullscreen, minimise and
  // maximise items then do nothing, while About, Quit, Hide and Bring All to Front still act.
  WebWindow* w = window && !window->is_closed() ? window.get() : nullptr;
  GtkWindow* top = w != nullptr ? GTK_WINDOW(w->toplevel()) : nullptr;
  WebKitWebView* view = w != nullptr ? w->view() : nullptr;
  auto edit = [view](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (a.entry.predefined) {
    case PredefinedItem::About:
      // An entry without its own details shows the package name and an empty notice.
      show_about(w, a.entry.about.value_or(AboutDetails{a.app.context().package.name, {}}));
      break;
    case PredefinedItem::Quit: a.app.exit(0); break;
    case PredefinedItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedItem::Fullscreen:
      if (top != nullptr) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(top));
        // A toplevel that has no GdkWindow yet counts as not fullscreen, so the item enters
        // fullscreen.
        bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
          gtk_window_unfullscreen(top);
        } else {
          gtk_window_fullscreen(top);
        }
      }
      break;
    case PredefinedItem::Minimize:
      if (top != nullptr) gtk_window_iconify(top);
      break;
    case PredefinedItem::Maximize:
      if (top != nullptr) {
        if (gtk_window_is_maximized(top)) {
          gtk_window_unmaximize(top);
        } else {
          gtk_window_maximize(top);
        }
      }
      break;
    case PredefinedItem::Hide:
      // Hide iconifies every window of the application, not only the one whose menu was used.
      for (auto& each : all_windows(a.app)) {
        if (each->toplevel() != nullptr) gtk_window_iconify(GTK_WINDOW(each->toplevel()));
      }
      break;
    case PredefinedItem::BringAllToFront:
      for (auto& each : all_windows(a.app)) {
        if (each->toplevel() != nullptr) gtk_window_present(GTK_WINDOW(each->toplevel()));
      }
      break;
    // These never reach an item, because standard_form gives them no form; they are listed so the
    // switch names every value.
    case PredefinedItem::Services:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      break;
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* a = static_cast<const ItemAction*>(data);
  if (a->entry.kind == MenuEntry::Kind::Predefined) {
    run_standard(*a);
    return;
  }
  // The listener runs from the event loop rather than inside the menu's own signal, so that it
  // may close the window that carries the menu.
  App app = a->app;
  // The app and id are copied out because the ItemAction belongs to the item's connection. It may
  // be freed with the window before the posted task runs.
  std::string id = a->entry.id;
  app.post([app, id] {
    AppCore& core = app.core();
    // When no handler is installed, the event is dropped.
    if (core.menu_handler) core.menu_handler(app, MenuEvent{id});
  });
}

// The destroy notify of the item's "activate" connection; it runs when that connection goes, such
// as when the item is destroyed.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

// Shortcuts that GTK's accelerator groups refuse (Tab with any modifier is kept for focus
// movement), matched by the window's key handler instead.
struct OwnKey {
  guint keyval;
  GdkModifierType mods;
  // Not referenced; the list is freed together with the bar that holds these items.
  GtkWidget* item;
};
using OwnKeys = std::vector<OwnKey>;
constexpr const char* kOwnKeys = "vantiro-own-keys";

// Folds an event's keyval into the form that accelerator_to_gdk records. For example, Shift+Tab
// arrives as ISO_Left_Tab and becomes Tab, and a shifted "Q" becomes "q", so Ctrl+Shift+Tab
// matches OwnKey{Tab, Ctrl|Shift}.
guint base_keyval(guint keyval) {
  if (keyval == GDK_KEY_ISO_Left_Tab) return GDK_KEY_Tab;
  return gdk_keyval_to_lower(keyval);
}

}  // namespace

void accelerator_to_gdk(const Accelerator& acc, guint& keyval, GdkModifierType& mods) {
  int m = 0;
  if (acc.ctrl) m |= GDK_CONTROL_MASK;
  if (acc.shift) m |= GDK_SHIFT_MASK;
  if (acc.alt) m |= GDK_MOD1_MASK;
  if (acc.super) m |= GDK_SUPER_MASK;
  mods = static_cast<GdkModifierType>(m);
  // A one-byte key goes through its code point and is lowercased, so "Z" and "z" give the same
  // keyval; longer keys are looked up by name.
  if (acc.key.size() == 1) {
    keyval = gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(acc.key[0])));
    return;
  }
  static const std::pair<const char*, const char*> aliases[] = {
      {"enter", "Return"}, {"escape", "Escape"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"space", "space"}};
  std::string name = acc.key;
  std::string lower;
  for (char c : name) lower += static_cast<char>(g_ascii_tolower(c));
  for (auto [alias, real] : aliases) {
    if (lower == alias) name = real;
  }
  // Function keys are named with a capital: "f5" becomes "F5".
  if (name.size() > 1 && name[0] == 'f') name[0] = 'F';
  keyval = gdk_keyval_from_name(name.c_str());
  if (keyval == GDK_KEY_VoidSymbol) {
    // Key names are matched without regard to case: "tab" is Tab.
    std::string cap = lower;
    cap[0] = static_cast<char>(g_ascii_toupper(cap[0]));
    keyval = gdk_keyval_from_name(cap.c_str());
  }
  // An unknown name yields 0, which build_menu_bar treats as no shortcut.
  if (keyval == GDK_KEY_VoidSymbol) keyval = 0;
}

GtkWidget* build_menu_bar(App app, std::weak_ptr<WebWindow> window, const Menu& menu, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto* own_keys = new OwnKeys;
  g_object_set_data_full(G_OBJECT(bar), kOwnKeys, own_keys, [](gpointer p) { delete static_cast<OwnKeys*>(p); });
  for (const Submenu& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel);
    // Starting true drops leading separators, and the check below collapses runs. For example,
    // [sep, A, sep, sep, B, sep] becomes A, sep, B, sep, and the trailing separator is removed
    // after the loop.
    bool last_was_separator = true;  // no separator at the top of a list
    for (const MenuEntry& entry : sub.entries) {
      if (entry.kind == MenuEntry::Kind::Separator) {
        if (!last_was_separator) {
          gtk_menu_shell_append(GTK_MENU_SHELL(list), gtk_separator_menu_item_new());
          last_was_separator = true;
        }
        continue;
      }
      std::string title = entry.title;
      std::optional<Accelerator> acc = entry.accelerator;
      if (entry.kind == MenuEntry::Kind::Predefined) {
        auto form = standard_form(entry.predefined);
        // A standard item with no Linux form is skipped without touching last_was_separator.
        if (!form) continue;
        if (title.empty()) title = form->title;
        // The standard shortcut replaces any accelerator the entry carries; its title is used only
        // when the entry has none.
        if (form->accelerator) acc = parse_accelerator(form->accelerator).value_or(Accelerator{});
      }
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      if (acc) {
        guint keyval = 0;
        GdkModifierType mods{};
        accelerator_to_gdk(*acc, keyval, mods);
        // Shortcuts GTK accepts go into the accelerator group and show on the label. A non-zero
        // key that GTK refuses is kept in own_keys, and its label is set by hand so it still
        // shows.
        if (keyval != 0 && gtk_accelerator_valid(keyval, mods)) {
          gtk_widget_add_accelerator(item, "activate", accel, keyval, mods, GTK_ACCEL_VISIBLE);
        } else if (keyval != 0) {
          own_keys->push_back(OwnKey{keyval, mods, item});
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
          if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, mods);
        }
      }
      // Each item gets its own ItemAction, freed by free_action.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ItemAction{app, window, entry},
                            free_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(list), item);
      last_was_separator = false;
    }
    // A separator left at the end of a list is removed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    GList* last = g_list_last(children);
    // Only the last child needs checking: separators never follow each other, so at most one is
    // left at the end. An empty list has no last child.
    if (last != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) gtk_widget_destroy(GTK_WIDGET(last->data));
    g_list_free(children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

bool menu_bar_key_press(GtkWidget* bar, const GdkEventKey* event) {
  auto* own_keys = static_cast<OwnKeys*>(g_object_get_data(G_OBJECT(bar), kOwnKeys));
  if (own_keys == nullptr) return false;
  GdkModifierType relevant = gtk_accelerator_get_default_mod_mask();
  // Masking to the default modifiers keeps locks such as Caps Lock or Num Lock from spoiling a
  // match.
  auto state = static_cast<GdkModifierType>(event->state & relevant);
  guint keyval = base_keyval(event->keyval);
  for (const OwnKey& k : *own_keys) {
    if (k.keyval == keyval && k.mods == state) {
      // Activating the item runs on_activate, exactly as a click would.
      gtk_menu_item_activate(GTK_MENU_ITEM(k.item));
      return true;
    }
  }
  return false;
}

}  // namespace gtk

Status install_app_menu(const App& app, Menu menu, MenuHandler handler) {
  // Must run on the UI thread. Any later call replaces both the menu and the handler.
  if (!app.is_ui_thread()) return fail("The menu can only be installed on the main thread.");
  AppCore& core = app.core();
  core.menu = std::move(menu);
  core.menu_handler = std::move(handler);
  std::vector<std::shared_ptr<gtk::WebWindow>> windows;
  {
    std::lock_guard lock(core.windows_mutex);
    for (auto& [label, w] : core.windows) windows.push_back(w);
  }
  // attach_menu runs for each window after the lock is released, on the copies gathered under it.
  for (auto& w : windows) w->attach_menu();
  return {};
}

}  // namespace vantiro::fw
