// The keyboard lent to a window that does not take the focus by itself
// (the capsule), on X11: with a window manager through _NET_ACTIVE_WINDOW,
// without one, or when the window manager does not answer, by setting the
// input focus directly.
#include "shell/gtk/keyboard_focus.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

// Xlib's macros clash with names above: included last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace shell::gtk {

namespace {

class X11Focus final : public FocusSystem {
 public:
  explicit X11Focus(WindowState& st)
      : st_(st),
        gdk_(gtk_widget_get_window(st.window)),
        display_(GDK_WINDOW_XDISPLAY(gdk_)),
        self_(GDK_WINDOW_XID(gdk_)),
        // A window manager that reports the active window also decides which
        // window gets the focus: it is asked, never overruled.
        managed_(manager_reports_active_window()) {}

  NativeWindowId self() override { return self_; }

  NativeWindowId focused() override {
    const NativeWindowId server = input_focus();
    if (!managed_) return server;
    // i3 makes a clicked window that takes no focus the active one, but only
    // offers it the focus (WM_TAKE_FOCUS): the keys stay where they were.
    const NativeWindowId active = active_window();
    return active == self_ && server != self_ ? server : active;
  }

  void set_focusable(bool focusable) override { gtk_window_set_accept_focus(GTK_WINDOW(st_.window), focusable); }

  void take_focus(NativeWindowId from) override {
    if (managed_) {
      // Source 1: an application asking for itself, stamped with the press
      // into its field, so that focus-stealing prevention sees a user's act.
      // The window's own user time says the same: openbox refuses a window
      // whose last use is older than the user's last press.
      if (const Time t = user_time(); t != CurrentTime) gdk_x11_window_set_user_time(gdk_, guint32(t));
      request_active(self_, 1, from);
    } else {
      set_input_focus(self_);
    }
  }

  void give_focus(NativeWindowId to) override {
    if (managed_ && to != None && to != PointerRoot) {
      // Source 2: on the user's behalf, as a pager or task bar asks.
      request_active(to, 2, self_);
    } else {
      set_input_focus(to == None ? PointerRoot : to);
    }
  }

  bool set_focus_directly(NativeWindowId to) override {
    const ::Window target = to == None ? PointerRoot : ::Window(to);
    set_input_focus(target);
    // The server drops a request stamped before its last focus change, and
    // one for a window that is not viewable: only its answer tells.
    ::Window focus = None;
    int revert = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_));
    XSync(display_, False);
    XGetInputFocus(display_, &focus, &revert);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_));
    return focus == target || (focus != None && focus != PointerRoot && parent_of(focus) == target);
  }

 private:
  // The press into the field (GDK stamps no user time on a window that
  // does not take the focus), or a later key or press GDK saw.
  Time user_time() const {
    const guint32 seen = gdk_x11_display_get_user_time(gdk_window_get_display(gdk_));
    const guint32 t = std::max(st_.press.time, seen);
    return t != 0 ? Time(t) : CurrentTime;
  }

  // Read afresh: GDK's own answer may be up to 15 s old, from before a
  // window manager started.
  bool manager_reports_active_window() const {
    const ::Window root = DefaultRootWindow(display_);
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const auto checked = window_property(root, check, XA_WINDOW);
    if (checked.empty() || window_property(checked[0], check, XA_WINDOW) != checked) return false;
    const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    for (unsigned long atom : window_property(root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM)) {
      if (atom == active) return true;
    }
    return false;
  }

  // A property of 32-bit items, empty when absent or of another type.
  std::vector<unsigned long> window_property(::Window w, Atom property, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_));
    if (XGetWindowProperty(display_, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        actual == type && format == 32 && data != nullptr) {
      const auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_));
    return out;
  }

  NativeWindowId input_focus() const {
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    // GDK focuses a small child window of its toplevels.
    if (focus != None && focus != PointerRoot && parent_of(focus) == self_) return self_;
    return focus;
  }

  NativeWindowId active_window() const {
    const auto active =
        window_property(DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    return active.empty() ? NativeWindowId(None) : NativeWindowId(active[0]);
  }

  ::Window parent_of(::Window w) const {
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int n = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_));
    if (XQueryTree(display_, w, &root, &parent, &children, &n) == 0) parent = None;
    if (children != nullptr) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_));
    return parent;
  }

  void request_active(NativeWindowId window, long source, NativeWindowId current) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = ::Window(window);
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = source;
    e.xclient.data.l[1] = long(user_time());
    e.xclient.data.l[2] = long(current);
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }

  void set_input_focus(NativeWindowId window) {
    // The window may be gone; a failed request is no error here.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_));
    XSetInputFocus(display_, ::Window(window), RevertToPointerRoot, user_time());
    XFlush(display_);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_));
  }

  WindowState& st_;
  GdkWindow* gdk_;
  Display* display_;
  NativeWindowId self_;
  bool managed_;
};

}  // namespace

namespace {

void stop_answer_timer(WindowState& st) {
  if (st.loan_timer != 0) g_source_remove(st.loan_timer);
  st.loan_timer = 0;
}

bool usable(WindowState& st) {
  return st.window != nullptr && gtk_widget_get_realized(st.window) &&
         GDK_IS_X11_WINDOW(gtk_widget_get_window(st.window));
}

// The window manager's time to hand the focus over is up.
gboolean on_unanswered(gpointer data) {
  auto st = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
  if (!st) return G_SOURCE_REMOVE;
  st->loan_timer = 0;
  if (st->gone || !usable(*st)) return G_SOURCE_REMOVE;
  X11Focus system(*st);
  const auto outcome = st->keyboard.unanswered(system);
  if (outcome == KeyboardLoan::Outcome::Refused && st->events.keyboard_refused) {
    st->events.keyboard_refused();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void watch_keyboard_loan(const std::shared_ptr<WindowState>& st) {
  // The page hears of the user's click into another window only late or not
  // at all: the loan ends when the window loses the focus, so that a later
  // click on one of its buttons cannot make it the focused window.
  g_signal_connect_data(
      st->window, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
        auto& state = **static_cast<std::shared_ptr<WindowState>*>(data);
        if (gtk_window_is_active(window)) {
          if (state.keyboard.waiting()) {
            state.keyboard.focus_arrived();
            stop_answer_timer(state);
          }
        } else if (state.keyboard.held() && !state.keyboard.waiting()) {
          lend_keyboard(state, false);
        }
      }),
      new std::shared_ptr<WindowState>(st),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<WindowState>*>(p); }, GConnectFlags(0));
}

void lend_keyboard(WindowState& st, bool lent) {
  if (!usable(st)) return;
  X11Focus system(st);
  if (lent) {
    st.keyboard.take(system);
  } else {
    stop_answer_timer(st);
    st.keyboard.give_back(system);
  }
}

void lend_keyboard(const std::shared_ptr<WindowState>& st, bool lent) {
  lend_keyboard(*st, lent);
  if (!lent || !st->keyboard.waiting() || st->loan_timer != 0) return;
  st->loan_timer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, KeyboardLoan::kAnswerMs, on_unanswered, new std::weak_ptr<WindowState>(st),
                         [](gpointer p) { delete static_cast<std::weak_ptr<WindowState>*>(p); });
}

}  // namespace shell::gtk
