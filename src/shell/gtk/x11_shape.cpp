// The window's bounding and input shapes set through Xlib itself. GDK keeps a shape of
// its own and skipped applying a new one after a compositor had come and
// gone, leaving the window unshaped over a black margin; the program's shape
// is set on the X window directly, and GDK, never told of one, leaves it.
#include "shell/gtk/x11_shape.hpp"

#include <gdk/gdkx.h>

#include <vector>

// Xlib's names (Window, Status) clash with the program's: last, and only here.
#include <X11/extensions/shape.h>

namespace shell::gtk {

void set_window_shape(GtkWidget* window, const std::vector<PixelRect>* pixels) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window xid = GDK_WINDOW_XID(gdk_window);
  for (int kind : {ShapeBounding, ShapeInput}) {
    if (pixels == nullptr) {
      XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
      continue;
    }
    std::vector<XRectangle> rects;
    rects.reserve(pixels->size());
    for (const auto& p : *pixels) {
      rects.push_back(XRectangle{short(p.x), short(p.y), static_cast<unsigned short>(p.width),
                                 static_cast<unsigned short>(p.height)});
    }
    // The parts may overlap: the server sorts them.
    XShapeCombineRectangles(display, xid, kind, 0, 0, rects.data(), int(rects.size()), ShapeSet, Unsorted);
  }
}

bool is_x_expose(const GdkXEvent* event) { return static_cast<const XEvent*>(event)->type == Expose; }

}  // namespace shell::gtk
