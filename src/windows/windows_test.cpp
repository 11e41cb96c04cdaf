// The window pair, pointer tracking, tray and secondary windows against a
// shell of recording fake windows on manual timers.
#include "windows/windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/time_scale.hpp"
#include "windows/tray.hpp"

namespace {

using namespace std::chrono_literals;
using logging::SurfaceKind;
using testing_support::FakeDesktopShell;
using testing_support::LogCapture;
using Ops = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Stands in for the update coordinator, which the application wires in.
struct UpdateOwner {
  std::shared_ptr<shell::TrayItem> item;
  int clicks = 0;
  std::optional<std::string> refuse;  // attach's error
};
windows::tray::UpdateItem update_item(std::shared_ptr<UpdateOwner> owner = std::make_shared<UpdateOwner>()) {
  return {[owner](std::shared_ptr<shell::TrayItem> item) -> base::Result<void, std::string> {
            if (owner->refuse) return base::err(*owner->refuse);
            owner->item = std::move(item);
            return {};
          },
          [owner] { ++owner->clicks; }};
}

class WindowPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.area = shell::WorkArea{0, 0, 1280, 800};
    ASSERT_TRUE(windows::initialize(app, update_item(updates)).ok());
    pair = app.try_state<windows::WindowPair>();
    pointer = app.try_state<windows::PointerTrackingState>();
    ASSERT_TRUE(pair && pointer);
    capsule = app.fake("capsule");
    overlay = app.fake("overlay");
    capsule->reports_own_moves = overlay->reports_own_moves = true;
    app.run_pending();  // the window system maps and places the pair
    app.log->take();
    log.take();
    app.take_emitted();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : app.take_emitted()) {
      out.push_back(e.target.value_or("*") + " " + e.event + " " + base::to_line(e.payload));
    }
    return out;
  }
  std::string over(bool v) { return std::string("capsule pelorine-pointer-over ") + (v ? "true" : "false"); }
  std::string move(double x, double y) {
    return "capsule pelorine-pointer-move " + base::to_line(base::Json{{"x", x}, {"y", y}});
  }

  LogCapture log;
  FakeDesktopShell app;
  std::shared_ptr<UpdateOwner> updates = std::make_shared<UpdateOwner>();
  std::shared_ptr<windows::WindowPair> pair;
  std::shared_ptr<windows::PointerTrackingState> pointer;
  std::shared_ptr<testing_support::FakeWindow> capsule, overlay;
};

TEST(WindowPairStart, CreatesBothWindowsShowsThemAndTheTray) {
  LogCapture log;
  FakeDesktopShell app;  // no monitor known: the fallback area
  auto updates = std::make_shared<UpdateOwner>();
  ASSERT_TRUE(windows::initialize(app, update_item(updates)).ok());
  EXPECT_EQ(app.log->take(), (Ops{"create capsule", "create overlay", "capsule.set_position 1048,748",
                                  "overlay.set_position 1068,484", "capsule.show", "overlay.show"}));
  auto capsule = app.fake("capsule"), overlay = app.fake("overlay");
  EXPECT_DOUBLE_EQ(capsule->position_now().x, 1048);
  EXPECT_DOUBLE_EQ(capsule->position_now().y, 748);
  EXPECT_DOUBLE_EQ(overlay->position_now().x, 1068);
  EXPECT_DOUBLE_EQ(overlay->position_now().y, 484);
  const auto& co = capsule->options();
  EXPECT_FALSE(co.decorations);
  EXPECT_FALSE(co.focusable);
  EXPECT_TRUE(co.transparent && co.always_on_top && co.all_workspaces && co.skip_taskbar);
  EXPECT_FALSE(co.visible);
  EXPECT_TRUE(overlay->options().ignore_cursor_events);
  EXPECT_EQ(capsule->options().title, "PELORINE");
  EXPECT_EQ(overlay->options().title, "PELORINE Field");
  ASSERT_TRUE(app.tray);
  Lines texts;
  for (auto& i : app.tray->items) texts.push_back(i->id() + " " + i->text + (i->enabled ? "" : " (off)"));
  EXPECT_EQ(texts, (Lines{"toggle-visibility 表示/非表示", "open-settings 設定…", "open-history きろく…",
                          "open-feedback フィードバックを送る", "check-for-updates 更新を確認",
                          "quit-pelorine PELORINEを終了"}));
  ASSERT_TRUE(updates->item);
  EXPECT_EQ(updates->item->id(), "check-for-updates") << "the update item goes to its owner";
  EXPECT_EQ(app.tray->options.id, "pelorine");
  EXPECT_EQ(app.tray->options.title, "PELORINE");
  EXPECT_EQ(app.tray->options.icon_png.substr(1, 3), "PNG");
  EXPECT_EQ(log.take(), (Lines{"window_pair_composited composited=true", "window_pair_shown",
                               "tray_initialized items=6", "window_pair_initialized overlay_click_through=true"}));
  EXPECT_FALSE(capsule->shaped_now());
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Regular) << "restored after building the panel";
  // The shell says once when no tray host took the item; the program runs
  // on, and a host may still take it later.
  ASSERT_TRUE(app.tray->options.on_unregistered && app.tray->options.on_registered_late);
  app.tray->options.on_unregistered();
  app.tray->options.on_registered_late();
  EXPECT_EQ(log.take(), (Lines{"tray_unregistered", "tray_registered_late"}));
}

TEST(WindowPairStart, TheFirstErrorEndsIt) {
  for (const char* failing :
       {"primary_work_area", "create capsule", "create overlay", "capsule.work_area", "capsule.set_position",
        "overlay.set_position", "capsule.show", "overlay.show", "create_tray"}) {
    LogCapture log;
    FakeDesktopShell app;
    app.log->failing.insert(failing);
    EXPECT_FALSE(windows::initialize(app, update_item()).ok()) << failing;
    for (auto& line : log.take()) EXPECT_NE(line.rfind("window_pair_initialized", 0), 0u) << failing;
  }
  LogCapture log;
  FakeDesktopShell app;
  auto updates = std::make_shared<UpdateOwner>();
  updates->refuse = "update coordinator is already managed";
  auto r = windows::initialize(app, update_item(updates));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "update coordinator is already managed") << "the update item's owner refused it";
  EXPECT_EQ(log.take(), (Lines{"window_pair_composited composited=true", "window_pair_shown"}))
      << "no tray_initialized";
}

// A pair that cannot be shown is not taken on: no tray, nothing managed for
// the failure path to hide, and no window left on screen.
TEST(WindowPairStart, APairThatCannotBeShownEndsItBeforeTheTray) {
  for (const char* failing : {"capsule.show", "overlay.show"}) {
    LogCapture log;
    FakeDesktopShell app;
    app.log->failing.insert(failing);
    auto r = windows::initialize(app, update_item());
    ASSERT_FALSE(r.ok()) << failing;
    EXPECT_EQ(r.error(), std::string(failing) + " failed");
    EXPECT_FALSE(app.try_state<windows::WindowPair>()) << failing;
    EXPECT_FALSE(app.tray) << failing;
    EXPECT_FALSE(app.fake("capsule")->visible_now()) << failing;
    EXPECT_FALSE(app.fake("overlay")->visible_now()) << failing;
    EXPECT_EQ(log.take(), Lines{"window_pair_composited composited=true"}) << failing;
  }
}

TEST_F(WindowPairTest, SurfaceChangeResizesPlacesAndChecksTheSizeLater) {
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 400).ok());
  EXPECT_EQ(app.log->take(),
            (Ops{"capsule.set_size 360x400", "capsule.set_position 888,368", "overlay.set_position 908,104"}));
  EXPECT_EQ(events(), (Lines{over(false)})) << "the page hears over=false before every change";
  EXPECT_EQ(log.take(), (Lines{"surface_change_requested surface=card"}));
  app.advance(50ms);
  EXPECT_EQ(log.take(), (Lines{"surface_change_applied surface=card"}));
  EXPECT_TRUE(pair->pair_state.is_shown()) << "a successful geometry change keeps the pair confirmed";
}

TEST_F(WindowPairTest, SizeThatDoesNotStickIsReappliedOnceThenReportedFailed) {
  capsule->size_sticks = false;
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300).ok());
  log.take();
  app.log->take();
  app.advance(50ms);
  EXPECT_EQ(log.take(), (Lines{"surface_change_retried surface=card"}));
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_size 360x300"}));
  app.log->take();
  app.advance(50ms);
  EXPECT_EQ(log.take(), (Lines{"surface_change_failed surface=card stage=set_size"}));
  // Placed by the size it kept (the pill's), not the 300 it was asked for:
  // it stays inside the work area, and later moves clamp by that size.
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 888,648", "overlay.set_position 908,384"}));
  EXPECT_DOUBLE_EQ(pair->panel_size().height, 120);
}

// A busy window system can apply a size after both checks gave up on it: the
// panel placed by the size it had must not stay there, its bottom below the
// work area, once the taller size lands.
TEST_F(WindowPairTest, ASizeLandingAfterTheChecksPlacesThePanelByItOnlyWhilePlacedByItsRealSize) {
  capsule->size_sticks = false;
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300).ok());
  app.advance(100ms);
  ASSERT_EQ(capsule->position_now().y, 648) << "placed by the pill's size it kept";
  log.take();
  app.log->take();

  capsule->size_lands({360, 300});
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 888,468", "overlay.set_position 908,204"}));
  EXPECT_DOUBLE_EQ(pair->panel_size().height, 300);
  capsule->size_lands({360, 300});
  EXPECT_EQ(app.log->take(), Ops{}) << "the same size again moves nothing";

  // After a change whose size sticks, a size report (a stale one here) is no
  // reason to move: the panel is placed by the size it was asked for.
  capsule->size_sticks = true;
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 400).ok());
  app.advance(50ms);
  app.log->take();
  capsule->size_lands({360, 120});
  EXPECT_EQ(app.log->take(), Ops{});
  EXPECT_EQ(log.take(), (Lines{"surface_change_requested surface=card", "surface_change_applied surface=card"}));
}

// A window manager still starting (kwin, for seconds on a loaded machine)
// answers neither the panel's map nor its resize until it is up: the size is
// no failure then, and the card is not sent to the pill's place meanwhile.
// Once the panel is mapped the check runs as it always does: the size lands,
// or the window manager kept the old one.
TEST(WindowPairStartingWindowManager, TheSizeCheckWaitsForThePanelToBeMapped) {
  for (const bool size_lands : {true, false}) {
    SCOPED_TRACE(size_lands ? "the size lands with the map" : "the size is refused");
    LogCapture log;
    FakeDesktopShell app;
    app.area = shell::WorkArea{0, 0, 1280, 800};
    app.hold_maps = true;
    ASSERT_TRUE(windows::initialize(app, update_item()).ok());
    auto pair = app.try_state<windows::WindowPair>();
    auto pointer = app.try_state<windows::PointerTrackingState>();
    ASSERT_TRUE(pair && pointer);
    auto capsule = app.fake("capsule");
    capsule->size_sticks = false;
    app.run_pending();
    log.take();
    app.log->take();

    ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300).ok());
    EXPECT_EQ(app.log->take(),
              (Ops{"capsule.set_size 360x300", "capsule.set_position 888,468", "overlay.set_position 908,204"}));
    app.advance(5s);
    EXPECT_EQ(log.take(), (Lines{"surface_change_requested surface=card"})) << "nothing answered, nothing failed";
    EXPECT_EQ(app.log->take(), Ops{}) << "asked nowhere else";
    EXPECT_DOUBLE_EQ(pair->panel_size().height, 300);

    capsule->answer_map();
    if (size_lands) capsule->size_lands({360, 300});
    app.advance(100ms);
    if (size_lands) {
      EXPECT_EQ(log.take(), (Lines{"surface_change_applied surface=card"}));
      EXPECT_EQ(app.log->take(), Ops{}) << "already at its place";
    } else {
      EXPECT_EQ(log.take(),
                (Lines{"surface_change_retried surface=card", "surface_change_failed surface=card stage=set_size"}));
      EXPECT_EQ(app.log->take(),
                (Ops{"capsule.set_size 360x300", "capsule.set_position 888,648", "overlay.set_position 908,384"}))
          << "placed by the size it kept";
    }
  }
}

TEST_F(WindowPairTest, OnlyTheLatestOfTwoQuickChangesIsChecked) {
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300).ok());
  app.advance(20ms);
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
  log.take();
  app.advance(200ms);
  EXPECT_EQ(log.take(), (Lines{"surface_change_applied surface=capsule"}));
}

TEST_F(WindowPairTest, SurfaceChangeFailuresNameTheirStage) {
  struct Case {
    const char* failing;
    const char* stage;
    bool ticket_failed;  // the monitor step begins no ticket
  };
  const Case cases[] = {
      {"capsule.work_area", "monitor", false},
      {"capsule.set_size", "set_size", true},
      {"capsule.set_position", "set_position", true},
      {"overlay.set_position", "overlay_position", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(windows::visibility::show_pair(*pair).ok());
    ASSERT_TRUE(pair->pair_state.is_shown());
    log.take();
    app.log->failing = {c.failing};
    auto r = windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300);
    app.log->failing.clear();
    ASSERT_FALSE(r.ok()) << c.failing;
    EXPECT_EQ(r.error(), std::string(c.failing) + " failed");
    EXPECT_EQ(log.take(), (Lines{"surface_change_requested surface=card",
                                 std::string("surface_change_failed surface=card stage=") + c.stage}));
    EXPECT_EQ(pair->pair_state.is_shown(), !c.ticket_failed) << c.failing;
    EXPECT_EQ(windows::visibility::PairState::state_of(pair->pair_state.word()),
              c.ticket_failed ? windows::visibility::kStatePending : windows::visibility::kStateShown);
    if (c.ticket_failed) {
      auto showed = windows::visibility::toggle_pair(*pair);
      EXPECT_TRUE(showed.ok() && showed.value()) << "the next toggle shows";
    }
    app.advance(200ms);
    EXPECT_EQ(pair->pair_state.snapshot().in_flight, 0u);
  }
}

TEST_F(WindowPairTest, DragHidesTheOverlayAndBringsItBackAfterTheLastMove) {
  capsule->press_held = true;
  ASSERT_TRUE(windows::begin_window_drag(app, *pair).ok());
  EXPECT_EQ(app.log->take(), (Ops{"overlay.hide", "capsule.start_dragging"}));
  // Moves every 100 ms postpone the return; one lands partly off screen.
  for (double x : {700.0, 500.0, 1100.0}) {
    app.advance(100ms);
    capsule->user_moves_to({x, 600});
  }
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 920,600"})) << "clamped back, the overlay stays hidden";
  EXPECT_EQ(log.take(), (Lines{"panel_moved_observed"}));
  app.advance(199ms);
  EXPECT_FALSE(overlay->visible_now());
  app.advance(1ms);
  EXPECT_EQ(app.log->take(), (Ops{"overlay.set_position 940,336", "overlay.show"}));
  EXPECT_TRUE(overlay->visible_now());
  EXPECT_FALSE(pair->drag().active);
  EXPECT_TRUE(pair->pair_state.is_shown());
  auto anchor = pair->anchor();
  ASSERT_TRUE(anchor);
  EXPECT_DOUBLE_EQ(anchor->x, 1280);
  EXPECT_DOUBLE_EQ(anchor->y, 720);
  // Later surfaces follow the moved anchor.
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 300).ok());
  EXPECT_EQ(app.log->take()[1], "capsule.set_position 920,420");
}

// Window managers that move the panel for the user ignore the program's
// moves until the button is up: the clamp is asked again once they let go.
TEST_F(WindowPairTest, APanelDraggedPastTheCornerComesBackOnceTheWindowManagerLetsGo) {
  capsule->press_held = capsule->button_held = capsule->moving = true;
  ASSERT_TRUE(windows::begin_window_drag(app, *pair).ok());
  app.advance(100ms);
  capsule->user_moves_to({-112, -52});
  app.advance(200ms);  // the overlay's return asks the clamp, which is ignored
  EXPECT_EQ(app.log->take(), (Ops{"overlay.hide", "capsule.start_dragging", "capsule.set_position 0,264",
                                  "capsule.set_position 0,264", "overlay.set_position 20,0", "overlay.show"}));
  EXPECT_DOUBLE_EQ(capsule->position_now().x, -112);
  // The user holds the button a while: nothing is asked meanwhile.
  app.advance(3s);
  EXPECT_EQ(app.log->take(), Ops{});
  capsule->button_held = false;
  app.advance(200ms);
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 0,264", "overlay.set_position 20,0"}));
  EXPECT_DOUBLE_EQ(capsule->position_now().x, 0);
  EXPECT_DOUBLE_EQ(capsule->position_now().y, 264);
  EXPECT_TRUE(overlay->visible_now());
  auto anchor = pair->anchor();
  ASSERT_TRUE(anchor);
  EXPECT_DOUBLE_EQ(anchor->x, 360);
  // Back inside, nothing more is asked, and no check is left running.
  app.advance(1s);
  EXPECT_EQ(app.log->take(), Ops{});
  EXPECT_EQ(app.pending_timers(), 0u);
}

TEST_F(WindowPairTest, AClampTheWindowManagerKeepsRefusingIsAskedAFewTimesOnly) {
  capsule->refuses_moves = true;
  // A window manager's own drag (the button down), asked back at once.
  capsule->button_held = true;
  capsule->user_moves_to({-112, -52});
  capsule->button_held = false;
  app.advance(5s);
  const auto ops = app.log->take();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "capsule.set_position 0,264"), 1 + windows::kClampAsks);
  EXPECT_EQ(app.pending_timers(), 0u);

  // A button that never comes up is waited for a minute at most.
  capsule->button_held = true;
  capsule->user_moves_to({-100, -52});
  app.log->take();
  app.advance(59s);
  EXPECT_EQ(app.pending_timers(), 1u);
  app.advance(2s);
  EXPECT_EQ(app.pending_timers(), 0u);
  EXPECT_EQ(app.log->take(), Ops{});
}

TEST_F(WindowPairTest, TheOverlayComesBackOnlyForAConfirmedShownPair) {
  capsule->press_held = true;
  ASSERT_TRUE(windows::begin_window_drag(app, *pair).ok());
  ASSERT_TRUE(windows::visibility::hide_pair(*pair).ok());
  app.log->take();
  app.advance(200ms);
  EXPECT_EQ(app.log->take(), (Ops{"overlay.set_position 908,384", "overlay.hide"}));
}

TEST_F(WindowPairTest, DragWithoutAHeldPressFailsAndRestoresTheOverlay) {
  log.take();
  auto r = windows::begin_window_drag(app, *pair);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(log.take(), Lines{"window_drag_failed"});
  EXPECT_EQ(r.error(), "no pointer button is held on the window");
  EXPECT_EQ(app.log->take(), (Ops{"overlay.hide", "capsule.start_dragging", "overlay.show"}));
  EXPECT_FALSE(pair->drag().active);
  EXPECT_TRUE(pair->pair_state.is_shown());
  EXPECT_EQ(app.pending_timers(), 0u) << "no restore scheduled";
}

TEST_F(WindowPairTest, ATextFieldLendsTheKeyboardToTheWindowItIsIn) {
  ASSERT_TRUE(windows::set_text_input_focus(app, "capsule", true).ok());
  ASSERT_TRUE(windows::set_text_input_focus(app, "capsule", false).ok());
  EXPECT_EQ(app.log->take(), (Ops{"capsule.lend_keyboard", "capsule.return_keyboard"}));
  // A loan that found no way to the focus is told to the page.
  capsule->keyboard_refused();
  EXPECT_EQ(events(), (Lines{"capsule pelorine-keyboard-refused null"}));
  auto absent = windows::set_text_input_focus(app, "history", true);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "window not found: history");
}

// While a window manager reparents and places a panel being shown, the
// position read for it can be 0,0: such a report is no move of the user's.
TEST(WindowPairPlacement, PositionsReportedBeforeThePanelIsPlacedAreNoMoves) {
  LogCapture log;
  FakeDesktopShell app;
  app.area = shell::WorkArea{0, 0, 1280, 800};
  ASSERT_TRUE(windows::initialize(app, update_item()).ok());
  auto pair = app.try_state<windows::WindowPair>();
  auto pointer = app.try_state<windows::PointerTrackingState>();
  auto capsule = app.fake("capsule");
  ASSERT_TRUE(pair && pointer && capsule);
  log.take();
  for (const char* when : {"a fresh start", "a hide and show"}) {
    app.log->take();
    capsule->reports_move({0, 0});  // between the show and the placement
    app.run_pending();              // placed
    EXPECT_FALSE(pair->anchor()) << when;
    EXPECT_EQ(app.log->take(), Ops{}) << when << ": nothing asked of the panel or the overlay";
    EXPECT_EQ(log.take(), Lines{}) << when << ": no panel_moved_observed";
    ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
    EXPECT_EQ(app.log->take()[1], "capsule.set_position 888,648") << when << ": the layout's place";
    log.take();
    ASSERT_TRUE(windows::visibility::hide_pair(*pair).ok());
    app.run_pending();  // unmapped
    capsule->reports_move({0, 0});
    ASSERT_TRUE(windows::visibility::show_pair(*pair).ok());
  }
  // Once placed, a move the program did not ask for, made with the button
  // down, is the user's.
  app.run_pending();
  capsule->button_held = true;
  capsule->user_moves_to({400, 300});
  ASSERT_TRUE(pair->anchor());
  EXPECT_DOUBLE_EQ(pair->anchor()->x, 760);
  EXPECT_DOUBLE_EQ(pair->anchor()->y, 420);
  EXPECT_EQ(log.take(), (Lines{"panel_moved_observed"}));
}

// The window system reports the program's own requests as moves too (the
// fixture's windows do): they never become the anchor, so a panel clamped
// for a tall card goes back to its place with the next surface.
TEST_F(WindowPairTest, TheProgramsOwnMovesLeaveTheAnchorToTheUser) {
  struct Case {
    const char* name;
    std::optional<shell::Point> user_place;  // where the user put the panel first
    const char* pill_after;                  // the pill's position after a 560-high card
  };
  const Case cases[] = {
      {"no anchor: the 32 inset", std::nullopt, "capsule.set_position 888,648"},
      {"the user's place", shell::Point{500, 600}, "capsule.set_position 500,600"},
  };
  for (const auto& c : cases) {
    if (c.user_place) {
      capsule->button_held = true;
      capsule->user_moves_to(*c.user_place);
      capsule->button_held = false;
      app.advance(100ms);
      app.log->take();
    }
    const auto anchor = pair->anchor();
    // 560 high on an 800-high area: the room for the overlay puts the
    // panel's bottom at the work area's edge.
    ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 560).ok());
    EXPECT_EQ(app.log->take()[1], "capsule.set_position " + std::string(c.user_place ? "500,240" : "888,240"))
        << c.name;
    app.advance(100ms);  // the move is reported
    EXPECT_EQ(pair->anchor().has_value(), anchor.has_value()) << c.name;
    if (anchor) EXPECT_DOUBLE_EQ(pair->anchor()->y, anchor->y) << c.name;
    ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
    EXPECT_EQ(app.log->take()[1], c.pill_after) << c.name;
    app.advance(100ms);
    app.log->take();
  }
}

// A window manager (mutter) keeps a move asked for with a new, smaller size
// inside the screen by the old size when the move comes first: the card's
// height still stands, so the pill's place is reported 200 px higher. That
// is no move of the user's, and once the size stands the place is asked again.
// Nor is a window manager's move after a size check gave up (a size landing
// late, a compositor coming): the pair is asked back to its place, and the
// check is run again when the size changes or a compositor comes.
TEST_F(WindowPairTest, AMoveTheWindowManagerMakesWhileASizeLandsIsNoUsersMove) {
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 352).ok());
  app.advance(100ms);
  capsule->size_lands({360, 352});
  app.log->take();
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
  EXPECT_EQ(app.log->take()[1], "capsule.set_position 888,648");
  capsule->user_moves_to({888, 448});  // where the window manager put it
  EXPECT_FALSE(pair->anchor().has_value());
  capsule->size_lands({360, 120});
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 888,648"}));
  EXPECT_FALSE(pair->anchor().has_value());
  // Once the size stands, a move with the button down is the user's (a
  // window manager's own drag).
  app.advance(100ms);
  capsule->button_held = true;
  capsule->user_moves_to({500, 600});
  capsule->button_held = false;
  ASSERT_TRUE(pair->anchor().has_value());
  EXPECT_DOUBLE_EQ(pair->anchor()->y, 720);
  app.advance(1s);

  // A card whose size does not stick: both checks give up and the panel is
  // placed by the pill's size it kept.
  capsule->size_sticks = false;
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 352).ok());
  app.advance(100ms);
  ASSERT_EQ(capsule->position_now().y, 600);
  log.take();
  app.log->take();
  capsule->user_moves_to({500, 632});  // the window manager's, 32 px low
  EXPECT_DOUBLE_EQ(pair->anchor()->y, 720) << "the user's place stays";
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 500,600", "overlay.set_position 520,336"}))
      << "asked back to its place";
  app.run_pending();
  EXPECT_EQ(capsule->position_now().y, 600);
  EXPECT_EQ(log.take(), Lines{});

  // The size lands late: the panel follows it and the check, run again, finds it.
  capsule->size_lands({360, 352});
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 500,368", "overlay.set_position 520,104"}));
  app.advance(50ms);
  EXPECT_EQ(log.take(), (Lines{"surface_change_applied surface=card"}));
  capsule->size_lands({360, 300});
  app.advance(200ms);
  EXPECT_EQ(log.take(), Lines{}) << "a check that found its size is not run again";

  // A check that could not read the size is run again when a compositor comes.
  capsule->size_sticks = true;
  app.set_composited(false);
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
  app.log->failing = {"capsule.inner_size"};
  app.advance(100ms);
  app.log->failing.clear();
  EXPECT_EQ(log.take(), (Lines{"window_pair_composited composited=false", "surface_change_requested surface=capsule",
                               "surface_change_failed surface=capsule stage=set_size"}));
  app.set_composited(true);
  app.advance(50ms);
  EXPECT_EQ(log.take(), (Lines{"window_pair_composited composited=true", "surface_change_applied surface=capsule"}));

  // A panel moved after its own place was reported goes to the layout's
  // place too once the size stands.
  capsule->size_sticks = false;
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Card, 352).ok());
  app.run_pending();  // 500,368 reported
  capsule->user_moves_to({500, 330});
  app.log->take();
  capsule->size_lands({360, 352});
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 500,368"}));
  EXPECT_DOUBLE_EQ(pair->anchor()->y, 720);
}

// A move made with the window manager's keys (no button down, no drag) is
// no place of the user's either: the pair goes back to its place.
TEST_F(WindowPairTest, AMoveWithNoHandOnThePanelIsAskedBack) {
  capsule->user_moves_to({400, 300});
  EXPECT_FALSE(pair->anchor().has_value());
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 888,648", "overlay.set_position 908,384"}));
  app.run_pending();
  EXPECT_EQ(capsule->position_now().y, 648);
  EXPECT_EQ(log.take(), Lines{}) << "no panel_moved_observed";
  // A window manager that keeps it elsewhere is asked a few times only.
  capsule->refuses_moves = true;
  for (double x : {400.0, 410.0, 420.0, 430.0, 440.0}) capsule->user_moves_to({x, 300});
  auto ops = app.log->take();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "capsule.set_position 888,648"), 3);
  EXPECT_FALSE(pair->anchor().has_value());
}

// A window manager may place a window shown again by rules of its own
// (centred): every show first puts the pair at the layout's place.
TEST_F(WindowPairTest, EveryShowPutsThePairAtItsPlaceFirst) {
  ASSERT_TRUE(windows::visibility::hide_pair(*pair).ok());
  app.log->take();
  auto showed = windows::visibility::toggle_pair(*pair);
  ASSERT_TRUE(showed.ok() && showed.value());
  EXPECT_EQ(app.log->take(),
            (Ops{"capsule.set_position 888,648", "overlay.set_position 908,384", "capsule.show", "overlay.show"}));
  app.run_pending();
  capsule->button_held = true;
  capsule->user_moves_to({400, 300});
  capsule->button_held = false;
  app.log->take();
  ASSERT_TRUE(windows::visibility::toggle_pair(*pair).ok());
  ASSERT_TRUE(windows::visibility::toggle_pair(*pair).ok());
  EXPECT_EQ(app.log->take(), (Ops{"overlay.hide", "capsule.hide", "capsule.set_position 400,300",
                                  "overlay.set_position 420,36", "capsule.show", "overlay.show"}))
      << "the user's place";
}

// A window manager's own drag (a modifier held with the button) moves the
// panel without the grip's drag.
TEST_F(WindowPairTest, APanelMoveOutsideADragMovesTheOverlayAlong) {
  capsule->button_held = true;
  capsule->user_moves_to({400.3, 500});
  EXPECT_EQ(app.log->take(), (Ops{"overlay.set_position 420.3,236"})) << "within 0.5: no request for the panel";
  capsule->user_moves_to({-50, 900});
  EXPECT_EQ(app.log->take(), (Ops{"capsule.set_position 0,680", "overlay.set_position 20,416"}));
  EXPECT_EQ(log.take(), (Lines{"panel_moved_observed"})) << "logged once";
}

TEST_F(WindowPairTest, PointerSequencesBecomeOverAndThrottledMoves) {
  using K = shell::PointerEvent::Kind;
  auto ev = [](K k, double x = 0, double y = 0) { return shell::PointerEvent{k, x, y, 360, 120}; };
  // The capsule's own events reach the pair's tracking state.
  capsule->pointer(ev(K::Enter, 5, 5));
  EXPECT_EQ(events(), (Lines{over(true)}));
  capsule->pointer(ev(K::Leave));
  EXPECT_EQ(events(), (Lines{over(false)}));
  log.take();

  // The sequence itself, on a clock that does not move.
  windows::PointerTrackingState state([] { return std::chrono::steady_clock::time_point{}; });
  auto feed = [&](shell::PointerEvent e) { windows::pointer::handle_pointer(app, state, e); };
  feed(ev(K::Leave));
  EXPECT_EQ(events(), Lines{}) << "an exit without an enter sends nothing";
  feed(ev(K::Enter, 5, 5));
  feed(ev(K::Enter, 5, 5));
  EXPECT_EQ(events(), (Lines{over(true)}));
  EXPECT_EQ(log.take(), (Lines{"pointer_tracking_observed"}));
  feed(ev(K::Motion, 10, 20));
  EXPECT_EQ(events(), (Lines{move(10, 100)})) << "y grows upward from the bottom";
  feed(ev(K::Motion, 400, 20));
  EXPECT_EQ(events(), (Lines{over(false)})) << "leaving the bounds without an exit: over false, no move";
  feed(ev(K::Motion, 11, 20));
  EXPECT_EQ(events(), (Lines{over(true)})) << "1 point and no time: no move";
  windows::pointer::reset_for_surface_change(app, state);
  EXPECT_EQ(events(), (Lines{over(false)}));
  feed(ev(K::Motion, 11, 20));
  EXPECT_EQ(events(), (Lines{over(true), move(11, 100)})) << "after a surface change the next move goes at once";
  feed(ev(K::Leave));
  feed(ev(K::Enter));
  EXPECT_EQ(events(), (Lines{over(false), over(true)}));
  EXPECT_EQ(log.take(), Lines{}) << "observed is logged once";
}

TEST_F(WindowPairTest, EverySurfaceChangeTellsThePagePointerOverFalse) {
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
  ASSERT_TRUE(windows::set_widget_surface(app, *pair, *pointer, SurfaceKind::Capsule, std::nullopt).ok());
  EXPECT_EQ(events(), (Lines{over(false), over(false)}));
}

// Without a compositor the clear parts of both windows show black: the panel
// is cut to what its page draws and the overlay waits for a compositor. The
// user's wishes (tray, toggles, drags) and the visibility word that
// measurement reads go on as if it were shown.
TEST(WindowPairCompositor, WithoutOneThePanelIsCutToItsPageAndTheOverlayWaits) {
  LogCapture log;
  FakeDesktopShell app;
  app.area = shell::WorkArea{0, 0, 1280, 800};
  app.composited = false;
  ASSERT_TRUE(windows::initialize(app, update_item()).ok());
  app.run_pending();
  auto pair = app.try_state<windows::WindowPair>();
  auto capsule = app.fake("capsule"), overlay = app.fake("overlay");
  EXPECT_EQ(app.log->take(), (Ops{"create capsule", "create overlay", "capsule.shape_to_content", "overlay.hide",
                                  "capsule.set_position 888,648", "overlay.set_position 908,384", "capsule.show"}));
  EXPECT_EQ(log.take(), (Lines{"window_pair_composited composited=false", "window_pair_shown",
                               "tray_initialized items=6", "window_pair_initialized overlay_click_through=true"}));
  EXPECT_TRUE(capsule->shaped_now());
  auto shown = [&] {
    return pair->pair_state.is_shown() &&
           windows::visibility::PairState::state_of(pair->pair_state.word()) == windows::visibility::kStateShown;
  };
  EXPECT_TRUE(shown());

  app.tray->choose("open-settings");
  app.tray->choose("toggle-visibility");
  app.tray->choose("toggle-visibility");
  capsule->press_held = true;
  ASSERT_TRUE(windows::begin_window_drag(app, *pair).ok());
  capsule->user_moves_to({400, 300});
  app.advance(200ms);
  EXPECT_TRUE(capsule->visible_now());
  EXPECT_FALSE(overlay->visible_now()) << "no show of the pair's brings the overlay back";
  EXPECT_TRUE(shown());
  for (const auto& op : app.log->take()) EXPECT_NE(op, "overlay.show");

  // Each change asks the page to report its parts again: the answer tells it the mode.
  auto remeasure_asked = [&] {
    std::vector<std::string> out;
    for (auto& e : app.take_emitted()) out.push_back(e.target.value_or("*") + " " + e.event);
    return out == std::vector<std::string>{"capsule pelorine-surface-remeasure"};
  };
  app.take_emitted();
  app.set_composited(true);
  EXPECT_EQ(app.log->take(), (Ops{"capsule.unshape", "overlay.show"}));
  EXPECT_TRUE(remeasure_asked());
  EXPECT_TRUE(overlay->visible_now());
  app.set_composited(true);
  EXPECT_EQ(app.log->take(), Ops{}) << "no change";
  EXPECT_TRUE(app.take_emitted().empty());
  app.set_composited(false);
  EXPECT_EQ(app.log->take(), (Ops{"capsule.shape_to_content", "overlay.hide"}));
  EXPECT_TRUE(remeasure_asked());
  EXPECT_TRUE(shown()) << "the pair's state never heard of it";

  // A compositor that comes while the user has the pair hidden shows nothing.
  ASSERT_TRUE(windows::visibility::hide_pair(*pair).ok());
  app.set_composited(true);
  EXPECT_FALSE(overlay->visible_now());
  auto lines = log.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "window_pair_composited composited=true"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "window_pair_composited composited=false"), 1);
}

TEST(PointerThrottle, MovesGoAfter32MsOrThreePoints) {
  std::chrono::steady_clock::time_point now{};
  windows::PointerTrackingState state([&] { return now; });
  struct Step {
    int at_ms;
    double x, y;
    bool sent;
  };
  const Step steps[] = {
      {0, 100, 100, true},   {10, 102, 100, false}, {33, 102, 100, true},  // 33 ms after the first sent
      {65, 103, 100, false},                                               // exactly 32 ms: no
      {66, 103, 100, true},  {67, 106, 100, true},                         // exactly 3 points: yes
      {68, 108, 102, false},                                               // 2.83 points
  };
  for (const auto& s : steps) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(s.at_ms);
    EXPECT_EQ(state.should_emit_move(s.x, s.y), s.sent) << "at " << s.at_ms << " ms";
  }
}

class TrayTest : public WindowPairTest {
 protected:
  void choose(const char* id) {
    app.tray->choose(id);
    app.run_pending();
  }
};

TEST_F(TrayTest, MenuItemsActAndLogInOrder) {
  choose("toggle-visibility");
  EXPECT_EQ(app.log->take(), (Ops{"overlay.hide", "capsule.hide"}));
  EXPECT_EQ(log.take(), (Lines{"window_pair_hidden"}));
  choose("open-settings");
  EXPECT_EQ(app.log->take(),
            (Ops{"capsule.set_position 888,648", "overlay.set_position 908,384", "capsule.show", "overlay.show"}));
  EXPECT_EQ(log.take(), (Lines{"window_pair_shown", "settings_selected"}));
  EXPECT_EQ(events(), (Lines{"capsule pelorine-open-settings null"}));
  choose("open-settings");
  EXPECT_EQ(app.log->take(), Ops{}) << "already shown";
  EXPECT_EQ(log.take(), (Lines{"settings_selected"}));
  choose("toggle-visibility");
  choose("toggle-visibility");
  EXPECT_EQ(log.take(), (Lines{"window_pair_hidden", "window_pair_shown"}));
  choose("check-for-updates");
  choose("no-such-item");
  EXPECT_EQ(app.log->take().size(), 6u);
  EXPECT_EQ(updates->clicks, 1) << "the update item's click goes to its owner";
  EXPECT_EQ(log.take(), Lines{});
  app.log->failing = {"overlay.hide"};
  choose("toggle-visibility");
  EXPECT_EQ(log.take(), (Lines{"window_operation_failed operation=toggle"}));
}

// Pages left blank after crashing too often are loaded again when the user
// asks for the windows; a pair that showed nothing is shown, not hidden.
TEST_F(TrayTest, AskingForTheWindowsLoadsBlankPagesAgain) {
  app.blank_pages = true;
  choose("toggle-visibility");
  EXPECT_EQ(app.blank_page_asks, 1);
  EXPECT_EQ(app.log->take(), Ops{}) << "still shown";
  EXPECT_TRUE(pair->pair_state.is_shown());
  choose("toggle-visibility");
  EXPECT_FALSE(pair->pair_state.is_shown()) << "with no blank page, the toggle hides";
  app.blank_pages = true;
  choose("toggle-visibility");
  EXPECT_TRUE(pair->pair_state.is_shown());
  app.blank_pages = true;
  choose("open-settings");
  EXPECT_FALSE(app.blank_pages);
  choose("open-history");
  choose("check-for-updates");
  EXPECT_EQ(app.blank_page_asks, 4) << "only the two asks for the pair";
  EXPECT_EQ(log.take(), (Lines{"window_pair_hidden", "window_pair_shown", "settings_selected",
                               "history_window_opened entry_surface=tray_menu"}));
}

TEST_F(TrayTest, SecondaryWindowsOpenOnceAndTheLastCloseRestoresThePolicy) {
  choose("open-history");
  choose("open-history");
  EXPECT_EQ(app.log->take(), (Ops{"create history", "history.set_focus", "history.show", "history.set_focus"}));
  EXPECT_EQ(log.take(),
            (Lines{"history_window_opened entry_surface=tray_menu", "history_window_opened entry_surface=tray_menu"}));
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory);
  auto history = app.fake("history");
  EXPECT_EQ(history->options().title, "きろく");
  EXPECT_DOUBLE_EQ(history->options().width, 420);
  EXPECT_DOUBLE_EQ(history->options().height, 580);
  EXPECT_TRUE(history->options().decorations && history->options().focusable);

  ASSERT_TRUE(windows::open_feedback_window_command(app).ok());
  EXPECT_EQ(log.take(), (Lines{"feedback_window_opened"}));
  app.destroy("history");
  EXPECT_EQ(log.take(), Lines{}) << "feedback is still open";
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Accessory);
  app.destroy("feedback");
  app.destroy("feedback");
  EXPECT_EQ(log.take(), (Lines{"activation_policy_prohibited"})) << "bookkeeping once";
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Prohibited);
}

TEST_F(TrayTest, FailedOpeningsLeaveNoAccessoryPolicyBehind) {
  app.log->failing = {"create history"};
  choose("open-history");
  EXPECT_EQ(log.take(), (Lines{"activation_policy_prohibited", "window_operation_failed operation=open_history"}));
  EXPECT_EQ(app.activation_policy(), shell::ActivationPolicy::Prohibited);
  app.log->failing = {"feedback.set_focus"};
  auto r = windows::open_feedback_window_command(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "feedback.set_focus failed");
  EXPECT_EQ(log.take(), (Lines{"activation_policy_prohibited"}));
  EXPECT_EQ(app.window("feedback"), nullptr) << "the window that could not take focus is closed";
}

}  // namespace
