#pragma once
// The co-presence diagnosis of one focus: whether others were drawn within
// its first 30 s, and if not, why (hidden display, nobody there, a failed
// connection, or unknown). Decided at most once; owned by the recorder.
#include <cstdint>
#include <optional>

#include "base/timer/clock.hpp"
#include "measurement/display.hpp"

namespace measurement::copresence {

using display::ApplicationView;
using display::Coverage;
using display::FocusId;
using display::PageView;

enum class Diagnosis : std::uint8_t { Within30s = 0, NotReached = 1, Hidden = 2, ConnectionFailed = 3, Unknown = 4 };

inline constexpr timer::Duration kWindow = timer::Duration::from_secs(30);

struct Copresence {
  // Disabled for a focus that was not started manually: never diagnosed.
  Copresence(timer::Duration start, FocusId focus, bool disabled)
      : start(start), last_observation(start), focus(focus), disabled(disabled) {}

  // The 30 s mark with the coverage seen so far.
  std::optional<Diagnosis> poll(timer::Duration t, Coverage coverage);
  // An accepted receipt.
  std::optional<Diagnosis> observe(timer::Duration t, const ApplicationView& a, const PageView& b);

  timer::Duration start;
  timer::Duration last_observation;
  FocusId focus;
  bool decided = false;
  bool seen = false;  // others were drawn during the focus
  bool uncertain = false;
  bool disabled = false;
};

}  // namespace measurement::copresence
