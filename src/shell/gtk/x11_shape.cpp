// The window's bounding shape set through Xlib itself. GDK keeps a shape of
// its own and skipped applying a new one after a compositor had come and
// gone, leaving the window unshaped over a black margin; the program's shape
// is set on the X window directly, and GDK, never told of one, leaves it.
#include "shell/gtk/x11_shape.hpp"

#include <gdk/gdkx.h>

#include <vector>

// Xlib's names (Window, Status) clash with the program's: last, and only here.
#include <X11/extensions/shape.h>

namespace shell::gtk {

void set_bounding_shape(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window xid = GDK_WINDOW_XID(gdk_window);
  if (region == nullptr) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> rects(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
  for (std::size_t i = 0; i < rects.size(); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, int(i), &r);
    rects[i] =
        XRectangle{short(r.x), short(r.y), static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)};
  }
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
}

}  // namespace shell::gtk
