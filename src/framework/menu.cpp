/*
 * Turns a neutral menu description into checked values. parse_accelerator splits a shortcut such
 * as "Ctrl+Shift+N" on '+', maps each part before the last to a modifier flag regardless of case,
 * and requires the last part to be one printable ASCII character or a known key name. menu_item
 * checks the title and runs any accelerator through that parser. Predefined items, separators and
 * menus are built without checks, and submenus only need a title.
 */
#include "framework/menu.h"

#include <cctype>

namespace vantiro::fw {

namespace {

// Compares byte by byte after tolower, so only ASCII letters fold; strings of different lengths
// never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool known_key_name(std::string_view key) {
  static constexpr std::string_view names[] = {"Tab",  "Space",  "Enter", "Return",   "Escape", "Backspace",
                                               "Delete", "Insert", "Home",  "End",      "PageUp", "PageDown",
                                               "Up",   "Down",   "Left",  "Right"};
  for (auto n : names) {
    if (iequals(key, n)) return true;
  }
  // Function keys F1 to F24 in either case: "F11" gives n = 11 and is accepted, while "F0", "F25"
  // and "F1x" are refused.
  if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f')) {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24;
  }
  return false;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::string_view rest = text;
  for (;;) {
    // Modifiers are consumed from the left until only the key is left; a repeated modifier just
    // sets its flag again.
    size_t plus = rest.find('+');
    // The last part is the key; it may itself be "+" ("Ctrl++").
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    std::string_view mod = rest.substr(0, plus);
    // A leading '+' or "++" in the middle leaves an empty modifier, as in "+N".
    if (mod.empty()) return fail("The shortcut \"" + std::string(text) + "\" is not valid.");
    if (iequals(mod, "CmdOrCtrl") || iequals(mod, "CommandOrControl") || iequals(mod, "Ctrl") ||
        iequals(mod, "Control")) {
      acc.ctrl = true;
    } else if (iequals(mod, "Shift")) {
      acc.shift = true;
    } else if (iequals(mod, "Alt") || iequals(mod, "Option")) {
      acc.alt = true;
    } else if (iequals(mod, "Cmd") || iequals(mod, "Command") || iequals(mod, "Super") || iequals(mod, "Meta")) {
      acc.super = true;
    } else {
      return fail("The shortcut \"" + std::string(text) + "\" has an unknown modifier.");
    }
    rest = rest.substr(plus + 1);
  }
  // Single characters from '!' to '~'; a space must be written as "Space".
  bool printable = rest.size() == 1 && static_cast<unsigned char>(rest[0]) > 0x20 &&
                   static_cast<unsigned char>(rest[0]) < 0x7f;
  if (!printable && !known_key_name(rest)) {
    return fail("The shortcut \"" + std::string(text) + "\" has no valid key.");
  }
  acc.key = std::string(rest);
  return acc;
}

Result<MenuEntry> menu_item(std::string id, std::string title, std::optional<std::string_view> accelerator) {
  if (title.empty()) return fail("A menu item needs a title.");
  MenuEntry e;
  e.kind = MenuEntry::Kind::Item;
  e.id = std::move(id);
  e.title = std::move(title);
  if (accelerator) {
    auto acc = parse_accelerator(*accelerator);
    if (!acc) return fail(acc.error());
    e.accelerator = std::move(*acc);
  }
  return e;
}

MenuEntry predefined_item(PredefinedItem which, std::string title) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::Predefined;
  e.predefined = which;
  e.title = std::move(title);
  return e;
}

MenuEntry about_item(std::string title, AboutDetails details) {
  MenuEntry e = predefined_item(PredefinedItem::About, std::move(title));
  e.about = std::move(details);
  return e;
}

// A default MenuEntry is already of kind Separator.
MenuEntry menu_separator() { return MenuEntry{}; }

Result<Submenu> make_submenu(std::string title, std::vector<MenuEntry> entries) {
  if (title.empty()) return fail("A submenu needs a title.");
  return Submenu{std::move(title), std::move(entries)};
}

Result<Menu> make_menu(std::vector<Submenu> submenus) { return Menu{std::move(submenus)}; }

}  // namespace vantiro::fw
