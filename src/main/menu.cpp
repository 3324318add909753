/*
 * Turns tables of rows into the menu bar and carries out chosen items. build_app_menu walks seven
 * titled tables in order, turning each row into a framework entry through submenu; the first entry
 * or submenu the framework refuses ends the whole build with its error. handle_menu_event looks up
 * window "main" at each event and handles the shell's own ids first. Any other id found in
 * kPageIds goes to the page as an event, and the rest are dropped.
 */
#include "main/menu.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "updates/update_check.h"

namespace vantiro {

namespace {

using fw::PredefinedItem;

// The ids passed to the page unescaped by menu_event_script, so no entry may hold a quote or a
// backslash. The 16 is the count of ids listed.
constexpr std::array<std::string_view, 16> kPageIds = {
    "palette",      "shortcuts",        "tab:new",     "tab:close",    "tab:next",    "tab:prev",
    "focus",        "go:/",             "go:/pos",     "go:/invoices", "go:/invoices/new",
    "go:/dealers",  "go:/products",     "go:/reports", "go:/settings", "go:/offline",
};

// One row of a submenu table: an item, a standard item or a separator.
struct Row {
  // About gets its own kind because it is built with the product name and the maker notice. Only
  // Item rows use id and accelerator.
  enum class Kind { Item, Predefined, Separator, About } kind;
  std::string_view id{};
  std::string_view title{};
  std::optional<std::string_view> accelerator{};
  // Read only for Predefined rows; other kinds keep this default unused.
  PredefinedItem predefined = PredefinedItem::About;
};

// An item with no accelerator passes nullopt on to fw::menu_item.
Row item(std::string_view id, std::string_view title, std::optional<std::string_view> acc = std::nullopt) {
  return Row{Row::Kind::Item, id, title, acc};
}
// The title is passed on even when empty.
Row standard(PredefinedItem which, std::string_view title = {}) {
  return Row{Row::Kind::Predefined, {}, title, std::nullopt, which};
}
// Only the kind is set; every other field keeps its default.
Row separator() { return Row{Row::Kind::Separator}; }

// Entries keep row order. Only menu_item can fail here, and its error ends the submenu at once.
Result<fw::Submenu> submenu(std::string_view title, const std::vector<Row>& rows) {
  std::vector<fw::MenuEntry> entries;
  for (const Row& r : rows) {
    switch (r.kind) {
      case Row::Kind::Item: {
        auto e = fw::menu_item(std::string(r.id), std::string(r.title), r.accelerator);
        if (!e) return fail(e.error());
        entries.push_back(std::move(*e));
        break;
      }
      case Row::Kind::About:
        entries.push_back(fw::about_item(std::string(r.title),
                                         fw::AboutDetails{std::string(config::kProductName), config::maker_notice()}));
        break;
      case Row::Kind::Predefined:
        entries.push_back(fw::predefined_item(r.predefined, std::string(r.title)));
        break;
      case Row::Kind::Separator:
        entries.push_back(fw::menu_separator());
        break;
    }
  }
  return fw::make_submenu(std::string(title), std::move(entries));
}

}  // namespace

// A vector of pairs keeps the submenus in this order. Some ids appear twice, such as "go:/pos" in
// File and Go, and both rows do the same thing.
Result<fw::Menu> build_app_menu(const fw::App&) {
  const std::vector<std::pair<std::string_view, std::vector<Row>>> tables = {
      {"Vantiro",
       {Row{Row::Kind::About, {}, "About Vantiro"}, item("check-updates", "Check for Updates\xE2\x80\xA6"), separator(),
        item("go:/settings", "Settings\xE2\x80\xA6", "CmdOrCtrl+,"), item("go:/offline", "Offline & Backup\xE2\x80\xA6"),
        separator(), standard(PredefinedItem::Services), separator(), standard(PredefinedItem::Hide),
        standard(PredefinedItem::HideOthers), standard(PredefinedItem::ShowAll), separator(),
        standard(PredefinedItem::Quit)}},
      {"File",
       {item("go:/pos", "New Bill", "CmdOrCtrl+N"), item("go:/invoices/new", "New Invoice", "CmdOrCtrl+Shift+N"),
        separator(), item("tab:new", "New Tab", "CmdOrCtrl+T"), item("tab:close", "Close Tab", "CmdOrCtrl+W"),
        item("close-window", "Close Window", "CmdOrCtrl+Shift+W")}},
      {"Edit",
       {standard(PredefinedItem::Undo), standard(PredefinedItem::Redo), separator(), standard(PredefinedItem::Cut),
        standard(PredefinedItem::Copy), standard(PredefinedItem::Paste), standard(PredefinedItem::SelectAll)}},
      {"View",
       {item("palette", "Search\xE2\x80\xA6", "CmdOrCtrl+K"), item("shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+/"),
        separator(), item("focus", "Counter Focus Mode", "CmdOrCtrl+\\"), item("reload", "Reload", "CmdOrCtrl+R"),
        separator(), standard(PredefinedItem::Fullscreen)}},
      {"Go",
       {item("go:/", "Home", "CmdOrCtrl+1"), item("go:/pos", "Counter Sale", "CmdOrCtrl+2"),
        item("go:/invoices", "Invoices", "CmdOrCtrl+3"), item("go:/dealers", "Parties", "CmdOrCtrl+4"),
        item("go:/products", "Items", "CmdOrCtrl+5"), item("go:/reports", "Reports", "CmdOrCtrl+6")}},
      {"Window",
       {standard(PredefinedItem::Minimize), standard(PredefinedItem::Maximize, "Zoom"), separator(),
        item("tab:next", "Show Next Tab", "Ctrl+Tab"), item("tab:prev", "Show Previous Tab", "Ctrl+Shift+Tab"),
        separator(), standard(PredefinedItem::BringAllToFront)}},
      {"Help", {item("shortcuts", "Keyboard Shortcuts")}},
  };
  // The first submenu that fails ends the build with its error.
  std::vector<fw::Submenu> submenus;
  for (const auto& [title, rows] : tables) {
    auto s = submenu(title, rows);
    if (!s) return fail(s.error());
    submenus.push_back(std::move(*s));
  }
  return fw::make_menu(std::move(submenus));
}

// A linear byte-for-byte scan, so "Go:/pos" is not a page id.
bool is_page_menu_id(std::string_view id) {
  for (auto page_id : kPageIds) {
    if (id == page_id) return true;
  }
  return false;
}

// For example, "tab:new" gives window.dispatchEvent(new CustomEvent('vantiro:menu', { detail:
// 'tab:new' })).
std::string menu_event_script(std::string_view id) {
  // Every page id is a fixed text without quotes or backslashes, so it goes in unescaped.
  return "window.dispatchEvent(new CustomEvent('vantiro:menu', { detail: '" + std::string(id) + "' }))";
}

// Results of close and eval are ignored, so a failed action goes unreported.
void handle_menu_event(fw::App app, const fw::MenuEvent& event) {
  auto window = app.window("main");
  if (!window) return;
  const std::string& id = event.id;
  if (id == "close-window") {
    (void)window->close();
  } else if (id == "reload") {
    (void)window->eval("location.reload()");
  } else if (id == "check-updates") {
    // This is reached only after window "main" was found, so without that window no update check
    // starts either.
    updates::spawn_update_check(app);
  } else if (is_page_menu_id(id)) {
    (void)window->eval(menu_event_script(id));
  }
}

}  // namespace vantiro
