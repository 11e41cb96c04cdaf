#pragma once
// The end of the program on a fault it cannot go on from.
#include <string_view>

namespace base {

// Prints the message on standard error and exits with status 101, after the
// step set with before_fatal (the shell's: the standard output still queued).
[[noreturn]] void fatal(std::string_view message);

// The step fatal takes first; set once at start, before any thread may fail.
void before_fatal(void (*step)());

}  // namespace base
