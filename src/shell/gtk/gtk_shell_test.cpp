// The GTK backend in-process (under Xvfb, started by CTest): main loop,
// timers, exit path, signals and window handles used from other threads.
#include "shell/gtk/gtk_shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "shell/content_shape.hpp"
#include "shell/gtk/page_crashes.hpp"
#include "support/subprocess.hpp"
#include "support/time_scale.hpp"
#include "support/web_processes.hpp"
// Xlib last: its macros clash with GoogleTest's names.
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include "support/x11_input.hpp"
#include "support/x11_screen.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<shell::gtk::GtkShell> make_shell(
    std::function<void(const std::string&, shell::PageLoss, bool)> on_page_lost = {},
    std::function<void(shell::gtk::GtkShellOptions&)> more = {}) {
  shell::gtk::GtkShellOptions o;
  o.on_page_lost = std::move(on_page_lost);
  if (more) more(o);
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.program_name = std::string(config::kPackageName);
  o.application_name = std::string(config::kProductName);
  o.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return std::make_unique<shell::gtk::GtkShell>(std::move(o));
}

// Runs body once the loop is ready; the test fails instead of hanging when
// the exit never comes.
shell::RunOutcome run_with(shell::App& app, std::function<void(shell::App&)> body, shell::RunEventHandler on_event = {},
                           std::chrono::milliseconds bound = 20s) {
  app.set_setup_hook([body](shell::App& a) {
    body(a);
    return std::optional<std::string>{};
  });
  app.run_after(testing_support::scaled(bound), [&app] {
    ADD_FAILURE() << "loop did not end";
    app.request_exit(99);
  });
  return app.run([on_event](shell::App& a, shell::RunEvent& e) {
    if (on_event) on_event(a, e);
  });
}

// A timer still pending when its shell goes never runs: it would reach what
// the shell took down (the loop's own time-out of a test, say, in the next).
TEST(GtkShellLoop, ATimerPendingWhenTheShellGoesNeverRuns) {
  bool fired = false;
  make_shell()->run_after(0ms, [&fired] { fired = true; });
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(fired);
}

TEST(GtkShellLoop, PostsRunInOrderOnTheMainThreadAndTimersFire) {
  auto app = make_shell();
  std::vector<int> seen;
  std::atomic<bool> off_main{false};
  auto outcome = run_with(*app, [&](shell::App& a) {
    EXPECT_TRUE(a.is_main_thread());
    std::thread worker([&] {
      EXPECT_FALSE(a.is_main_thread());
      for (int i = 0; i < 100; ++i) {
        a.post([&, i] {
          if (!a.is_main_thread()) off_main = true;
          seen.push_back(i);
        });
      }
    });
    worker.join();
    // A timer posted after the work still runs after it.
    a.run_after(30ms, [&a] { a.request_exit(7); });
  });
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_FALSE(off_main.load());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

// SIGTERM, SIGINT, SIGHUP (a closed terminal) and SIGQUIT all reach the
// run-event handler as exit requests without a code.
TEST(GtkShellLoop, TerminationSignalsAreExitRequestsTheHandlerCanHoldBack) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    auto app = make_shell();
    int requests = 0;
    std::optional<int> first_code = 5;
    auto outcome = run_with(
        *app, [sig](shell::App&) { raise(sig); },
        [&](shell::App& a, shell::RunEvent& e) {
          if (e.kind != shell::RunEventKind::ExitRequested) return;
          if (++requests == 1) {
            first_code = e.exit_request->code();
            e.exit_request->prevent_exit();
            a.run_after(10ms, [&a] { a.request_exit(3); });
          }
        });
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(first_code, std::nullopt);
    EXPECT_EQ(outcome.exit_code, 3);
  }
}

TEST(GtkShellWindows, HandlesWorkFromOtherThreadsUntilTheWindowCloses) {
  auto app = make_shell();
  std::atomic<int> closed{0};
  std::string worker_failure;
  run_with(*app, [&](shell::App& a) {
    auto options = config::window_definition("capsule").value();
    options.position = shell::Point{100, 200};
    options.on_closed = [&](const std::string& label) {
      EXPECT_EQ(label, "capsule");
      ++closed;
    };
    auto created = a.create_window(options);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_FALSE(a.create_window(options).ok()) << "second window with the same label";
    EXPECT_FALSE(a.window("history"));

    // A worker uses the handle the way the window pair does: requests, then
    // queries answered by the main loop.
    std::thread([&a, &worker_failure] {
      auto fail = [&](std::string why) { worker_failure = std::move(why); };
      auto w = a.window("capsule");
      if (!w) return fail("no handle");
      if (!w->set_size({360, 320}).ok() || !w->set_position({40, 50}).ok() || !w->show().ok()) {
        return fail("request failed");
      }
      auto pos = w->position();
      auto size = w->inner_size();
      auto visible = w->is_visible();
      auto area = w->work_area();
      if (!pos.ok() || !size.ok() || !visible.ok() || !area.ok()) return fail("query failed");
      if (pos.value().x != 40 || pos.value().y != 50) return fail("position not applied");
      if (!visible.value()) return fail("not visible");
      if (!area.value() || area.value()->width != 1280 || area.value()->height != 800) return fail("work area");
      if (!w->set_ignore_cursor_events(true).ok() || !w->close().ok()) return fail("close failed");
      // After the close has run, the handle reports the window as gone.
      a.run_after(50ms, [&a, w, &worker_failure] {
        auto after = w->position();
        if (after.ok() || after.error() != "window not found: capsule") worker_failure = "handle still answers";
        if (a.window("capsule")) worker_failure = "window still listed";
        a.request_exit(0);
      });
    }).detach();
  });
  EXPECT_EQ(worker_failure, "");
  EXPECT_EQ(closed.load(), 1);
}

// The history and feedback windows show their page's surface colour where
// the page paints nothing, as before its first paint: never a white flash.
TEST(GtkShellWindows, SecondaryWindowsShowThePageSurfaceWhereNothingIsPainted) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const testing_support::Rgb surface{0x20, 0x29, 0x36};
  testing_support::Rgb seen{255, 255, 255};
  for (const char* label : {"history", "feedback"}) {
    SCOPED_TRACE(label);
    auto shell = make_shell();
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(4s);
    // Lives until the loop has ended: no timer runs after that.
    std::function<void()> look;
    run_with(*shell, [&](shell::App& a) {
      auto options = config::window_definition(label).value();
      options.page = "/inline.html";  // a page that paints no background
      options.position = shell::Point{40, 40};
      ASSERT_TRUE(a.create_window(options).ok());
      look = [&a, &seen, &surface, &look, display, deadline] {
        testing_support::ScreenImage shot(display, testing_support::Rect{140, 140, 1, 1});
        if (shot.valid()) seen = shot.at(0, 0);
        if (testing_support::near(seen, surface, 2) || std::chrono::steady_clock::now() >= deadline) {
          a.request_exit(0);
          return;
        }
        a.run_after(50ms, look);
      };
      a.run_after(50ms, look);
    });
    EXPECT_TRUE(testing_support::near(seen, surface, 2)) << seen.r << "," << seen.g << "," << seen.b;
  }
  XCloseDisplay(display);
}

// Whether `done` holds within `bound` (scaled), asking every 20 ms.
template <class F>
bool within(std::chrono::milliseconds bound, F done) {
  const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The shell whose window check_window checks, for a check that asks its page.
shell::gtk::GtkShell* checked_shell = nullptr;

// Runs a shell with one window made by `label`'s definition, placed at `at`
// with `events` and shown, and `check` on a worker thread once the window is
// placed (its handle and X window). Answers what `check` found wrong, "" for
// nothing.
std::string check_window(const std::string& label, shell::Point at, shell::WindowEvents events,
                         std::function<std::string(shell::Window&, Window)> check) {
  auto app = make_shell();
  checked_shell = app.get();
  auto placed = std::make_shared<std::atomic<bool>>(false);
  std::string failure = "not run";
  std::thread worker;
  run_with(*app, [&](shell::App& a) {
    auto options = config::window_definition(label).value();
    options.position = at;
    auto created = a.create_window(options);
    ASSERT_TRUE(created.ok()) << created.error();
    auto window = created.value();
    auto on_placed = std::move(events.placed);
    events.placed = [placed, on_placed](shell::Point p) {
      if (on_placed) on_placed(p);
      *placed = true;
    };
    window->set_events(std::move(events));
    ASSERT_TRUE(window->show().ok());
    GdkWindow* gdk_window = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(app->web_view(label))));
    ASSERT_NE(gdk_window, nullptr);
    const Window xid = gdk_x11_window_get_xid(gdk_window);
    worker = std::thread([&a, &failure, &check, placed, window, xid] {
      failure = within(10s, [&] { return placed->load(); }) ? check(*window, xid) : "never placed";
      a.post([&a] { a.request_exit(0); });
    });
  });
  if (worker.joinable()) worker.join();
  return failure;
}

// A window manager frames the windows it manages, and under openbox the frame
// takes the clicks that a click-through window's empty input shape lets
// through. Any spot of such a window passes clicks and scrolls to the window
// below, and the window stays where it was asked to be.
TEST(GtkShellWindows, AClickThroughWindowPassesClicksUnderAWindowManager) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom wm_selection = XInternAtom(d, "WM_S0", False);
  auto wm_running = [&] { return XGetSelectionOwner(d, wm_selection) != None; };
  ASSERT_FALSE(wm_running()) << "another window manager owns the screen";
  {
    testing_support::Subprocess openbox("/usr/bin/openbox", {"--sm-disable"}, {});
    ASSERT_TRUE(within(10s, wm_running)) << "openbox did not start";
    testing_support::PressLogWindow below(40, 40, 700, 600);
    ASSERT_TRUE(below.wait_until_mapped(testing_support::scaled(10s)));
    EXPECT_EQ(check_window("overlay", {200, 150}, {},
                           [&below](shell::Window& overlay, Window) -> std::string {
                             Display* input = XOpenDisplay(nullptr);
                             std::string outcome;
                             // Corners and middle of the 320 x 264 overlay.
                             for (auto [x, y] : {std::pair{201, 151}, {360, 280}, {518, 412}}) {
                               for (unsigned button : {1u, 4u}) {
                                 below.presses.clear();
                                 testing_support::xtest_click(input, x, y, button);
                                 if (outcome.empty() && (!below.wait_for_press(testing_support::scaled(5s)) ||
                                                         below.presses.front().button != button)) {
                                   outcome = "button " + std::to_string(button) + " at " + std::to_string(x) + "," +
                                             std::to_string(y) + " did not reach the window below";
                                 }
                               }
                             }
                             XCloseDisplay(input);
                             auto at = overlay.position();
                             if (outcome.empty() && (!at.ok() || at.value().x != 200 || at.value().y != 150)) {
                               outcome = "not where it was asked to be";
                             }
                             return outcome;
                           }),
              "");
  }
  EXPECT_TRUE(within(10s, [&] { return !wm_running(); }));
  XCloseDisplay(d);
}

std::string ask(shell::gtk::GtkShell& shell, const std::string& label, std::string script);

// Paints the mark of a report of `rects` at the page's bottom-right corner (the
// complement on the pixel to its left), as the product's page does in the
// frame its report describes.
bool paint_mark(shell::gtk::GtkShell& app, const std::string& label, const std::vector<shell::ShapeRect>& rects) {
  const std::uint32_t mark = shell::shape_mark(rects);
  char colours[64];
  std::snprintf(colours, sizeof colours, "['#%06x', '#%06x']", unsigned(mark ^ 0xffffffu), unsigned(mark));
  return ask(app, label,
             "(() => { document.querySelector('.test-mark')?.remove(); const m = document.createElement('div');"
             " m.className = 'test-mark'; m.style.cssText = 'position:fixed;right:0;bottom:0;display:flex;"
             "z-index:2147483647'; for (const c of " +
                 std::string(colours) +
                 ") { const d = document.createElement('span'); d.style.cssText = `display:block;width:1px;"
                 "height:1px;background:${c}`; m.append(d); } document.body.append(m); return true; })()") == "true";
}

// Without a compositor the clear parts of a transparent window show black.
// Shaped, the window shows and takes the pointer only inside the parts its
// page last reported, once the page's frame on screen is the one the report
// describes (it carries the report's mark): none before a report, nor while
// the frame is an older one; then the fixture's capsule
// block, 8 px in from every edge with corners rounded by 24 px; unshaped, all
// of it again, and the report still holds when it is shaped once more.
TEST(GtkShellWindows, AShapedWindowKeepsOnlyThePartsItsPageReports) {
  EXPECT_EQ(
      check_window(
          "capsule", {100, 100}, {},
          [](shell::Window& capsule, Window xid) -> std::string {
            Display* d = XOpenDisplay(nullptr);
            // Whether both of the window's shapes hold each point of `in` and none of `out`.
            auto shaped = [&](std::vector<std::pair<int, int>> in, std::vector<std::pair<int, int>> out) {
              bool ok = true;
              for (int kind : {ShapeBounding, ShapeInput}) {
                int count = 0, ordering = 0;
                XRectangle* rects = XShapeGetRectangles(d, xid, kind, &count, &ordering);
                auto holds = [&](std::pair<int, int> p) {
                  for (int i = 0; i < count; ++i) {
                    const XRectangle& r = rects[i];
                    if (p.first >= r.x && p.second >= r.y && p.first < r.x + r.width && p.second < r.y + r.height) {
                      return true;
                    }
                  }
                  return false;
                };
                for (auto p : in) ok = ok && holds(p);
                for (auto p : out) ok = ok && !holds(p);
                if (rects != nullptr) XFree(rects);
              }
              return ok;
            };
            const std::vector<std::pair<int, int>> block = {{180, 60}, {12, 60}, {347, 60}, {180, 8}, {180, 111}};
            // The margin, and the spots outside the rounded corners.
            const std::vector<std::pair<int, int>> margin = {{0, 0},     {4, 60},  {355, 60}, {180, 3},
                                                             {180, 116}, {10, 10}, {349, 109}};
            std::string outcome;
            if (!capsule.set_shaped_to_content(true).ok()) outcome = "request failed";
            if (outcome.empty() && !within(20s, [&] { return shaped({}, {{180, 60}, {0, 0}}); })) {
              outcome = "something shows before the page reported";
            }
            if (outcome.empty() && !capsule.set_content_rects({{8, 8, 344, 104, 24}}).ok()) {
              outcome = "request failed";
            }
            // The page has not drawn the frame its report describes.
            if (outcome.empty() && within(1s, [&] { return !shaped({}, {{180, 60}, {0, 0}}); })) {
              outcome = "cut to a report before its frame was drawn";
            }
            if (outcome.empty() && !within(20s, [&] {
                  return ask(*checked_shell, "capsule", "typeof window.pelorineBridge") == "\"object\"" &&
                         paint_mark(*checked_shell, "capsule", {{8, 8, 344, 104, 24}});
                })) {
              outcome = "the page did not paint";
            }
            if (outcome.empty() && !within(20s, [&] { return shaped(block, margin); })) {
              outcome = "not cut to the block";
            }
            // A compositor comes: whole again; it goes: cut again.
            {
              testing_support::Subprocess picom("/usr/bin/picom", {"--backend", "xrender", "--no-vsync"}, {});
              if (outcome.empty() && !within(10s, [&] { return testing_support::compositor_running(d); })) {
                outcome = "picom did not start";
              }
              if (outcome.empty() && !capsule.set_shaped_to_content(false).ok()) outcome = "request failed";
              if (outcome.empty() && !within(20s, [&] { return shaped({{0, 0}, {359, 119}}, {}); })) {
                outcome = "not whole again";
              }
            }
            if (outcome.empty() && !within(10s, [&] { return !testing_support::compositor_running(d); })) {
              outcome = "picom did not stop";
            }
            if (outcome.empty() && !capsule.set_shaped_to_content(true).ok()) outcome = "request failed";
            if (outcome.empty() && !within(20s, [&] { return shaped(block, margin); })) {
              outcome = "not cut again";
            }
            XCloseDisplay(d);
            return outcome;
          }),
      "");
}

// Without a compositor an exposure of a shaped window (a grown shape
// uncovering pixels) is answered by drawing the window whole: a redraw of
// just the uncovered pixels could leave them clear before the web view has
// drawn its new frame there.
TEST(GtkShellWindows, AnExposedShapedWindowIsDrawnWhole) {
  EXPECT_EQ(
      check_window(
          "capsule", {100, 100}, {},
          [](shell::Window& capsule, Window xid) -> std::string {
            Display* d = XOpenDisplay(nullptr);
            int damage_event = 0, damage_error = 0;
            if (!XDamageQueryExtension(d, &damage_event, &damage_error)) {
              XCloseDisplay(d);
              return "no DAMAGE on the server";
            }
            // Every drawing into the window, as rectangles.
            const Damage damage = XDamageCreate(d, xid, XDamageReportRawRectangles);
            // Whether the window was drawn beyond the exposed corner within `bound`.
            auto drawn_beyond_corner = [&](std::chrono::milliseconds bound) {
              return within(bound, [&] {
                bool beyond = false;
                while (XPending(d) > 0) {
                  XEvent e;
                  XNextEvent(d, &e);
                  if (e.type != damage_event + XDamageNotify) continue;
                  const auto& n = reinterpret_cast<const XDamageNotifyEvent&>(e);
                  beyond = beyond || n.area.x + n.area.width > 60 || n.area.y + n.area.height > 60;
                }
                return beyond;
              });
            };
            std::string outcome;
            if (!capsule.set_shaped_to_content(true).ok() || !capsule.set_content_rects({{8, 8, 344, 104, 24}}).ok()) {
              outcome = "request failed";
            }
            // The page's frame with the report's mark, once the page has come.
            if (outcome.empty() && !within(20s, [&] {
                  return ask(*checked_shell, "capsule", "typeof window.pelorineBridge") == "\"object\"" &&
                         paint_mark(*checked_shell, "capsule", {{8, 8, 344, 104, 24}});
                })) {
              outcome = "the page did not paint";
            }
            // The page and the shape settle, and their drawing ends.
            XSync(d, False);
            for (int i = 0; i < 30 && outcome.empty() && drawn_beyond_corner(1s); ++i) {
            }
            XClearArea(d, xid, 20, 20, 40, 40, True);
            XFlush(d);
            if (outcome.empty() && !drawn_beyond_corner(10s)) {
              outcome = "only the exposed corner was drawn";
            }
            XDamageDestroy(d, damage);
            XCloseDisplay(d);
            return outcome;
          }),
      "");
}

// A press on the window holds the pointer until its release: carried out of
// the window meanwhile, the pointer has not left it for the page (a busy page
// would fold away the control being pressed), and the page hears of the
// leave with the release. Each kind of event, in the order they came.
TEST(GtkShellWindows, APointerCarriedOutWithTheButtonDownLeavesOnlyWithTheRelease) {
  std::mutex m;
  std::vector<shell::PointerEvent> seen;
  shell::WindowEvents events;
  events.pointer = [&](const shell::PointerEvent& e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  };
  auto count = [&](shell::PointerEvent::Kind kind) {
    std::lock_guard lock(m);
    return std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == kind; });
  };
  EXPECT_EQ(
      check_window("capsule", {100, 100}, std::move(events),
                   [&](shell::Window&, Window) -> std::string {
                     using Kind = shell::PointerEvent::Kind;
                     Display* input = XOpenDisplay(nullptr);
                     auto move = [&](int x, int y) {
                       XTestFakeMotionEvent(input, -1, x, y, CurrentTime);
                       XSync(input, False);
                     };
                     auto button = [&](bool down) {
                       XTestFakeButtonEvent(input, 1, down ? True : False, CurrentTime);
                       XSync(input, False);
                     };
                     std::string outcome;
                     move(280, 160);
                     if (!within(10s, [&] { return count(Kind::Enter) == 1; })) outcome = "the pointer never came";
                     button(true);
                     move(500, 400);
                     move(700, 500);
                     button(false);
                     move(280, 160);
                     if (outcome.empty() && !within(10s, [&] { return count(Kind::Enter) == 2; })) {
                       outcome = "the pointer never came back";
                     }
                     XCloseDisplay(input);
                     if (!outcome.empty()) return outcome;
                     std::lock_guard lock(m);
                     // E enter, L leave, m moves inside (one letter for a run), o a move outside.
                     std::string kinds, crossings;
                     for (const auto& e : seen) {
                       const bool outside = e.x < 0 || e.y < 0 || e.x >= e.view_width || e.y >= e.view_height;
                       const char c = e.kind == Kind::Enter ? 'E' : e.kind == Kind::Leave ? 'L' : outside ? 'o' : 'm';
                       if (c == 'm' && !kinds.empty() && kinds.back() == 'm') continue;
                       kinds += c;
                       if (c != 'm') crossings += c;
                     }
                     return crossings == "ELE" ? "" : "events (E enter, L leave, m inside, o outside): " + kinds;
                   }),
      "");
}

// A window manager answers a resize that would put a window past the
// screen's edge by moving it as well (in the same step): such a move is the
// window system's, and only a move on its own is reported.
TEST(GtkShellWindows, AMoveInTheSameStepAsAResizeIsNoMove) {
  std::mutex m;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    seen.push_back(std::move(what));
  };
  auto saw = [&](const std::string& what) {
    std::lock_guard lock(m);
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  };
  shell::WindowEvents events;
  events.moved = [&](shell::Point p) { note("moved " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y))); };
  events.resized = [&](shell::Size s) {
    note("resized " + std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)));
  };
  EXPECT_EQ(check_window("capsule", {100, 100}, std::move(events),
                         [&](shell::Window&, Window xid) -> std::string {
                           Display* d = XOpenDisplay(nullptr);
                           XMoveWindow(d, xid, 300, 200);
                           XSync(d, False);
                           const bool moved = within(10s, [&] { return saw("moved 300,200"); });
                           XMoveResizeWindow(d, xid, 350, 250, 360, 200);
                           XSync(d, False);
                           const bool resized = within(10s, [&] { return saw("resized 360x200"); });
                           XCloseDisplay(d);
                           if (!moved) return "a move on its own was not reported";
                           if (!resized) return "the resize was not reported";
                           if (saw("moved 350,250")) return "the resize's move was reported";
                           return "";
                         }),
            "");
}

// A crash is reloaded from unless it is the third within a minute; a page
// left blank then waits to be loaded again, longer each round, until it has
// run ten minutes without crashing.
TEST(GtkShellPages, APageThatKeepsCrashingIsNotLoadedAgain) {
  using shell::gtk::PageCrashes;
  const PageCrashes::Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> crashes;
    std::vector<bool> reloaded;
  };
  const std::vector<Case> cases = {
      {"three within a minute", {0s, 10s, 59s}, {true, true, false}},
      {"the first has left the minute", {0s, 10s, 60s}, {true, true, true}},
      {"after a pause, from the start again", {0s, 1s, 100s, 101s}, {true, true, true, true}},
      {"the minute slides", {0s, 30s, 70s, 85s}, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageCrashes crashes;
    std::vector<bool> seen;
    for (auto at : c.crashes) seen.push_back(crashes.crashed(t0 + at));
    EXPECT_EQ(seen, c.reloaded);
  }

  // The later rounds: each is three quick crashes after the page was loaded
  // again (its wait ran out, or the user asked for the window).
  struct Round {
    std::chrono::seconds loaded_again;  // since the round before was left blank
    std::chrono::seconds wait;          // before the page is loaded again
  };
  const std::vector<Round> rounds = {
      {0s, 30s},    {30s, 60s},   {60s, 120s},  {5s, 240s},  // the user asked after 5 s
      {240s, 480s}, {480s, 600s}, {600s, 600s},              // at most ten minutes
  };
  PageCrashes crashes;
  auto now = t0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_FALSE(crashes.crashed(now)) << "no page runs while blank";
      now += rounds[i].loaded_again;
      crashes.reloaded(now);
    }
    EXPECT_FALSE(crashes.blank());
    EXPECT_TRUE(crashes.crashed(now + 1s)) << "the crashes count anew";
    EXPECT_TRUE(crashes.crashed(now + 2s));
    EXPECT_FALSE(crashes.crashed(now + 3s));
    now += 3s;
    EXPECT_TRUE(crashes.blank());
    EXPECT_EQ(crashes.wait(), rounds[i].wait);
    EXPECT_EQ(crashes.rounds(), i + 1);
  }
  // Ten minutes without a crash: the waits start over.
  now += 600s;
  crashes.reloaded(now);
  now += 600s;
  for (auto at : {0s, 1s, 2s}) crashes.crashed(now + at);
  EXPECT_TRUE(crashes.blank());
  EXPECT_EQ(crashes.wait(), 30s);
}

// Runs `script` in a window's page from a worker thread; answers its value as
// JSON, or "error: ..." when the page cannot answer.
std::string ask(shell::gtk::GtkShell& shell, const std::string& label, std::string script) {
  struct Call {
    std::promise<std::string> answer;
  };
  auto call = std::make_shared<Call>();
  auto future = call->answer.get_future();
  shell.post([&shell, label, script = std::move(script), call] {
    WebKitWebView* view = shell.web_view(label);
    if (view == nullptr) return call->answer.set_value("error: no window");
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            (*call)->answer.set_value(std::string("error: ") + (error != nullptr ? error->message : "none"));
            if (error != nullptr) g_error_free(error);
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*call)->answer.set_value(json != nullptr ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        },
        new std::shared_ptr<Call>(call));
  });
  if (future.wait_for(testing_support::scaled(5s)) != std::future_status::ready) return "error: no answer";
  return future.get();
}

// The capsule and the overlay share one web process. When it crashes, both
// pages are loaded again: the bridge is back and commands reach the program,
// answers meant for the lost pages go nowhere, and the program hears of it.
// The parts the lost page reported showing go with it.
TEST(GtkShellPages, PagesLostWithTheirWebProcessAreLoadedAgain) {
  std::mutex m;
  std::vector<std::string> lost;
  auto app = make_shell([&](const std::string& label, shell::PageLoss why, bool reloaded) {
    std::lock_guard lock(m);
    lost.push_back(label + (why == shell::PageLoss::Crashed ? " crashed" : " memory") +
                   (reloaded ? " reloaded" : " left"));
  });
  auto lost_now = [&] {
    std::lock_guard lock(m);
    auto copy = lost;
    std::sort(copy.begin(), copy.end());
    return copy;
  };
  // Commands of the lost pages, answered only after the crash.
  std::vector<shell::Responder> held;
  app->set_command_handler([&](shell::Invocation& inv) {
    std::lock_guard lock(m);
    if (inv.command == "test_hold") {
      held.push_back(inv.responder);
    } else if (inv.command == "test_echo") {
      inv.responder.resolve(inv.args);
    } else {
      return false;
    }
    return true;
  });
  const std::vector<std::string> labels = {"capsule", "overlay"};
  std::string failure = "not run";
  std::thread worker;
  run_with(
      *app,
      [&](shell::App& a) {
        for (const auto& label : labels) {
          auto created = a.create_window(config::window_definition(label).value());
          ASSERT_TRUE(created.ok()) << created.error();
          ASSERT_TRUE(created.value()->show().ok());
        }
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(app->web_view("capsule")));
        const Window capsule_xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
        worker = std::thread([&, capsule_xid] {
          Display* d = XOpenDisplay(nullptr);
          // Whether the capsule shows its middle (shaped, the page's report decides).
          auto capsule_shows = [&] {
            int count = 0, ordering = 0;
            XRectangle* rects = XShapeGetRectangles(d, capsule_xid, ShapeBounding, &count, &ordering);
            bool in = false;
            for (int i = 0; i < count; ++i) {
              in = in || (rects[i].x <= 180 && rects[i].y <= 60 && rects[i].x + rects[i].width > 180 &&
                          rects[i].y + rects[i].height > 60);
            }
            if (rects != nullptr) XFree(rects);
            return in;
          };
          failure = [&]() -> std::string {
            auto page_answers = [&](const std::string& label, const std::string& script, const std::string& want) {
              return within(20s, [&] { return ask(*app, label, script) == want; });
            };
            for (const auto& label : labels) {
              if (!page_answers(label, "typeof window.pelorineBridge", "\"object\"")) return label + " never loaded";
              if (ask(*app, label, "window.pelorineBridge.invoke('test_hold'); window.lostWithThePage = 1") != "1") {
                return label + " did not take the script";
              }
            }
            if (!within(10s, [&] {
                  std::lock_guard lock(m);
                  return held.size() == labels.size();
                })) {
              return "the commands never came";
            }
            // The capsule is cut to its page's report when its page goes.
            auto capsule = a.window("capsule");
            if (!paint_mark(*app, "capsule", {{8, 8, 344, 104, 24}})) return "the page did not paint";
            if (!capsule->set_shaped_to_content(true).ok() ||
                !capsule->set_content_rects({{8, 8, 344, 104, 24}}).ok()) {
              return "shaping failed";
            }
            if (!within(10s, capsule_shows)) return "the capsule never showed its reported part";
            const auto victims = testing_support::web_processes_below(getpid());
            if (victims.empty()) return "no web process found";
            // A SIGSEGV sent from outside goes to the web process's own handler, which
            // finds no fault and carries on; WebKit reports a killed one as crashed.
            for (pid_t pid : victims) kill(pid, SIGKILL);
            const std::vector<std::string> want = {"capsule crashed reloaded", "overlay crashed reloaded"};
            if (!within(20s, [&] { return lost_now() == want; })) {
              auto seen = lost_now();
              std::string text;
              for (const auto& s : seen) text += "[" + s + "]";
              return "losses reported: " + text;
            }
            // Nothing shows until the new page reports its parts (this one never does).
            if (!within(10s, [&] { return !capsule_shows(); })) return "the lost page's parts still show";
            {
              std::lock_guard lock(m);
              for (auto& responder : held) responder.resolve("too late");
            }
            for (const auto& label : labels) {
              if (!page_answers(label, "typeof window.lostWithThePage + ' ' + typeof window.pelorineBridge",
                                "\"undefined object\"")) {
                return label + " not loaded again";
              }
              if (ask(*app, label,
                      "window.pelorineBridge.invoke('test_echo', {n: 7}).then(v => window.echoed = v.n); 0") != "0") {
                return label + " did not take the script after the reload";
              }
              if (!page_answers(label, "window.echoed", "7")) return label + " got no answer after the reload";
            }
            return "";
          }();
          XCloseDisplay(d);
          a.post([&a] { a.request_exit(0); });
        });
      },
      {}, 150s);
  if (worker.joinable()) worker.join();
  EXPECT_EQ(failure, "");
}

// Whether the main loop has run what was posted to it so far.
bool settled(shell::App& app) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  app.post([done] { done->set_value(); });
  return future.wait_for(testing_support::scaled(5s)) == std::future_status::ready;
}

// A page that crashed three times within a minute is left blank: it is
// loaded again when its wait runs out, and at once when the user asks for the
// windows (the tray's 表示/非表示 and 設定… ask the shell to load blank pages
// again), however long its wait still is.
TEST(GtkShellPages, ABlankPageIsLoadedAgainAfterItsWaitAndWhenTheUserAsks) {
  std::mutex m;
  std::vector<std::string> heard;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> waits;
  auto note = [&](std::string what) {
    std::lock_guard lock(m);
    heard.push_back(std::move(what));
  };
  auto app =
      make_shell([&](const std::string& label, shell::PageLoss,
                     bool reloaded) { note(label + (reloaded ? " reloaded" : " left blank")); },
                 [&](shell::gtk::GtkShellOptions& o) {
                   o.on_page_reloaded = [&](const std::string& label, bool user_asked) {
                     note(label + (user_asked ? " loaded again on the user's ask" : " loaded again after its wait"));
                   };
                   o.page_wait = [&](std::chrono::milliseconds wait, std::function<void()> fn) {
                     std::lock_guard lock(m);
                     waits.emplace_back(wait, std::move(fn));
                   };
                 });
  auto heard_now = [&] {
    std::lock_guard lock(m);
    return heard;
  };
  std::string failure = "not run";
  std::thread worker;
  run_with(
      *app,
      [&](shell::App& a) {
        auto created = a.create_window(config::window_definition("capsule").value());
        ASSERT_TRUE(created.ok()) << created.error();
        ASSERT_TRUE(created.value()->show().ok());
        worker = std::thread([&] {
          failure = [&]() -> std::string {
            std::vector<std::string> want;
            // Loaded, marked, and its web process killed: `times` in a row.
            auto crash = [&](int times, const std::string& last) -> std::string {
              for (int i = 1; i <= times; ++i) {
                if (!within(20s,
                            [&] { return ask(*app, "capsule", "typeof window.pelorineBridge") == "\"object\""; })) {
                  return "the page never loaded before crash " + std::to_string(i);
                }
                if (ask(*app, "capsule", "window.beforeTheCrash = 1") != "1") return "the page took no script";
                const auto victims = testing_support::web_processes_below(getpid());
                if (victims.empty()) return "no web process found";
                for (pid_t pid : victims) kill(pid, SIGKILL);
                want.push_back(i < times ? "capsule reloaded" : last);
                if (!within(20s, [&] { return heard_now() == want; }))
                  return "crash " + std::to_string(i) + " not heard";
              }
              return "";
            };
            auto loaded_afresh = [&] {
              return within(20s, [&] {
                return ask(*app, "capsule", "typeof window.beforeTheCrash + ' ' + typeof window.pelorineBridge") ==
                       "\"undefined object\"";
              });
            };
            if (auto f = crash(3, "capsule left blank"); !f.empty()) return f;
            std::function<void()> retry;
            {
              std::lock_guard lock(m);
              if (waits.size() != 1 || waits[0].first != 30s) return "no 30 s wait for the blank page";
              retry = waits[0].second;
            }
            if (!settled(a) || heard_now() != want) return "loaded again before its wait ran out";
            a.post(retry);
            want.push_back("capsule loaded again after its wait");
            if (!within(10s, [&] { return heard_now() == want; })) return "the wait's end loaded nothing";
            if (!loaded_afresh()) return "not loaded again after the wait";

            // The next round waits longer; the user's ask does not wait.
            if (auto f = crash(3, "capsule left blank"); !f.empty()) return f;
            {
              std::lock_guard lock(m);
              if (waits.size() != 2 || waits[1].first != 60s) return "no longer wait in the second round";
              retry = waits[1].second;
            }
            a.post([&a] { a.reload_blank_pages(); });
            want.push_back("capsule loaded again on the user's ask");
            if (!within(10s, [&] { return heard_now() == want; })) return "表示 loaded nothing";
            if (!loaded_afresh()) return "not loaded again on 表示";
            a.post(retry);
            a.post([&a] { a.reload_blank_pages(); });
            if (!settled(a) || heard_now() != want) return "a page not blank was loaded again";
            return "";
          }();
          a.post([&a] { a.request_exit(0); });
        });
      },
      {}, 240s);
  if (worker.joinable()) worker.join();
  EXPECT_EQ(failure, "");
}

TEST(GtkShellWindows, PrimaryWorkAreaIsTheScreen) {
  auto app = make_shell();
  auto area = app->primary_work_area();
  ASSERT_TRUE(area.ok());
  ASSERT_TRUE(area.value().has_value());
  EXPECT_EQ(area.value()->width, 1280);
  EXPECT_EQ(area.value()->height, 800);
}

}  // namespace
