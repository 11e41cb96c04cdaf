#pragma once
// The keyboard focus lent to a window that never takes it by itself, while
// the user types into one of its text fields, and given back afterwards to
// the window that had it.
#include <cstdint>
#include <optional>

namespace shell {

using NativeWindowId = std::uint64_t;

// What the loan asks of the window system (X11 in the GTK backend).
class FocusSystem {
 public:
  virtual ~FocusSystem() = default;
  // The borrowing window.
  virtual NativeWindowId self() = 0;
  // The window that has the keyboard focus now (the backend's own value for
  // "none").
  virtual NativeWindowId focused() = 0;
  // Whether the window manager may give the borrowing window the focus.
  virtual void set_focusable(bool focusable) = 0;
  // Asks for the focus for the borrowing window, as a result of the user's
  // press into it.
  virtual void take_focus(NativeWindowId from) = 0;
  // Asks for the focus to go back to `to`, on the user's behalf.
  virtual void give_focus(NativeWindowId to) = 0;
  // Moves the focus to `to` without asking anyone (as without a window
  // manager), stamped with the user's press; answers whether it is there now.
  virtual bool set_focus_directly(NativeWindowId to) = 0;
};

class KeyboardLoan {
 public:
  // How long a window manager may take to hand the focus over.
  static constexpr int kAnswerMs = 150;

  enum class Outcome { Held, TakenDirectly, Refused };

  // Repeated calls while the loan runs change nothing. Once a window manager
  // has let a loan's request go unanswered, later loans set the focus
  // directly at once: keys typed while waiting for it again would reach the
  // lender.
  void take(FocusSystem& system);
  // Whether the loan waits for the focus (the caller then calls `unanswered`
  // after kAnswerMs unless `focus_arrived` came first).
  bool waiting() const { return held_ && !arrived_; }
  // The borrowing window got the focus.
  void focus_arrived() { arrived_ = true; }
  // The window manager left the request unanswered: the focus is taken
  // directly. When even that fails the loan ends (Refused): the keys stay
  // with the lender, and the field must not look as if it had them.
  Outcome unanswered(FocusSystem& system);
  // Gives the focus back only while the borrower still has it: a focus the
  // user moved elsewhere meanwhile stays where the user put it.
  void give_back(FocusSystem& system);
  bool held() const { return held_; }

 private:
  bool held_ = false;
  bool arrived_ = false;
  // Taken past the window manager, so given back the same way.
  bool direct_ = false;
  // The window manager left a request unanswered: it is passed by from then on.
  bool passed_by_ = false;
  // None when the borrower had the focus already.
  std::optional<NativeWindowId> lender_;
};

}  // namespace shell
