#pragma once
// The keyboard lent to a window that does not take the focus by itself (the
// capsule) while one of its text fields holds it, on X11 (keyboard_focus.cpp).
#include <memory>

#include "shell/gtk/window_handle.hpp"

namespace shell::gtk {

// Lends the window the keyboard focus, or gives it back. The shared form also
// takes the focus directly when the window manager does not hand it over in
// time.
void lend_keyboard(WindowState& st, bool lent);
void lend_keyboard(const std::shared_ptr<WindowState>& st, bool lent);
// Gives the keyboard back once the window stops being the active one
// (creation only).
void watch_keyboard_loan(const std::shared_ptr<WindowState>& st);

}  // namespace shell::gtk
