#include "windows/windows.hpp"

#include "config/app_context.hpp"
#include "windows/tray.hpp"

namespace windows {

using logging::LogEvent;
using logging::SurfaceKind;
using logging::SurfaceStage;

namespace pair {

SizeCheck observed_size_check(shell::Window& capsule, shell::Size wanted) {
  // The scale factor is read for its failure only: sizes are already logical.
  if (!capsule.scale_factor().ok()) return SizeCheck::Failed;
  auto size = capsule.inner_size();
  if (!size.ok()) return SizeCheck::Failed;
  return layout::same_size(size.value(), wanted) ? SizeCheck::Match : SizeCheck::Mismatch;
}

namespace {

// Placed for a size it does not have, the panel would show part of its page
// outside the work area (below the screen, for a taller window that did not
// shrink): it is placed by the size it has instead. Errors are dropped.
void place_by_actual_size(shell::App& app, shell::Window& capsule) {
  auto pair = app.try_state<WindowPair>();
  if (!pair) return;
  auto size = capsule.inner_size();
  if (!size.ok()) return;
  auto area = current_work_area(capsule);
  if (!area.ok()) return;
  (void)pair->place_for_size(area.value(), size.value());
}

}  // namespace

void verify_size_after_delay(shell::App& app, std::shared_ptr<shell::Window> capsule, SurfaceKind surface,
                             std::shared_ptr<std::atomic<std::uint64_t>> generations, std::uint64_t generation,
                             shell::Size size) {
  auto current = [generations, generation] { return generations->load() == generation; };
  // The size may still land, or a compositor's coming may let it: checked again then.
  auto failed = [&app, surface, size, generation] {
    logging::write(LogEvent::surface_change_failed(surface, SurfaceStage::SetSize));
    if (auto pair = app.try_state<WindowPair>()) pair->size_check_failed({surface, size, generation});
  };
  // A window manager that has not mapped the panel yet has answered none of
  // its requests (kwin holds the map and every resize until its start-up
  // ends): the size is no failure yet, and placing the panel by the size it
  // has would send a card to the pill's place. The check waits for the map.
  auto unanswered = [&app, surface, size, generation] {
    auto pair = app.try_state<WindowPair>();
    if (!pair || pair->panel_mapped()) return false;
    pair->size_check_failed({surface, size, generation});
    return true;
  };
  app.run_after(kSizeCheckDelay, [&app, capsule, surface, current, failed, unanswered, size] {
    if (!current()) return;
    switch (observed_size_check(*capsule, size)) {
      case SizeCheck::Failed:
        return failed();
      case SizeCheck::Match:
        if (current()) logging::write(LogEvent::surface_change_applied(surface));
        return;
      case SizeCheck::Mismatch:
        break;
    }
    if (!current() || unanswered()) return;
    logging::write(LogEvent::surface_change_retried(surface));
    if (!capsule->set_size(size).ok()) return failed();
    app.run_after(kSizeCheckDelay, [&app, capsule, surface, current, failed, unanswered, size] {
      if (!current()) return;
      const auto check = observed_size_check(*capsule, size);
      if (check == SizeCheck::Match) {
        logging::write(LogEvent::surface_change_applied(surface));
        return;
      }
      if (check == SizeCheck::Mismatch && unanswered()) return;
      failed();
      if (check == SizeCheck::Mismatch && current()) place_by_actual_size(app, *capsule);
    });
  });
}

void recheck_failed_size(shell::App& app, WindowPair& pair) {
  auto failed = pair.take_failed_size_check();
  if (!failed) return;
  verify_size_after_delay(app, pair.capsule, failed->surface, pair.surface_generation, failed->generation,
                          failed->size);
}

}  // namespace pair

base::Result<void, std::string> set_widget_surface(shell::App& app, WindowPair& pair, PointerTrackingState& pointer,
                                                   SurfaceKind surface, std::optional<double> height) {
  pointer::reset_for_surface_change(app, pointer);
  logging::write(LogEvent::surface_change_requested(surface));
  auto area = current_work_area(*pair.capsule);
  if (!area.ok()) {
    logging::write(LogEvent::surface_change_failed(surface, SurfaceStage::Monitor));
    return base::err(area.error());
  }
  const double h = surface == SurfaceKind::Capsule ? layout::kPillHeight : layout::card_height(area.value(), height);
  const shell::Size size{layout::kPanelWidth, h};
  const auto placement = pair.layout_for_surface(area.value(), size.width, size.height);
  auto changed = pair.set_surface(placement, size);
  if (!changed.ok()) {
    static constexpr SurfaceStage kStage[] = {SurfaceStage::SetSize, SurfaceStage::SetPosition,
                                              SurfaceStage::OverlayPosition};
    logging::write(LogEvent::surface_change_failed(surface, kStage[int(changed.error().step)]));
    return base::err(changed.error().message);
  }
  pair::verify_size_after_delay(app, pair.capsule, surface, pair.surface_generation, changed.value(), size);
  return {};
}

bool set_widget_shape(WindowPair& pair, std::vector<shell::ShapeRect> rects) {
  (void)pair.capsule->set_content_rects(std::move(rects));
  return !pair.composited();
}

base::Result<void, std::string> begin_window_drag(shell::App& app, WindowPair& pair) {
  auto generation = pair.begin_drag();
  if (!generation.ok()) return base::err(generation.error());
  schedule_overlay_restore(app, generation.value());
  return {};
}

base::Result<void, std::string> set_text_input_focus(shell::App& app, const std::string& label, bool focused) {
  auto window = app.window(label);
  if (!window) return base::err("window not found: " + label);
  return window->lend_keyboard(focused);
}

void schedule_overlay_restore(shell::App& app, std::uint64_t generation) {
  app.run_after(kOverlayRestoreDelay, [&app, generation] {
    auto pair = app.try_state<WindowPair>();
    if (!pair) return;
    if (!pair->capsule->scale_factor().ok()) return;
    auto position = pair->capsule->position();
    if (!position.ok()) return;
    auto area = current_work_area(*pair->capsule);
    if (!area.ok()) return;
    pair->restore_overlay_after_drag(generation, area.value(), position.value());
  });
}

void schedule_release_check(shell::App& app, std::uint64_t moves, int asks, int waits) {
  app.run_after(kOverlayRestoreDelay, [&app, moves, asks, waits] {
    auto pair = app.try_state<WindowPair>();
    // A newer move has a check of its own.
    if (!pair || pair->user_moves() != moves) return;
    auto held = pair->capsule->pointer_button_held();
    if (!held.ok()) return;
    if (held.value()) {
      if (waits > 0) schedule_release_check(app, moves, asks, waits - 1);
      return;
    }
    if (!pair->capsule->scale_factor().ok()) return;
    auto position = pair->capsule->position();
    if (!position.ok()) return;
    auto area = current_work_area(*pair->capsule);
    if (!area.ok()) return;
    auto asked = pair->clamp_after_release(area.value(), position.value());
    if (asked.ok() && asked.value() && asks > 1) schedule_release_check(app, moves, asks - 1, waits);
  });
}

void handle_panel_moved(shell::App& app, WindowPair& pair, shell::Point position) {
  if (!pair.capsule->scale_factor().ok()) return;
  auto area = current_work_area(*pair.capsule);
  if (!area.ok()) return;
  const std::uint64_t before = pair.user_moves();
  auto raised = pair.follow_panel_move(area.value(), position);
  if (raised.ok() && raised.value()) schedule_overlay_restore(app, *raised.value());
  if (const std::uint64_t moves = pair.user_moves(); moves != before) schedule_release_check(app, moves);
}

void handle_panel_resized(shell::App& app, WindowPair& pair, shell::Size size) {
  if (auto area = current_work_area(*pair.capsule); area.ok()) (void)pair.follow_panel_resize(area.value(), size);
  pair::recheck_failed_size(app, pair);
}

namespace {

shell::WindowOptions pair_window(std::string_view label, shell::Point position) {
  auto options = config::window_definition(label).value();
  options.position = position;
  return options;
}

}  // namespace

base::Result<void, std::string> initialize(shell::App& app, tray::UpdateItem update_item) {
  auto primary = app.primary_work_area();
  if (!primary.ok()) return base::err(primary.error());
  const layout::WorkArea area = primary.value().value_or(layout::kFallbackWorkArea);
  std::optional<layout::PanelAnchor> no_anchor;
  const auto placement = layout::layout_for_surface(area, no_anchor, layout::kPanelWidth, layout::kPillHeight);

  // The panel is built under the prohibited policy, then the previous one
  // comes back.
  const auto previous = app.activation_policy();
  (void)app.set_activation_policy(shell::ActivationPolicy::Prohibited);
  auto created = app.create_window(pair_window("capsule", placement.panel));
  (void)app.set_activation_policy(previous);
  if (!created.ok()) return base::err(created.error());
  auto capsule = app.window("capsule");
  if (!capsule) return base::err(std::string("window not found: capsule"));

  auto pointer = std::make_shared<PointerTrackingState>();
  auto overlay = app.create_window(pair_window("overlay", placement.overlay));
  if (!overlay.ok()) return base::err(overlay.error());

  app.manage(pointer);
  auto pair = std::make_shared<WindowPair>(capsule, overlay.value());
  // Without a compositor the overlay is never shown, not even for a moment.
  const bool composited = app.screen_composited().value_or(true);
  (void)pair->set_composited(composited);
  logging::write(LogEvent::window_pair_composited(composited));
  // Without its windows on screen the program has nothing to offer: the
  // setup hook takes its failure path.
  if (auto shown = pair->show(); !shown.ok()) return base::err(shown.error());
  app.manage(pair);
  // The pair's own events from here on: moves, placement and the pointer over
  // the page.
  std::weak_ptr<WindowPair> weak_pair = pair;
  shell::WindowEvents events;
  events.moved = [&app, weak_pair](shell::Point at) {
    if (auto p = weak_pair.lock()) handle_panel_moved(app, *p, at);
  };
  events.resized = [&app, weak_pair](shell::Size size) {
    if (auto p = weak_pair.lock()) handle_panel_resized(app, *p, size);
  };
  events.pointer = [&app, pointer](const shell::PointerEvent& e) { pointer::handle_pointer(app, *pointer, e); };
  events.placed = [&app, weak_pair](shell::Point at) {
    auto p = weak_pair.lock();
    if (!p) return;
    p->panel_placed(at);
    pair::recheck_failed_size(app, *p);
  };
  events.unmapped = [weak_pair] {
    if (auto p = weak_pair.lock()) p->panel_unmapped();
  };
  events.keyboard_refused = [&app] { app.emit_to("capsule", kKeyboardRefusedEvent, base::Json(nullptr)); };
  capsule->set_events(std::move(events));

  app.on_composited_changed([&app, weak_pair](bool on) {
    auto p = weak_pair.lock();
    if (!p || !p->set_composited(on)) return;
    logging::write(LogEvent::window_pair_composited(on));
    // The page reports its parts again and learns the mode from the answer.
    app.emit_to("capsule", kSurfaceRemeasureEvent, base::Json(nullptr));
    if (on) pair::recheck_failed_size(app, *p);
  });

  if (auto r = tray::create_tray(app, std::move(update_item)); !r.ok()) return r;
  logging::write(LogEvent::window_pair_initialized());
  return {};
}

}  // namespace windows
