#pragma once
// When a window's page is reloaded after its web process crashed: a page that
// keeps crashing would otherwise reload, and take the process down with it,
// without end. One left blank is tried again later, the waits growing while
// it keeps crashing, and at once when the user asks for the window.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace shell::gtk {

class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  // A page that crashed kLimit times within kSpan is left blank.
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kSpan{60};
  // The wait before a page left blank is loaded again: kFirstWait, twice as
  // long each time it is left blank again, at most kLongestWait. A page that
  // has run kSettled since it was last loaded again starts from kFirstWait.
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kLongestWait{600};
  static constexpr std::chrono::seconds kSettled{600};

  // Notes a crash at `now`; answers whether the page is reloaded at once.
  bool crashed(Clock::time_point now);
  // Whether the page is left blank, and how long it waits to be loaded again.
  bool blank() const { return blank_; }
  Clock::duration wait() const;
  // How often the page was left blank: a wait is for the round it began in.
  std::uint64_t rounds() const { return rounds_total_; }
  // The blank page is loaded again at `now` (its wait ran out, or the user
  // asked for the window): its crashes count anew.
  void reloaded(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
  bool blank_ = false;
  int rounds_ = 0;  // left blank since the waits last started over
  std::uint64_t rounds_total_ = 0;
  std::optional<Clock::time_point> reloaded_at_;
};

}  // namespace shell::gtk
