#pragma once
// The window's bounding and input shapes, set on the X window itself, and
// the X event test its expose filter needs (x11_shape.cpp, where Xlib's
// names stay).
#include <gtk/gtk.h>

#include <vector>

#include "shell/content_shape.hpp"

namespace shell::gtk {

// In device pixels; null: unshaped.
void set_window_shape(GtkWidget* window, const std::vector<PixelRect>* pixels);

// Whether a raw event handed to a GDK filter is an X expose.
bool is_x_expose(const GdkXEvent* event);

}  // namespace shell::gtk
