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

// The GDK key value and modifiers of an accelerator; keyval 0 when the key has none.
void accelerator_to_gdk(const Accelerator& acc, guint& keyval, GdkModifierType& mods);

}  // namespace vantiro::fw::gtk
