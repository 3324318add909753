#pragma once
// The application's menu bar and what its items do.

#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/menu.h"

namespace vantiro {

// The seven submenus in order: "Vantiro", "File", "Edit", "View", "Go", "Window", "Help".
Result<fw::Menu> build_app_menu(const fw::App& app);

// The ids the page acts on, in the order they are compared.
bool is_page_menu_id(std::string_view id);

// The script that hands a page id to the page as the "vantiro:menu" event.
std::string menu_event_script(std::string_view id);

// Closes window "main", reloads its page, starts an update check, or passes a page id to the
// page; with no window "main" every id is dropped.
void handle_menu_event(fw::App app, const fw::MenuEvent& event);

}  // namespace vantiro
