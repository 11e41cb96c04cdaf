// The real program with the product's page under the window managers users
// run (openbox and xfwm4 with and without a compositor, mutter, i3), each on a
// virtual desktop of its own. Below the program's windows lies a plain
// window standing for the user's editor: it has the keyboard focus when the
// program starts and logs every press it gets. Clicks and keys are real X
// input at screen points (XTest), as a user's are: where they land is up to
// the X server and the window manager, not to the page.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "store/database.hpp"
#include "support/fake_status_watcher.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed_program.hpp"
#include "support/time_scale.hpp"
// Xlib's macros clash with GoogleTest's names: include them last.
#include "support/virtual_desktop.hpp"
#include "support/x11_input.hpp"
#include "support/x11_screen.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_support::FakeWatcher;
using testing_support::near;
using testing_support::Rect;
using testing_support::Rgb;
using testing_support::ScreenImage;
using testing_support::TestbedProgram;
using testing_support::VirtualDesktop;
using testing_support::WindowManager;

// Generous bounds: a busy two-core machine must pass.
constexpr auto kStartBound = 90s;
constexpr auto kStepBound = 30s;
// How long the screen may lag behind what a window painted.
constexpr auto kScreenSettle = 1s;
// A place the windows hold this long, with the page at rest, is where they stay.
constexpr auto kHeld = 1s;
// The editor's colour: a plain one the page does not draw.
constexpr Rgb kEditor{0x30, 0x60, 0xA0};

std::string text(const std::optional<Rect>& r) {
  if (!r) return "absent";
  return std::to_string(r->width) + "x" + std::to_string(r->height) + "+" + std::to_string(r->x) + "+" +
         std::to_string(r->y);
}

std::string js_string(const std::string& s) { return base::to_line(Json(s)); }

template <class F>
bool poll(F pred, std::chrono::milliseconds bound) {
  return testing_support::eventually(pred, bound, 50ms);
}

// The new user's walk over the capsule's surfaces: each step's view as the
// page shows it, and what is then pressed.
struct WalkStep {
  const char* name;
  const char* view;   // what the page shows at this step
  const char* press;  // then pressed, if anything
};
const std::vector<WalkStep>& new_users_walk() {
  static const std::vector<WalkStep> walk = {
      {"onboarding page 1", "shows('誰かの気配')", "次へ"},
      {"onboarding page 2", "shows('話さなくていい')", "次へ"},
      {"onboarding page 3", "shows('見ないもの')", "OK"},
      // The choice can be made once the sharing state is read.
      {"consent", "shows('改善への協力を選ぶ') && named('協力しない').some((e) => !e.disabled)", "協力しない"},
      {"waiting", "shows('静かに、いっしょに。')", "集中25分・休憩5分、長さを変える"},
      {"rhythm sheet", "shows('集中と休憩の長さ')", "戻る"},
      {"waiting again", "shows('静かに、いっしょに。') && !shows('集中と休憩の長さ')", "設定"},
      {"settings", "!!document.querySelector('.settings-card')", "閉じる"},
      {"waiting after settings", "!document.querySelector('.settings-card') && shows('静かに、いっしょに。')",
       "25分 はじめる"},
      {"pill", "!!document.querySelector('.focus-capsule')", nullptr},
  };
  return walk;
}

class DesktopMatrix : public ::testing::TestWithParam<WindowManager> {
 protected:
  void SetUp() override {
    auto& desktop = VirtualDesktop::shared(GetParam());
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    display_ = XOpenDisplay(desktop.display_name().c_str());
    ASSERT_NE(display_, nullptr);
    int event, error, major, minor;
    ASSERT_TRUE(XTestQueryExtension(display_, &event, &error, &major, &minor)) << "no XTest on the server";
    // Any pointer state an earlier test left goes.
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    pointer_to(1, 1);

    std::filesystem::create_directories(home_ / "data" / store::kDataFolderName);
    auto db = store::SqliteStore::open(home_ / "data" / store::kDataFolderName / store::kDatabaseFileName);
    ASSERT_TRUE(db.ok());
    // Past the onboarding and the consent: the capsule opens on its waiting card.
    ASSERT_TRUE(db.value().put_setting("onboarding_done", "true").ok());
    // Transitions off, so that a place or a picture at rest is the final one.
    std::filesystem::create_directories(home_ / "config" / "gtk-3.0");
    std::ofstream(home_ / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";

    map_editor();
  }

  void TearDown() override {
    if (HasFailure() && program_) {
      const auto out = std::filesystem::current_path() /
                       (std::string("desktop-matrix-") + testing_support::name_of(GetParam()) + "-program.txt");
      std::ofstream(out) << program_->output();
      std::cout << "the program's output is in " << out.string() << std::endl;
    }
    stop_program();
    if (editor_ != 0) XDestroyWindow(display_, editor_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // The editor: an ordinary managed window under where the program's windows
  // open, given the focus as a user's click would.
  void map_editor() {
    XColor colour{};
    colour.red = std::uint16_t(kEditor.r << 8);
    colour.green = std::uint16_t(kEditor.g << 8);
    colour.blue = std::uint16_t(kEditor.b << 8);
    XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &colour);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = colour.pixel;
    attrs.event_mask = ButtonPressMask | KeyPressMask | StructureNotifyMask;
    editor_ = XCreateWindow(display_, DefaultRootWindow(display_), 20, 20, 1240, 760, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XStoreName(display_, editor_, "editor");
    XSizeHints size{};
    size.flags = USPosition | USSize;
    size.x = 20, size.y = 20, size.width = 1240, size.height = 760;
    XSetWMNormalHints(display_, editor_, &size);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display_, editor_, &hints);
    XMapWindow(display_, editor_);
    XSync(display_, False);
    // Openbox may drop a map request made just after it took the screen:
    // asked again each second.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll(
        [&] {
          if (viewable(editor_)) return true;
          if (std::chrono::steady_clock::now() - asked >= std::chrono::seconds(1)) {
            XMapWindow(display_, editor_);
            XSync(display_, False);
            asked = std::chrono::steady_clock::now();
          }
          return false;
        },
        kStepBound))
        << "the editor never showed";
    // As a pager asks for it (source 2); then the server's focus if the
    // window manager does not hand it over.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = editor_;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
    if (!poll([&] { return editor_focused(); }, 5s)) {
      XSetInputFocus(display_, editor_, RevertToParent, CurrentTime);
      XSync(display_, False);
    }
    ASSERT_TRUE(poll([&] { return editor_focused(); }, kStepBound)) << "the editor never got the focus";
    editor_rect_ = rect_of(editor_);
    drain_editor();
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  std::optional<Rect> rect_of(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a)) return std::nullopt;
    Rect r{0, 0, a.width, a.height};
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &r.x, &r.y, &child);
    return r;
  }

  bool editor_focused() { return focus_owner() == editor_; }

  Window focus_owner() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }

  std::string focus_text() {
    const Window w = focus_owner();
    if (w == editor_) return "the editor";
    char* name = nullptr;
    std::string n = "window " + std::to_string(w);
    if (w > 1 && XFetchName(display_, w, &name) && name != nullptr) {
      n += " \"" + std::string(name) + "\"";
      XFree(name);
    }
    return n;
  }

  // Takes the editor's pending events into its log.
  void drain_editor() {
    XEvent e;
    while (XCheckWindowEvent(display_, editor_, ButtonPressMask | KeyPressMask, &e)) {
      if (e.type == ButtonPress) {
        ++editor_buttons_;
        editor_presses_.push_back({e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
      } else if (e.type == KeyPress) {
        ++editor_keys_;
      }
    }
  }

  // Real input at screen points.
  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void click_at(int x, int y) { testing_support::xtest_click(display_, x, y); }
  void key(KeySym sym, bool control = false) {
    const KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
    if (control) XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), False, CurrentTime);
    if (control) XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
    XSync(display_, False);
  }

  // Starts the program and waits for its page; a returning user's is past
  // the onboarding, and the consent is answered 協力しない if it comes.
  void start_program() {
    launch_program();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(poll([&] { return page("shows('静かに、いっしょに。') || shows('改善への協力を選ぶ')"); }, kStartBound))
        << "the page never came up\n"
        << tail();
    if (page("shows('改善への協力を選ぶ')")) {
      ASSERT_TRUE(page("(named('協力しない')[0].click(), true)"));
      ASSERT_TRUE(poll([&] { return page("shows('静かに、いっしょに。')"); }, kStepBound)) << tail();
    }
  }

  void launch_program() {
    stop_program();
    std::map<std::string, std::string> env{{"DISPLAY", VirtualDesktop::shared(GetParam()).display_name()},
                                           {"HOME", home_.string()},
                                           {"XDG_DATA_HOME", (home_ / "data").string()},
                                           {"XDG_STATE_HOME", (home_ / "state").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"PELORINE_PRESENCE_ORIGIN", "off"}};
    if (bus_) env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    program_ = std::make_unique<TestbedProgram>(std::vector<std::string>{"--product-page"}, env);
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(poll([&] { return page("!!document.querySelector('.widget-root')"); }, kStartBound))
        << "the page never came up\n"
        << tail();
  }

  void stop_program() {
    if (!program_) return;
    kill(program_->pid(), SIGTERM);
    program_->wait(20s);
    program_.reset();  // kills it if it is still there
  }

  bool page(const std::string& condition) {
    program_->pump();
    auto v = program_->eval("(() => {" + testing_support::page_prelude() + "return (" + condition + ");})()");
    return v && v->is_boolean() && v->get<bool>();
  }

  // The screen point at the middle of the capsule element the script finds
  // (`e` is the element), once it shows.
  std::optional<std::pair<int, int>> point_of(const std::string& find) {
    std::optional<std::pair<int, int>> at;
    poll(
        [&] {
          auto v = program_->eval("(() => {" + testing_support::page_prelude() + "const e = (" + find +
                                  "); if (!visible(e)) return null; const r = e.getBoundingClientRect();"
                                  " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
          auto c = capsule();
          if (!v || !v->is_array() || !c) return false;
          at =
              std::pair{c->x + int(std::lround((*v)[0].get<double>())), c->y + int(std::lround((*v)[1].get<double>()))};
          return true;
        },
        kStepBound);
    return at;
  }

  // The element named so (visible text or accessible name), a sheet's first.
  static std::string named_element(const std::string& name) {
    return "(() => { const all = named(" + js_string(name) +
           "); return all.find((x) => x.closest('[role=dialog]')) || all[all.length - 1]; })()";
  }

  // A focus started from the waiting card: the pill at its place.
  void start_focus_pill() {
    click_named("25分 はじめる");
    ASSERT_TRUE(poll([&] { return page("!!document.querySelector('.focus-capsule')"); }, kStepBound)) << tail();
    expect_at_place("the pill");
  }

  // The pill under the pointer shows its controls, which moves the grip: the
  // grip is sought once they show. (Without a compositor only the pill
  // itself takes the pointer, and only as far as its frame on the screen:
  // on a busy machine the page's layout runs ahead of it, and the pointer
  // goes where the user sees the pill.)
  void find_grip(std::optional<std::pair<int, int>>& grip) {
    std::optional<std::pair<int, int>> pill;
    ASSERT_TRUE(poll(
        [&] {
          pill = point_of("document.querySelector('.focus-capsule')");
          return pill && takes_pointer_at(pill->first, pill->second);
        },
        kStepBound))
        << "the pill never showed where the page lays it out\n"
        << tail();
    pointer_to(pill->first, pill->second);
    ASSERT_TRUE(
        poll([&] { return page("!!document.querySelector('.focus-capsule.is-hovered') && still()"); }, kStepBound))
        << tail();
    grip = point_of("document.querySelector('.focus-capsule__drag-grip')");
    ASSERT_TRUE(grip) << "no grip on the pill\n" << tail();
  }

  void click_named(const std::string& name) { click_element(named_element(name), name); }

  // Clicks the capsule element the script finds (`what` names it).
  void click_element(const std::string& find, const std::string& what) {
    const std::string& name = what;
    auto at = point_of(find);
    ASSERT_TRUE(at) << "nothing to click named " << name << "\n" << tail();
    // Without a compositor the capsule takes the pointer only inside the parts
    // its page last reported, which follow a change of card within a frame.
    ASSERT_TRUE(poll([&] { return takes_pointer_at(at->first, at->second); }, kStepBound))
        << "the capsule never took the pointer at " << at->first << "," << at->second << " for " << name << "\n"
        << tail();
    click_at(at->first, at->second);
  }

  // Whether the capsule takes the pointer at the screen point: the point is
  // in both its bounding and its input shape (the window's whole when unset).
  bool takes_pointer_at(int x, int y) {
    const Window w = testing_support::find_titled(display_, "PELORINE");
    const auto r = w ? rect_of(w) : std::nullopt;
    if (!r) return false;
    auto holds = [&](int kind) {
      int count = 0, ordering = 0;
      XRectangle* parts = XShapeGetRectangles(display_, w, kind, &count, &ordering);
      bool inside = false;
      for (int i = 0; i < count && !inside; ++i) {
        const int px = x - r->x, py = y - r->y;
        inside = px >= parts[i].x && px < parts[i].x + parts[i].width && py >= parts[i].y &&
                 py < parts[i].y + parts[i].height;
      }
      if (parts != nullptr) XFree(parts);
      return inside;
    };
    return holds(ShapeBounding) && holds(ShapeInput);
  }

  std::optional<Rect> capsule() { return window("PELORINE"); }
  std::optional<Rect> overlay() { return window("PELORINE Field"); }

  std::optional<Rect> window(const std::string& title) {
    const Window w = testing_support::find_titled(display_, title);
    if (w == 0) return std::nullopt;
    return rect_of(w);
  }

  Rect work_area() {
    return testing_support::announced_work_area(display_, Rect{0, 0, VirtualDesktop::kWidth, VirtualDesktop::kHeight});
  }

  // Where the layout puts a panel of this size whose bottom-right corner is
  // `anchor` (the default: 32 in from the work area's right and bottom).
  Rect layout_place(int width, int height, std::optional<std::pair<int, int>> anchor = std::nullopt) {
    const Rect a = work_area();
    const int right = a.x + a.width, bottom = a.y + a.height;
    const auto [ax, ay] = anchor.value_or(std::pair{right - 32, bottom - 32});
    const int room = std::min(std::max(a.height - height, 0), 264);
    const int x = std::min(std::max(ax - width, a.x), std::max(right - width, a.x));
    const int y = std::min(std::max(ay - height, a.y + room), std::max(bottom - height, a.y));
    return Rect{x, y, width, height};
  }

  static bool same(const Rect& a, const Rect& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && a.width == b.width && a.height == b.height;
  }

  // Waits until the capsule lies at the place for its size (with `anchor`, or
  // the layout's own) and the overlay centred above it, and both hold there
  // with the page at rest.
  void expect_at_place(const std::string& when, std::optional<std::pair<int, int>> anchor = std::nullopt) {
    SCOPED_TRACE(when);
    std::optional<Rect> c, o;
    Rect want{};
    auto held_since = std::chrono::steady_clock::now();
    const bool held = poll(
        [&] {
          c = capsule();
          o = overlay();
          bool right = false;
          if (c) {
            want = layout_place(c->width, c->height, anchor);
            // Without a compositor the overlay may stay away altogether.
            const bool overlay_right = o ? same(*o, Rect{want.x + (want.width - 320) / 2, want.y - 264, 320, 264})
                                         : !testing_support::composites(GetParam());
            right = same(*c, want) && overlay_right && page("still()");
          }
          if (!right) held_since = std::chrono::steady_clock::now();
          return right && std::chrono::steady_clock::now() - held_since >= kHeld;
        },
        kStepBound);
    EXPECT_TRUE(held) << when << ": the capsule is " << text(c) << " (the layout's place " << text(want)
                      << "), the overlay " << text(o) << "\n"
                      << tail();
  }

  std::string tail() {
    if (!program_) return "";
    const std::string out = program_->output();
    return out.size() > 3000 ? out.substr(out.size() - 3000) : out;
  }

  // The tray menu through a host of our own; the program must start after it.
  struct Tray {
    FakeWatcher watcher;
    std::string service, menu;
  };
  void connect_tray(Tray& tray) {
    auto item = tray.watcher.item(std::chrono::duration_cast<std::chrono::seconds>(testing_support::scaled(30s)));
    ASSERT_TRUE(item) << "the tray item never registered\n" << tail();
    tray.service = item->first;
    tray.menu = tray.watcher.property_path(item->first, item->second, "Menu");
    ASSERT_FALSE(tray.menu.empty());
    ASSERT_FALSE(tray.watcher.menu(tray.service, tray.menu).empty());
  }
  void toggle_twice(Tray& tray) {
    tray.watcher.click(tray.service, tray.menu, "表示/非表示");
    EXPECT_TRUE(poll([&] { return !capsule() && !overlay(); }, kStepBound))
        << "表示/非表示 left " << text(capsule()) << " and " << text(overlay());
    tray.watcher.click(tray.service, tray.menu, "表示/非表示");
  }

  // Clicks on spots of the overlay reach the editor below; a capsule button
  // does what it says, takes no focus and passes nothing on.
  void check_clicks() {
    auto c = capsule();
    ASSERT_TRUE(c);
    const Rect o{c->x + (c->width - 320) / 2, c->y - 264, 320, 264};  // where the overlay lies, shown or not
    ASSERT_TRUE(editor_rect_ && editor_rect_->contains(o.x, o.y) &&
                editor_rect_->contains(o.x + o.width - 1, o.y + o.height - 1))
        << "the editor " << text(editor_rect_) << " does not lie under the overlay " << text(o);
    // Corners and middle of the overlay: every spot passes the click on.
    const std::vector<std::pair<int, int>> spots{{o.x + 4, o.y + 4},
                                                 {o.x + o.width - 5, o.y + 4},
                                                 {o.x + o.width / 2, o.y + o.height / 2},
                                                 {o.x + 4, o.y + o.height - 5},
                                                 {o.x + o.width - 5, o.y + o.height - 5}};
    for (const auto& [x, y] : spots) {
      drain_editor();
      const int before = editor_buttons_;
      click_at(x, y);
      EXPECT_TRUE(poll(
          [&] {
            drain_editor();
            return editor_buttons_ > before;
          },
          5s))
          << "a click at " << x << "," << y << " on the overlay " << text(o) << " never reached the editor";
    }
    pointer_to(1, 1);
    EXPECT_TRUE(editor_focused()) << "after the clicks the focus is in " << focus_text();

    // A capsule button does what it says, takes no focus and passes nothing on.
    drain_editor();
    const int buttons = editor_buttons_;
    click_named("集中25分・休憩5分、長さを変える");
    ASSERT_TRUE(poll([&] { return page("shows('集中と休憩の長さ')"); }, kStepBound))
        << "the click never reached the capsule's button\n"
        << tail();
    ASSERT_TRUE(poll([&] { return page("still() && quiet() >= 300"); }, kStepBound));
    EXPECT_TRUE(editor_focused()) << "after a click on the capsule's button the focus is in " << focus_text();
    drain_editor();
    EXPECT_EQ(editor_buttons_, buttons) << "the click on the capsule reached the editor too";
  }

  // A click into the minutes field, `minutes` (two digits) and Enter: the
  // field takes the keys, the editor gets none, and has the focus again once
  // the sheet is left. Typed a moment after the window system's focus has
  // moved, as a user does, or (`at_once`) as soon as the page's field holds
  // the focus.
  void check_minutes_field(const std::string& minutes = "10", bool at_once = false) {
    if (!page("shows('集中と休憩の長さ')")) {
      click_element(
          "[...document.querySelectorAll('button')].find((b) => "
          "(b.getAttribute('aria-label') || '').endsWith('長さを変える'))",
          "the rhythm button");
    }
    ASSERT_TRUE(poll([&] { return page("shows('集中と休憩の長さ')"); }, kStepBound)) << tail();
    const std::string field = "document.querySelector('input[aria-label=\"集中（分）\"]')";
    auto at = point_of(field);
    ASSERT_TRUE(at) << "no minutes field\n" << tail();
    drain_editor();
    const int keys = editor_keys_;
    click_at(at->first, at->second);
    ASSERT_TRUE(poll([&] { return page("document.activeElement === " + field); }, kStepBound))
        << "the click did not put the page's focus into the field\n"
        << tail();
    // Keys reach the field only once the window system's focus has moved, as
    // it has for a user, who types a moment after the click.
    if (!at_once) poll([&] { return !editor_focused(); }, 10s);
    // Replace what the field holds, then Enter.
    key(XK_a, true);
    for (char digit : minutes) key(XK_0 + (digit - '0'));
    key(XK_Return);
    const bool set = poll(
        [&] {
          return page(field + ".value === " + js_string(minutes) + " && named(" + js_string(minutes + "分 はじめる") +
                      ").length > 0");
        },
        kStepBound);
    auto value = program_->eval(field + ".value");
    EXPECT_TRUE(set) << "the focus length is not " << minutes << ": the field holds "
                     << (value ? base::to_line(*value) : "nothing") << "; the focus was in " << focus_text();
    drain_editor();
    EXPECT_EQ(editor_keys_, keys) << "the keys typed into the field reached the editor";

    // Leaving the sheet gives the focus back to the editor.
    click_named("戻る");
    ASSERT_TRUE(poll([&] { return page("!shows('集中と休憩の長さ')"); }, kStepBound)) << tail();
    EXPECT_TRUE(poll([&] { return editor_focused(); }, kStepBound))
        << "after the sheet closed the focus is in " << focus_text();
  }

  // Where the windows are see-through nothing is drawn, with or without a
  // compositor: no black margin round the capsule's panel, and the editor
  // shows through the overlay's place.
  void check_see_through() {
    const Rect c = *capsule();
    const Rect o{c.x + (c.width - 320) / 2, c.y - 264, 320, 264};  // where the overlay lies, shown or not
    int ring = 0, black = 0, shown = 0, total = 0;
    std::unique_ptr<ScreenImage> cshot, oshot;
    const bool settled = poll(
        [&] {
          cshot = std::make_unique<ScreenImage>(display_, c);
          oshot = std::make_unique<ScreenImage>(display_, o);
          if (!cshot->valid() || !oshot->valid()) return false;
          ring = black = shown = total = 0;
          // The outermost two pixels all round the capsule's window.
          for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
              if (x >= 2 && y >= 2 && x < c.width - 2 && y < c.height - 2) continue;
              ++ring;
              if (near(cshot->at(x, y), Rgb{0, 0, 0}, 12)) ++black;
            }
          }
          for (int y = 0; y < o.height; ++y) {
            for (int x = 0; x < o.width; ++x) {
              ++total;
              if (near(oshot->at(x, y), kEditor, 2)) ++shown;
            }
          }
          return black * 20 < ring && shown * 10 >= total * 9;
        },
        kStepBound);
    if (!settled) {
      const auto dir = std::filesystem::current_path();
      const std::string name = std::string("desktop-matrix-") + testing_support::name_of(GetParam());
      ScreenImage(display_).save_ppm(dir / (name + "-screen.ppm"));
      ADD_FAILURE() << black << " of the " << ring << " pixels round the capsule " << text(c) << " are black, and "
                    << shown << " of the " << total << " pixels of the overlay's place " << text(o)
                    << " show the editor (screen in " << (dir / (name + "-screen.ppm")).string() << ")";
    }
  }

  // ---- Without a compositor: what shows inside the shape, and the press on
  // controls the pointer has just revealed. Each check holds in every entry.

  // Waits for the view, then for the page at rest: its transitions over and
  // nothing changed for a while, so that its report of the parts it shows
  // has gone out and been applied; then two more frames painted.
  void at_rest(const std::string& view) {
    ASSERT_TRUE(poll([&] { return page("(" + view + ") && still() && quiet() >= 300"); }, kStepBound))
        << "the view never came or never rested: " << view << "\n"
        << tail();
    ASSERT_TRUE(
        page("(() => { window.__framesLeft = 2; const tick = () => { if (--window.__framesLeft > 0) "
             "requestAnimationFrame(tick); }; requestAnimationFrame(tick); return true; })()"));
    ASSERT_TRUE(poll([&] { return page("window.__framesLeft === 0"); }, kStepBound));
  }

  // No pure black pixel inside the capsule's shape (its whole window when
  // unshaped): without a compositor a clear or unpainted pixel shows so. The
  // page says which mode it paints for. Cut to a shape, the window's own
  // pixels are what the program painted: none inside the shape may stay clear
  // or black. The screen follows a moment later (the server copies a window
  // of another depth onto the screen when it is idle). A page at rest may be
  // a frame ahead of its window: both get a second to agree.
  void expect_nothing_black(const std::string& step) {
    SCOPED_TRACE(step);
    const bool shaped = !testing_support::composites(GetParam());
    EXPECT_EQ(page("document.documentElement.classList.contains('is-shaped')"), shaped)
        << step << ": the page does not paint for the screen's mode";
    const Window w = testing_support::find_titled(display_, "PELORINE");
    const auto r = w ? rect_of(w) : std::nullopt;
    ASSERT_TRUE(r) << step << ": no capsule window";
    int count = 0, ordering = 0;
    XRectangle* parts = XShapeGetRectangles(display_, w, ShapeBounding, &count, &ordering);
    std::vector<XRectangle> shape(parts, parts + count);
    if (parts != nullptr) XFree(parts);
    const auto inside = [&](int x, int y) {
      return std::any_of(shape.begin(), shape.end(), [&](const XRectangle& p) {
        return x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
      });
    };
    int pixels_inside = 0;
    for (int y = 0; y < r->height; ++y) {
      for (int x = 0; x < r->width; ++x) pixels_inside += inside(x, y) ? 1 : 0;
    }
    EXPECT_GT(pixels_inside, 0) << step << ": nothing of the capsule shows";
    const auto save_screen = [&] {
      const auto file =
          std::filesystem::current_path() / (std::string("desktop-matrix-") + testing_support::name_of(GetParam()) +
                                             "-black-" + std::to_string(++black_shots_) + ".ppm");
      ScreenImage(display_).save_ppm(file);
      return file.string();
    };

    // The window's own pixels inside the shape that are clear or black.
    const auto unpainted_in_window = [&]() -> std::optional<int> {
      XImage* own = XGetImage(display_, w, 0, 0, unsigned(r->width), unsigned(r->height), AllPlanes, ZPixmap);
      if (own == nullptr) return std::nullopt;
      const bool alpha = own->depth == 32;
      int n = 0;
      for (int y = 0; y < r->height; ++y) {
        for (int x = 0; x < r->width; ++x) {
          if (!inside(x, y)) continue;
          const unsigned long p = XGetPixel(own, x, y);
          if ((p & 0xffffff) == 0 || (alpha && (p >> 24) == 0)) ++n;
        }
      }
      XDestroyImage(own);
      return n;
    };
    const auto black_on_screen = [&]() -> std::optional<int> {
      const ScreenImage shot(display_, *r);
      if (!shot.valid()) return std::nullopt;
      int n = 0;
      for (int y = 0; y < r->height; ++y) {
        for (int x = 0; x < r->width; ++x) {
          const Rgb c = shot.at(x, y);
          if (inside(x, y) && c.r == 0 && c.g == 0 && c.b == 0) ++n;
        }
      }
      return n;
    };
    std::optional<int> unpainted = 0, black;
    const bool painted = poll(
        [&] {
          if (shaped) unpainted = unpainted_in_window();
          black = black_on_screen();
          return unpainted == 0 && black == 0;
        },
        kScreenSettle);
    if (!painted) {
      ADD_FAILURE() << step << ": inside the capsule's shape " << text(r) << " (" << pixels_inside
                    << " pixels), still after a second: "
                    << (shaped ? std::to_string(unpainted.value_or(-1)) + " clear or black in the window itself, " : "")
                    << black.value_or(-1) << " black on the screen (screen in " << save_screen() << ")";
    }
  }

  // Presses the step's control through the page, once it is there and enabled.
  void press_step(const WalkStep& step) {
    ASSERT_TRUE(poll(
        [&] {
          return page("(() => { const e = named(" + js_string(step.press) +
                      ")[0]; if (!e || e.disabled) return false; e.click(); return true; })()");
        },
        kStepBound))
        << step.name << ": nothing to press named " << step.press << "\n"
        << tail();
  }

  // Presses on the pill's grip (found under a hover), moves the pointer by
  // (dx, dy) and lets go once the panel has followed.
  void drag_grip_by(int dx, int dy) {
    SCOPED_TRACE("the drag by " + std::to_string(dx) + "," + std::to_string(dy));
    const auto start = capsule();
    ASSERT_TRUE(start) << "no capsule";
    std::optional<std::pair<int, int>> grip;
    find_grip(grip);
    if (HasFatalFailure()) return;
    // The press goes where the user sees the grip: the page at rest with the
    // grip under the point (the pill may still settle after a move), and,
    // without a compositor, the capsule taking the pointer there.
    ASSERT_TRUE(poll(
        [&] {
          const auto c = capsule();
          return c &&
                 page("(() => { const e = document.elementFromPoint(" + std::to_string(grip->first - c->x) + ", " +
                      std::to_string(grip->second - c->y) +
                      "); return !!e && !!e.closest('.focus-capsule__drag-grip') && still(); })()") &&
                 takes_pointer_at(grip->first, grip->second);
        },
        kStepBound))
        << "the grip never lay still under " << grip->first << "," << grip->second << "\n"
        << tail();
    // Press on the grip; the overlay goes while the panel moves.
    const bool overlay_shown = overlay().has_value();
    drain_editor();
    const int buttons = editor_buttons_;
    pointer_to(grip->first, grip->second);
    button(true);
    if (overlay_shown) {
      const bool began = poll([&] { return !overlay(); }, kStepBound);
      if (!began) button(false);
      ASSERT_TRUE(began) << "no drag began\n" << tail();
    }
    for (int i = 1; i <= 10; ++i) {
      pointer_to(grip->first + dx * i / 10, grip->second + dy * i / 10);
    }
    // The button stays down until the panel has followed: a window manager
    // that takes over the move late still sees the pointer move (by a pixel
    // and back) and the release after it.
    const Rect moved{start->x + dx, start->y + dy, start->width, start->height};
    int nudge = 0;
    const bool followed = poll(
        [&] {
          pointer_to(grip->first + dx + (++nudge % 2), grip->second + dy);
          auto c = capsule();
          return c && std::abs(c->x - moved.x) <= 1 && std::abs(c->y - moved.y) <= 1;
        },
        kStepBound);
    pointer_to(grip->first + dx, grip->second + dy);
    button(false);
    drain_editor();
    ASSERT_TRUE(followed) << "the panel never followed the pointer: " << text(capsule()) << ", wanted " << text(moved)
                          << (editor_buttons_ > buttons ? " (the press reached the editor)" : "");
  }

  // The pointer comes to the collapsed pill and, a moment later, presses
  // where the control it reveals then lies: the press lands on the control,
  // never on the editor below. `control` is the control's accessible name
  // while revealed; `effect` what the page shows once it was pressed.
  void press_revealed_control(const std::string& control, const std::string& effect) {
    SCOPED_TRACE(control);
    const std::string pill = "document.querySelector('.focus-capsule')";
    pointer_to(1, 1);
    at_rest("!document.querySelector('.focus-capsule.is-hovered')");
    auto centre = point_of(pill);
    ASSERT_TRUE(centre) << tail();
    // Where the control lies once revealed: asked of the page once, the
    // pointer then gone again until the pill has collapsed.
    pointer_to(centre->first, centre->second);
    at_rest("!!document.querySelector('.focus-capsule.is-hovered')");
    auto at = point_of(named_element(control));
    ASSERT_TRUE(at) << "no " << control << " on the revealed pill\n" << tail();
    pointer_to(1, 1);
    at_rest("!document.querySelector('.focus-capsule.is-hovered')");
    centre = point_of(pill);
    ASSERT_TRUE(centre) << tail();

    drain_editor();
    const int buttons = editor_buttons_;
    pointer_to(centre->first, centre->second);
    std::this_thread::sleep_for(testing_support::scaled(200ms));
    click_at(at->first, at->second);
    EXPECT_TRUE(poll([&] { return page(effect); }, kStepBound))
        << "the press at " << at->first << "," << at->second << " never reached " << control << "\n"
        << tail();
    drain_editor();
    EXPECT_EQ(editor_buttons_, buttons) << "the press on " << control << " reached the editor";
  }

  Display* display_ = nullptr;
  Window editor_ = 0;
  std::optional<Rect> editor_rect_;
  int editor_buttons_ = 0, editor_keys_ = 0;
  std::vector<testing_support::Press> editor_presses_;  // every press the editor got, in order
  int black_shots_ = 0;
  testing_support::TempDir temp_;
  std::filesystem::path home_ = temp_.path();
  // A session bus and keyring of the program's own, where a test wants them.
  std::unique_ptr<testing_support::PrivateSessionBus> bus_;
  std::unique_ptr<testing_support::KeyringDaemon> keyring_;
  std::unique_ptr<TestbedProgram> program_;
};

// Three fresh starts put the pair at the layout's place, and so do the
// tray's show and hide; then, with the user's editor focused below, the
// overlay passes clicks on, the capsule's buttons take no focus, the minutes
// field takes typed keys only while the user is in it, and nothing is drawn
// where the windows are see-through.
TEST_P(DesktopMatrix, PlacementClicksKeysAndSeeThrough) {
  std::optional<Tray> tray;
  for (int start = 1; start <= 3; ++start) {
    if (start == 3) {
      // The last start's tray item registers with it; the one before must be
      // gone first, or it may register on its way out.
      stop_program();
      tray.emplace();
    }
    start_program();
    expect_at_place("start " + std::to_string(start));
  }
  connect_tray(*tray);
  for (int round = 1; round <= 2; ++round) {
    toggle_twice(*tray);
    expect_at_place("表示/非表示 round " + std::to_string(round));
  }
  check_see_through();
  check_clicks();
  // The rhythm sheet is open after the clicks.
  check_minutes_field();
  // i3 leaves the capsule's request for the focus unanswered: from then on
  // the capsule takes it directly, so keys typed at once reach the field.
  if (GetParam() == WindowManager::I3) check_minutes_field("15", true);
}

// The pill dragged by its grip three times in a row, only a hover between:
// each drag moves it, and the last place is kept.
TEST_P(DesktopMatrix, ADragFromTheGripMovesThePanelForGood) {
  Tray tray;
  start_program();
  connect_tray(tray);
  expect_at_place("start");
  // The grip is on the focus pill.
  start_focus_pill();
  if (HasFatalFailure()) return;
  const Rect before = *capsule();
  struct Drag {
    int dx, dy;
  };
  int x = before.x, y = before.y;
  for (const Drag& d : {Drag{-300, -40}, Drag{-160, 0}, Drag{120, -30}}) {
    drag_grip_by(d.dx, d.dy);
    if (HasFatalFailure()) return;
    x += d.dx;
    y += d.dy;
    expect_at_place("after the drag by " + std::to_string(d.dx) + "," + std::to_string(d.dy),
                    std::pair{x + before.width, y + before.height});
    if (HasFailure()) return;
  }
  const std::pair<int, int> anchor{x + before.width, y + before.height};

  // A surface change (the focus split: the break card) keeps the new place,
  // and so do a hide and a show.
  const std::size_t requests = program_->surface_requests;
  ASSERT_TRUE(
      page("(window.pelorineBridge.invoke('timer_poll').then((s) => "
           "window.pelorineBridge.invoke('timer_split', {generation: s.generation})), true)"));
  ASSERT_TRUE(poll([&] { return page("shows('きょうは終了')"); }, kStepBound)) << tail();
  ASSERT_TRUE(poll([&] { return page("true") && program_->surface_requests > requests; }, kStepBound));
  ASSERT_TRUE(poll([&] { return capsule() && capsule()->height != before.height; }, kStepBound))
      << "the card never came: " << text(capsule());
  expect_at_place("after the surface change", anchor);
  toggle_twice(tray);
  expect_at_place("after a hide and a show", anchor);
}

// A drag from the grip past the screen's top-left corner: once the button is
// up the pill lies inside the work area with the overlay above it. Window
// managers that move the panel themselves ignore the program's moves until
// they let go; openbox keeps the panel inside by itself.
TEST_P(DesktopMatrix, ADragPastTheTopLeftCornerEndsInsideTheWorkArea) {
  if (GetParam() == WindowManager::OpenboxPicom || GetParam() == WindowManager::OpenboxAlone) {
    GTEST_SKIP() << "openbox keeps a moved window on the screen itself";
  }
  start_program();
  expect_at_place("start");
  start_focus_pill();
  if (HasFatalFailure()) return;
  const Rect before = *capsule();
  std::optional<std::pair<int, int>> grip;
  find_grip(grip);
  if (HasFatalFailure()) return;

  pointer_to(grip->first, grip->second);
  button(true);
  // The move has begun once the panel follows a first step of the pointer
  // (nudged by a pixel, for a window manager that takes the move over late).
  int step = 0;
  ASSERT_TRUE(poll(
      [&] {
        pointer_to(grip->first - 20 - (step++ % 2), grip->second);
        auto c = capsule();
        return c && c->x < before.x - 5;
      },
      kStepBound))
      << "no drag began\n"
      << tail();
  // The pointer stops at the screen's corner, the grip's offset in the pill
  // puts the panel's top-left corner off the screen.
  for (int i = 1; i <= 10; ++i) {
    pointer_to(grip->first - grip->first * i / 10, grip->second - grip->second * i / 10);
  }
  // Held until the panel has followed to the left edge (nudged by a pixel,
  // for a window manager that takes the move over late).
  int nudge = 0;
  const bool followed = poll(
      [&] {
        pointer_to(nudge++ % 2, 0);
        auto c = capsule();
        return c && c->x <= 40;
      },
      kStepBound);
  pointer_to(0, 0);
  // The user holds still at the corner before letting go: the overlay's
  // return, 200 ms after the last move, comes while the window manager still
  // moves the panel (without a compositor there is no overlay to wait for).
  if (testing_support::composites(GetParam())) {
    EXPECT_TRUE(poll([&] { return overlay().has_value(); }, kStepBound))
        << "the overlay never came back while the button was held";
  } else {
    std::this_thread::sleep_for(1s);
  }
  button(false);
  ASSERT_TRUE(followed) << "the panel never followed the pointer to the corner: " << text(capsule());
  const Rect a = work_area();
  const int room = std::min(std::max(a.height - before.height, 0), 264);
  // The clamped place: the work area's left edge, with the overlay's room above.
  expect_at_place("after the drag past the corner", std::pair{a.x + before.width, a.y + room + before.height});
}

// A walk over the capsule's surfaces from a new user's first start (the
// onboarding's pages and the consent, then on), each change at rest: without a compositor
// nothing inside the capsule's shape shows black (and with one nothing does
// either), and the pill's controls take a press made a moment after the
// pointer came, before the pill has been still under it.
TEST_P(DesktopMatrix, EverySurfacePaintedInsideItsShapeAndRevealedControlsTakeThePress) {
  // A new user: no store yet, so the onboarding and the consent come first.
  // The consent's choice is kept in the keyring: an unlocked one on a bus of
  // the program's own (the session's would ask for a password, with no display
  // to ask on, and the choice would never be saved).
  std::filesystem::remove(home_ / "data" / store::kDataFolderName / store::kDatabaseFileName);
  bus_ = std::make_unique<testing_support::PrivateSessionBus>();
  ASSERT_FALSE(bus_->address().empty()) << "no session bus";
  keyring_ = std::make_unique<testing_support::KeyringDaemon>(bus_->address());
  ASSERT_TRUE(keyring_->ready()) << "the keyring did not start";
  launch_program();
  if (HasFatalFailure()) return;

  const auto& walk = new_users_walk();
  for (const auto& step : walk) {
    at_rest(step.view);
    if (HasFatalFailure()) return;
    expect_nothing_black(step.name);
    if (step.press == nullptr) continue;
    // On to the next surface as the walk does; the real presses are the pill's below.
    press_step(step);
    if (HasFatalFailure()) return;
  }

  press_revealed_control("一時停止", "shows('一時停止中')");
  if (HasFatalFailure()) return;
  press_revealed_control("再開", "!shows('一時停止中')");
  if (HasFatalFailure()) return;

  // The focus split: the break card.
  ASSERT_TRUE(
      page("(window.pelorineBridge.invoke('timer_poll').then((s) => "
           "window.pelorineBridge.invoke('timer_split', {generation: s.generation})), true)"));
  pointer_to(1, 1);
  at_rest("shows('きょうは終了')");
  expect_nothing_black("break card");
}

// Another window manager takes the screen over from the running one under
// the program (xfwm4 from openbox): the capsule stays shown, on every
// workspace (xfwm4 put a window openbox kept on all of them onto its last).
// Declared last: the desktop is the new window manager's afterwards.
TEST_P(DesktopMatrix, AWindowManagerTakingOverKeepsTheCapsuleOnEveryWorkspace) {
  if (GetParam() != WindowManager::OpenboxAlone) GTEST_SKIP() << "openbox replaced by xfwm4, once";
  start_program();
  expect_at_place("start");
  if (HasFailure()) return;
  ASSERT_TRUE(VirtualDesktop::shared(GetParam()).replace_window_manager(WindowManager::Xfwm4NoCompositor))
      << "xfwm4 did not take the screen over";
  const auto cardinal = [&](Window w, const char* name) -> std::optional<unsigned long> {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands 32-bit items over as longs, sign-extended.
      if (count == 1) value = *reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFUL;
      XFree(data);
    }
    return value;
  };
  // Found only while viewable.
  Window shown = 0;
  std::optional<unsigned long> desktop, current;
  auto held_since = std::chrono::steady_clock::now();
  const bool held = poll(
      [&] {
        shown = testing_support::find_titled(display_, "PELORINE");
        desktop = shown ? cardinal(shown, "_NET_WM_DESKTOP") : std::nullopt;
        current = cardinal(DefaultRootWindow(display_), "_NET_CURRENT_DESKTOP");
        const bool right = shown != 0 && desktop && (*desktop == 0xFFFFFFFFUL || desktop == current);
        if (!right) held_since = std::chrono::steady_clock::now();
        return right && std::chrono::steady_clock::now() - held_since >= 2 * kHeld;
      },
      kStepBound);
  EXPECT_TRUE(held) << "after xfwm4 took over the capsule is " << (shown ? "shown" : "not viewable")
                    << ", on workspace " << (desktop ? std::to_string(*desktop) : "?") << " (current "
                    << (current ? std::to_string(*current) : "?") << ")\n"
                    << tail();
}

// ---- The same walk on a loaded machine, without a compositor.

// Busy loops, one per core of `cores`, each pinned to its core, until destroyed.
class BusyLoops {
 public:
  explicit BusyLoops(const std::vector<int>& cores) {
    for (int core : cores) {
      threads_.emplace_back([this, core] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        volatile std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The window's pixels inside one of its shapes, as a set of window coordinates.
using PixelSet = std::set<std::pair<int, int>>;

class LoadedDesktop : public DesktopMatrix {
 protected:
  // The cores the program (and the web processes it starts) and the busy
  // loops share: the last of this process's, a quarter of them, one to two,
  // so that the tests running beside it keep the others.
  static std::vector<int> loaded_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    const size_t wanted = std::clamp<size_t>(size_t(CPU_COUNT(&set)) / 4, 1, 2);
    std::vector<int> cores;
    for (int c = CPU_SETSIZE - 1; c >= 0 && cores.size() < wanted; --c) {
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
    return cores;
  }

  // Starts the program on `cores` alone: this thread takes them while the
  // program is forked, and what the program starts inherits them.
  void launch_pinned(const std::vector<int>& cores) {
    cpu_set_t own, pinned;
    CPU_ZERO(&own);
    sched_getaffinity(0, sizeof own, &own);
    CPU_ZERO(&pinned);
    for (int c : cores) CPU_SET(c, &pinned);
    sched_setaffinity(0, sizeof pinned, &pinned);
    launch_program();
    sched_setaffinity(0, sizeof own, &own);
  }

  PixelSet shape_pixels(Window w, int kind, const Rect& r) {
    int count = 0, ordering = 0;
    XRectangle* parts = XShapeGetRectangles(display_, w, kind, &count, &ordering);
    PixelSet out;
    for (int i = 0; i < count; ++i) {
      for (int y = std::max<int>(parts[i].y, 0); y < std::min(parts[i].y + parts[i].height, r.height); ++y) {
        for (int x = std::max<int>(parts[i].x, 0); x < std::min(parts[i].x + parts[i].width, r.width); ++x) {
          out.emplace(x, y);
        }
      }
    }
    if (parts != nullptr) XFree(parts);
    return out;
  }

  // What the screen shows of the capsule at one moment: its outline (the
  // bounding shape), whether the input shape is the same, and its pixels.
  struct Sample {
    std::string when;
    PixelSet outline;
    bool input_same = false;
    std::vector<Rgb> pixels;  // the window's rectangle, row by row
    int width = 0, black = 0;
    Rect rect{};  // the window's, on the screen
    Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  };

  // `grabbed`, when given, runs on the sample while the server still holds
  // the moment it shows: presses it makes land where that picture lies.
  std::optional<Sample> sample(const std::string& when, const std::function<void(const Sample&)>& grabbed = nullptr) {
    const Window w = testing_support::find_titled(display_, "PELORINE");
    const auto r = w ? rect_of(w) : std::nullopt;
    if (!r) return std::nullopt;
    XGrabServer(display_);  // outline and picture of one moment
    Sample s;
    s.when = when;
    s.rect = *r;
    s.outline = shape_pixels(w, ShapeBounding, *r);
    s.input_same = shape_pixels(w, ShapeInput, *r) == s.outline;
    const ScreenImage shot(display_, *r);
    const auto ungrab = [&] {
      XUngrabServer(display_);
      XSync(display_, False);
    };
    if (!grabbed) ungrab();
    if (!shot.valid()) {
      if (grabbed) ungrab();
      return std::nullopt;
    }
    s.width = r->width;
    s.pixels.resize(size_t(r->width) * size_t(r->height));
    for (int y = 0; y < r->height; ++y) {
      for (int x = 0; x < r->width; ++x) s.pixels[size_t(y) * size_t(r->width) + size_t(x)] = shot.at(x, y);
    }
    for (const auto& [x, y] : s.outline) {
      const Rgb c = shot.at(x, y);
      if (c.r == 0 && c.g == 0 && c.b == 0) ++s.black;
    }
    if (grabbed) {
      grabbed(s);
      ungrab();
    }
    return s;
  }

  // An outline's bounding box (not empty), the far edges exclusive.
  struct Box {
    int x0, y0, x1, y1;
  };
  static Box box_of(const PixelSet& o) {
    Box b{o.begin()->first, o.begin()->second, o.begin()->first + 1, o.begin()->second + 1};
    for (const auto& [x, y] : o) {
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x + 1);
      b.y1 = std::max(b.y1, y + 1);
    }
    return b;
  }

  // Where `b`'s outline lies from `a`'s: their bounding boxes' top-left
  // corners apart. A window shows a surface wherever its page lays it out in
  // the window's size at that moment (at the bottom of a larger window before
  // a shrink lands): compared where each shows it.
  static std::pair<int, int> offset(const Sample& a, const Sample& b) {
    if (a.outline.empty() || b.outline.empty()) return {0, 0};
    const Box ba = box_of(a.outline), bb = box_of(b.outline);
    return {bb.x0 - ba.x0, bb.y0 - ba.y0};
  }

  // The share of `a`'s outline whose pixels `b` shows alike (the same outline
  // pixel, moved by `offset`, colour within a small distance).
  static double likeness(const Sample& a, const Sample& b) {
    if (a.outline.empty()) return b.outline.empty() ? 1 : 0;
    const auto [dx, dy] = offset(a, b);
    int alike = 0;
    const int height_b = b.width > 0 ? int(b.pixels.size()) / b.width : 0;
    for (const auto& [x, y] : a.outline) {
      const int bx = x + dx, by = y + dy;
      if (!b.outline.count({bx, by}) || bx < 0 || by < 0 || bx >= b.width || by >= height_b) continue;
      if (near(a.pixels[size_t(y) * size_t(a.width) + size_t(x)], b.pixels[size_t(by) * size_t(b.width) + size_t(bx)],
               24)) {
        ++alike;
      }
    }
    const size_t larger = std::max(a.outline.size(), b.outline.size());
    return double(alike) / double(larger);
  }

  // Whether `a`'s outline is `b`'s, moved by `offset`.
  static bool same_outline(const Sample& a, const Sample& b) {
    const auto [dx, dy] = offset(a, b);
    if (a.outline.size() != b.outline.size()) return false;
    for (const auto& [x, y] : a.outline) {
      if (!b.outline.count({x + dx, y + dy})) return false;
    }
    return true;
  }

  // Whether the sample's outline spans the page's laid-out parts (their
  // bounding box, within a pixel of rounding) in a window of the page's size.
  bool shows_layout(const Sample& s) {
    if (s.outline.empty() || s.width == 0) return false;
    auto v = program_->eval(
        "(() => { const rs = [...document.querySelectorAll('.widget-root > .card, .widget-root > .focus-capsule,"
        " .widget-root > p[role=\"status\"], .onboarding__window, .control-caption, .presence-failure')]"
        ".map((e) => e.getBoundingClientRect()).filter((r) => r.width > 0 && r.height > 0);"
        " if (!rs.length) return null;"
        " return [Math.min(...rs.map((r) => r.left)), Math.min(...rs.map((r) => r.top)),"
        " Math.max(...rs.map((r) => r.right)), Math.max(...rs.map((r) => r.bottom)), innerWidth, innerHeight]; })()");
    if (!v || !v->is_array() || v->size() != 6) return false;
    const auto at = [&](size_t i) { return (*v)[i].get<double>(); };
    const int height = int(s.pixels.size()) / s.width;
    if (std::abs(at(4) - s.width) > 0.5 || std::abs(at(5) - height) > 0.5) return false;
    const Box b = box_of(s.outline);
    return std::abs(b.x0 - at(0)) <= 1.5 && std::abs(b.y0 - at(1)) <= 1.5 && std::abs(b.x1 - at(2)) <= 1.5 &&
           std::abs(b.y1 - at(3)) <= 1.5;
  }

  void save(const Sample& s, const std::string& name) {
    const auto file = std::filesystem::current_path() /
                      (std::string("desktop-loaded-") + testing_support::name_of(GetParam()) + "-" + name + ".ppm");
    std::ofstream out(file, std::ios::binary);
    const int height = s.width > 0 ? int(s.pixels.size()) / s.width : 0;
    out << "P6\n" << s.width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        Rgb c = s.pixels[size_t(y) * size_t(s.width) + size_t(x)];
        if (!s.outline.count({x, y})) c = Rgb{c.r / 4, c.g / 4, c.b / 4};  // outside the outline: dimmed
        const char px[3] = {char(c.r), char(c.g), char(c.b)};
        out.write(px, 3);
      }
    }
  }

  // ---- Presses where the screen shows something.

  bool button_held() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }
  // A press and release at a screen point; the server has taken them in
  // before this returns (it reads its input before the next request).
  void press_at(std::pair<int, int> at) {
    XTestFakeMotionEvent(display_, -1, at.first, at.second, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

  // The capsule's changes of outline, size and place come to this
  // connection too, in the server's order with the editor's presses.
  void watch_capsule() {
    const Window w = testing_support::find_titled(display_, "PELORINE");
    if (w == 0 || w == watched_) return;
    watched_ = w;
    int error = 0;
    XShapeQueryExtension(display_, &shape_event_, &error);
    XSelectInput(display_, w, StructureNotifyMask);
    XShapeSelectInput(display_, w, ShapeNotifyMask);
    XSync(display_, False);
  }
  // Whether the capsule changed since last asked.
  bool capsule_changed() {
    XSync(display_, False);
    bool changed = false;
    XEvent e;
    while (watched_ != 0 && XCheckWindowEvent(display_, watched_, StructureNotifyMask, &e)) changed = true;
    while (watched_ != 0 && XCheckTypedWindowEvent(display_, watched_, shape_event_ + ShapeNotify, &e)) changed = true;
    return changed;
  }

  // The page notes the screen point of each real press (not its own clicks,
  // which the walk makes) and what it came down on; `hold` keeps them from
  // its controls too: a press made to see where it lands changes nothing the
  // walk goes on with.
  void note_real_presses(bool hold) {
    ASSERT_TRUE(
        page("(() => { if (!window.__realPresses) { window.__realPresses = []; const note = (e) => { "
             "if (!e.isTrusted) return; if (e.type === 'pointerdown' || e.type === 'click') { const b = "
             "e.target.closest && e.target.closest('button'); window.__realPresses.push([e.screenX, e.screenY, "
             "e.type + ' on ' + (b ? 'the button ' + b.textContent.trim() : String(e.target.tagName) + '.' + "
             "String(e.target.className))]); } "
             "if (window.__holdPresses) { e.stopImmediatePropagation(); e.preventDefault(); } }; for (const t of "
             "['pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu']) "
             "window.addEventListener(t, note, true); } window.__holdPresses = " +
             std::string(hold ? "true" : "false") + "; return true; })()"))
        << tail();
  }
  struct PagePress {
    int x = 0, y = 0;
    std::string on;
  };
  std::vector<PagePress> real_presses() {
    std::vector<PagePress> out;
    auto v = program_->eval("window.__realPresses || []");
    if (!v || !v->is_array()) return out;
    for (const auto& p : *v) {
      out.push_back(
          {int(std::lround(p[0].get<double>())), int(std::lround(p[1].get<double>())), p[2].get<std::string>()});
    }
    return out;
  }

  // A press made on a sample while the server still holds its moment: the
  // screen point, and whether the server had passed it on before any other
  // client ran (a window manager's click-to-focus grab holds a press until it
  // lets it through; a capsule changed meanwhile leaves the press unjudged).
  struct MadePress {
    std::pair<int, int> at;
    bool decided = false, changed = false;
    bool in_cut = false;  // the capsule's outline held the point
  };
  // The presses 300 ms after a surface change: one where the screen shows
  // the capsule, one in its window's rectangle where the screen shows the
  // editor.
  struct Probe {
    std::optional<MadePress> inside, outside;
    size_t editor_from = 0, page_from = 0;
  };

  // The sample's pixels the mask holds with two pixels all round: a press
  // there lands well inside.
  using Mask = std::vector<char>;
  std::optional<std::pair<int, int>> nearest_well_in(const Sample& s, const Mask& m, double cx, double cy) {
    const int w = s.rect.width, h = s.rect.height;
    const auto well_in = [&](int x, int y) {
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int px = x + dx, py = y + dy;
          if (px < 0 || py < 0 || px >= w || py >= h || !m[size_t(py) * size_t(w) + size_t(px)]) return false;
        }
      }
      return true;
    };
    std::optional<std::pair<int, int>> best;
    double best_d = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!well_in(x, y)) continue;
        const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (!best || d < best_d) best = std::pair{x, y}, best_d = d;
      }
    }
    return best;
  }
  Mask cut_of(const Sample& s) {
    Mask cut(size_t(s.rect.width) * size_t(s.rect.height), 0);
    for (const auto& [x, y] : s.outline) cut[size_t(y) * size_t(s.rect.width) + size_t(x)] = 1;
    return cut;
  }

  std::optional<MadePress> press_on(const Sample& s, std::optional<std::pair<int, int>> spot, const Mask& cut) {
    if (!spot) return std::nullopt;
    MadePress made;
    made.at = std::pair{s.rect.x + spot->first, s.rect.y + spot->second};
    made.in_cut = cut[size_t(spot->second) * size_t(s.rect.width) + size_t(spot->first)] != 0;
    // The pointer stays: a user's does not leap away with the release.
    press_at(made.at);
    made.decided = !button_held();
    return made;
  }

  // Inside: nearest the middle of what the screen shows of the capsule.
  std::optional<MadePress> press_inside(const Sample& s) {
    const Mask cut = cut_of(s);
    Mask shown(cut.size(), 0);
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < s.rect.height; ++y) {
      for (int x = 0; x < s.rect.width; ++x) {
        const size_t i = size_t(y) * size_t(s.rect.width) + size_t(x);
        shown[i] = cut[i] && !near(s.at(x, y), kEditor, 2);
        if (shown[i]) sx += x, sy += y, ++n;
      }
    }
    if (n == 0) return std::nullopt;
    return press_on(s, nearest_well_in(s, shown, sx / n, sy / n), cut);
  }

  // Outside: where the screen shows the editor, in the capsule's outline if
  // there is such a place (the server gives the press to the capsule there),
  // else nearest the window's middle.
  std::optional<MadePress> press_outside(const Sample& s) {
    const Mask cut = cut_of(s);
    Mask bare(cut.size(), 0), bare_in_cut(cut.size(), 0);
    for (int y = 0; y < s.rect.height; ++y) {
      for (int x = 0; x < s.rect.width; ++x) {
        const size_t i = size_t(y) * size_t(s.rect.width) + size_t(x);
        bare[i] = near(s.at(x, y), kEditor, 2) && editor_rect_ && editor_rect_->contains(s.rect.x + x, s.rect.y + y);
        bare_in_cut[i] = bare[i] && cut[i];
      }
    }
    const double cx = s.rect.width / 2.0, cy = s.rect.height / 2.0;
    auto spot = nearest_well_in(s, bare_in_cut, cx, cy);
    if (!spot) spot = nearest_well_in(s, bare, cx, cy);
    return press_on(s, spot, cut);
  }

  // After the server grab: a press a window manager held is let through.
  void settle(std::optional<MadePress>& made) {
    if (!made || made->decided) return;
    poll([&] { return !button_held(); }, kStepBound);
    made->changed = capsule_changed();
  }

  // Once the presses were passed on: the one inside reached the page and not
  // the editor, the one outside the editor and not the page.
  void judge(const Probe& probe, const std::string& left, const std::string& step) {
    SCOPED_TRACE(left + " to " + step + ", the presses at 300ms");
    const auto point = [](const std::pair<int, int>& p) {
      return std::to_string(p.first) + "," + std::to_string(p.second);
    };
    const auto judged = [&](const std::optional<MadePress>& m) { return m && (m->decided || !m->changed); };
    const auto line = [&](const char* what, const std::optional<MadePress>& m) {
      if (!m) return std::string(", nothing ") + what;
      return std::string(", ") + what + " " + point(m->at) + (m->in_cut ? " (in the outline)" : "") +
             (m->decided ? "" : " let through by the window manager") +
             (judged(m) ? "" : ", the capsule changed meanwhile: not judged");
    };
    std::cout << "loaded walk press: " << testing_support::name_of(GetParam()) << ", " << left << " to " << step
              << line("inside", probe.inside) << line("outside", probe.outside) << std::endl;
    const auto at = [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
      return std::abs(a.first - b.first) <= 1 && std::abs(a.second - b.second) <= 1;
    };
    const auto editor_got = [&](const std::pair<int, int>& p) {
      for (size_t i = probe.editor_from; i < editor_presses_.size(); ++i) {
        if (at({editor_presses_[i].x_root, editor_presses_[i].y_root}, p)) return true;
      }
      return false;
    };
    std::vector<PagePress> page_got;
    const auto page_has = [&](const std::pair<int, int>& p) {
      for (size_t i = probe.page_from; i < page_got.size(); ++i) {
        if (at({page_got[i].x, page_got[i].y}, p)) return true;
      }
      return false;
    };
    poll(
        [&] {
          drain_editor();
          page_got = real_presses();
          return (!judged(probe.outside) || editor_got(probe.outside->at) || page_has(probe.outside->at)) &&
                 (!judged(probe.inside) || editor_got(probe.inside->at) || page_has(probe.inside->at));
        },
        kStepBound);
    pointer_to(1, 1);
    std::string got = "the editor got";
    for (size_t i = probe.editor_from; i < editor_presses_.size(); ++i) {
      got.append(" ").append(point({editor_presses_[i].x_root, editor_presses_[i].y_root}));
    }
    got += "; the page got";
    for (size_t i = probe.page_from; i < page_got.size(); ++i) {
      got.append(" ").append(point({page_got[i].x, page_got[i].y})).append(" ").append(page_got[i].on);
    }
    SCOPED_TRACE(got);
    if (judged(probe.inside)) {
      const std::string where = point(probe.inside->at);
      EXPECT_FALSE(editor_got(probe.inside->at))
          << "the press at " << where << ", where the screen showed the capsule, reached the editor";
      EXPECT_TRUE(page_has(probe.inside->at))
          << "the press at " << where << ", where the screen showed the capsule, never reached its page";
    }
    if (judged(probe.outside)) {
      const std::string where = point(probe.outside->at);
      EXPECT_TRUE(editor_got(probe.outside->at))
          << "the press at " << where << ", where the screen showed the editor, never reached the editor"
          << (probe.outside->in_cut ? " (the capsule's outline held the point)" : "");
      EXPECT_FALSE(page_has(probe.outside->at))
          << "the press at " << where << ", where the screen showed the editor, reached the capsule's page";
    }
  }

  Window watched_ = 0;
  int shape_event_ = 0;
};

// With every core the program has kept busy by a loop, each surface change
// of the walk (the onboarding's pages, the consent, the waiting card after
// it, the rhythm sheet, the settings card, the pill, the break card) is
// sampled 300 ms, 1 s and 2 s after the press: each sample shows one whole
// surface, the one the page is on or the one it left (told apart by which
// picture at rest it is closer to), cut to that surface's own outline, with
// the input shape the same outline; never black. From the first mapping to
// the first card no sample holds black either. 300 ms after two of the
// presses a press where the screen shows the capsule reaches its page and not
// the editor, and one in its window's rectangle where the screen shows the
// editor reaches the editor. Then, for a second new user, a press where the
// screen shows 協力しない, made as soon as it shows, moves the consent on.
TEST_P(LoadedDesktop, EachSampleShowsOneWholeSurfaceCutToItsOwnOutline) {
  std::filesystem::remove(home_ / "data" / store::kDataFolderName / store::kDatabaseFileName);
  bus_ = std::make_unique<testing_support::PrivateSessionBus>();
  ASSERT_FALSE(bus_->address().empty()) << "no session bus";
  keyring_ = std::make_unique<testing_support::KeyringDaemon>(bus_->address());
  ASSERT_TRUE(keyring_->ready()) << "the keyring did not start";
  const auto cores = loaded_cores();
  ASSERT_FALSE(cores.empty());
  // PELORINE_WALK_UNLOADED leaves the loops out: the benchmark's quiet figures.
  std::optional<BusyLoops> loops;
  if (std::getenv("PELORINE_WALK_UNLOADED") == nullptr) loops.emplace(cores);

  // The start: sampled every 100 ms from the launch until the first page rests.
  std::vector<Sample> start;
  std::atomic<bool> started{false};
  std::thread watcher([&] {
    Display* own = XOpenDisplay(VirtualDesktop::shared(GetParam()).display_name().c_str());
    const auto bound = std::chrono::steady_clock::now() + testing_support::scaled(kStartBound);
    while (!started && std::chrono::steady_clock::now() < bound) {
      const Window w = testing_support::find_titled(own, "PELORINE");
      XWindowAttributes a;
      if (w != 0 && XGetWindowAttributes(own, w, &a) && a.map_state == IsViewable) {
        int count = 0, ordering = 0;
        XRectangle* parts = XShapeGetRectangles(own, w, ShapeBounding, &count, &ordering);
        Window child;
        int x = 0, y = 0;
        XTranslateCoordinates(own, w, DefaultRootWindow(own), 0, 0, &x, &y, &child);
        const ScreenImage shot(own, Rect{x, y, a.width, a.height});
        Sample s;
        s.when = "start";
        s.width = a.width;
        for (int i = 0; i < count && shot.valid(); ++i) {
          for (int py = parts[i].y; py < std::min(parts[i].y + parts[i].height, a.height); ++py) {
            for (int px = parts[i].x; px < std::min(parts[i].x + parts[i].width, a.width); ++px) {
              const Rgb c = shot.at(px, py);
              if (c.r == 0 && c.g == 0 && c.b == 0) ++s.black;
            }
          }
        }
        if (parts != nullptr) XFree(parts);
        start.push_back(std::move(s));
      }
      std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(own);
  });
  launch_pinned(cores);
  const bool came = !HasFatalFailure() && poll([&] { return page("shows('誰かの気配') && still()"); }, kStartBound);
  started = true;
  watcher.join();
  ASSERT_TRUE(came) << "the first page never rested\n" << tail();
  int black_at_start = 0;
  for (const auto& s : start) black_at_start = std::max(black_at_start, s.black);
  EXPECT_EQ(black_at_start, 0) << "from the first mapping to the first page, " << start.size() << " samples: up to "
                               << black_at_start << " black pixels in the capsule's outline";

  const auto& walk = new_users_walk();
  // Pressed where the screen shows the capsule and where it shows none, 300
  // ms after these presses: a card that shrinks, and one that grows.
  const std::set<std::string> probed{"consent", "waiting again"};
  std::map<std::string, Sample> rests;  // each step's picture at rest
  std::optional<Sample> consent, before_consent;
  std::optional<Rect> opt_out;   // 協力しない's place in the consent's window
  std::optional<Sample> before;  // the surface left, at rest
  std::vector<Sample> pending;   // the samples since the press
  std::string left;
  for (const auto& step : walk) {
    ASSERT_TRUE(poll([&] { return page("(" + std::string(step.view) + ") && still() && quiet() >= 300"); }, kStepBound))
        << step.name << " never came or never rested\n"
        << tail();
    // At rest: the screen shows the page's laid-out parts, whole, with both
    // shapes their outline (on a loaded machine seconds after the layout).
    std::optional<Sample> rest;
    const bool shown = poll(
        [&] {
          rest = sample(step.name);
          return rest && rest->black == 0 && rest->input_same && shows_layout(*rest);
        },
        kStepBound);
    ASSERT_TRUE(rest) << step.name << ": no capsule";
    EXPECT_TRUE(shown) << step.name << ": the screen never showed the page's layout";
    rests[step.name] = *rest;
    for (const auto& s : pending) {
      SCOPED_TRACE(left + " to " + step.name + ", " + s.when);
      const double old_like = before ? likeness(s, *before) : 0, new_like = likeness(s, *rest);
      const bool whole = std::max(old_like, new_like) >= 0.9;
      const bool cut = same_outline(s, old_like > new_like && before ? *before : *rest);
      // For the benchmark's figures: which surface each sample showed.
      std::cout << "loaded walk sample: " << testing_support::name_of(GetParam()) << ", " << left << " to " << step.name
                << ", " << s.when << ": "
                << (!whole                ? "neither"
                    : old_like > new_like ? "old"
                                          : "new")
                << (s.black > 0 ? ", black" : "") << std::endl;
      if (s.black > 0 || !s.input_same || !whole || !cut) {
        save(s, std::string(step.name) + "-" + s.when);
        if (before) save(*before, std::string(step.name) + "-before");
        save(*rest, std::string(step.name) + "-rest");
      }
      EXPECT_EQ(s.black, 0) << "black pixels in the capsule's outline";
      EXPECT_TRUE(s.input_same) << "the input shape is not the outline";
      EXPECT_TRUE(whole) << "neither surface: like the one left by " << old_like << ", like " << step.name << " by "
                         << new_like;
      EXPECT_TRUE(cut) << "the picture is " << (old_like > new_like ? left : std::string(step.name))
                       << " but the outline is not its own";
    }
    pending.clear();
    if (step.press == nullptr) break;
    if (std::string(step.name) == "consent") {
      // The consent at rest, the page before it and its button, for the
      // second start below.
      consent = rest;
      before_consent = before;
      auto r = program_->eval("(() => {" + testing_support::page_prelude() +
                              "const r = named('協力しない')[0].getBoundingClientRect(); "
                              "return [r.x, r.y, r.width, r.height]; })()");
      ASSERT_TRUE(r && r->is_array()) << "no 協力しない on the consent\n" << tail();
      opt_out = Rect{int(std::ceil((*r)[0].get<double>())), int(std::ceil((*r)[1].get<double>())),
                     int(std::floor((*r)[2].get<double>())) - 1, int(std::floor((*r)[3].get<double>())) - 1};
    }
    before = rest;
    left = step.name;
    const std::string next = (&step)[1].name;
    std::optional<Probe> probe;
    if (probed.count(step.name)) {
      note_real_presses(true);
      if (HasFatalFailure()) return;
      probe.emplace();
      probe->page_from = real_presses().size();
      watch_capsule();
    }
    press_step(step);
    if (HasFatalFailure()) return;
    const auto pressed = std::chrono::steady_clock::now();
    for (auto [at, name] : {std::pair{300ms, "300ms"}, std::pair{1000ms, "1s"}, std::pair{2000ms, "2s"}}) {
      std::this_thread::sleep_until(pressed + at);
      std::optional<Sample> s;
      if (probe && at == 300ms) {
        // Outside first, then inside on a reading of its own: each press
        // lands before the pointer moves on.
        drain_editor();
        probe->editor_from = editor_presses_.size();
        capsule_changed();  // what came before the sample
        s = sample(name, [&](const Sample& shown) { probe->outside = press_outside(shown); });
        settle(probe->outside);
        capsule_changed();
        sample(name, [&](const Sample& shown) { probe->inside = press_inside(shown); });
        settle(probe->inside);
        // The pointer leaves once the page has the press (a hovered control
        // would change the next samples), at the latest with the judgement.
        const auto inside = probe->inside;
        while (inside && std::chrono::steady_clock::now() < pressed + 900ms) {
          const auto got = real_presses();
          if (std::any_of(got.begin() + std::ptrdiff_t(std::min(probe->page_from, got.size())), got.end(),
                          [&](const PagePress& p) { return p.on.rfind("click", 0) == 0; })) {
            pointer_to(1, 1);
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
      } else {
        s = sample(name);
      }
      if (s) pending.push_back(std::move(*s));
    }
    if (probe) judge(*probe, left, next);
  }
  ASSERT_TRUE(consent && before_consent && opt_out) << "the walk never rested on the consent";

  // A second new user on the same loaded machine, up to the consent: the
  // screen is read from the press on OK on, and 協力しない is pressed where
  // the screen shows it, at the first reading that shows it as at rest. The
  // press moves the consent on.
  stop_program();
  keyring_.reset();
  bus_.reset();
  for (const char* ending : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(home_ / "data" / store::kDataFolderName / (std::string(store::kDatabaseFileName) + ending));
  }
  bus_ = std::make_unique<testing_support::PrivateSessionBus>();
  ASSERT_FALSE(bus_->address().empty()) << "no session bus";
  keyring_ = std::make_unique<testing_support::KeyringDaemon>(bus_->address());
  ASSERT_TRUE(keyring_->ready()) << "the keyring did not start";
  launch_pinned(cores);
  if (HasFatalFailure()) return;
  for (const auto& step : walk) {
    if (std::string(step.name) == "consent") break;
    ASSERT_TRUE(poll([&] { return page("(" + std::string(step.view) + ") && still() && quiet() >= 300"); }, kStepBound))
        << "again: " << step.name << " never came or never rested\n"
        << tail();
    // As a user goes on: once the screen shows the page.
    std::optional<Sample> now;
    ASSERT_TRUE(poll(
        [&] {
          now = sample(step.name);
          return now && likeness(*now, rests.at(step.name)) >= 0.9;
        },
        kStepBound))
        << "again: the screen never showed " << step.name << " as at rest (like it by "
        << (now ? likeness(*now, rests.at(step.name)) : 0.0) << ")\n"
        << tail();
    press_step(step);
    if (HasFatalFailure()) return;
  }
  note_real_presses(false);
  if (HasFatalFailure()) return;
  const auto ok = std::chrono::steady_clock::now();
  pointer_to(1, 1);
  drain_editor();
  const size_t editor_from = editor_presses_.size();
  // The screen shows the button as at rest, in a picture closer to the
  // consent than to the page before; whether the outline and the input
  // shape go with that picture is the program's to get right.
  const auto shows_consent = [&](const Sample& s) {
    if (opt_out->x + opt_out->width > s.rect.width || opt_out->y + opt_out->height > s.rect.height) return false;
    int alike = 0, total = 0;
    for (int y = opt_out->y; y < opt_out->y + opt_out->height; ++y) {
      for (int x = opt_out->x; x < opt_out->x + opt_out->width; ++x) {
        ++total;
        if (near(s.at(x, y), consent->at(x, y), 24)) ++alike;
      }
    }
    if (total == 0 || alike * 20 < total * 19) return false;
    return likeness(s, *consent) > likeness(s, *before_consent);
  };
  std::optional<std::pair<int, int>> pressed_at;
  std::optional<Sample> shown;
  const auto deadline = ok + testing_support::scaled(kStepBound);
  while (!pressed_at && std::chrono::steady_clock::now() < deadline) {
    shown = sample("consent shown", [&](const Sample& s) {
      if (!shows_consent(s)) return;
      pressed_at = std::pair{s.rect.x + opt_out->x + opt_out->width / 2, s.rect.y + opt_out->y + opt_out->height / 2};
      press_at(*pressed_at);  // the pointer stays, as a user's does
    });
    // The program gets the server between readings.
    std::this_thread::sleep_for(10ms);
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ok);
  if (!pressed_at && shown) {
    save(*shown, "consent-last");
    save(*consent, "consent-rest");
  }
  ASSERT_TRUE(pressed_at) << "the screen never showed the consent as at rest; last "
                          << (shown ? text(shown->rect) + " like it by " + std::to_string(likeness(*shown, *consent)) +
                                          ", outline " + std::to_string(shown->outline.size()) + " against " +
                                          std::to_string(consent->outline.size())
                                    : std::string("no reading"))
                          << " (at rest " << text(consent->rect) << ")\n"
                          << tail();
  std::cout << "loaded walk press: " << testing_support::name_of(GetParam()) << ", 協力しない pressed " << after.count()
            << " ms after OK" << std::endl;
  const bool moved_on = poll([&] { return page("shows('静かに、いっしょに。')"); }, kStepBound);
  pointer_to(1, 1);
  drain_editor();
  std::string page_got;
  const auto text_now = program_->eval("document.body.innerText.slice(0, 300)");
  for (const auto& p : real_presses()) page_got += " " + std::to_string(p.x) + "," + std::to_string(p.y) + " " + p.on;
  if (!moved_on) {
    save(*shown, "consent-pressed");
    save(*consent, "consent-rest");
  }
  EXPECT_TRUE(moved_on) << "the press at " << pressed_at->first << "," << pressed_at->second
                        << ", where the screen showed 協力しない " << after.count()
                        << " ms after OK, did not move the consent on"
                        << (editor_presses_.size() > editor_from ? " (the editor got a press)" : "") << "; the page got"
                        << (page_got.empty() ? " none" : page_got) << "; the page shows "
                        << (text_now ? base::to_line(*text_now) : std::string("?")) << "\n"
                        << tail();
  EXPECT_EQ(editor_presses_.size(), editor_from) << "the press on 協力しない reached the editor";
}

INSTANTIATE_TEST_SUITE_P(Loaded, LoadedDesktop,
                         ::testing::Values(WindowManager::OpenboxAlone, WindowManager::Xfwm4NoCompositor,
                                           WindowManager::I3),
                         [](const auto& info) { return std::string(testing_support::name_of(info.param)); });

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopMatrix,
                         ::testing::Values(WindowManager::OpenboxPicom, WindowManager::Mutter, WindowManager::Xfwm4,
                                           WindowManager::OpenboxAlone, WindowManager::I3,
                                           WindowManager::Xfwm4NoCompositor),
                         [](const auto& info) { return std::string(testing_support::name_of(info.param)); });

}  // namespace
