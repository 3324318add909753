// The app menu's content and the menu event script.

#include "main/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"

namespace vantiro {
namespace {

using fw::MenuEntry;
using fw::PredefinedItem;

// One entry written the way the tables read: "item id|title|accelerator", "std N|title", "---".
std::string describe(const MenuEntry& e) {
  // Modifiers are always written in the order C-, S-, A-, M-, whatever order the accelerator text
  // used. For example, "CmdOrCtrl+Shift+W" gives "C-S-W".
  switch (e.kind) {
    case MenuEntry::Kind::Separator: return "---";
    case MenuEntry::Kind::Predefined:
      return "std " + std::to_string(static_cast<int>(e.predefined)) + (e.title.empty() ? "" : "|" + e.title);
    case MenuEntry::Kind::Item: {
      std::string s = "item " + e.id + "|" + e.title;
      if (e.accelerator) {
        const auto& a = *e.accelerator;
        s += "|";
        if (a.ctrl) s += "C-";
        if (a.shift) s += "S-";
        if (a.alt) s += "A-";
        if (a.super) s += "M-";
        s += a.key;
      }
      return s;
    }
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "?";
}

// Produces the same text as describe's Predefined case, using the enumerator's numeric value.
std::string std_(PredefinedItem p, std::string title = {}) {
  return "std " + std::to_string(static_cast<int>(p)) + (title.empty() ? "" : "|" + title);
}

// The submenus hold 13 + 6 + 7 + 7 + 6 + 7 + 1 entries, 47 in all.
TEST(AppMenu, HasTheSevenSubmenusAndFortySevenEntriesInOrder) {
  // The menu does not use the handle; a default-constructed one is never touched.
  auto menu = build_app_menu(fw::App(nullptr));
  ASSERT_TRUE(menu) << menu.error();
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Vantiro",
       {std_(PredefinedItem::About, "About Vantiro"), "item check-updates|Check for Updates\xE2\x80\xA6", "---",
        "item go:/settings|Settings\xE2\x80\xA6|C-,", "item go:/offline|Offline & Backup\xE2\x80\xA6", "---",
        std_(PredefinedItem::Services), "---", std_(PredefinedItem::Hide), std_(PredefinedItem::HideOthers),
        std_(PredefinedItem::ShowAll), "---", std_(PredefinedItem::Quit)}},
      {"File",
       {"item go:/pos|New Bill|C-N", "item go:/invoices/new|New Invoice|C-S-N", "---", "item tab:new|New Tab|C-T",
        "item tab:close|Close Tab|C-W", "item close-window|Close Window|C-S-W"}},
      {"Edit",
       {std_(PredefinedItem::Undo), std_(PredefinedItem::Redo), "---", std_(PredefinedItem::Cut),
        std_(PredefinedItem::Copy), std_(PredefinedItem::Paste), std_(PredefinedItem::SelectAll)}},
      {"View",
       {"item palette|Search\xE2\x80\xA6|C-K", "item shortcuts|Keyboard Shortcuts|C-/", "---",
        "item focus|Counter Focus Mode|C-\\", "item reload|Reload|C-R", "---", std_(PredefinedItem::Fullscreen)}},
      {"Go",
       {"item go:/|Home|C-1", "item go:/pos|Counter Sale|C-2", "item go:/invoices|Invoices|C-3",
        "item go:/dealers|Parties|C-4", "item go:/products|Items|C-5", "item go:/reports|Reports|C-6"}},
      {"Window",
       {std_(PredefinedItem::Minimize), std_(PredefinedItem::Maximize, "Zoom"), "---",
        "item tab:next|Show Next Tab|C-Tab", "item tab:prev|Show Previous Tab|C-S-Tab", "---",
        std_(PredefinedItem::BringAllToFront)}},
      {"Help", {"item shortcuts|Keyboard Shortcuts"}},
  };
  // Asserted before the loop, because the loop indexes both tables by the same position.
  ASSERT_EQ(menu->submenus.size(), expected.size());
  size_t total = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& sub = menu->submenus[i];
    EXPECT_EQ(sub.title, expected[i].first);
    std::vector<std::string> got;
    for (const auto& e : sub.entries) got.push_back(describe(e));
    EXPECT_EQ(got, expected[i].second) << sub.title;
    total += sub.entries.size();
  }
  EXPECT_EQ(total, 47u);

  // The About entry carries the name and notice that the About panel shows.
  const auto& about = menu->submenus[0].entries[0];
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, "Vantiro");
  EXPECT_EQ(about.about->notice, config::maker_notice());
}

// The list holds 16 ids. The rejected ids show that matching is exact: case, a trailing space, a
// bare "go:" and the application-handled ids reload, close-window and check-updates all fail.
TEST(AppMenu, PassesExactlyTheSixteenPageIds) {
  const char* page_ids[] = {"palette",      "shortcuts",    "tab:new",      "tab:close",    "tab:next",
                            "tab:prev",     "focus",        "go:/",         "go:/pos",      "go:/invoices",
                            "go:/invoices/new", "go:/dealers", "go:/products", "go:/reports", "go:/settings",
                            "go:/offline"};
  for (const char* id : page_ids) EXPECT_TRUE(is_page_menu_id(id)) << id;
  const char* others[] = {"reload", "close-window", "check-updates", "", "go:", "go:/POS", "Palette", "go:/pos "};
  for (const char* id : others) EXPECT_FALSE(is_page_menu_id(id)) << id;
}

// The id is placed between single quotes without any change.
TEST(AppMenu, EventScriptCarriesTheIdUnchanged) {
  EXPECT_EQ(menu_event_script("go:/"),
            "window.dispatchEvent(new CustomEvent('vantiro:menu', { detail: 'go:/' }))");
  EXPECT_EQ(menu_event_script("tab:close"),
            "window.dispatchEvent(new CustomEvent('vantiro:menu', { detail: 'tab:close' }))");
}

// CmdOrCtrl maps to ctrl, Option to alt and Cmd to super. In "Ctrl++" the final "+" is the key.
// Rejected inputs include a missing key, an unknown modifier, a two-letter key, F25, empty text
// and an empty modifier.
TEST(Accelerators, ParseOrFail) {
  struct Case {
    const char* text;
    bool ok;
    bool ctrl, shift, alt, super;
    const char* key;
  };
  const Case cases[] = {
      {"CmdOrCtrl+N", true, true, false, false, false, "N"},
      {"CmdOrCtrl+Shift+W", true, true, true, false, false, "W"},
      {"Ctrl+Shift+Tab", true, true, true, false, false, "Tab"},
      {"CmdOrCtrl+\\", true, true, false, false, false, "\\"},
      {"CmdOrCtrl+,", true, true, false, false, false, ","},
      {"Ctrl++", true, true, false, false, false, "+"},
      {"Option+Cmd+F", true, false, false, true, true, "F"},
      {"F11", true, false, false, false, false, "F11"},
      {"CmdOrCtrl+", false},
      {"Hyper+N", false},
      {"CmdOrCtrl+NN", false},
      {"F25", false},
      {"", false},
      {"+N", false},
  };
  for (const auto& c : cases) {
    auto a = fw::parse_accelerator(c.text);
    // Asserting the outcome first means `a` is never dereferenced when parsing failed.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
    EXPECT_EQ(a->shift, c.shift) << c.text;
    EXPECT_EQ(a->alt, c.alt) << c.text;
    EXPECT_EQ(a->super, c.super) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
  }
  // menu_item fails on an accelerator that does not parse, and on an empty title.
  EXPECT_FALSE(fw::menu_item("x", "X", "Bogus+X"));
  EXPECT_FALSE(fw::menu_item("x", "", std::nullopt));
}

}  // namespace
}  // namespace vantiro
