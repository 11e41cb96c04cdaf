#include "shell/gtk/page_crashes.hpp"

namespace shell::gtk {

bool PageCrashes::crashed(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kSpan) recent_.pop_front();
  recent_.push_back(now);
  return recent_.size() < std::size_t(kLimit);
}

}  // namespace shell::gtk
