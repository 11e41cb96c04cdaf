#pragma once
// The capsule panel and the overlay kept together: geometry, drag state and
// show/hide bookkeeping. Window requests go through the shell's handles;
// none of the locks here is held while one is made.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "logging/log.hpp"
#include "shell/window.hpp"
#include "windows/layout.hpp"
#include "windows/visibility.hpp"

namespace windows::pair {

using Error = std::string;
using Status = base::Result<void, Error>;

struct DragOverlayState {
  std::uint64_t generation = 0;
  bool active = false;
};

// Which step of a geometry change failed.
enum class GeometryStep { SetSize, SetPosition, OverlayPosition };
struct GeometryError {
  GeometryStep step;
  Error message;
};

class WindowPair {
 public:
  // The capsule's window is the panel: its show raises it without focus.
  WindowPair(std::shared_ptr<shell::Window> capsule, std::shared_ptr<shell::Window> overlay);

  const std::shared_ptr<shell::Window> capsule;
  const std::shared_ptr<shell::Window> overlay;
  const std::shared_ptr<std::atomic<std::uint64_t>> surface_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  visibility::PairState pair_state;
  std::atomic<bool> move_logged{false};

  layout::Placement layout_for_surface(const layout::WorkArea& area, double w, double h);

  // Resizes and places the panel for a surface change and moves the overlay
  // along; on success, the change's surface generation.
  base::Result<std::uint64_t, GeometryError> set_surface(const layout::Placement& placement, shell::Size size);

  // Places the panel and the overlay by the size the panel really has (a
  // size that did not stick), so that what it shows stays inside the work
  // area; that size becomes the panel's size. Until the next surface change
  // the panel then follows its real size (`follow_panel_resize`).
  Status place_for_size(const layout::WorkArea& area, shell::Size size);
  // A size the window system reports for the panel: while the panel is
  // placed by its real size and this one differs, it is placed again by it
  // (the size asked for may land after the check gave up on it).
  Status follow_panel_resize(const layout::WorkArea& area, shell::Size size);
  // Clamps a panel moved to `position` into the work area, stores the
  // anchor, puts the panel back when it lies outside and, when asked, the
  // overlay above it.
  Status apply_panel_move(const layout::WorkArea& area, bool move_overlay, shell::Point position);

  // A panel position reported by the window system. Only a move the user
  // made counts: one of the placed panel that the program did not ask for,
  // during a drag from the grip or while the pointer button is held (a
  // window manager's own drag). Then the overlay follows unless a drag is
  // active, which gets a new generation instead (answered, so that the
  // caller postpones the overlay's return). A move nobody asked for outside
  // those (a window manager's own, a keyboard move) is answered by asking
  // the pair back to its place; while the asked size has not landed it is
  // left to the landing (`follow_panel_resize`). Anything else answers none
  // and changes nothing.
  base::Result<std::optional<std::uint64_t>, Error> follow_panel_move(const layout::WorkArea& area,
                                                                      shell::Point position);
  // How many of the reported positions were the user's moves.
  std::uint64_t user_moves() const { return user_moves_.load(); }
  // The user's move has ended where the window manager left the panel: when
  // that lies outside the work area the panel is asked back (the overlay
  // along, unless a drag still hides it). Answers whether it asked.
  base::Result<bool, Error> clamp_after_release(const layout::WorkArea& area, shell::Point position);

  // The window system mapped the panel and placed it (at `position`), or
  // unmapped it. In between, reported positions are its passing states
  // (reparenting, placement), never the user's; so is a later report of
  // the place it was mapped at.
  void panel_placed(shell::Point position);
  void panel_unmapped();
  // Whether the window system has mapped the panel (and not unmapped it since).
  bool panel_mapped() const;

  // Puts the panel and the overlay at the layout's place for the panel's
  // size: a window manager may place a window shown again by rules of its
  // own (centred, cascaded).
  Status place_by_layout();

  // Hides the overlay and starts the system move; on success the drag's
  // generation. A failed start clears the drag and restores the overlay.
  base::Result<std::uint64_t, Error> begin_drag();

  // The overlay's return after a drag, only for the drag's current generation.
  void restore_overlay_after_drag(std::uint64_t generation, const layout::WorkArea& area, shell::Point position);

  // Shows the pair; logs window_pair_shown when it is then confirmed shown.
  Status show();

  // Whether a compositor draws the screen. Without one the clear parts of
  // both windows would show black: the panel shows only what its page draws,
  // and the overlay stays hidden until a compositor comes. That hiding is no
  // wish of the user's, so the pair's visibility state does not hear of it.
  // Answers whether the mode changed.
  bool set_composited(bool composited);
  bool composited() const { return composited_.load(); }
  // Shows the overlay when a compositor draws it; otherwise it stays hidden.
  Status show_overlay();

  // A size check that gave up on the size of the surface change
  // `generation`, or one that waits for the panel to be mapped: it is
  // checked again when the panel's size next changes, it is mapped or a
  // compositor comes (a few times at most), unless a newer change began.
  struct FailedSizeCheck {
    logging::SurfaceKind surface;
    shell::Size size;
    std::uint64_t generation;
  };
  void size_check_failed(const FailedSizeCheck& failed);
  // The failed check to run again, if any is left for the current change.
  std::optional<FailedSizeCheck> take_failed_size_check();

  std::optional<layout::PanelAnchor> anchor() const;
  shell::Size panel_size() const;
  DragOverlayState drag() const;

 private:
  mutable std::mutex anchor_mutex_;
  std::optional<layout::PanelAnchor> anchor_;
  mutable std::mutex drag_mutex_;
  DragOverlayState drag_;
  mutable std::mutex size_mutex_;
  shell::Size panel_size_{layout::kPanelWidth, layout::kPillHeight};
  std::optional<shell::Size> real_size_;  // the last size the window system reported
  bool placed_by_real_size_ = false;
  std::optional<FailedSizeCheck> failed_size_check_;
  int size_rechecks_ = 0;  // of the current surface change

  // Asks for a panel position and remembers it: its report is no move.
  Status request_panel_position(shell::Point position);
  // Whether a reported position is a move of the placed panel, with its
  // size standing, that the program did not ask for; a report of a position
  // the program asked for is taken off the list with the older ones.
  bool unasked_move(shell::Point position);
  // Whether an unasked move is the user's: a drag from the grip is on, or
  // the pointer button is down.
  bool users_hand_on_panel();
  // Asks the pair to the layout's place for the panel's size.
  Status return_to_place(const layout::WorkArea& area);
  std::atomic<bool> composited_{true};
  std::atomic<std::uint64_t> user_moves_{0};
  mutable std::mutex placement_mutex_;
  bool panel_placed_ = false;
  std::deque<shell::Point> asked_;  // oldest first
  int returns_unanswered_ = 0;      // returns asked since one of the program's places was reported
  bool return_owed_ = false;        // moved while a size was landing
};

}  // namespace windows::pair

namespace windows {

// The work area of the window's monitor, else the primary monitor's, else
// 0, 0, 1440 x 900.
base::Result<layout::WorkArea, std::string> current_work_area(shell::Window& window);

}  // namespace windows

namespace windows::visibility {

// Each runs one ticket of the pair's state.
pair::Status show_pair(pair::WindowPair& pair);
pair::Status hide_pair(pair::WindowPair& pair);
// Hides when the pair is wanted and confirmed shown, else shows; answers
// whether it showed.
base::Result<bool, pair::Error> toggle_pair(pair::WindowPair& pair);
// Answers whether it had to show.
base::Result<bool, pair::Error> ensure_pair_shown(pair::WindowPair& pair);
pair::Status hide_overlay(pair::WindowPair& pair);
pair::Status restore_overlay(pair::WindowPair& pair);
pair::Status restore_overlay_after_move(pair::WindowPair& pair, const layout::WorkArea& area, shell::Point position);

}  // namespace windows::visibility
