/*
 * Ends the process: the registered step, if there is one, runs before the message, and the status
 * is 101.
 */
#include "base/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<void (*)()> g_before_fatal{nullptr};

}  // namespace

void base::fatal(std::string_view message) {
  if (auto step = g_before_fatal.load()) step();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit skips destructors and atexit handlers, hence the flush above.
  std::_Exit(101);
}

void base::before_fatal(void (*step)()) { g_before_fatal.store(step); }
