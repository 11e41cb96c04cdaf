#pragma once
// The timer operations that the sleep/wake hooks and the exit preparation use.
// The timer's command state implements them.
#include <cstdint>

#include "events/session_fields.hpp"

namespace lifecycle {

struct Activity {
  enum class Kind : std::uint8_t { None, Active, Ended };
  Kind kind = Kind::None;
  std::uint64_t focused_secs = 0;  // set for Active: the running or paused part's focused whole seconds

  bool operator==(const Activity&) const = default;
};

class LifecycleTimer {
 public:
  virtual ~LifecycleTimer() = default;

  // Polls the visit (the timer's observer runs as for any operation) and
  // reports a running or paused part with its focused seconds, an ended part,
  // or none (idle timer or any failure).
  virtual Activity poll_activity() = 0;

  // Ends the running visit and tags the published snapshot with `reason`;
  // the observer runs and presence learns of the end from the effects.
  virtual void end_visit(events::ReasonCategory reason) = 0;
};

}  // namespace lifecycle
