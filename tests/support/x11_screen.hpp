#pragma once
// The X screen as desktop tests see it: one XGetImage of the root window (the
// composited picture, transparency included; xwd re-reads 32-bit windows on
// their own and loses it), windows found by title, and a compositor check.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros clash with GoogleTest's names: include this header last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testing_support {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

class ScreenImage {
 public:
  // The whole root window, or the rectangle `area` of it.
  explicit ScreenImage(Display* d, std::optional<Rect> area = std::nullopt) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    Rect r = area.value_or(Rect{0, 0, attrs.width, attrs.height});
    XImage* img = XGetImage(d, root, r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
    if (img == nullptr) return;
    origin = r;
    pixels.resize(size_t(r.width) * size_t(r.height));
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        pixels[size_t(y) * size_t(r.width) + size_t(x)] =
            Rgb{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
      }
    }
    XDestroyImage(img);
  }
  bool valid() const { return !pixels.empty(); }
  int width() const { return origin.width; }
  int height() const { return origin.height; }
  // Coordinates relative to the captured rectangle.
  Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(origin.width) + size_t(x)]; }

  void save_ppm(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << origin.width << " " << origin.height << "\n255\n";
    for (const auto& p : pixels) {
      const char rgb[3] = {char(p.r), char(p.g), char(p.b)};
      out.write(rgb, 3);
    }
  }

  Rect origin;
  std::vector<Rgb> pixels;
};

inline bool compositor_running(Display* d) {
  Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
  return XGetSelectionOwner(d, cm) != None;
}

// The first window with this title, with its position on the root window.
inline std::optional<Rect> find_window(Display* d, const std::string& title) {
  std::optional<Rect> found;
  std::function<void(Window)> walk = [&](Window w) {
    if (found) return;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name != nullptr) {
      bool match = title == name;
      XFree(name);
      XWindowAttributes attrs;
      if (match && XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
        found = Rect{rx, ry, attrs.width, attrs.height};
        return;
      }
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return found;
}

// The viewable window with this UTF-8 title (_NET_WM_NAME: WM_NAME holds
// Japanese titles as compound text), or 0.
inline Window find_titled(Display* d, const std::string& title) {
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window found = 0;
  std::function<void(Window)> walk = [&](Window w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      XWindowAttributes a;
      if (title == std::string(reinterpret_cast<char*>(data), count) && XGetWindowAttributes(d, w, &a) &&
          a.map_state == IsViewable) {
        found = w;
      }
      XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (found == 0 && XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && found == 0; ++i) walk(children[i]);
      if (children != nullptr) XFree(children);
    }
  };
  walk(DefaultRootWindow(d));
  return found;
}

// The work area the window manager announces (_NET_WORKAREA), else `fallback`.
inline Rect announced_work_area(Display* d, Rect fallback) {
  Rect area = fallback;
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count >= 4) {
      auto* v = reinterpret_cast<long*>(data);
      area = Rect{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
    }
    XFree(data);
  }
  return area;
}

}  // namespace testing_support
