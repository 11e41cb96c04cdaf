#pragma once
// When a window's page is reloaded after its web process crashed: a page that
// keeps crashing would otherwise reload, and take the process down with it,
// without end.
#include <chrono>
#include <deque>

namespace shell::gtk {

class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that crashed kLimit times within kSpan is left as it is.
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kSpan{60};

  // Notes a crash at `now`; answers whether the page is reloaded after it.
  bool crashed(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace shell::gtk
