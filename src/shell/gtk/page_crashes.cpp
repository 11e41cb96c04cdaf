/*
 * Decides at each crash between reloading at once and going blank; a blank page stays so until
 * reloaded() is called, and repeated rounds lengthen the wait.
 */
#include "shell/gtk/page_crashes.hpp"

#include <algorithm>

namespace shell::gtk {

bool PageCrashes::crashed(Clock::time_point now) {
  if (blank_) return false;  // no page runs to crash
  if (reloaded_at_ && now - *reloaded_at_ >= kSettled) {
    rounds_ = 0;
    reloaded_at_.reset();
  }
  while (!recent_.empty() && now - recent_.front() >= kSpan) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() < std::size_t(kLimit)) return true;
  blank_ = true;
  ++rounds_;
  ++rounds_total_;
  return false;
}

PageCrashes::Clock::duration PageCrashes::wait() const {
  Clock::duration wait = kFirstWait;
  // Round 1 waits 30 s, round 2 60 s, round 5 480 s; round 6 doubles to 960 s and is cut to 600 s.
  for (int round = 1; round < rounds_ && wait < kLongestWait; ++round) wait *= 2;
  return std::min<Clock::duration>(wait, kLongestWait);
}

void PageCrashes::reloaded(Clock::time_point now) {
  blank_ = false;
  recent_.clear();
  reloaded_at_ = now;
}

}  // namespace shell::gtk
