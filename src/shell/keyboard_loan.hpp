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
};

class KeyboardLoan {
 public:
  // Repeated calls while the loan runs change nothing.
  void take(FocusSystem& system);
  // Gives the focus back only while the borrower still has it: a focus the
  // user moved elsewhere meanwhile stays where the user put it.
  void give_back(FocusSystem& system);
  bool held() const { return held_; }

 private:
  bool held_ = false;
  // None when the borrower had the focus already.
  std::optional<NativeWindowId> lender_;
};

}  // namespace shell
