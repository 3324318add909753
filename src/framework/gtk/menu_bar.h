#pragma once
// The GTK form of the application menu: a GtkMenuBar for one window, with the items'
// accelerators in that window's accelerator group. Private to src/framework/gtk.

#include <gtk/gtk.h>

#include <memory>

#include "framework/app.h"
#include "framework/menu.h"

namespace vantiro::fw::gtk {

class WebWindow;

// A floating menu bar built from `menu`; standard items act on `window`.
GtkWidget* build_menu_bar(App app, std::weak_ptr<WebWindow> window, const Menu& menu, GtkAccelGroup* accel);

// Matches a key press against the bar's shortcuts that GTK's accelerator groups do not take
// (Control+Tab and the like) and activates the item; true when one matched.
bool menu_bar_key_press(GtkWidget* bar, const GdkEventKey* event);

// The GDK key value and modifiers of an accelerator; keyval 0 when the key has none.
void accelerator_to_gdk(const Accelerator& acc, guint& keyval, GdkModifierType& mods);

}  // namespace vantiro::fw::gtk
