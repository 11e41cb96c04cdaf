// The capsule's keyboard under a window manager (openbox, started here on the
// test's X server): the unfocusable window never takes the focus from the
// user's window, borrows it only on request and gives it back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/subprocess.hpp"
#include "support/time_scale.hpp"

// Xlib's macros clash with GoogleTest's names: included last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the predicate holds or the scaled bound runs out. The predicate is tried
// before the clock is looked at, so it runs at least once; it may also have side effects, as the
// repeated activation in SetUp() does.
template <class F>
bool eventually(F pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(bound);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Empty stands for an absent property, another type or a failed request alike, so callers can poll
// on it. At most 1024 items are read.
std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      actual == type && format == 32 && data != nullptr) {
    // Xlib hands out format-32 items as longs, 8 bytes each on 64-bit Linux, so a cast to a 32-bit
    // type would read halves of items.
    const auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

Window active_window(Display* d) {
  auto v = property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return v.empty() ? None : Window(v[0]);
}

// A request about `w` to the window manager.
void send_to_window_manager(Display* d, Window w, const char* type, long first = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = first;
  e.xclient.data.l[1] = CurrentTime;
  // The event names the window it is about but is sent to the root, with the two substructure
  // masks, because that is where a window manager listens. The flush matters as no reply is
  // awaited that would push the request out.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

// As a pager asks (source 2): the user's choice of window.
void activate(Display* d, Window w) { send_to_window_manager(d, w, "_NET_ACTIVE_WINDOW", 2); }

// False also when the window has no hints, or hints without the input flag.
bool input_hint(Display* d, Window w) {
  XWMHints* hints = XGetWMHints(d, w);
  const bool input = hints != nullptr && (hints->flags & InputHint) != 0 && hints->input != 0;
  if (hints != nullptr) XFree(hints);
  return input;
}

// Once the window manager has answered this request, it has handled every
// event that reached it before: it answers in order.
bool window_manager_caught_up(Display* d, Window probe) {
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  // An answer left from an earlier call would satisfy the wait at once, so it is deleted first.
  // Both requests use one connection, so the server sees the deletion before the new question.
  XDeleteProperty(d, probe, extents);
  send_to_window_manager(d, probe, "_NET_REQUEST_FRAME_EXTENTS");
  return eventually([&] { return !property(d, probe, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty(); });
}

// Without --window, xdotool fakes input at the server, so clicks and keys take the same way as a
// user's. No exit code within the time counts as failure.
bool run_tool(std::vector<std::string> args) {
  testing_support::Subprocess tool("/usr/bin/xdotool", args, {});
  auto code = tool.wait(10s);
  return code && *code == 0;
}

class CapsuleKeyboardUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // Xlib's default handler ends the process on a protocol error. Windows asked about here may
    // vanish between two requests; with this handler the call just reports failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display (run under xvfb-run)";
    ASSERT_FALSE(wm_running()) << "another window manager owns the screen";
    openbox_ = std::make_unique<testing_support::Subprocess>(
        "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, std::map<std::string, std::string>{});
    ASSERT_TRUE(eventually([&] { return wm_running(); }, 20s)) << "openbox did not start";
    // The user's editor, with the focus.
    editor_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 600, 400, 0, 0, 0x336699);
    XStoreName(display_, editor_, "editor");
    // Without this mask the server would not send the editor's key presses to this connection, and
    // editor_keys() would be 0 whatever happened.
    XSelectInput(display_, editor_, KeyPressMask);
    XMapWindow(display_, editor_);
    probe_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XFlush(display_);
    // The activation is sent again on each poll, so the test does not hang on a single request
    // that came too early.
    ASSERT_TRUE(eventually([&] {
      activate(display_, editor_);
      return active_window(display_) == editor_;
    })) << "the editor never got the focus";
  }

  void TearDown() override {
    // GoogleTest calls TearDown() even after a fatal failure in SetUp(), so the display may never
    // have been opened.
    if (display_ != nullptr) {
      XDestroyWindow(display_, editor_);
      XDestroyWindow(display_, probe_);
      XCloseDisplay(display_);
    }
    openbox_.reset();
  }

  // By convention a window manager owns the selection WM_S0 for screen 0 as long as it runs.
  bool wm_running() { return XGetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False)) != None; }

  // Key presses that reached the editor so far.
  int editor_keys() {
    // Counted events leave the queue, so a second call would count only later presses. The check
    // does not wait for events.
    int n = 0;
    XEvent e;
    while (XCheckTypedWindowEvent(display_, editor_, KeyPress, &e)) ++n;
    return n;
  }

  // The test's own connection, apart from GDK's. One thread uses it at a time: the main thread in
  // SetUp() and TearDown(), the worker in between.
  Display* display_ = nullptr;
  Window editor_ = None;
  Window probe_ = None;  // never mapped
  std::unique_ptr<testing_support::Subprocess> openbox_;
};

// The main thread runs the GTK loop while a worker plays the user and checks what the window
// manager and the X server report. The steps build on each other, so the first failed check ends
// the sequence.
TEST_F(CapsuleKeyboardUnderAWindowManager, ShownAndClickedItKeepsOffTheFocusAndBorrowsItOnlyOnRequest) {
  shell::gtk::GtkShellOptions o;
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.program_name = std::string(config::kPackageName);
  o.application_name = std::string(config::kProductName);
  o.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  shell::gtk::GtkShell app(std::move(o));

  std::atomic<unsigned long> capsule_xid{0};
  // Written by the worker alone and read after the join, so it needs no lock.
  std::string failure;
  std::thread worker;
  app.set_setup_hook([&](shell::App& a) {
    auto options = config::window_definition("capsule").value();
    // The clicks at 880,560 land 180 right of and 60 below this corner, beyond the 600x400 editor
    // requested at 0,0.
    options.position = shell::Point{700, 500};
    auto created = a.create_window(options);
    if (!created.ok()) return std::optional<std::string>(created.error());
    (void)created.value()->show();
    // The window manager knows the toplevel, not the web view inside it. A widget has no GDK
    // window before it is realized, hence after show(); the worker gets only the number, since GTK
    // belongs to the main thread.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(app.web_view("capsule")));
    capsule_xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));

    // The hook returns while the worker still runs, so the window handle is copied in; what is
    // captured by reference must outlive the hook.
    worker = std::thread([&, capsule = created.value()] {
      auto check = [&](bool ok, const char* what) {
        if (!ok && failure.empty()) failure = what;
        return ok;
      };
      const Window self = capsule_xid;
      // GDK puts the input focus on a small child of its toplevel, so a focused window whose
      // parent is the capsule counts too.
      auto focus_is_capsule = [&] {
        Window focus = None, root = None, parent = None, *children = nullptr;
        int revert = 0;
        unsigned int n = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == self) return true;
        if (focus == None || focus == PointerRoot || XQueryTree(display_, focus, &root, &parent, &children, &n) == 0) {
          return false;
        }
        if (children != nullptr) XFree(children);
        return parent == self;
      };
      // Each early return leaves only this inner function, so the exit request below is posted on
      // failure as well.
      [&] {
        if (!check(eventually([&] {
                     auto clients = property(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW);
                     return std::find(clients.begin(), clients.end(), self) != clients.end();
                   }),
                   "openbox never managed the capsule")) {
          return;
        }
        // That the focus did not move cannot be polled for: it would hold at once, before openbox
        // had dealt with the new window. So the test waits for openbox to catch up, then looks
        // once.
        if (!check(window_manager_caught_up(display_, probe_), "openbox never answered")) return;
        if (!check(active_window(display_) == editor_, "showing the capsule took the focus")) return;
        // A real click on the capsule, seen by the window manager first.
        if (!check(run_tool({"mousemove", "880", "560", "click", "1"}), "xdotool failed")) return;
        if (!check(window_manager_caught_up(display_, probe_), "openbox never answered")) return;
        if (!check(active_window(display_) == editor_, "a click on the capsule took the focus")) return;

        if (!check(capsule->lend_keyboard(true).ok(), "lending failed")) return;
        // Both are needed: a window manager can call a window active while the keys still go
        // elsewhere.
        if (!check(eventually([&] { return active_window(display_) == self && focus_is_capsule(); }),
                   "the lent focus never reached the capsule")) {
          return;
        }
        if (!check(run_tool({"key", "1", "0", "Return"}), "xdotool failed")) return;
        if (!check(capsule->lend_keyboard(false).ok(), "giving back failed")) return;
        if (!check(eventually([&] { return active_window(display_) == editor_; }), "the focus never came back")) return;
        // The active window alone does not show this: GTK writes the hint from the window's
        // accept-focus setting, and a capsule left focusable would take the focus at the next
        // click.
        if (!check(eventually([&] { return !input_hint(display_, self); }), "the capsule still takes the focus"))
          return;
        // The server sends events and replies in order, so the polls above have already brought in
        // any press the editor got; 0 is not just a late delivery.
        if (!check(editor_keys() == 0, "keys typed into the capsule reached the editor")) return;

        // The user clicks into the editor while the capsule has the keyboard:
        // the loan ends there, and a later click on the capsule leaves the
        // focus in the editor.
        if (!check(capsule->lend_keyboard(true).ok(), "lending failed")) return;
        if (!check(eventually([&] { return active_window(display_) == self; }), "the loan never arrived")) return;
        int ex = 0, ey = 0;
        Window child = None;
        // The window manager may have framed or moved the editor, so its centre is translated:
        // with its contents at 10,30 on the screen, 300,200 becomes 310,230.
        XTranslateCoordinates(display_, editor_, DefaultRootWindow(display_), 300, 200, &ex, &ey, &child);
        if (!check(run_tool({"mousemove", std::to_string(ex), std::to_string(ey), "click", "1"}), "xdotool failed")) {
          return;
        }
        // Nobody calls lend_keyboard(false) here: the loan has to end through the window's own
        // watch on losing the active state.
        if (!check(eventually([&] { return active_window(display_) == editor_ && !input_hint(display_, self); }),
                   "the capsule still takes the focus after the user left it")) {
          failure += active_window(display_) == editor_ ? " (editor active)" : " (editor not active)";
          return;
        }
        if (!check(run_tool({"mousemove", "880", "560", "click", "1"}), "xdotool failed")) return;
        if (!check(window_manager_caught_up(display_, probe_), "openbox never answered")) return;
        if (!check(active_window(display_) == editor_, "a click after the loan took the focus")) return;

        // Hidden while it has the keyboard: the editor gets it back.
        if (!check(capsule->lend_keyboard(true).ok(), "lending failed")) return;
        if (!check(eventually([&] { return active_window(display_) == self; }), "the second loan never arrived")) {
          return;
        }
        if (!check(capsule->hide().ok(), "hiding failed")) return;
        // Shown again later, it must not be a window that takes the focus.
        check(eventually([&] { return active_window(display_) == editor_ && !input_hint(display_, self); }),
              "hiding kept the focus from the editor, or left the capsule taking it");
      }();
      // Ends app.run() from the main loop once the checks are over.
      a.post([&a] { a.request_exit(0); });
    });
    return std::optional<std::string>();
  });
  // Ends the loop if the worker gets stuck; the code 99 then fails the exit code check too.
  app.run_after(testing_support::scaled(60s), [&app] {
    ADD_FAILURE() << "loop did not end";
    app.request_exit(99);
  });
  auto outcome = app.run([](shell::App&, shell::RunEvent&) {});
  // No worker exists if the setup hook failed to create the window. The join must come before
  // failure is read.
  if (worker.joinable()) worker.join();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(failure, "");
}

}  // namespace
