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

template <class F>
bool eventually(F pred, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(bound);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<unsigned long> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      actual == type && format == 32 && data != nullptr) {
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

// As a pager asks: the user's choice of window.
void activate(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

bool input_hint(Display* d, Window w) {
  XWMHints* hints = XGetWMHints(d, w);
  const bool input = hints != nullptr && (hints->flags & InputHint) != 0 && hints->input != 0;
  if (hints != nullptr) XFree(hints);
  return input;
}

// The last user time GDK stamped on the window (0 until a press).
unsigned long user_time(Display* d, Window w) {
  auto holder = property(d, w, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW);
  auto time = property(d, holder.empty() ? w : Window(holder[0]), "_NET_WM_USER_TIME", XA_CARDINAL);
  return time.empty() ? 0 : time[0];
}

bool run_tool(std::vector<std::string> args) {
  testing_support::Subprocess tool("/usr/bin/xdotool", args, {});
  auto code = tool.wait(10s);
  return code && *code == 0;
}

class CapsuleKeyboardUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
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
    XSelectInput(display_, editor_, KeyPressMask);
    XMapWindow(display_, editor_);
    XFlush(display_);
    ASSERT_TRUE(eventually([&] {
      activate(display_, editor_);
      return active_window(display_) == editor_;
    })) << "the editor never got the focus";
  }

  void TearDown() override {
    if (display_ != nullptr) {
      XDestroyWindow(display_, editor_);
      XCloseDisplay(display_);
    }
    openbox_.reset();
  }

  bool wm_running() { return XGetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False)) != None; }

  // Key presses that reached the editor so far.
  int editor_keys() {
    int n = 0;
    XEvent e;
    while (XCheckTypedWindowEvent(display_, editor_, KeyPress, &e)) ++n;
    return n;
  }

  Display* display_ = nullptr;
  Window editor_ = None;
  std::unique_ptr<testing_support::Subprocess> openbox_;
};

TEST_F(CapsuleKeyboardUnderAWindowManager, ShownAndClickedItKeepsOffTheFocusAndBorrowsItOnlyOnRequest) {
  shell::gtk::GtkShellOptions o;
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  shell::gtk::GtkShell app(std::move(o));

  std::atomic<unsigned long> capsule_xid{0};
  std::string failure;
  std::thread worker;
  app.set_setup_hook([&](shell::App& a) {
    auto options = config::window_definition("capsule").value();
    options.position = shell::Point{700, 500};
    auto created = a.create_window(options);
    if (!created.ok()) return std::optional<std::string>(created.error());
    (void)created.value()->show();
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(app.web_view("capsule")));
    capsule_xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));

    worker = std::thread([&, capsule = created.value()] {
      auto check = [&](bool ok, const char* what) {
        if (!ok && failure.empty()) failure = what;
        return ok;
      };
      const Window self = capsule_xid;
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
      [&] {
        if (!check(eventually([&] {
                     auto clients = property(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW);
                     return std::find(clients.begin(), clients.end(), self) != clients.end();
                   }),
                   "openbox never managed the capsule")) {
          return;
        }
        if (!check(active_window(display_) == editor_, "showing the capsule took the focus")) return;
        // A real click on the capsule, seen by the window manager first.
        if (!check(run_tool({"mousemove", "880", "560", "click", "1"}), "xdotool failed")) return;
        if (!check(eventually([&] { return user_time(display_, self) != 0; }), "the click never reached the capsule")) {
          return;
        }
        if (!check(active_window(display_) == editor_, "a click on the capsule took the focus")) return;

        if (!check(capsule->lend_keyboard(true).ok(), "lending failed")) return;
        if (!check(eventually([&] { return active_window(display_) == self && focus_is_capsule(); }),
                   "the lent focus never reached the capsule")) {
          return;
        }
        if (!check(run_tool({"key", "1", "0", "Return"}), "xdotool failed")) return;
        if (!check(capsule->lend_keyboard(false).ok(), "giving back failed")) return;
        if (!check(eventually([&] { return active_window(display_) == editor_; }), "the focus never came back")) return;
        if (!check(eventually([&] { return !input_hint(display_, self); }), "the capsule still takes the focus"))
          return;
        if (!check(editor_keys() == 0, "keys typed into the capsule reached the editor")) return;

        // Hidden while it has the keyboard: the editor gets it back.
        if (!check(capsule->lend_keyboard(true).ok(), "lending failed")) return;
        if (!check(eventually([&] { return active_window(display_) == self; }), "the second loan never arrived")) {
          return;
        }
        if (!check(capsule->hide().ok(), "hiding failed")) return;
        check(eventually([&] { return active_window(display_) == editor_; }), "hiding kept the focus from the editor");
      }();
      a.post([&a] { a.request_exit(0); });
    });
    return std::optional<std::string>();
  });
  app.run_after(testing_support::scaled(60s), [&app] {
    ADD_FAILURE() << "loop did not end";
    app.request_exit(99);
  });
  auto outcome = app.run([](shell::App&, shell::RunEvent&) {});
  if (worker.joinable()) worker.join();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(failure, "");
}

}  // namespace
