/*
 * Moves, sizes, shows and hides the two windows as one, and tells apart the position reports that
 * follow from its own requests, from the user and from the window manager. Panel positions go out
 * through request_panel_position, which queues them; unasked_move matches later reports against
 * that queue. A user's move is clamped and stored as the anchor, from which later places are
 * computed. A ticket from pair_state is finished with true only after its window requests
 * succeeded; an early error return skips the finish.
 */
#include "windows/pair.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "logging/log.hpp"

namespace windows {

// A failed query stays an error; only a successful answer that holds no area gives the fallback.
base::Result<layout::WorkArea, std::string> current_work_area(shell::Window& window) {
  auto area = window.work_area();
  if (!area.ok()) return base::err(area.error());
  return area.value().value_or(layout::kFallbackWorkArea);
}

}  // namespace windows

namespace windows::pair {

namespace {

// The program's own panel positions that may still come back as reports: a
// few requests in a row at most (a surface change, a clamp, a show).
constexpr std::size_t kAskedKept = 8;
// Moves nobody asked for are answered by asking the pair back at most this
// many times in a row while none of the program's places is reported: a
// window manager that keeps the panel elsewhere is not fought without end.
constexpr int kReturnsUnanswered = 3;
// A failed size check is run again at most this many times per change.
constexpr int kSizeRechecks = 3;

// The bound is inclusive on each axis: 100 and 100.5 are the same place, 100 and 100.6 are not.
bool same_place(shell::Point a, shell::Point b) {
  return std::abs(a.x - b.x) <= layout::kTolerance && std::abs(a.y - b.y) <= layout::kTolerance;
}

}  // namespace

WindowPair::WindowPair(std::shared_ptr<shell::Window> capsule_window, std::shared_ptr<shell::Window> overlay_window)
    : capsule(std::move(capsule_window)), overlay(std::move(overlay_window)) {}

layout::Placement WindowPair::layout_for_surface(const layout::WorkArea& area, double w, double h) {
  // Held through the arithmetic, so that apply_panel_move cannot change the anchor halfway.
  std::lock_guard lock(anchor_mutex_);
  return layout::layout_for_surface(area, anchor_, w, h);
}

base::Result<std::uint64_t, GeometryError> WindowPair::set_surface(const layout::Placement& placement,
                                                                   shell::Size size) {
  auto ticket = pair_state.begin(visibility::OpKind::Geometry, visibility::Shown::None);
  {
    // Recorded before the window is asked, so that reports arriving meanwhile are judged against
    // the new size. A recheck left from the previous change is dropped and the count of rechecks
    // starts again.
    std::lock_guard lock(size_mutex_);
    panel_size_ = size;
    placed_by_real_size_ = false;
    failed_size_check_.reset();
    size_rechecks_ = 0;
  }
  // fetch_add answers the old value, so + 1 gives this change's own number. It stays raised when a
  // later step fails, which outdates the failed checks of earlier changes.
  const std::uint64_t generation = surface_generation->fetch_add(1) + 1;
  if (auto r = capsule->set_size(size); !r.ok()) return base::err(GeometryError{GeometryStep::SetSize, r.error()});
  if (auto r = request_panel_position(placement.panel); !r.ok()) {
    return base::err(GeometryError{GeometryStep::SetPosition, r.error()});
  }
  if (auto r = overlay->set_position(placement.overlay); !r.ok()) {
    return base::err(GeometryError{GeometryStep::OverlayPosition, r.error()});
  }
  ticket.finish(true);
  return generation;
}

// Asks for no resize and leaves the surface generation alone, so a failed size check of the
// current change can still be run again afterwards.
Status WindowPair::place_for_size(const layout::WorkArea& area, shell::Size size) {
  auto ticket = pair_state.begin(visibility::OpKind::Geometry, visibility::Shown::None);
  {
    std::lock_guard lock(size_mutex_);
    panel_size_ = size;
    placed_by_real_size_ = true;
  }
  const auto placement = layout_for_surface(area, size.width, size.height);
  if (auto r = request_panel_position(placement.panel); !r.ok()) return r;
  if (auto r = overlay->set_position(placement.overlay); !r.ok()) return r;
  ticket.finish(true);
  return {};
}

Status WindowPair::follow_panel_resize(const layout::WorkArea& area, shell::Size size) {
  bool landed = false;
  bool follow = false;
  {
    std::lock_guard lock(size_mutex_);
    real_size_ = size;
    // Decided before place_for_size overwrites panel_size_. With 360 x 400 asked, a report of 360
    // x 120 has not landed: it is followed if the panel is placed by its real size, else only
    // remembered.
    landed = layout::same_size(size, panel_size_);
    follow = !landed && placed_by_real_size_;
  }
  // Called after the block above because place_for_size takes size_mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  if (follow) return place_for_size(area, size);
  if (!landed) return {};
  // A window manager may have kept a move asked for with the new size inside
  // the screen by the old one (a pill's place asked while the card's height
  // still stood): now that the size stands, the place is asked again.
  std::optional<shell::Point> wanted;
  bool owed = false;
  {
    std::lock_guard lock(placement_mutex_);
    // The exchange stands first in the condition, so the debt is cleared even when the panel is
    // unmapped. The newest request, at the back of the queue, is the place that counts.
    owed = std::exchange(return_owed_, false) && panel_placed_;
    if (panel_placed_ && !asked_.empty()) wanted = asked_.back();
  }
  // Its own place already reported, a panel moved meanwhile goes to the
  // layout's place.
  if (!wanted && owed && !users_hand_on_panel()) wanted = layout_for_surface(area, size.width, size.height).panel;
  if (!wanted) return {};
  auto at = capsule->position();
  // An unreadable position ends here as success. A panel already in place is not asked again,
  // which keeps a needless entry out of asked_.
  if (!at.ok() || same_place(at.value(), *wanted)) return {};
  return request_panel_position(*wanted);
}

// Begins no ticket; its callers hold one.
Status WindowPair::apply_panel_move(const layout::WorkArea& area, bool move_overlay, shell::Point position) {
  const shell::Size size = panel_size();
  const shell::Point clamped = layout::clamp_panel(area, position, size.width, size.height);
  {
    std::lock_guard lock(anchor_mutex_);
    // The anchor comes from the clamped place, not the reported one: in a 1280 x 800 area a 360 x
    // 120 panel at 1000, 750 is clamped to 920, 680 and anchors at 1280, 800.
    anchor_ = layout::PanelAnchor{clamped.x + size.width, clamped.y + size.height};
  }
  if (!same_place(position, clamped)) {
    if (auto r = request_panel_position(clamped); !r.ok()) return r;
  }
  if (move_overlay) return overlay->set_position(layout::overlay_for(clamped, size.width));
  return {};
}

base::Result<std::optional<std::uint64_t>, Error> WindowPair::follow_panel_move(const layout::WorkArea& area,
                                                                                shell::Point position) {
  if (!unasked_move(position)) return std::optional<std::uint64_t>{};
  if (!users_hand_on_panel()) {
    // A window manager's own move (after a size landed late or a compositor
    // came) or one made with its keys is no place of the user's.
    if (auto r = return_to_place(area); !r.ok()) return base::err(r.error());
    return std::optional<std::uint64_t>{};
  }
  user_moves_.fetch_add(1);
  auto ticket = pair_state.begin(visibility::OpKind::Geometry, visibility::Shown::None);
  if (!move_logged.exchange(true)) logging::write(logging::LogEvent::panel_moved_observed());
  std::optional<std::uint64_t> raised;
  {
    // Raising the generation outdates a restore_overlay_after_drag still waiting with an earlier
    // number, so only the one for the latest move can bring the overlay back.
    std::lock_guard lock(drag_mutex_);
    if (drag_.active) raised = ++drag_.generation;
  }
  auto r = apply_panel_move(area, !raised, position);
  ticket.finish(r.ok());
  if (!r.ok()) return base::err(r.error());
  return raised;
}

// An active drag from the grip answers without asking the window. A failed button query counts as
// not held, so the move is then treated as the window manager's.
bool WindowPair::users_hand_on_panel() {
  if (drag().active) return true;
  auto held = capsule->pointer_button_held();
  return held.ok() && held.value();
}

Status WindowPair::return_to_place(const layout::WorkArea& area) {
  {
    std::lock_guard lock(placement_mutex_);
    // Once three returns in a row went unanswered, further stray moves are left alone and reported
    // as success. A matched report or a new mapping sets the count back to 0.
    if (returns_unanswered_ >= kReturnsUnanswered) return {};
    ++returns_unanswered_;
  }
  auto ticket = pair_state.begin(visibility::OpKind::Geometry, visibility::Shown::None);
  const shell::Size size = panel_size();
  const auto placement = layout_for_surface(area, size.width, size.height);
  auto r = request_panel_position(placement.panel);
  if (r.ok()) r = overlay->set_position(placement.overlay);
  ticket.finish(r.ok());
  return r;
}

base::Result<bool, Error> WindowPair::clamp_after_release(const layout::WorkArea& area, shell::Point position) {
  const shell::Size size = panel_size();
  // Outside includes the room kept for the overlay: in an area 800 high from 0, a 120 high panel
  // left at y 100 is asked down to 264.
  if (same_place(position, layout::clamp_panel(area, position, size.width, size.height))) return false;
  auto ticket = pair_state.begin(visibility::OpKind::Geometry, visibility::Shown::None);
  auto r = apply_panel_move(area, !drag().active, position);
  ticket.finish(r.ok());
  if (!r.ok()) return base::err(r.error());
  return true;
}

void WindowPair::panel_placed(shell::Point position) {
  std::lock_guard lock(placement_mutex_);
  panel_placed_ = true;
  returns_unanswered_ = 0;
  return_owed_ = false;
  // Its report comes before those of the requests still on their way.
  if (asked_.size() >= kAskedKept) asked_.pop_front();
  // At the front, a report of this place erases just this entry and keeps the later requests
  // matchable; at the back it would erase them too.
  asked_.push_front(position);
}

// Only the flag changes: asked_ keeps its entries, so a place requested while the panel is hidden
// is still recognised after the next mapping.
void WindowPair::panel_unmapped() {
  std::lock_guard lock(placement_mutex_);
  panel_placed_ = false;
}

bool WindowPair::panel_mapped() const {
  std::lock_guard lock(placement_mutex_);
  return panel_placed_;
}

Status WindowPair::request_panel_position(shell::Point position) {
  {
    // Queued before the request is made, since the report could otherwise arrive first and pass
    // for a move nobody asked for.
    std::lock_guard lock(placement_mutex_);
    asked_.push_back(position);
    if (asked_.size() > kAskedKept) asked_.pop_front();
  }
  return capsule->set_position(position);
}

bool WindowPair::unasked_move(shell::Point position) {
  bool size_stands = true;
  {
    std::lock_guard lock(size_mutex_);
    // Until a first size is reported, the size counts as standing.
    size_stands = !real_size_ || layout::same_size(*real_size_, panel_size_);
  }
  std::lock_guard lock(placement_mutex_);
  if (!panel_placed_) return false;
  // The first match counts: with three places asked, a report of the second removes the first two
  // and leaves the third waiting.
  auto asked = std::find_if(asked_.begin(), asked_.end(), [&](shell::Point p) { return same_place(p, position); });
  if (asked != asked_.end()) {
    // Reports come in the order of the requests: older ones will not come.
    asked_.erase(asked_.begin(), asked + 1);
    returns_unanswered_ = 0;
    return false;
  }
  if (size_stands) return true;
  // While the size the program asked for has not landed, positions are the
  // window manager's answers to the change: the panel goes to its place once
  // the size stands.
  return_owed_ = true;
  return false;
}

// Begins no ticket; show_pair calls it within its own.
Status WindowPair::place_by_layout() {
  auto area = current_work_area(*capsule);
  if (!area.ok()) return base::err(area.error());
  const shell::Size size = panel_size();
  const auto placement = layout_for_surface(area.value(), size.width, size.height);
  if (auto r = request_panel_position(placement.panel); !r.ok()) return r;
  return overlay->set_position(placement.overlay);
}

base::Result<std::uint64_t, Error> WindowPair::begin_drag() {
  if (auto r = visibility::hide_overlay(*this); !r.ok()) return base::err(r.error());
  std::uint64_t generation;
  {
    // The drag is marked active before the system move starts, so that a position reported at once
    // already counts as the user's.
    std::lock_guard lock(drag_mutex_);
    drag_.active = true;
    generation = ++drag_.generation;
  }
  if (auto r = capsule->start_dragging(); !r.ok()) {
    logging::write(logging::LogEvent::window_drag_failed());
    {
      std::lock_guard lock(drag_mutex_);
      if (drag_.generation == generation) drag_.active = false;
    }
    (void)visibility::restore_overlay(*this);
    return base::err(r.error());
  }
  return generation;
}

void WindowPair::restore_overlay_after_drag(std::uint64_t generation, const layout::WorkArea& area,
                                            shell::Point position) {
  {
    std::lock_guard lock(drag_mutex_);
    // Check and clearing share one lock, so a second call with the same generation finds the drag
    // inactive and does nothing.
    if (!drag_.active || drag_.generation != generation) return;
    drag_.active = false;
  }
  (void)visibility::restore_overlay_after_move(*this, area, position);
}

bool WindowPair::set_composited(bool composited) {
  // The exchange lets a repeated report of the same mode end here without touching the windows.
  if (composited_.exchange(composited) == composited) return false;
  (void)capsule->set_shaped_to_content(!composited);
  // When a compositor comes back during a drag the overlay stays hidden; its return belongs to the
  // end of the drag.
  if (!composited) {
    (void)overlay->hide();
  } else if (pair_state.is_shown() && !drag().active) {
    (void)overlay->show();
  }
  return true;
}

Status WindowPair::show_overlay() {
  // Success without showing, so that show_pair can still finish its ticket; set_composited shows
  // the overlay later if the pair is shown.
  if (!composited_.load()) return {};
  return overlay->show();
}

Status WindowPair::show() {
  auto r = visibility::show_pair(*this);
  if (r.ok() && pair_state.is_shown()) logging::write(logging::LogEvent::window_pair_shown());
  return r;
}

void WindowPair::size_check_failed(const FailedSizeCheck& failed) {
  std::lock_guard lock(size_mutex_);
  // The count rises when a check is taken, not here: after three taken, further failures are
  // dropped until set_surface resets it.
  if (size_rechecks_ >= kSizeRechecks) return;
  failed_size_check_ = failed;
}

std::optional<WindowPair::FailedSizeCheck> WindowPair::take_failed_size_check() {
  std::lock_guard lock(size_mutex_);
  // The slot is emptied before the generation is compared, so an outdated check is discarded as
  // well, and without using up a recheck.
  auto failed = std::exchange(failed_size_check_, std::nullopt);
  if (!failed || failed->generation != surface_generation->load()) return std::nullopt;
  ++size_rechecks_;
  return failed;
}

std::optional<layout::PanelAnchor> WindowPair::anchor() const {
  std::lock_guard lock(anchor_mutex_);
  return anchor_;
}

shell::Size WindowPair::panel_size() const {
  std::lock_guard lock(size_mutex_);
  return panel_size_;
}

DragOverlayState WindowPair::drag() const {
  std::lock_guard lock(drag_mutex_);
  return drag_;
}

}  // namespace windows::pair

namespace windows::visibility {

using pair::Status;
using pair::WindowPair;

namespace {

// Shows or hides the overlay as the ticket wishes.
Status apply_overlay_wish(WindowPair& pair, const PairTicket& ticket) {
  return ticket.desired() == Shown::Shown ? pair.show_overlay() : pair.overlay->hide();
}

}  // namespace

Status show_pair(WindowPair& pair) {
  auto ticket = pair.pair_state.begin(OpKind::Pair, Shown::Shown);
  // Placed before it is shown, so the requested place is already queued when the panel is mapped.
  if (auto r = pair.place_by_layout(); !r.ok()) return r;
  if (auto r = pair.capsule->show(); !r.ok()) return r;
  // If the overlay fails, the panel is hidden again rather than left alone; the overlay's error is
  // the one returned.
  if (auto r = pair.show_overlay(); !r.ok()) {
    (void)pair.capsule->hide();
    return r;
  }
  ticket.finish(true);
  return {};
}

Status hide_pair(WindowPair& pair) {
  auto ticket = pair.pair_state.begin(OpKind::Pair, Shown::Hidden);
  // The overlay goes first, and its failure stops the hide before the panel is touched.
  if (auto r = pair.overlay->hide(); !r.ok()) return r;
  if (auto r = pair.capsule->hide(); !r.ok()) return r;
  ticket.finish(true);
  return {};
}

base::Result<bool, pair::Error> toggle_pair(WindowPair& pair) {
  if (pair.pair_state.toggle_would_hide()) {
    if (auto r = hide_pair(pair); !r.ok()) return base::err(r.error());
    return false;
  }
  if (auto r = show_pair(pair); !r.ok()) return base::err(r.error());
  return true;
}

base::Result<bool, pair::Error> ensure_pair_shown(WindowPair& pair) {
  if (pair.pair_state.is_shown()) return false;
  if (auto r = show_pair(pair); !r.ok()) return base::err(r.error());
  return true;
}

Status hide_overlay(WindowPair& pair) {
  auto ticket = pair.pair_state.begin(OpKind::Overlay, Shown::Hidden);
  if (auto r = pair.overlay->hide(); !r.ok()) return r;
  ticket.finish(true);
  return {};
}

// May also hide: the ticket carries the wish in force, and a wish other than shown hides the
// overlay.
Status restore_overlay(WindowPair& pair) {
  auto ticket = pair.pair_state.begin_restore();
  if (auto r = apply_overlay_wish(pair, ticket); !r.ok()) return r;
  ticket.finish(true);
  return {};
}

Status restore_overlay_after_move(WindowPair& pair, const layout::WorkArea& area, shell::Point position) {
  auto ticket = pair.pair_state.begin_restore();
  // The overlay was left behind during the drag, so it is moved above the panel before it can
  // appear; a failed move leaves it unshown.
  if (auto r = pair.apply_panel_move(area, true, position); !r.ok()) return r;
  if (auto r = apply_overlay_wish(pair, ticket); !r.ok()) return r;
  ticket.finish(true);
  return {};
}

}  // namespace windows::visibility
