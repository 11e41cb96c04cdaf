// The GTK backend in-process (under Xvfb, started by CTest): main loop,
// timers, exit path, signals and window handles used from other threads.
#include "shell/gtk/gtk_shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "support/time_scale.hpp"
// Xlib's macros clash with GoogleTest's names: include it last.
#include "support/x11_screen.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<shell::gtk::GtkShell> make_shell() {
  shell::gtk::GtkShellOptions o;
  o.assets = &pelorine_fixture_assets();
  o.policy = std::string(config::kContentSecurityPolicy);
  o.version = std::string(config::kVersion);
  o.authority = std::make_shared<const shell::AccessAuthority>(config::access_authority());
  return std::make_unique<shell::gtk::GtkShell>(std::move(o));
}

// Runs body once the loop is ready; the test fails instead of hanging when
// the exit never comes.
shell::RunOutcome run_with(shell::App& app, std::function<void(shell::App&)> body,
                           shell::RunEventHandler on_event = {}) {
  app.set_setup_hook([body](shell::App& a) {
    body(a);
    return std::optional<std::string>{};
  });
  app.run_after(20s, [&app] {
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

TEST(GtkShellWindows, PrimaryWorkAreaIsTheScreen) {
  auto app = make_shell();
  auto area = app->primary_work_area();
  ASSERT_TRUE(area.ok());
  ASSERT_TRUE(area.value().has_value());
  EXPECT_EQ(area.value()->width, 1280);
  EXPECT_EQ(area.value()->height, 800);
}

}  // namespace
