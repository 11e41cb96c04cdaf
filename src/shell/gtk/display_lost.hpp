#pragma once
// Xlib calls its I/O error handler when the connection to the X server is
// lost (a logout, a crashed or stopped server). GDK's own handler ends the
// process at once; ours first runs the application's exit without the main
// loop, which never runs again.
#include "shell/gtk/gtk_shell.hpp"

namespace shell::gtk {

// Puts the handler in place of whatever is set (GDK sets its own when the
// display opens) and makes `impl`'s shell the one whose exit it runs. Main
// thread; each window's creation calls it again, which puts it back should
// anything have replaced it.
void install_display_lost_handler(GtkShell::Impl& impl);

// `impl`'s shell goes away: a lost connection then only ends the process.
void forget_display_lost_handler(GtkShell::Impl& impl);

}  // namespace shell::gtk
