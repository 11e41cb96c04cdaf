#include "shell/keyboard_loan.hpp"

namespace shell {

void KeyboardLoan::take(FocusSystem& system) {
  if (held_) return;
  held_ = true;
  const NativeWindowId self = system.self();
  const NativeWindowId before = system.focused();
  system.set_focusable(true);
  if (before == self) {
    lender_.reset();
    return;
  }
  lender_ = before;
  system.take_focus(before);
}

void KeyboardLoan::give_back(FocusSystem& system) {
  if (!held_) return;
  held_ = false;
  const auto lender = lender_;
  lender_.reset();
  // Asked back first: a window manager may move the focus away from a window
  // that stops taking it, to a window of its own choosing. The lender may
  // still hold it when the window manager has not yet answered the request
  // for it (or refused it); the request back then comes after it.
  const NativeWindowId now = system.focused();
  if (lender && (now == system.self() || now == *lender)) system.give_focus(*lender);
  system.set_focusable(false);
}

}  // namespace shell
