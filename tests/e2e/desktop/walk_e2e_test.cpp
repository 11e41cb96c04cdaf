// The real program with the product's page, walked through every capsule view
// as a new user meets them: after each step the capsule window must have, on
// the X server, the size the native side gave it and lie inside the work
// area. Each step's window screenshot is written to the build folder (with a
// contact sheet of all steps) and compared with its baseline in
// tests/fixtures/walk. The page is driven by scripts that the test program
// (never the product) runs in it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "store/database.hpp"
#include "support/screenshot_compare.hpp"
#include "support/secret_service.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/testbed_program.hpp"
#include "support/time_scale.hpp"

// Xlib's macros clash with GoogleTest's names: include it last.
#include "support/virtual_desktop.hpp"
#include "support/x11_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using base::Json;
using testing_support::Picture;

using Clock = std::chrono::steady_clock;

// Generous bounds: a busy two-core machine must pass.
constexpr auto kStepBound = 45s;
constexpr auto kStartBound = 90s;
// The page measures a card 100 ms after its last layout change: a geometry
// that has held this long after that, with no new request, is the settled one.
constexpr auto kSettled = 500ms;
// The page measures a card 100 ms after its last change: a page unchanged for
// longer has sent the request for what it shows.
constexpr auto kQuiet = 300ms;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

std::string text(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

using Program = testing_support::TestbedProgram;

using testing_support::page_prelude;

std::string js_string(const std::string& s) { return base::to_line(Json(s)); }

// Where the program was run from: the step screenshots and geometries go here.
std::filesystem::path output_dir(const std::string& mode) { return std::filesystem::path(PELORINE_WALK_OUT) / mode; }

// Where the walk runs: the display the test was started on, with no window
// manager or with openbox (and picom), or a desktop of its own under mutter.
enum class Desktop { NoWindowManager, Openbox, Mutter };

class CapsuleWalk : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    if (GetParam() == Desktop::Mutter) {
      // Sets DISPLAY for this process and the program.
      auto& desktop = testing_support::VirtualDesktop::shared(testing_support::WindowManager::Mutter);
      ASSERT_TRUE(desktop.ready()) << desktop.error();
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display (run under xvfb-run)";
    Window root = DefaultRootWindow(display_);
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, root, &attrs);
    screen_ = Rect{0, 0, attrs.width, attrs.height};
    mode_ = std::to_string(screen_.width) + "x" + std::to_string(screen_.height) +
            (GetParam() == Desktop::Openbox  ? "-openbox"
             : GetParam() == Desktop::Mutter ? "-mutter"
                                             : "-nowm");
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test.rfind("PresenceFailure", 0) == 0) mode_ += "-presence";
    std::filesystem::remove_all(output_dir(mode_));
    std::filesystem::create_directories(output_dir(mode_));

    if (!compositor_running()) {
      picom_ = std::make_unique<testing_support::Subprocess>(
          "/usr/bin/picom", std::vector<std::string>{"--backend", "xrender", "--no-vsync"},
          std::map<std::string, std::string>{});
      ASSERT_TRUE(poll([&] { return compositor_running(); }, testing_support::scaled(20s))) << "picom did not start";
    }
    if (GetParam() == Desktop::Openbox) {
      ASSERT_FALSE(window_manager_running()) << "another window manager owns the screen";
      openbox_ = std::make_unique<testing_support::Subprocess>(
          "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, std::map<std::string, std::string>{});
      ASSERT_TRUE(poll([&] { return window_manager_running(); }, testing_support::scaled(20s)))
          << "openbox did not start";
    }
    if (GetParam() == Desktop::Mutter) {
      // Mutter draws a backdrop of its own where picom shows the plain grey
      // the baselines have around the panel: a desktop window of that grey
      // goes under everything.
      XColor grey{};
      grey.red = grey.green = grey.blue = 0x80 << 8;
      XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &grey);
      XSetWindowAttributes attrs{};
      attrs.background_pixel = grey.pixel;
      backdrop_ = XCreateWindow(display_, root, 0, 0, unsigned(screen_.width), unsigned(screen_.height), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
      Atom desktop = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
      XChangeProperty(display_, backdrop_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
      XMapWindow(display_, backdrop_);
      XSync(display_, False);
      ASSERT_TRUE(poll(
          [&] {
            XWindowAttributes a;
            return XGetWindowAttributes(display_, backdrop_, &a) && a.map_state == IsViewable;
          },
          testing_support::scaled(20s)))
          << "the backdrop never showed";
    }
    // Transitions off (WebKitGTK's reduced motion follows GTK's animations
    // setting), so that each screenshot shows the view at rest.
    std::filesystem::create_directories(home_ / "config" / "gtk-3.0");
    std::ofstream(home_ / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
  }

  void TearDown() override {
    // Also after a failed step: what was seen up to there is worth a look.
    if (!shots_.empty()) finish_walk();
    // A failure shows the last few kilobytes of the program's output; the
    // start of what went wrong can lie further back.
    if (HasFailure() && program_) std::ofstream(output_dir(mode_) / "program-output.txt") << program_->output();
    program_.reset();
    openbox_.reset();
    if (backdrop_ != 0) XDestroyWindow(display_, backdrop_);
    picom_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool compositor_running() {
    return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False)) != None;
  }
  bool window_manager_running() { return XGetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False)) != None; }

  template <class F>
  static bool poll(F pred, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The work area as the window manager announces it, else the screen.
  Rect work_area() {
    const auto a =
        testing_support::announced_work_area(display_, {screen_.x, screen_.y, screen_.width, screen_.height});
    return Rect{a.x, a.y, a.width, a.height};
  }

  struct Capsule {
    Rect rect;
    Rect fixed;  // min = max size from WM_NORMAL_HINTS (width, height), or 0
  };

  std::optional<Capsule> capsule() { return window_by_title("PELORINE"); }

  std::optional<Capsule> window_by_title(const std::string& title) {
    const Window found = testing_support::find_titled(display_, title);
    if (found == 0) return std::nullopt;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, found, &a)) return std::nullopt;
    Capsule c;
    Window child;
    XTranslateCoordinates(display_, found, DefaultRootWindow(display_), 0, 0, &c.rect.x, &c.rect.y, &child);
    c.rect.width = a.width;
    c.rect.height = a.height;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, found, &hints, &supplied) && (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
        hints.min_width == hints.max_width && hints.min_height == hints.max_height) {
      c.fixed = Rect{0, 0, hints.min_width, hints.min_height};
    }
    return c;
  }

  // The size the native side gives the capsule for the page's last request:
  // the pill's 120, or the card's height clamped into the work area.
  std::optional<std::pair<int, int>> wanted_size() {
    const Json& r = program_->last_surface;
    if (!r.is_object()) return std::nullopt;
    if (r.value("surface", "") == "capsule") return std::pair{360, 120};
    const double area_h = std::max(0.0, double(work_area().height));
    double h = r.contains("height") && r["height"].is_number() ? r["height"].get<double>() : 320.0;
    if (!std::isfinite(h)) h = 320;
    const double low = std::min(area_h, 120.0);
    const double high = std::min(std::max(area_h - 120, low), 560.0);
    return std::pair{360, int(std::lround(std::clamp(h, low, high)))};
  }

  bool page(const std::string& condition) {
    auto v = program_->eval("(() => {" + page_prelude() + "return (" + condition + ");})()");
    return v && v->is_boolean() && v->get<bool>();
  }

  // Waits until the page shows what `condition` says, then clicks what `name`
  // names (visible text or accessible name).
  void click(const std::string& name) {
    // A sheet's button before the card's own of the same name.
    const std::string script = "(() => { const all = named(" + js_string(name) +
                               "); const e = all.find((x) => x.closest('[role=dialog]')) || all[all.length - 1];"
                               " if (!e || e.disabled) return false; e.click(); return true; })()";
    ASSERT_TRUE(poll([&] { return page(script); }, kStepBound)) << "nothing to click named " << name << "\n" << tail();
  }

  // Waits for the view, for the page to rest (its transitions over and no
  // change for longer than its surface measurement waits, so the request for
  // this view has gone out) and for the capsule to hold, for a while and with
  // no newer request, the size the native side gives that request; then
  // checks its geometry against the work area and takes its screenshot once
  // two successive screenshots agree (the new size is painted).
  void step(const std::string& name, const std::string& condition) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(
        poll([&] { return page("(" + condition + ") && still() && quiet() >= " + std::to_string(kQuiet.count())); },
             kStepBound))
        << name << ": the view never came or never rested\n"
        << tail();
    std::optional<Capsule> seen;
    std::optional<std::pair<int, int>> wanted;
    auto held_since = Clock::now();
    std::size_t requests = SIZE_MAX;
    const bool settled = poll(
        [&] {
          program_->pump();
          seen = capsule();
          wanted = wanted_size();
          // The native side pins the size it sets as min = max hints.
          const bool right = seen && wanted && seen->fixed.width > 0 &&
                             std::abs(seen->fixed.width - seen->rect.width) <= 1 &&
                             std::abs(seen->fixed.height - seen->rect.height) <= 1 &&
                             std::abs(wanted->first - seen->rect.width) <= 1 &&
                             std::abs(wanted->second - seen->rect.height) <= 1 && page("still()");
          if (!right || requests != program_->surface_requests) {
            requests = program_->surface_requests;
            held_since = Clock::now();
            return false;
          }
          return Clock::now() - held_since >= kSettled;
        },
        kStepBound);
    seen = capsule();
    ASSERT_TRUE(seen.has_value()) << name << ": no capsule window";
    const Rect area = work_area();
    const Rect& r = seen->rect;
    EXPECT_TRUE(settled) << name << ": the window is " << text(r) << " (fixed " << seen->fixed.width << "x"
                         << seen->fixed.height << "), the native side set "
                         << (wanted ? std::to_string(wanted->first) + "x" + std::to_string(wanted->second) : "nothing")
                         << " for " << base::to_line(program_->last_surface);
    EXPECT_TRUE(r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
                r.y + r.height <= area.y + area.height)
        << name << ": " << text(r) << " leaves the work area " << text(area);
    geometries_ << name << " " << text(r) << "\n";
    // The capsule's view shows a frame the page painted only once the page
    // paints the next one: a few frames of an invisible dot outside the
    // page's root push the view's last frame out before the screenshot.
    ASSERT_TRUE(page(
        "(() => { let d = document.getElementById('walk-frames'); if (!d) { d = document.createElement('div');"
        " d.id = 'walk-frames'; d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;"
        "pointer-events:none'; document.body.append(d); } d.dataset.left = 8; const tick = () => {"
        " d.style.backgroundColor = d.dataset.left % 2 ? 'rgba(0,0,0,0)' : 'rgba(0,0,0,0.001)';"
        " if (--d.dataset.left > 0) requestAnimationFrame(tick); }; requestAnimationFrame(tick); return true; })()"));
    ASSERT_TRUE(poll([&] { return page("document.getElementById('walk-frames').dataset.left === '0'"); }, kStepBound));
    shots_.emplace_back(name, settled_screenshot(r));
  }

  // A screenshot of `r` once the one before it, taken a poll earlier, shows
  // the same pixels; the last one taken when that never happens.
  Picture settled_screenshot(const Rect& r) {
    Picture last = screenshot(r);
    Picture now;
    const bool steady = poll(
        [&] {
          now = screenshot(r);
          const bool same = now.rgb == last.rgb;
          last = now;
          return same;
        },
        kStepBound);
    EXPECT_TRUE(steady) << "the window's picture never held still";
    return last;
  }

  // The window's rectangle of the composited screen (one root XGetImage:
  // per-window reads lose the transparency).
  Picture screenshot(Rect r) {
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, screen_.width), y1 = std::min(r.y + r.height, screen_.height);
    Picture p;
    if (x1 <= x0 || y1 <= y0) return p;
    XImage* img = XGetImage(display_, DefaultRootWindow(display_), x0, y0, unsigned(x1 - x0), unsigned(y1 - y0),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return p;
    p.width = x1 - x0;
    p.height = y1 - y0;
    p.rgb.resize(std::size_t(p.width) * std::size_t(p.height) * 3);
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const unsigned long px = XGetPixel(img, x, y);
        std::uint8_t* out = p.at(x, y);
        out[0] = std::uint8_t((px >> 16) & 0xff);
        out[1] = std::uint8_t((px >> 8) & 0xff);
        out[2] = std::uint8_t(px & 0xff);
      }
    }
    XDestroyImage(img);
    return p;
  }

  void move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XFlush(display_);
  }

  // Real input through the X server (XTest), as a user's pointer gives it.
  void xdotool(const std::vector<std::string>& args) {
    testing_support::Subprocess tool("/usr/bin/xdotool", args, {});
    ASSERT_TRUE(tool.started());
    ASSERT_EQ(tool.wait(testing_support::scaled(10s)), 0) << "xdotool " << args[0];
  }

  // The screen point at the centre of the element that `selector` finds in
  // the capsule's page.
  std::optional<std::pair<int, int>> screen_point(const std::string& selector) {
    auto c = capsule();
    if (!c) return std::nullopt;
    auto v = program_->eval("(() => { const e = document.querySelector(" + js_string(selector) +
                            "); if (!e) return null; const r = e.getBoundingClientRect();"
                            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
    if (!v || !v->is_array() || v->size() != 2) return std::nullopt;
    return std::pair{c->rect.x + (*v)[0].get<int>(), c->rect.y + (*v)[1].get<int>()};
  }

  // The capsule's program with presence aimed at `presence_origin`.
  void start_program(const std::string& presence_origin) {
    bus_ = std::make_unique<testing_support::PrivateSessionBus>();
    keyring_ = std::make_unique<testing_support::KeyringDaemon>(bus_->address());
    ASSERT_TRUE(keyring_->ready()) << "the keyring did not start";
    program_ =
        std::make_unique<Program>(std::vector<std::string>{"--product-page"},
                                  std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
                                                                     {"HOME", home_.string()},
                                                                     {"XDG_DATA_HOME", (home_ / "data").string()},
                                                                     {"XDG_STATE_HOME", (home_ / "state").string()},
                                                                     {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                                     {"NO_AT_BRIDGE", "1"},
                                                                     {"PELORINE_PRESENCE_ORIGIN", presence_origin},
                                                                     // The share's browser step opens nothing.
                                                                     {"PELORINE_TESTBED_OPENER", "/bin/true"}});
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(poll([&] { return page("!!document.querySelector('.widget-root')"); }, kStartBound))
        << "the page never came up\n"
        << tail();
    EXPECT_TRUE(page("matchMedia('(prefers-reduced-motion: reduce)').matches")) << "transitions are on";
  }

  std::string tail() {
    const std::string out = program_->output();
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

  // Writes the screenshots, the contact sheet and the geometries, and
  // compares each screenshot with its baseline.
  void finish_walk() {
    const auto dir = output_dir(mode_);
    std::vector<Picture> pictures;
    for (const auto& [name, picture] : shots_) {
      if (picture.empty()) continue;
      EXPECT_TRUE(testing_support::write_png(dir / (name + ".png"), picture)) << name;
      pictures.push_back(picture);
    }
    for (const auto& [name, picture] : windows_) {
      if (!picture.empty()) {
        EXPECT_TRUE(testing_support::write_png(dir / (name + ".png"), picture)) << name;
      }
    }
    EXPECT_TRUE(testing_support::write_png(dir / "contact-sheet.png", testing_support::contact_sheet(pictures, 7)));
    std::ofstream(dir / "geometries.txt") << geometries_.str();
    std::cout << "walk " << mode_ << " (screenshots in " << dir.string() << "):\n" << geometries_.str() << std::flush;

    const std::filesystem::path baselines = PELORINE_WALK_BASELINES;
    for (const auto& [name, picture] : shots_) {
      if (!std::filesystem::exists(baselines / (name + ".png"))) {
        std::cout << name << ": no baseline yet; after looking at it, copy " << (dir / (name + ".png")).string()
                  << " to " << baselines.string() << std::endl;
        continue;
      }
      auto want = testing_support::read_png(baselines / (name + ".png"));
      ASSERT_TRUE(want.has_value()) << name << ": unreadable baseline";
      const auto d = testing_support::compare(picture, *want);
      EXPECT_TRUE(d.matches()) << name << ": " << picture.width << "x" << picture.height << " against " << want->width
                               << "x" << want->height << ", " << d.differing << " pixels (" << d.share * 100
                               << " %) differ";
    }
  }

  Display* display_ = nullptr;
  Rect screen_;
  std::string mode_;
  testing_support::TempDir temp_;
  std::filesystem::path home_ = temp_.path();
  std::unique_ptr<testing_support::Subprocess> picom_, openbox_;
  Window backdrop_ = 0;
  std::unique_ptr<testing_support::PrivateSessionBus> bus_;
  std::unique_ptr<testing_support::KeyringDaemon> keyring_;
  std::unique_ptr<Program> program_;
  std::ostringstream geometries_;
  std::vector<std::pair<std::string, Picture>> shots_;
  // The history and feedback windows: written out, not compared (they show
  // today's date).
  std::vector<std::pair<std::string, Picture>> windows_;
};

// A secondary window's page has loaded and drawn its view.
constexpr const char* kLoaded =
    "document.readyState === 'complete' && document.body.innerText.trim().length > 0 && "
    "document.getAnimations().every((a) => a.playState !== 'running' || "
    "!Number.isFinite(a.effect.getComputedTiming().endTime))";

TEST_P(CapsuleWalk, EveryViewAtTheSizeTheNativeSideSetInsideTheWorkArea) {
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(start_program("off"));

  // First start: the three pages of the onboarding, then the consent.
  step("01-onboarding-1", "shows('誰かの気配')");
  click("次へ");
  step("02-onboarding-2", "shows('話さなくていい')");
  click("次へ");
  step("03-onboarding-3", "shows('見ないもの')");
  // Lines break between phrases, never inside a word.
  for (const char* phrase : {"取得しません。", "利用者だけです。", "別途同意した", "行います。"}) {
    EXPECT_TRUE(page("linesOf(document.querySelector('.onboarding__window'), " + js_string(phrase) + ") === 1"))
        << phrase << " is broken over two lines";
  }
  click("OK");
  step("04-consent", "shows('改善への協力を選ぶ') && named('協力しない').some((e) => !e.disabled)");
  click("協力しない");
  step("05-waiting", "shows('静かに、いっしょに。')");

  // The rhythm sheet and back.
  click("集中25分・休憩5分、長さを変える");
  step("06-rhythm-sheet", "shows('集中と休憩の長さ')");
  click("戻る");
  ASSERT_TRUE(poll([&] { return page("shows('静かに、いっしょに。')"); }, kStepBound));

  // Focus: the pill, its controls under the pointer, paused. The pointer
  // starts away from the pill's place (a window manager may have left it
  // anywhere, mutter near the bottom right).
  move_pointer(screen_.width / 4, screen_.height / 4);
  click("25分 はじめる");
  step("07-focus",
       "!!document.querySelector('.focus-capsule') && !document.querySelector('.focus-capsule.is-hovered')");
  {
    auto c = capsule();
    ASSERT_TRUE(c.has_value());
    move_pointer(c->rect.x + c->rect.width / 2, c->rect.y + c->rect.height / 2);
    move_pointer(c->rect.x + c->rect.width / 2 + 4, c->rect.y + c->rect.height / 2 + 2);
  }
  step("08-focus-hover", "!!document.querySelector('.focus-capsule.is-hovered')");
  // Pause and resume with two presses of the real pointer at one point: the
  // control must still be under it when "一時停止中" has widened the pill.
  {
    const auto at = screen_point(".focus-capsule [data-caption='一時停止']");
    ASSERT_TRUE(at.has_value()) << "no pause button";
    const std::string x = std::to_string(at->first), y = std::to_string(at->second);
    ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", x, y}));
    ASSERT_NO_FATAL_FAILURE(xdotool({"click", "1"}));
    step("09-paused", "shows('一時停止中') && named('再開').length > 0");
    ASSERT_NO_FATAL_FAILURE(xdotool({"click", "1"}));
    EXPECT_TRUE(poll([&] { return page("!shows('一時停止中') && named('一時停止').length > 0"); }, kStepBound))
        << "the second press at the same point did not resume";
    EXPECT_TRUE(
        page("document.querySelector('.focus-capsule [aria-label^=\"表示: \"]').dataset.caption === "
             "'表示: ふつう'"))
        << "the second press changed the strength";
  }
  move_pointer(screen_.width / 4, screen_.height / 4);

  // A split under a minute records no session, and the waiting card links the
  // history and offers the share only once one is recorded: one of 25 minutes
  // goes into the store beside the program, read again when the focus part ends.
  {
    auto db = store::SqliteStore::open(home_ / "data" / store::kDataFolderName / store::kDatabaseFileName,
                                       store::kStartupBusyTimeout);
    ASSERT_TRUE(db.ok()) << db.error().detail;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(db.value().insert_session({now - 1, 1500, 1500, true, "elapsed"}).ok());
  }

  // The break card: the focus part split from the page's own bridge (the pill
  // offers the split only when counting up).
  ASSERT_TRUE(
      page("(window.pelorineBridge.invoke('timer_poll').then((s) => "
           "window.pelorineBridge.invoke('timer_split', {generation: s.generation})), true)"));
  step("10-break-card", "shows('きょうは終了')");
  click("きょうは終了");
  step("11-waiting-after-focus", "shows('静かに、いっしょに。') && named('これまでの記録を見る').length > 0");

  // The history window from the waiting card's record of today.
  click("これまでの記録を見る");
  ASSERT_TRUE(poll([&] { return window_by_title("きろく").has_value(); }, kStepBound)) << "no history window\n"
                                                                                       << tail();
  ASSERT_TRUE(poll([&] { return program_->eval(kLoaded, "history") == Json(true); }, kStepBound));
  if (auto w = window_by_title("きろく")) windows_.emplace_back("history-window", screenshot(w->rect));
  program_->eval("window.pelorineBridge.closeWindow(), true", "history");
  ASSERT_TRUE(poll([&] { return !window_by_title("きろく").has_value(); }, kStepBound)) << "history stayed open";

  // The share: its result makes the waiting card taller than the largest card
  // height, and the card scrolls inside the window instead of being cut.
  click("Xに投稿");
  step("12-waiting-share-result", "!!document.querySelector('.share-action__feedback .share-action__preview')");
  {
    const std::string card = "document.querySelector('.waiting-card')";
    EXPECT_TRUE(page(card + ".scrollHeight > " + card + ".clientHeight + 1 && getComputedStyle(" + card +
                     ").overflowY === 'auto' && " + card + ".getBoundingClientRect().bottom <= innerHeight"))
        << "the card holding the share result does not scroll inside the window";
    // A thin bar of the card's own (the platform's overlay bar lies over the rounded edge).
    EXPECT_TRUE(page(card + ".offsetWidth - " + card + ".clientWidth === 6"))
        << "the share card's scroll bar is the platform's";
    ASSERT_TRUE(page("(() => { const c = " + card + "; c.scrollTop = c.scrollHeight; return true; })()"));
  }
  step("13-waiting-share-scrolled", "document.querySelector('.waiting-card').scrollTop > 0");

  // Settings: top, scrolled, each confirmation sheet.
  click("設定");
  step("14-settings", "!!document.querySelector('.settings-card')");
  ASSERT_TRUE(
      page("(() => { const c = document.querySelector('.settings-card'); const s = [c, ...c.querySelectorAll('*')]"
           ".find((e) => e.scrollHeight > e.clientHeight + 1 && getComputedStyle(e).overflowY !== 'visible');"
           " if (!s) return false; s.scrollTop = s.scrollHeight; return true; })()"))
      << "the settings card does not scroll";
  step("15-settings-scrolled", "!!document.querySelector('.settings-card')");
  click("詳しく");
  step("16-sheet-measurement", "shows('利用状況の共有について')");
  click("閉じる");
  ASSERT_TRUE(poll([&] { return page("!shows('利用状況の共有について')"); }, kStepBound));
  click("不具合を報告");
  step("17-sheet-report", "shows('診断情報（動作ログ）を送信します。')");
  click("やめる");
  ASSERT_TRUE(poll([&] { return page("!shows('診断情報（動作ログ）を送信します。')"); }, kStepBound));
  // The report for real: nobody takes it here, so the diagnostics go to the
  // Desktop, and the result shows where the user pressed, at the body's end.
  ASSERT_TRUE(
      page("(() => { const b = document.querySelector('.settings-card__body'); b.scrollTop = b.scrollHeight;"
           " return true; })()"));
  click("不具合を報告");
  click("送信する");
  step("17b-report-result", "!!document.querySelector('.settings-help [role=status]')");
  EXPECT_TRUE(
      page("(() => { const b = document.querySelector('.settings-card__body').getBoundingClientRect();"
           " const r = document.querySelector('.settings-help [role=status]').getBoundingClientRect();"
           " return r.top >= b.top - 1 && r.bottom <= b.bottom + 1; })()"))
      << "the report result is out of view";
  click("データをすべて削除");
  step("18-sheet-delete", "shows('すべてのデータを削除しますか？')");
  click("やめる");
  ASSERT_TRUE(poll([&] { return page("!shows('すべてのデータを削除しますか？')"); }, kStepBound));

  // The feedback window from the settings.
  click("フィードバックを送る");
  ASSERT_TRUE(poll([&] { return window_by_title("フィードバック").has_value(); }, kStepBound)) << "no feedback window";
  ASSERT_TRUE(poll([&] { return program_->eval(kLoaded, "feedback") == Json(true); }, kStepBound));
  if (auto w = window_by_title("フィードバック")) windows_.emplace_back("feedback-window", screenshot(w->rect));
  program_->eval("window.pelorineBridge.closeWindow(), true", "feedback");
  ASSERT_TRUE(poll([&] { return !window_by_title("フィードバック").has_value(); }, kStepBound))
      << "feedback stayed open";

  // The onboarding again from the settings, through to the waiting card.
  click("使い方をもう一度見る");
  step("19-replay-onboarding", "shows('誰かの気配')");
  click("次へ");
  ASSERT_TRUE(poll([&] { return page("shows('話さなくていい')"); }, kStepBound));
  click("次へ");
  ASSERT_TRUE(poll([&] { return page("shows('見ないもの')"); }, kStepBound));
  click("OK");
  // The consent comes again only while no choice is stored.
  ASSERT_TRUE(poll([&] { return page("shows('改善への協力を選ぶ') || shows('静かに、いっしょに。')"); }, kStepBound));
  if (page("shows('改善への協力を選ぶ')")) click("協力しない");
  step("20-after-replay", "shows('静かに、いっしょに。')");

  // Delete-all: back to the first page of the onboarding.
  click("設定");
  ASSERT_TRUE(poll([&] { return page("!!document.querySelector('.settings-card')"); }, kStepBound));
  click("データをすべて削除");
  click("削除する");
  step("21-after-delete-all", "shows('誰かの気配') && shows('この端末の記録を削除しました。')");
  EXPECT_TRUE(
      page("inWindow(document.querySelector('.widget-root > [role=status]'), "
           "document.querySelector('.onboarding__window'))"))
      << "the status line is not readable above the onboarding";
  EXPECT_TRUE(page("linesOf(document.querySelector('.widget-root > [role=status]'), 'ありません。') === 1"))
      << "the status line breaks inside a word";

  std::cout << "walk " << mode_ << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms"
            << std::endl;

  kill(program_->pid(), SIGTERM);
}

// Presence aimed at a loopback port that refuses every connection: the first
// focus shows the failure notice with its retry, whole, above the pill in
// the pill's 120-px window.
TEST_P(CapsuleWalk, PresenceFailureNoticeFitsAboveThePill) {
  const int refusing = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Bound but never listening: the port stays ours and refuses connections.
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_NO_FATAL_FAILURE(start_program("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));

  ASSERT_TRUE(poll([&] { return page("shows('誰かの気配')"); }, kStepBound)) << tail();
  click("次へ");
  click("次へ");
  click("OK");
  click("協力しない");
  ASSERT_TRUE(poll([&] { return page("shows('静かに、いっしょに。')"); }, kStepBound)) << tail();
  click("25分 はじめる");
  step("22-presence-failure",
       "!!document.querySelector('.focus-capsule') && !!document.querySelector('.presence-failure__retry') && "
       "shows('ネットワークに接続できません。')");
  EXPECT_TRUE(page("inWindow(document.querySelector('.presence-failure'), document.querySelector('.focus-capsule'))"))
      << "the failure notice does not fit above the pill";

  kill(program_->pid(), SIGTERM);
  close(refusing);
}

INSTANTIATE_TEST_SUITE_P(WindowManager, CapsuleWalk,
                         ::testing::Values(Desktop::NoWindowManager, Desktop::Openbox, Desktop::Mutter),
                         [](const auto& info) {
                           switch (info.param) {
                             case Desktop::Openbox:
                               return std::string("Openbox");
                             case Desktop::Mutter:
                               return std::string("Mutter");
                             default:
                               return std::string("NoWindowManager");
                           }
                         });

}  // namespace
