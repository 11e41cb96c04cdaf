#pragma once
// The window's bounding shape, set on the X window itself (x11_shape.cpp).
#include <gtk/gtk.h>

namespace shell::gtk {

// Null: unshaped.
void set_bounding_shape(GtkWidget* window, const cairo_region_t* region);

}  // namespace shell::gtk
