#include "shell/keyboard_loan.hpp"

namespace shell {

void KeyboardLoan::take(FocusSystem& system) {
  if (held_) return;
  held_ = true;
  arrived_ = false;
  direct_ = false;
  const NativeWindowId self = system.self();
  const NativeWindowId before = system.focused();
  system.set_focusable(true);
  if (before == self) {
    lender_.reset();
    arrived_ = true;
    return;
  }
  lender_ = before;
  if (passed_by_ && system.set_focus_directly(self)) {
    arrived_ = true;
    direct_ = true;
    return;
  }
  system.take_focus(before);
}

KeyboardLoan::Outcome KeyboardLoan::unanswered(FocusSystem& system) {
  if (!waiting()) return Outcome::Held;
  // Some window managers (tiling ones among them) refuse a window that asks
  // for itself; the press is the user's, so the focus is set as without one.
  if (system.set_focus_directly(system.self())) {
    arrived_ = true;
    direct_ = true;
    passed_by_ = true;
    return Outcome::TakenDirectly;
  }
  held_ = false;
  lender_.reset();
  system.set_focusable(false);
  return Outcome::Refused;
}

void KeyboardLoan::give_back(FocusSystem& system) {
  if (!held_) return;
  held_ = false;
  const auto lender = lender_;
  const bool direct = direct_;
  lender_.reset();
  direct_ = false;
  // Asked back first: a window manager may move the focus away from a window
  // that stops taking it, to a window of its own choosing. The lender may
  // still hold it when the window manager has not yet answered the request
  // for it (or refused it); the request back then comes after it.
  const NativeWindowId now = system.focused();
  if (lender && (now == system.self() || now == *lender)) {
    // Taken past a window manager that never saw it: given back the same way.
    // One that followed the focus to the borrower is asked as usual.
    if (direct && now != system.self()) {
      (void)system.set_focus_directly(*lender);
    } else {
      system.give_focus(*lender);
    }
  }
  system.set_focusable(false);
}

}  // namespace shell
