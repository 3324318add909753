#pragma once
// The application-wide menu bar: a neutral description (submenus of items, the platform's
// standard items and separators), installed once. On Linux every window of the application
// carries the bar above its web view, with the items' accelerators on the window.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantiro::fw {

class App;

// The platform's standard items. On Linux some have no counterpart (see the GTK backend).
enum class PredefinedItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  BringAllToFront,
};

// What the About panel shows: the name and one notice naming the maker, nothing else.
struct AboutDetails {
  std::string name;
  std::string notice;
};

// "CmdOrCtrl+Shift+N": CmdOrCtrl is Control on Linux, Cmd (Command, Super, Meta) is Super,
// Option is Alt. The key is one printable character or a key name ("Tab", "F11", ...).
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // one character as written ("N", ",", "\\") or a key name
};

Result<Accelerator> parse_accelerator(std::string_view text);

struct MenuEntry {
  enum class Kind { Item, Predefined, Separator };
  Kind kind = Kind::Separator;
  std::string id;                          // Item: what the menu event carries
  std::string title;                       // Item; Predefined: empty for the standard title
  std::optional<Accelerator> accelerator;  // Item
  PredefinedItem predefined = PredefinedItem::About;
  std::optional<AboutDetails> about;       // Predefined About
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// Builders; an accelerator that does not parse or an empty title is an error.
Result<MenuEntry> menu_item(std::string id, std::string title, std::optional<std::string_view> accelerator);
MenuEntry predefined_item(PredefinedItem which, std::string title = {});
MenuEntry about_item(std::string title, AboutDetails details);
MenuEntry menu_separator();
Result<Submenu> make_submenu(std::string title, std::vector<MenuEntry> entries);
Result<Menu> make_menu(std::vector<Submenu> submenus);

struct MenuEvent {
  std::string id;
};
using MenuHandler = std::function<void(App app, const MenuEvent& event)>;

// UI thread. Installs the menu for every window, present and future, and the listener that
// receives the id of each chosen item (on the UI thread). Standard items act by themselves
// and never reach the listener. A second install replaces the first.
Status install_app_menu(const App& app, Menu menu, MenuHandler handler);

}  // namespace vantiro::fw
